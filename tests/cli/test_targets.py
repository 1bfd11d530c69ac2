"""What `run` makes of its target word, and how the program sees itself."""

import os
import sys

import pytest

from cli_fixtures import HERE, PROBE, have_core, probe_output

FAKE_DEBUGGER = os.path.join(HERE, "fake_debugger")


@pytest.fixture
def project(tessaro):
    """A small project: scripts, packages, a script on a stand-in PATH."""
    root = tessaro.cwd
    files = {
        "app.py": PROBE,
        "app.PY": PROBE,
        "tool": PROBE,
        "src/app.py": "import helper\n" + PROBE,
        "src/helper.py": "",
        "pkg/__init__.py": "",
        "pkg/__main__.py": "from . import sibling\n" + PROBE,
        "pkg/tool.py": "from . import sibling\n" + PROBE,
        "pkg/sibling.py": "",
        "spaced/__main__.py": PROBE,
        "nomain/__init__.py": "",
        "spacednomain/mod.py": "",
        "bin/ptool": PROBE,
        "tool.exe": "",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def run_probe(tessaro, *words, env=None, standins=True):
    result = tessaro("run", *words, env=env, standins=standins)
    assert result.returncode == 0, result.stderr
    if not standins:
        return None, probe_output(result.stdout)
    [core] = tessaro.events("core")
    return core, probe_output(result.stdout)


WITH_REAL_CORE = pytest.mark.parametrize("standins", [
    True, pytest.param(False, marks=pytest.mark.skipif(not have_core(), reason="no reload core"))])


@pytest.mark.parametrize("words, kind, file, argv, spec, path0", [
    (["app.py", "a", "-x"], "FileTarget", "app.py", ["app.py", "a", "-x"], "__main__", ""),
    (["--file", "app.py", "a"], "FileTarget", "app.py", ["app.py", "a"], "__main__", ""),
    (["src/app.py"], "FileTarget", "src/app.py", ["src/app.py"], "__main__", "src"),
    (["app.PY"], "FileTarget", "app.PY", ["app.PY"], "__main__", ""),
    (["tool", "a"], "FileTarget", "tool", ["tool", "a"], "__main__", ""),
    (["-m", "pkg", "a"], "ModuleTarget", "pkg/__main__.py", ["<file>", "a"], "pkg", ""),
    (["--module", "pkg.tool"], "ModuleTarget", "pkg/tool.py", ["<file>"], "pkg.tool", ""),
    (["-m", "pkg.__main__"], "ModuleTarget", "pkg/__main__.py", ["<file>"], "pkg.__main__", ""),
    (["-u", "-m", "pkg.tool", "a"], "ModuleTarget", "pkg/tool.py", ["<file>", "a"], "pkg.tool", ""),
    (["-m", "spaced"], "ModuleTarget", "spaced/__main__.py", ["<file>"], "spaced", ""),
    (["spaced", "a"], "FileTarget", "spaced/__main__.py", ["spaced", "a"], "__main__", "spaced"),
])
@WITH_REAL_CORE
def test_targets(tessaro, project, words, kind, file, argv, spec, path0, standins):
    core, seen = run_probe(tessaro, *words, standins=standins)
    if standins:
        assert core["kind"] == kind
        assert core["file"].endswith(file)
    expected_argv = [str(project / file) if word == "<file>" else word for word in argv]
    assert seen["argv"] == expected_argv
    assert seen["is_main"] and seen["main_is_me"]
    assert seen["name_text"] == ("__main__" if kind == "FileTarget" else spec)
    assert seen["file"] == str(project / file)
    assert seen["spec"] == spec
    assert seen["path0"] == str(project / path0).rstrip("/")


def test_script_on_the_search_path(tessaro, project):
    path = os.pathsep.join(["/nonexistent", str(project / "bin"), os.environ["PATH"]])
    core, seen = run_probe(tessaro, "ptool", "a", env={"PATH": path})
    assert core["kind"] == "PathScriptTarget"
    assert seen["argv"] == [str(project / "bin" / "ptool"), "a"]
    assert seen["path0"] == str(project / "bin")


def test_safe_path_leaves_the_search_path_alone(tessaro, project):
    _, seen = run_probe(tessaro, "app.py", env={"PYTHONSAFEPATH": "1"})
    assert seen["path0"] not in (str(project), "")


@pytest.mark.parametrize("platform, separator", [("linux", ":"), ("darwin", ":"), ("windows", ";")])
def test_search_path_split_follows_the_platform(platform, separator):
    from tessaro.reloader import cli

    assert cli.search_path_entries(separator.join(["a", "", "b"]), platform) == ["a", "", "b"]


@pytest.mark.parametrize("words, message", [
    (["missing.py"], 'File "missing.py" does not exist'),
    (["./missing.py"], 'File "missing.py" does not exist'),
    (["ptool"], 'File "ptool" does not exist'),
    (["-q", "app.py"], 'Unexpected flag "-q"'),
    (["-m", "no.such.module"], 'Module "no.such.module" not found'),
    (["-m", ".x"], 'Module ".x" not found'),
    (["-m", ""], 'Module "" not found'),
    (["-m", "pkg..tool"], 'Module "pkg..tool" not found'),
    (["-m", "nomain"], "No module named nomain.__main__; 'nomain' is a package and cannot be directly executed"),
    (["-m", "spacednomain"],
     "No module named spacednomain.__main__; 'spacednomain' is a package and cannot be directly executed"),
    (["tool.exe"], "Tessaro cannot start a program through an .exe interpreter name; give the Python "
                   "interpreter itself."),
    ([], "Expected a file or module"),
    (["bin"], "can't find '__main__' module in 'bin'"),
])
def test_bad_targets(tessaro, project, words, message):
    env = {"PYTHONPATH": os.pathsep.join([FAKE_DEBUGGER, os.environ.get("PYTHONPATH", "")])}
    result = tessaro("run", *words, env=env)
    assert result.returncode == 1
    assert result.stderr == f"{message}\n"
    # No core, no child, no debugger import.
    assert tessaro.events() == []


def test_module_check_imports_no_package(tessaro, project):
    # The package is imported by the program itself, after the import hook.
    (project / "pkg" / "__init__.py").write_text("import sys\nprint('init ran', 'pkg' in sys.modules)\n")
    result = tessaro("run", "-m", "pkg.tool")
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("init ran") == 1


def test_other_interpreter_versions_are_refused(tessaro):
    code = ("import sys, runpy; sys.version_info = (3, 12, 1, 'final', 0); "
            "runpy.run_module('tessaro', run_name='__main__')")
    result = __import__("subprocess").run([sys.executable, "-c", code, "help"], cwd=tessaro.cwd,
                                          env=tessaro.env(), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Tessaro needs CPython 3.11; this is cpython 3.12.1.\n"
    assert "tessaro.reloader" not in result.stderr


@WITH_REAL_CORE
@pytest.mark.parametrize("body, status, stderr_has", [
    ("raise ValueError('boom')\n", 1, "ValueError: boom"),
    ("import sys\nsys.exit(4)\n", 4, None),
    ("import threading, time\nthreading.Thread(target=time.sleep, args=(60,)).start()\n", 0, None),
])
def test_program_outcome(tessaro, body, status, stderr_has, standins):
    (tessaro.cwd / "prog.py").write_text(body)
    result = tessaro("run", "prog.py", timeout=30, standins=standins)
    assert result.returncode == status, result.stderr
    if stderr_has:
        assert stderr_has in result.stderr
        if standins:
            assert "User Error" in [e["message"] for e in tessaro.events("log")]
        # The user's frames only: none of the launcher's.
        assert "tessaro/__main__.py" not in result.stderr
        assert 'File "' + str(tessaro.cwd / "prog.py") in result.stderr


def test_unbuffered_flag_reaches_this_process(tessaro, project):
    (project / "slow.py").write_text("import sys\nprint(sys.stdout.write_through)\n")
    result = tessaro("run", "-u", "slow.py")
    assert result.stdout == "True\n"
    [core] = tessaro.events("core")
    assert (core["unbuffered"], core["child"]) == ("1", None)


def test_search_path_is_split_for_the_running_platform(tmp_path, monkeypatch):
    from tessaro.reloader import cli
    from tessaro.reloader.runtime_utils import platform_signals

    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "ptool").write_text("")
    monkeypatch.setattr(platform_signals, "detect_platform_name", lambda identifier=None: "windows")
    monkeypatch.setenv("PATH", f"{tmp_path / 'nothing'};{tmp_path / 'bin'}")
    launcher = cli.ChildProcessLauncher(command=cli.RunCommand(cli.CommandLine(), ["ptool"]))
    found = launcher.find_path_script_target(["ptool", "a"], "ptool")
    assert type(found) is cli.PathScriptTarget
    assert (found.file, found.argv) == (tmp_path / "bin" / "ptool", [str(tmp_path / "bin" / "ptool"), "a"])
    assert launcher.find_path_script_target(["other"], "other") is None
