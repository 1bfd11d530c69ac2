"""The debugger proxy and the hook on pydevd."""

import json
import os
import socket
import subprocess
import sys
import types

import pytest

from cli_fixtures import HERE, probe_output

FAKE_DEBUGGER = os.path.join(HERE, "fake_debugger")
DEBIAN_PYDEVD = "/usr/lib/python3/dist-packages/pydevd.py"


@pytest.fixture
def loaded_debugger(monkeypatch):
    """A stand-in pydevd module in sys.modules whose running debugger is of
    a subclass of PyDB."""
    pydevd = types.ModuleType("pydevd")

    class PyDB:
        def set_trace_for_frame_and_parents(self, frame, **kwargs):
            calls.append((self, frame, kwargs))
            raise frame

    class IdeDB(PyDB):
        def set_trace_for_frame_and_parents(self, frame, **kwargs):
            calls.append(("ide", frame))
            raise frame

    calls = []
    pydevd.PyDB = PyDB
    running = IdeDB()
    pydevd.get_global_debugger = lambda: running
    monkeypatch.setitem(sys.modules, "pydevd", pydevd)
    return pydevd, running, calls


def test_hook_swallows_runtime_errors_only(loaded_debugger):
    from tessaro.reloader import cli

    pydevd, running, calls = loaded_debugger
    cli.install_pydevd_hook()
    plain = pydevd.PyDB()
    assert plain.set_trace_for_frame_and_parents(RuntimeError("gone"), overwrite_prev_trace=True) is None
    assert calls == [(plain, calls[0][1], {"overwrite_prev_trace": True})]
    with pytest.raises(ValueError):
        plain.set_trace_for_frame_and_parents(ValueError("bad"))
    # The running debugger's own class is wrapped too.
    assert running.set_trace_for_frame_and_parents(RuntimeError("gone")) is None
    assert calls[-1][0] == "ide"
    # A second hook wraps the wrapper; the behaviour stays.
    cli.install_pydevd_hook()
    assert plain.set_trace_for_frame_and_parents(RuntimeError("gone")) is None


def test_hook_never_imports_the_debugger(monkeypatch):
    from tessaro.reloader import cli

    monkeypatch.delitem(sys.modules, "pydevd", raising=False)
    cli.install_pydevd_hook()
    assert "pydevd" not in sys.modules


@pytest.mark.parametrize("words, argv", [
    (["script", "--file", "t.py"], ['"script"', "--module", "--file", "tessaro", "run", "t.py"]),
    (["script", "--port", "5", "--client", "h", "--file", "app.py", "x"],
     ['"script"', "--module", "--port", "5", "--client", "h", "--file", "tessaro", "run", "app.py", "x"]),
    (["script", "--module", "--file", "pkg.tool", "a"],
     ['"script"', "--module", "--module", "--file", "tessaro", "run", "-m", "pkg.tool", "a"]),
    (["script", "--file", "app.py", "--file", "z"],
     ['"script"', "--module", "--file", "tessaro", "run", "app.py", "--file", "z"]),
    (["script", "--file", "pkg.tool", "--module"],
     ['"script"', "--module", "--file", "tessaro", "run", "-m", "pkg.tool", "--module"]),
])
def test_proxy_hands_pydevd_a_run_command_line(tessaro, words, argv):
    env = {"PYTHONPATH": os.pathsep.join([FAKE_DEBUGGER, os.environ.get("PYTHONPATH", "")])}
    result = tessaro("pydev_proxy", *words, env=env)
    assert result.returncode == 0, result.stderr
    [main] = tessaro.events("pydevd_main")
    assert main["argv"] == argv


def test_proxy_without_a_file_says_so(tessaro):
    env = {"PYTHONPATH": os.pathsep.join([FAKE_DEBUGGER, os.environ.get("PYTHONPATH", "")])}
    result = tessaro("pydev_proxy", "script", "--port", "5", env=env)
    assert result.returncode == 1
    assert "--file" in result.stderr and len(result.stderr.splitlines()) == 1
    assert tessaro.events() == []


@pytest.mark.skipif(not os.path.exists(DEBIAN_PYDEVD), reason="needs Debian's python3-pydevd")
def test_program_runs_under_debians_pydevd(tessaro):
    (tessaro.cwd / "app.py").write_text(
        "import json, sys\n"
        "debugger = sys.modules['pydevd']\n"
        "print(json.dumps({'file': debugger.__file__, 'has_pydb': hasattr(debugger, 'PyDB'),"
        " 'argv': sys.argv}), flush=True)\n")
    # The IDE's side: pydevd connects, gets the version and the run command.
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(30)
    port = server.getsockname()[1]
    process = tessaro.popen("pydev_proxy", DEBIAN_PYDEVD, "--client", "127.0.0.1", "--port", str(port),
                            "--file", "app.py", "a", env={"TS_FULLRELOADONDESYNC": "True"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        connection, _ = server.accept()
        with connection:
            connection.sendall(b"501\t1\t1.1\tUNIX\tLINE\n101\t3\t\n")
            out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        server.close()
    assert process.returncode == 0, err
    seen = probe_output(out)
    assert seen["has_pydb"] and os.path.realpath(seen["file"]) == DEBIAN_PYDEVD
    assert seen["argv"] == ["app.py", "a"]
    # Under the proxy the program runs in the debugged process itself.
    [core] = tessaro.events("core")
    assert (core["pid"], core["child"]) == (process.pid, None)
