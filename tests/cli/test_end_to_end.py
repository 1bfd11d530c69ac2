"""`python -m tessaro run` with the real core, the real watcher and real files."""

import json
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
    return err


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
    process, lines = start(tessaro, "run", "--file", "app.py")
    try:
        wait_for(lines, lambda words: words[:2] == ['{"fetch":', '"old",'], 30)
        replace_file(module, new_text)
        seen = []

        def applied(words):
            seen.append(" ".join(words))
            return words[:1] == ['{"fetch":'] and json.loads(seen[-1]) == wanted

        wait_for(lines, applied, 15)
        assert process.poll() is None
        assert not [line for line in seen if "internal error" in line]
        assert "internal error" not in stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()
