"""The supervising parent: one child at a time, restarted after a full reload,
with the parent's signals passed on and the child's end passed back."""

import os
import signal
import subprocess
import sys

import pytest

from cli_fixtures import PROBE, probe_output

SUPERVISED = {"TS_FULLRELOADONDESYNC": "True"}

# Asks for a full reload until it has run `times` times, then ends with 0.
RELOADING = """\
import builtins, pathlib, time
from tessaro.reloader.context import constants
count = pathlib.Path("count.txt")
runs = int(count.read_text()) + 1 if count.exists() else 1
count.write_text(str(runs))
print("run", runs, time.monotonic(), flush=True)
if runs < {times}:
    getattr(builtins, constants.CORE_BUILTIN_NAME).full_reload()
"""

WAITING = """\
import os, signal, sys, time
def caught(signum, frame):
    # os.write: the signal may come while print("ready") is still flushing.
    os.write(1, b"got %d\\n" % signum)
    os._exit(40 + signum)
for signum in (signal.SIGINT, signal.SIGUSR1, signal.SIGHUP, signal.SIGTERM):
    signal.signal(signum, caught)
print("ready", os.getpid(), flush=True)
time.sleep(30)
"""


def test_two_interpreters_and_only_the_child_is_marked(tessaro):
    (tessaro.cwd / "app.py").write_text(PROBE)
    process = tessaro.popen("run", "-u", "app.py", "a", env=SUPERVISED, stdout=subprocess.PIPE, text=True)
    out, _ = process.communicate(timeout=60)
    assert process.returncode == 0
    [core] = tessaro.events("core")
    assert core["pid"] != process.pid
    assert (core["child"], core["unbuffered"]) == ("True", "1")
    assert probe_output(out)["argv"] == ["app.py", "a"]


def test_a_child_started_by_hand_supervises_nothing(tessaro):
    (tessaro.cwd / "app.py").write_text(PROBE)
    process = tessaro.popen("run", "app.py", env=dict(SUPERVISED, TS_RUN="True"), stdout=subprocess.PIPE)
    process.communicate(timeout=60)
    assert process.returncode == 0
    assert [e["pid"] for e in tessaro.events("core")] == [process.pid]


def test_start_process_words_and_environment(tessaro, monkeypatch):
    from tessaro.reloader import cli

    started = []
    monkeypatch.setattr(subprocess, "Popen", lambda words, **options: started.append((words, options)))
    monkeypatch.setattr(sys, "argv", ["tessaro/__main__.py", "run", "-u", "app.py", "a"])
    monkeypatch.delenv("TS_RUN", raising=False)
    command = cli.RunCommand(cli.CommandLine(), ["-u", "app.py", "a"])
    launcher = cli.ChildProcessLauncher(command=command)
    launcher.full_reload_marker = "/marker"
    launcher.start_process()
    [(words, options)] = started
    assert words == [sys.executable, "-m", "tessaro", "run", "-u", "app.py", "a"]
    assert (options["env"]["TS_RUN"], options["env"]["TS_FULLRELOAD"]) == ("True", "/marker")
    assert options["cwd"] == os.getcwd()
    assert "TS_RUN" not in os.environ


def test_full_reloads_restart_the_child_one_at_a_time(tessaro):
    (tessaro.cwd / "app.py").write_text(RELOADING.format(times=4))
    result = tessaro("run", "app.py", "x", env=SUPERVISED, timeout=60)
    assert result.returncode == 0, result.stderr
    runs = [line.split() for line in result.stdout.splitlines() if line.startswith("run ")]
    assert [int(run[1]) for run in runs] == [1, 2, 3, 4]
    cores = tessaro.events("core")
    assert len({core["pid"] for core in cores}) == 4
    assert all(core["file"] == "app.py" for core in cores)
    # Quick restarts in a row: the parent paused before the later ones.
    starts = [float(run[2]) for run in runs]
    assert starts[3] - starts[2] >= 1.0


def test_a_bare_status_3_is_not_a_full_reload(tessaro):
    (tessaro.cwd / "app.py").write_text("import sys\nprint('once')\nsys.exit(3)\n")
    result = tessaro("run", "app.py", env=SUPERVISED, timeout=60)
    assert (result.returncode, result.stdout) == (3, "once\n")


def start_waiting(tessaro):
    (tessaro.cwd / "wait.py").write_text(WAITING)
    process = tessaro.popen("run", "wait.py", env=SUPERVISED, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    line = process.stdout.readline()
    assert line.startswith("ready"), line
    return process, int(line.split()[1])


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGUSR1, signal.SIGHUP, signal.SIGTERM])
def test_signals_reach_the_child(tessaro, signum):
    process, child = start_waiting(tessaro)
    try:
        assert child != process.pid
        process.send_signal(signum)
        out, err = process.communicate(timeout=30)
        assert (out, process.returncode, err) == (f"got {int(signum)}\n", 40 + signum, "")
    finally:
        process.kill()


def test_a_child_killed_by_a_signal_kills_the_parent_alike(tessaro):
    process, child = start_waiting(tessaro)
    try:
        os.kill(child, signal.SIGKILL)
        process.communicate(timeout=30)
        assert process.returncode == -signal.SIGKILL
    finally:
        process.kill()
