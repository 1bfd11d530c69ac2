"""`python -m tessaro run` with the real core, the real watcher and real files."""

import contextlib
import json
import queue
import signal
import stat
import subprocess
import threading
import time

import pytest

from cli_fixtures import have_core, replace_file
from tessaro.reloader.context import constants

pytestmark = pytest.mark.skipif(not have_core(), reason="this build has no reload core")

APP = """\
import time
import greeting

while True:
    print(greeting.greet(), flush=True)
    time.sleep(0.1)
"""


# Two modules saved at once: each reloaded on its own, or a full reload with
# full_reload_on_desync.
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
    return err


@contextlib.contextmanager
def running(tessaro, *words, env=None):
    """The program under `python -m tessaro` and its output lines; when the
    block ends well, it must still run and stop cleanly on Ctrl-C."""
    process, lines = start(tessaro, *words, env=env)
    try:
        yield process, lines
        assert process.poll() is None
        assert "internal error" not in stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()


def test_an_edit_shows_in_the_running_process(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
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


# A held instance whose class's __eq__ comes and goes, and functions
# imported from a module that defines them as the fallback of a failed
# import, or imports them from a project module.
IDENTITY_APP = """\
import time
import shapes
from fallback import f, g

held = shapes.Point()
while True:
    try:
        hash(held)
        state = "hashable"
    except TypeError:
        state = "unhashable"
    print(state, f(), g(), flush=True)
    time.sleep(0.1)
"""

SHAPES = "class Point:\n    def __eq__(self, other):\n        return True\n"

FALLBACK = """\
try:
    from not_installed import f
except ImportError:
    def f():
        return "f1"

try:
    from fast import g
except ImportError:
    def g():
        return "slow1"
"""


def test_class_identity_and_fallback_functions_follow_edits(tessaro):
    (tessaro.cwd / "app.py").write_text(IDENTITY_APP)
    shapes, fallback, fast = (tessaro.cwd / name for name in ("shapes.py", "fallback.py", "fast.py"))
    shapes.write_text(SHAPES)
    fallback.write_text(FALLBACK)
    fast.write_text("def g():\n    return 'fast1'\n")
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["unhashable", "f1", "fast1"], 30)
        replace_file(shapes, "class Point:\n    pass\n")
        wait_for(lines, lambda words: words == ["hashable", "f1", "fast1"], 15)
        # The fallback is patched; the imported function keeps its own code.
        replace_file(fallback, FALLBACK.replace("1", "2"))
        wait_for(lines, lambda words: words == ["hashable", "f2", "fast1"], 15)
        replace_file(shapes, SHAPES)
        wait_for(lines, lambda words: words == ["unhashable", "f2", "fast1"], 15)
        replace_file(fast, "def g():\n    return 'fast2'\n")
        wait_for(lines, lambda words: words == ["unhashable", "f2", "fast2"], 15)


# Held references of async code, and a module under future annotations.
ASYNC_APP = """\
import asyncio, json, time
import m
from m import fetch

held_fetch, held_stream, bound = m.fetch, m.stream, m.Service().get


async def collect():
    return [item async for item in held_stream()]


while True:
    added = getattr(m, "added", None)
    print(json.dumps({
        "fetch": asyncio.run(held_fetch(1)), "imported": asyncio.run(fetch(1)),
        "method": asyncio.run(bound(1)), "stream": asyncio.run(collect()),
        "added": added and [added.__annotations__, added.__code__.co_flags],
    }), flush=True)
    time.sleep(0.1)
"""

ASYNC_MODULE = """\
from __future__ import annotations


async def fetch(x):
    return "old"


async def stream():
    yield "old"


class Service:
    async def get(self, x: Later) -> Later:
        return "old"


class Later:
    pass
"""

ADDED = """

def added(x: LaterStill) -> LaterStill:
    return x


class LaterStill:
    pass
"""


