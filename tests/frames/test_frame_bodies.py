"""Restarting module and class bodies, and the frames that keep their old
code: generators and coroutines (in a subprocess, where a crash shows as the
exit status) and frames inside a `with` block."""

import os
import sys
import textwrap

import pytest

from frame_fixtures import RecordingPlugin
from restart_fixtures import line_of
from tessaro.reloader.errors.error_guards import HandledError

BODY = """\
import sys
sys.frame_test_seen.append("old start")
first = 1
marker = 2  # stop
sys.frame_test_seen.append("old rest")
"""
BODY_NEW = """\
import sys
sys.frame_test_seen.append("new body")
first = 10
added = "new"
"""
BODY_RAISING = """\
import sys
sys.frame_test_seen.append("new body")
if sys.frame_test_seen.count("new body") > 1:
    raise ValueError("the second run fails")
first = 20
"""


@pytest.fixture
def seen(monkeypatch):
    made = []
    monkeypatch.setattr(sys, "frame_test_seen", made, raising=False)
    return made


def stopped_body(reloads, workers, bridge, name, text, marker="# stop"):
    path, load = reloads.prepare(name, text)
    bridge.breakpoint_files.add(path)  # the module body runs traced
    worker = workers(load, path, [line_of(text, marker)])
    worker.stopped()
    return path, worker


@pytest.mark.parametrize("entry", ["update_frames_for_actions", "update_frames"])
def test_a_restarted_module_body_runs_the_new_text(reloads, workers, bridge, restart_core, seen, entry):
    path, worker = stopped_body(reloads, workers, bridge, "body", BODY)
    actions = reloads.reload(path, BODY_NEW)
    reloader = restart_core.frame_reloader
    if entry == "update_frames":
        made = reloader.update_frames(restart_core.module_registry[path]["body"])
    else:
        made = reloader.update_frames_for_actions(actions)
    assert len(made) == 1 and (made[0] in actions) is (entry == "update_frames_for_actions")
    node = worker.finish()
    live = vars(node.py_obj)
    assert (live["first"], live["added"]) == (10, "new") and "marker" not in live
    # The sandbox ran the new text once, the restart once more; the old
    # rest never ran, and the body ended through StopExecution.
    assert seen == ["old start", "new body", "new body"]
    assert worker.error is None


def test_a_module_whose_new_text_raises_waits_for_the_next_edit(reloads, workers, bridge, restart_core,
                                                                 seen, parking):
    path, worker = stopped_body(reloads, workers, bridge, "body", BODY)
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(path, BODY_RAISING))
    assert wait_until(lambda: parking) and not worker.done.is_set()
    worker.stops.append((1, "line"))  # the debugger stops it at its guard
    worker.stopped()
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(path, BODY_NEW))
    assert vars(worker.finish().py_obj)["added"] == "new"


CLASS = """\
class Base:
    def who(self):
        return "base"


class C(Base):
    x = 1  # stop

    def who(self):
        return "old"
"""
CLASS_NEW = """\
class Base:
    def who(self):
        return "base"


class C(Base):
    x = 2

    def who(self):
        return "new+" + super().who()
"""


@pytest.mark.parametrize("entry", ["after-the-update", "before-the-update"])
def test_a_restarted_class_body_gets_the_new_methods(reloads, workers, bridge, restart_core, entry):
    path, worker = stopped_body(reloads, workers, bridge, "classes", CLASS)
    reloader = restart_core.frame_reloader
    if entry == "after-the-update":
        made = reloader.update_frames_for_actions(reloads.reload(path, CLASS_NEW))
    else:  # as the core does for a module whose body is running: no update
        reloads.write(path.name, CLASS_NEW)
        made = reloader.update_frames(restart_core.module_registry[path]["classes"])
    assert [action.obj.code_name for action in made] == ["C"]
    live = worker.finish().py_obj
    assert (live.C.x, live.C().who()) == (2, "new+base")
    assert not {"__ts_classcell__", "__ts_mode__", "__ts_result__"} & set(vars(live.C))


LOCAL_CLASS = """\
def make():
    class K:
        x = 1  # stop
    return K


made = make()
"""


def test_a_class_defined_in_a_function_fails_to_locate(reloads, workers, bridge, restart_core):
    log = []
    restart_core.plugin_manager.plugins[:] = [RecordingPlugin("p", log)]
    restart_core.code_injector.refresh_guards()
    path, worker = stopped_body(reloads, workers, bridge, "local", LOCAL_CLASS)
    actions = reloads.reload(path, LOCAL_CLASS.replace("x = 1", "x = 2"))
    made = restart_core.frame_reloader.update_frames_for_actions(actions)
    assert [action.obj.code_name for action in made] == ["K"]
    worker.release()
    assert worker.done.wait(10) and isinstance(worker.error, HandledError)
    assert ("create", "p", "class") in log and not [entry for entry in log if entry[0] == "restore"]


