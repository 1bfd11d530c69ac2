"""A tiny project under the real core in a fresh interpreter, changed by
real file writes that the real watcher (inotify) sees: a main loop that
prints what its two modules return whenever that changes."""

import os
import queue
import subprocess
import sys
import threading
import time

import pytest

from tessaro.reloader.context import constants

from core_fixtures import HERE, write_module

APP = """
import sys, time
import mod_a, mod_b
from core_fixtures import track
track(mod_a, mod_b)
shown = None
print("ready", flush=True)
while True:
    now = (mod_a.f(), mod_b.g())
    if now != shown:
        sys.stdout.write("values %s %s\\n" % now)
        sys.stdout.flush()
        shown = now
    time.sleep(0.02)
"""

CONFIG = """
import sys
from tessaro.reloader.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        sys.stdout.write("after_reload %s\\n" % path.name)
        sys.stdout.flush()
"""


def module_text(name, value):
    return f"def {name}():\n    return {value!r}\n"


class Program:
    """The running program; its output lines arrive in two queues."""

    def __init__(self, folder, env):
        self.process = subprocess.Popen(
            [sys.executable, "-c", "import core_fixtures; core_fixtures.run_program('app.py')"], cwd=folder,
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.seen = {"out": [], "err": []}
        self.pumps = [threading.Thread(target=self._pump, args=(stream, lines), daemon=True)
                      for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for pump in self.pumps:
            pump.start()

    @staticmethod
    def _pump(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))

    def wait(self, text, where="out", timeout=10.0):
        """Waits for a line containing `text`; returns it."""
        lines = self.out if where == "out" else self.err
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            self.seen[where].append(line)
            if text in line:
                return line
        raise AssertionError(f"no {text!r} in {where}: {self.seen}")

    def wait_all(self, texts, where="out", timeout=10.0):
        """Waits until each of `texts` has come in a line, in any order: the
        program's own output and the engine's run on different threads."""
        missing = list(texts)
        deadline = time.monotonic() + timeout
        while missing:
            line = self.wait("", where, max(deadline - time.monotonic(), 0.01))
            missing = [text for text in missing if text not in line]

    def drain(self, seconds=0.5):
        """The lines that arrive within `seconds`."""
        time.sleep(seconds)
        for where, lines in (("out", self.out), ("err", self.err)):
            while not lines.empty():
                self.seen[where].append(lines.get())
        return self.seen

    def stop(self):
        self.process.kill()
        self.process.wait(10)
        for pump in self.pumps:
            pump.join(5)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def program(tmp_path):
    folder = tmp_path / "tiny"
    folder.mkdir()
    (folder / "app.py").write_text(APP)
    (folder / "tessaro_config.py").write_text(CONFIG)
    write_module(folder, "mod_a", module_text("f", "a1"))
    write_module(folder, "mod_b", module_text("g", "b1"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]),
               HOME=str(tmp_path / "home"))
    started = []

    def start(**settings):
        env.update(settings)
        running = Program(folder, env)
        started.append(running)
        running.wait("ready")
        running.wait("values a1 b1")
        return folder, running

    yield start
    for running in started:
        running.stop()


def desyncs(running):
    return [line for line in running.seen["err"] if line.startswith(f"LOG {constants.ROLLBACK_TEXT}")]


def test_an_edit_is_hot_reloaded_and_survives_an_unrelated_deletion(program):
    folder, running = program()
    write_module(folder, "mod_a", module_text("f", "a2"))
    running.wait_all(["after_reload mod_a.py", "values a2 b1"])
    other = folder / "other.py"
    other.write_text("x = 1\n")
    running.wait("LOG File created", "err")
    other.unlink()
    running.wait("LOG File delete", "err")
    line = running.wait(f"LOG {constants.ROLLBACK_TEXT}", "err")
    assert "File Deleted" in line
    values = [line for line in running.drain()["out"] if line.startswith("values")]
    assert values[-1] == "values a2 b1"


def test_a_rename_of_a_module_is_one_desync(program):
    folder, running = program()
    os.replace(folder / "mod_b.py", folder / "mod_c.py")
    running.wait(f"LOG {constants.ROLLBACK_TEXT}", "err")
    running.drain()
    assert len(desyncs(running)) == 1


def test_two_modules_saved_together(program):
    folder, running = program()
    write_module(folder, "mod_a", module_text("f", "a2"))
    write_module(folder, "mod_b", module_text("g", "b2"))
    line = running.wait(f"LOG {constants.MULTI_EDIT_TEXT}", "err")
    assert "Multiple files edited at once" in line and "mod_a" not in line  # display paths only
    # the first file was reloaded before the notice, the second after it;
    # nothing was undone, and nothing claims the old code stays
    running.wait("values a2 b2")
    running.drain()
    assert desyncs(running) == []
    assert running.seen["err"].count(constants.MULTI_EDIT_TEXT) == 1  # the printed notice
    assert len([line for line in running.seen["err"] if line.startswith(f"LOG {constants.MULTI_EDIT_TEXT}")]) == 1


def test_two_quick_edits_are_handled_one_after_the_other(program):
    folder, running = program(TS_EVENTSGRACEPERIOD="0")
    write_module(folder, "mod_a", module_text("f", "a2"))
    time.sleep(0.3)
    write_module(folder, "mod_b", module_text("g", "b2"))
    # The program may print the new values before the hook's line.
    running.wait("after_reload mod_a.py")
    running.wait_all(["after_reload mod_b.py", "values a2 b2"])
    assert desyncs(running) == []