def test_async_code_and_future_annotations_follow_an_edit(tessaro):
    (tessaro.cwd / "app.py").write_text(ASYNC_APP)
    module = tessaro.cwd / "m.py"
    module.write_text(ASYNC_MODULE)
    new_text = ASYNC_MODULE.replace('"old"', '"new"') + ADDED
    fresh = {}
    exec(compile(new_text, str(module), "exec", dont_inherit=True), fresh)
    wanted = {"fetch": "new", "imported": "new", "method": "new", "stream": ["new"],
              "added": [fresh["added"].__annotations__, fresh["added"].__code__.co_flags]}
    with running(tessaro, "run", "--file", "app.py") as (process, lines):
        wait_for(lines, lambda words: words[:2] == ['{"fetch":', '"old",'], 30)
        replace_file(module, new_text)
        seen = []

        def applied(words):
            seen.append(" ".join(words))
            return words[:1] == ['{"fetch":'] and json.loads(seen[-1]) == wanted

        wait_for(lines, applied, 15)
        assert not [line for line in seen if "internal error" in line]


def test_two_modules_saved_together_are_each_reloaded_in_place(tessaro):
    (tessaro.cwd / "app.py").write_text(TWO_MODULES)
    one, two = tessaro.cwd / "one.py", tessaro.cwd / "two.py"
    one.write_text("def a():\n    return 'a1'\n")
    two.write_text("def b():\n    return 'b1'\n")
    process, lines = start(tessaro, "run", "app.py")
    try:
        first, _ = wait_for(lines, lambda words: words[1:] == ["a1b1"], 30)
        replace_file(one, "def a():\n    return 'a2'\n")
        replace_file(two, "def b():\n    return 'b2'\n")
        second, _ = wait_for(lines, lambda words: words[1:] == ["a2b2"], 30)
        assert first == second == str(process.pid)  # no restart
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    # The notice says what happened; nothing claims the old code stayed.
    assert err.count(constants.MULTI_EDIT_TEXT) == 1
    assert constants.ROLLBACK_TEXT not in err


def test_colour_only_on_a_terminal_without_no_color(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "greeting.py").write_text("def greet():\n    return 'one'\n")
    banner = constants.make_banner()
    process, lines = start(tessaro, "run", "app.py")
    try:
        seen = []
        while not seen or seen[-1] not in ("one\n", None):
            seen.append(lines.get(timeout=30))
        assert seen[-1] == "one\n"
        process.kill()
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    assert "".join(seen).startswith(banner + "\n")  # a pipe: the same text, no escapes
    assert "\x1b[" not in "".join(seen) + err

    orange = b"\x1b[38;2;255;114;0m"
    coloured = tessaro.in_terminal("run", "app.py", standins=False, until=b"one")
    assert coloured.startswith(orange + banner.replace("\n", "\r\n").encode() + b"\x1b[0m\r\n")
    plain = tessaro.in_terminal("run", "app.py", standins=False, until=b"one", env={"NO_COLOR": "1"})
    assert plain.startswith(banner.replace("\n", "\r\n").encode() + b"\r\n") and b"\x1b[" not in plain


# The test hook that fails every reload, switched on from the project's
# configuration file, read at the start of the run.
FAILING_RELOADS = """\
from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import run_profile

real_profile = run_profile.current_profile


def failing_reloads():
    profile = real_profile()
    profile.dev.fail_reload = True
    return profile


run_profile.current_profile = failing_reloads


class Config(BaseConfig):
    pass
"""


def test_an_internal_error_is_kept_in_the_project_and_named(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "tessaro_config.py").write_text(FAILING_RELOADS)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    log = tessaro.cwd / ".tessaro" / "errors.log"
    process, lines = start(tessaro, "run", "app.py", env={"TS_CRASHREPORTDSN": ""})
    try:
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        deadline = time.monotonic() + 30
        while not (log.exists() and "RuntimeError: Reload error" in log.read_text()):
            assert time.monotonic() < deadline, "no entry in the error log"
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert log.read_text().startswith("==== ")
    # Nothing was sent (no endpoint), so the notice claims no report.
    notice = f"{constants.INTERNAL_ERROR_TEXT} {constants.ERROR_LOG_TEXT.format(log)}"
    assert notice in err.splitlines() and "reported" not in err
