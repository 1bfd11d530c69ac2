"""`python -m tessaro run` with the real core, the real watcher and real files."""

import os
import queue
import signal
import subprocess
import threading
import time

import pytest

from cli_fixtures import have_core, replace_file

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


def test_an_edit_shows_in_the_running_process(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    process, lines = start(tessaro, "run", "--file", "app.py")
    try:
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
        assert process.poll() is None
        stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()


def test_a_full_reload_restarts_the_supervised_child(tessaro):
    (tessaro.cwd / "app.py").write_text(TWO_MODULES)
    one, two = tessaro.cwd / "one.py", tessaro.cwd / "two.py"
    one.write_text("def a():\n    return 'a1'\n")
    two.write_text("def b():\n    return 'b1'\n")
    process, lines = start(tessaro, "run", "app.py", env={"TS_FULLRELOADONDESYNC": "True"})
    try:
        first, _ = wait_for(lines, lambda words: words[1:] == ["a1b1"], 30)
        replace_file(one, "def a():\n    return 'a2'\n")
        replace_file(two, "def b():\n    return 'b2'\n")
        second, _ = wait_for(lines, lambda words: words[1:] == ["a2b2"], 30)
        assert first != second and int(first) != process.pid and process.poll() is None
        stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()


# Ten modules whose package imports from them and which import each other
# and the package in every form, with a cycle (a -> b -> c -> e -> m -> p -> a).
LINKED_PACKAGE = {
    "__init__.py": "from .a import f\nfrom .b import g\n",
    "a.py": "from pkg.b import g\nfrom . import c\n\n\ndef f():\n    return 'old'\n",
    "b.py": "from . import c\nfrom .d import dd\n\n\ndef g():\n    return c.cc() + dd()\n",
    "c.py": "from pkg.e import ee\n\n\ndef cc():\n    return ee()\n",
    "d.py": "import pkg.k\n\n\ndef dd():\n    return pkg.k.kk()\n",
    "e.py": "from .m import mm\n\n\ndef ee():\n    return mm()\n",
    "k.py": "from pkg import n\n\n\ndef kk():\n    return n.nn()\n",
    "m.py": "from .p import pp\n\n\ndef mm():\n    return pp()\n",
    "n.py": "from pkg.p import *\n\n\ndef nn():\n    return pp()\n",
    "p.py": "import pkg\nfrom . import a as _a\n\n\ndef pp():\n    return 1\n",
}

HOLDING_APP = """\
import os, time
import pkg, pkg.a

if os.environ.get("HOLD_SOURCE_PASS"):
    from tessaro.reloader.imports import import_hook
    import_hook.source_pass.idle_delay = 3600
held = pkg.a.f
print("ready", flush=True)
while True:
    print("state", held(), pkg.a.f(), pkg.f(), pkg.g(), flush=True)
    time.sleep(0.05)
"""


@pytest.mark.parametrize("hold", [False, True], ids=["saved-at-once", "source-pass-held-back"])
def test_a_save_right_after_start_is_applied(tessaro, hold):
    """Trees are built lazily, by a background pass once imports are idle: a
    reload that comes first builds what it needs itself. Saved the moment the
    program is ready, or with the background pass held back, the edit is
    applied to the held function and the module, with no internal error."""
    package = tessaro.cwd / "pkg"
    package.mkdir()
    for name, text in LINKED_PACKAGE.items():
        (package / name).write_text(text)
    (tessaro.cwd / "app.py").write_text(HOLDING_APP)
    env = {"HOLD_SOURCE_PASS": "1"} if hold else {}
    process = tessaro.popen("run", "--file", "app.py", env=env, standins=False, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    seen = []
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            seen.append(line)
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for(lines, lambda words: words == ["ready"], 30)
        replace_file(package / "a.py", LINKED_PACKAGE["a.py"].replace("'old'", "'new'"))
        wait_for(lines, lambda words: words == ["state", "new", "new", "new", "2"], 30)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=15)
        assert process.returncode == 0
    finally:
        process.kill()
        process.wait()
        reader.join(15)
        process.stdout.close()
    output = "".join(seen)
    assert "internal error" not in output.lower() and "Traceback" not in output