WITH_BLOCK = """\
import threading

lock = threading.Lock()


def f():
    with lock:
        value = "old"  # stop
    return value
"""


def test_a_frame_inside_a_with_block_keeps_its_old_code(reloads, workers, restart_core, records):
    node = reloads.load("locked", WITH_BLOCK)
    worker = workers(node.py_obj.f, node.path, [line_of(WITH_BLOCK, "# stop")])
    worker.stopped()
    made = restart_core.frame_reloader.update_frames_for_actions(
        reloads.reload(node.path, WITH_BLOCK.replace('"old"', '"new"')))
    assert made == []
    kept = [r for r in records if r.getMessage() == "Frame keeps its old code"]
    assert [r.data["reason"] for r in kept] == ["inside a with, try or except block"]
    assert worker.finish() == "old" and not node.py_obj.lock.locked()


GENERATOR = """\
def gen(n):
    for i in range(n):
        yield i  # stop


def run():
    return list(gen(3))
"""
COROUTINE = """\
import asyncio


async def main(n):
    total = []
    for i in range(n):
        total.append(i)  # stop
        await asyncio.sleep(0)
    return total


def run():
    return asyncio.run(main(3))
"""
ASYNC_GENERATOR = """\
import asyncio


async def agen(n):
    for i in range(n):
        yield i  # stop


async def consume():
    return [i async for i in agen(3)]


def run():
    return asyncio.run(consume())
"""

SCRIPT = """\
import logging, sys
sys.path[:0] = [{frames!r}]
from restart_fixtures import Worker, line_of, standalone
from tessaro.reloader.context import logging_facility

class Show(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Frame keeps its old code":
            print("KEPT", record.data["reason"])

logging_facility.logger.base_logger.addHandler(Show())
core, bridge, reloads = standalone({root!r})
text = {text!r}
node = reloads.load("coded", text)
worker = Worker(node.py_obj.run, node.path, [line_of(text, "# stop")], bridge)
worker.stopped()
made = core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, text.replace("# stop", "+ 0")))
print("MADE", len(made))
print("RESULT", worker.finish())
"""


@pytest.mark.parametrize("text", [GENERATOR, COROUTINE, ASYNC_GENERATOR],
                         ids=["generator", "coroutine", "async-generator"])
def test_generators_and_coroutines_keep_their_old_code(run_python, tmp_path, text):
    frames = os.path.dirname(os.path.abspath(__file__))
    script = SCRIPT.format(frames=frames, root=str(tmp_path / "project"), text=textwrap.dedent(text))
    result = run_python(script, check=False, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["KEPT generator or coroutine", "MADE 0", "RESULT [0, 1, 2]"]


def wait_until(condition, timeout=10):
    import threading

    pause = threading.Event()
    for _ in range(int(timeout / 0.02)):
        if condition():
            return True
        pause.wait(0.02)
    return False


MAIN = """\
import sys
sys.frame_test_seen.append("start")
marker = 1  # stop
if __name__ == "__main__":
    sys.frame_test_seen.append("old main block")
"""
MAIN_NEW = """\
import sys
sys.frame_test_seen.append("new body")
if __name__ == "__main__":
    sys.frame_test_seen.append("new main block")
"""


@pytest.mark.parametrize("entry", ["update_frames_for_actions", "update_frames"])
def test_the_main_modules_body_is_never_restarted(reloads, workers, bridge, restart_core, seen, entry):
    # A restart would run the whole new body, main block and all: an edit of
    # any function in the main script started the program over.
    from tessaro.reloader.imports.import_hook import MainModuleName

    path, load = reloads.prepare("app", MAIN)
    bridge.breakpoint_files.add(path)

    def load_as_main():
        node = restart_core.module_registry.create_for(py_obj=module_named(path, MainModuleName("app")),
                                                       path=path)
        node.parse()
        node.load_module()
        return node

    worker = workers(load_as_main, path, [line_of(MAIN, "# stop")])
    worker.stopped()
    reloader = restart_core.frame_reloader
    actions = reloads.reload(path, MAIN_NEW)
    if entry == "update_frames":
        made = reloader.update_frames(restart_core.module_registry[path]["app"])
    else:
        made = reloader.update_frames_for_actions(actions)
    assert made == []
    worker.finish()
    # The sandbox ran the new text without its main block; the running body
    # went on with its old code.
    assert seen == ["start", "new body", "old main block"]


def module_named(path, name):
    import importlib.util

    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("app", path))
    module.__name__ = name
    return module
