"""`python -m tessaro run` with the real core, the real watcher and real files."""

import contextlib
import os
import queue
import signal
import subprocess
import threading
import time

import pytest

from cli_fixtures import Run, have_core, replace_file

pytestmark = pytest.mark.skipif(not have_core(), reason="this build has no reload core")

APP = """\
import time
import greeting

while True:
    print(greeting.greet(), flush=True)
    time.sleep(0.1)
"""


# Two modules saved at once cannot be reloaded in place: a full reload.
TWO_MODULES = """\
import os, time
import one, two

while True:
    print(os.getpid(), one.a() + two.b(), flush=True)
    time.sleep(0.1)
"""


# A private method, class attribute and property of a class whose instance
# the program made before the edit: the class holds them as `_Counter__...`.
PRIVATE = """\
import time
import counter

held = counter.Counter()
while True:
    print(held.report(), flush=True)
    time.sleep(0.1)
"""

COUNTER = """\
class Counter:
    __step = "s1"

    def __helper(self):
        return "h1"

    @property
    def __label(self):
        return "p1"

    def report(self):
        return self.__helper() + self.__step + self.__label
"""


def wait_for(lines, wanted, seconds):
    """The first line after which `wanted(words of the line)` holds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        if wanted(line.split()):
            return line.split()
    raise AssertionError(f"no line as wanted within {seconds} s")


def start(tessaro, *words, env=None):
    process = tessaro.popen(*words, env=env, standins=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return process, lines


def stop_with_ctrl_c(process):
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=15)
    assert process.returncode == 0
    assert "Traceback" not in err


@contextlib.contextmanager
def running(tessaro, *words, env=None):
    """The program under `python -m tessaro` and its output lines; when the
    block ends well, it must still run and stop cleanly on Ctrl-C."""
    process, lines = start(tessaro, *words, env=env)
    try:
        yield process, lines
        assert process.poll() is None
        stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()


# A merge period too long for a timer used to kill the file-events thread at
# the first save; refused, it leaves the default in place.
@pytest.mark.parametrize("env", [None, {"TS_MERGEEVENTSPERIOD": "1e10"}], ids=["defaults", "refused_period"])
def test_an_edit_shows_in_the_running_process(tessaro, env):
    (tessaro.cwd / "app.py").write_text(APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    with running(tessaro, "run", "--file", "app.py", env=env) as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)


def test_a_full_reload_restarts_the_supervised_child(tessaro):
    (tessaro.cwd / "app.py").write_text(TWO_MODULES)
    one, two = tessaro.cwd / "one.py", tessaro.cwd / "two.py"
    one.write_text("def a():\n    return 'a1'\n")
    two.write_text("def b():\n    return 'b1'\n")
    with running(tessaro, "run", "app.py", env={"TS_FULLRELOADONDESYNC": "True"}) as (process, lines):
        first, _ = wait_for(lines, lambda words: words[1:] == ["a1b1"], 30)
        replace_file(one, "def a():\n    return 'a2'\n")
        replace_file(two, "def b():\n    return 'b2'\n")
        second, _ = wait_for(lines, lambda words: words[1:] == ["a2b2"], 30)
        assert first != second and int(first) != process.pid


def test_an_edit_of_private_members_reaches_a_held_instance(tessaro):
    (tessaro.cwd / "app.py").write_text(PRIVATE)
    counter = tessaro.cwd / "counter.py"
    counter.write_text(COUNTER)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["h1s1p1"], 30)
        replace_file(counter, COUNTER.replace("1", "2"))
        wait_for(lines, lambda words: words == ["h2s2p2"], 15)
        # A rename to another private name: the new method is the one called.
        renamed = COUNTER.replace("1", "2").replace("__helper", "__assist").replace('"h2"', '"h3"')
        replace_file(counter, renamed)
        wait_for(lines, lambda words: words == ["h3s2p2"], 15)


def read_lines(stream, readers):
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put(None)
        stream.close()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    readers.append(reader)
    return lines


def wait_for_text(lines, text, seconds):
    wait_for(lines, lambda words: text in " ".join(words), seconds)


# Run as root, chmod 000 does not stop a read: the program then makes the
# module's file unreadable to the reloader's access test while a marker
# file beside it exists.
UNREADABLE_AS_ROOT = """\
import os
_access = os.access
os.access = lambda path, mode, **kw: not (mode == os.R_OK and os.path.exists(str(path) + ".unreadable")) and \\
    _access(path, mode, **kw)
"""


def make_unreadable(greeting):
    if os.geteuid() == 0:
        greeting.with_name("greeting.py.unreadable").touch()
        replace_file(greeting, "def greet():\n    return 'one'\n")
    else:
        greeting.chmod(0)


def make_folder(greeting):
    greeting.unlink()
    greeting.mkdir()


def undo_change(greeting):
    greeting.with_name("greeting.py.unreadable").unlink(missing_ok=True)
    if greeting.is_dir():
        greeting.rmdir()
        greeting.write_text("def greet():\n    return 'one'\n")
    greeting.chmod(0o644)


# (the change made to the loaded module's file, the reason its one line gives)
REFUSALS = [
    (lambda greeting: replace_file(greeting, "raise SystemExit\n\ndef greet():\n    return 'two'\n"),
     "its new text raised SystemExit while it ran"),
    (lambda greeting: replace_file(greeting, "import sys\nsys.exit(3)\n"), "its new text raised SystemExit while it ran"),
    (make_folder, "it is now a folder, not a file"),
    (make_unreadable, "it cannot be read (permission denied)"),
]


@pytest.mark.parametrize("change, reason", REFUSALS, ids=["raise_system_exit", "sys_exit", "folder", "unreadable"])
def test_a_refused_reload_says_why_and_keeps_the_code(tessaro, change, reason):
    (tessaro.cwd / "app.py").write_text(UNREADABLE_AS_ROOT + APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    process = tessaro.popen("run", "--file", "app.py", standins=False, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    readers = []
    try:
        lines, errors = read_lines(process.stdout, readers), read_lines(process.stderr, readers)
        wait_for(lines, lambda words: words == ["one"], 30)
        change(greeting)
        wait_for_text(errors, f'Tessaro did not reload "{greeting}": {reason}; the program keeps the code it had '
                              'before.', 15)
        wait_for(lines, lambda words: words == ["one"], 5)
        # The next good save is applied as ever.
        undo_change(greeting)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
        assert process.poll() is None
    finally:
        process.kill()
        process.wait()
        for reader in readers:
            reader.join(10)


def test_a_linked_module_reloads_when_its_target_changes(tessaro, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "greeting_text.py"
    target.write_text("def greet():\n    return 'one'\n")
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "greeting.py").symlink_to(target)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(target, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
        target.write_text("def greet():\n    return 'three'\n")
        wait_for(lines, lambda words: words == ["three"], 15)


def test_a_linked_project_folder_still_reloads(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "app.py").write_text(APP)
    (real / "greeting.py").write_text("def greet():\n    return 'one'\n")
    linked = tmp_path / "linked"
    linked.symlink_to(real)
    with running(Run(linked), "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(linked / "greeting.py", "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
