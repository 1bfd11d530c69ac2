"""The orderly exit, importing a file as a module, dotted names and small tests."""

import pathlib
import sys
import textwrap

import pytest

from tessaro.reloader.runtime_utils import interpreter_glue as glue

# Run in a child interpreter: stand-ins for the run profile and the logger
# (looked up by exit_with_code when it runs), a core whose exit step fails
# and a recorder for the pause.
EXIT_SCRIPT = textwrap.dedent("""\
    import builtins, importlib, sys, types
    def install(name, attribute, value):
        try:
            module = importlib.import_module(name)
        except ImportError:
            module = sys.modules[name] = types.ModuleType(name)
        setattr(module, attribute, value)
    class Logger:
        def info(self, message):
            print("info:", message)
        def error(self, message):
            print("error:", message)
    install("tessaro.reloader.context.logging_facility", "logger", Logger())
    install("tessaro.reloader.context.run_profile", "current_profile",
            lambda: types.SimpleNamespace(exit_delay=DELAY, test_kind=None))
    from tessaro.reloader.runtime_utils import interpreter_glue as glue
    glue.sleep_for = lambda seconds: print("slept", seconds)
    class Core:
        def on_exit(self):
            print("core exit step")
            raise RuntimeError("cannot join current thread")
    builtins.__ts_core__ = CORE
    print("printed before the exit")
    glue.exit_with_code(2)
    print("not reached")
    """)


@pytest.mark.parametrize("delay, core, expected", [
    ("None", "None", ["printed before the exit", "info: Exiting with code 2"]),
    ("1.5", "None", ["printed before the exit", "slept 1.5", "info: Exiting with code 2"]),
    ("0", "Core()", ["printed before the exit", "slept 0", "core exit step",
                     "error: Exit step failed (core): RuntimeError: cannot join current thread",
                     "info: Exiting with code 2"]),
])
def test_exit_with_code(run_python, delay, core, expected):
    script = EXIT_SCRIPT.replace("DELAY", delay).replace("CORE", core)
    result = run_python(script, check=False)
    assert result.returncode == 2, result.stderr
    # stdout is a pipe, so block-buffered: it arrives only because the exit
    # flushes before os._exit.
    assert result.stdout.splitlines() == expected


def test_exit_with_code_returns_only_through_system_exit(monkeypatch):
    exits = []
    monkeypatch.setattr("os._exit", exits.append)
    monkeypatch.setattr("builtins.quit", exits.append, raising=False)
    with pytest.raises(SystemExit) as caught:
        glue.exit_with_code(3)
    assert exits == [3, 3] and caught.value.code == 3


def test_exit_with_code_flushes_crash_reports(monkeypatch):
    from tessaro.reloader.errors import crash_reporter

    events = []
    monkeypatch.setattr(crash_reporter, "flush_crash_reporting", lambda: events.append("flush"))
    monkeypatch.setattr("os._exit", lambda code: events.append(code))
    monkeypatch.setattr("builtins.quit", lambda code: None, raising=False)
    with pytest.raises(SystemExit):
        glue.exit_with_code(3)
    assert events == ["flush", 3]


@pytest.mark.parametrize("relative, expected", [
    ("pkg/sub/__init__.py", "pkg.sub"),
    ("pkg/mod.py", "pkg.mod"),
    ("__init__.py", "__init__"),
    ("tessaro_config.py", "tessaro_config"),
    ("pkg/__init__utils.py", "pkg.__init__utils"),
    ("my.pyramid/mod.py", "my.pyramid.mod"),
    ("pkg/mod.pyx", "pkg.mod.pyx"),
])
def test_module_name_from_path(tmp_path, relative, expected):
    assert glue.module_name_from_path(tmp_path / relative, tmp_path) == expected


def test_module_name_from_path_outside_root(tmp_path):
    with pytest.raises(ValueError):
        glue.module_name_from_path(pathlib.Path("/elsewhere/x.py"), tmp_path)


@pytest.mark.parametrize("name, parts", [
    ("", [""]),
    ("a", ["a"]),
    ("a.b.c", ["a", "b", "c"]),
    ("a..b", ["a", "", "b"]),
])
def test_split_and_join_name(name, parts):
    assert glue.split_name(name) == parts
    assert glue.join_name(parts) == name
    assert glue.join_name(iter(parts)) == name


def test_join_name_of_nothing():
    assert glue.join_name([]) == ""


class Probe:
    runs = 0
    plain = 1

    @property
    def prop(self):
        Probe.runs += 1
        return 1

    def method(self):
        pass

    def __getattr__(self, name):
        return "dynamic"


@pytest.mark.parametrize("obj, name, expected", [
    (Probe(), "prop", True),
    (Probe(), "method", True),
    (Probe(), "plain", True),
    (Probe(), "dynamic_only", False),
    (Probe, "prop", True),
    (Probe, "__getattr__", True),
    (1, "real", True),
    (1, "nothing", False),
])
def test_has_static_attribute(obj, name, expected):
    assert glue.has_static_attribute(obj, name) is expected
    assert Probe.runs == 0


@pytest.mark.parametrize("relative, source, name, expected_name", [
    ("tessaro_config.py", "VALUE = 1\n", None, "tessaro_config"),
    ("pkg/settings.py", "VALUE = 2\n", None, "pkg.settings"),
    ("pkg/settings.py", "VALUE = 3\n", "", "pkg.settings"),
    ("anything.py", "VALUE = 4\n", "chosen", "chosen"),
])
def test_import_from_file(tmp_path, monkeypatch, relative, source, name, expected_name):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    path = tmp_path / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(source)
    first = glue.import_from_file(path, tmp_path, name)
    second = glue.import_from_file(path, tmp_path, name)
    assert first.__name__ == expected_name and first.VALUE == int(source.split()[-1])
    assert first is not second and expected_name not in sys.modules


@pytest.mark.parametrize("source, error", [
    ("def broken(:\n", SyntaxError),
    ("raise LookupError('body')\n", LookupError),
    (None, FileNotFoundError),
])
def test_import_from_file_errors(tmp_path, monkeypatch, source, error):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    path = tmp_path / "user.py"
    if source is not None:
        path.write_text(source)
    with pytest.raises(error):
        glue.import_from_file(path, tmp_path)


def test_small_tests(monkeypatch):
    monkeypatch.setenv("TS_RUN", "")
    assert glue.is_launched_child() is True
    monkeypatch.delenv("TS_RUN")
    assert glue.is_launched_child() is False
    import tessaro.reloader
    assert glue.package_folder() == pathlib.Path(tessaro.reloader.__file__).parent
    assert [glue.is_dunder_name(n) for n in ("__init__", "__", "_x_", "__x", "x__")] == [
        True, True, False, False, False]
