"""Restarts that go wrong: refused and failed jumps, failed reloads, new code
that raises (the error breakpoint and the parked frame), and handlers that
cannot find what to run."""

import builtins
import logging
import threading

import pytest

from frame_fixtures import RecordingPlugin
from restart_fixtures import line_of
from tessaro.reloader.context import constants, logging_facility
from tessaro.reloader.runtime_utils import path_anonymiser
from tessaro.reloader.errors.error_guards import HandledError, UserCodeError

FUNCTION = """\
def f(a, seen):
    seen.append("old start")
    seen.append("old stop")  # stop
    seen.append("old rest")
    return ("old", a)  # last
"""
NEW = """\
def f(a, seen):
    seen.append("new")
    return ("new", a)
"""
FAILING = """\
def f(a, seen):
    seen.append("failing")
    raise ValueError("new code failed")
"""

MODE = "__ts_mode__"
# The guard carries the line of the body's first statement: jumps land there
# and a parked frame loops there.
GUARD = 2


def messages(records):
    return [(record.levelname, record.getMessage()) for record in records]


def stopped_in_f(reloads, workers, stops=None, bridge_hits=True):
    node = reloads.load("mod", FUNCTION)
    seen = []
    worker = workers(lambda: node.py_obj.f(1, seen), node.path, stops or [line_of(FUNCTION, "# stop")])
    return node, seen, worker, worker.stopped()


def test_the_jump_is_logged_before_the_frame_changes(reloads, workers, restart_core, bridge, records):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    marked_when_logged = []

    class Watch(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "Jumping to reload handler":
                marked_when_logged.append(MODE in stop.frame.f_locals)

    watch = Watch()
    logging_facility.logger.base_logger.addHandler(watch)
    try:
        restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, NEW))
    finally:
        logging_facility.logger.base_logger.removeHandler(watch)
    record = next(r for r in records if r.getMessage() == "Jumping to reload handler")
    assert list(record.data) == ["last_f_lineno", "jump_line_no", "file", "frame_name"]
    assert (record.data["last_f_lineno"], record.data["jump_line_no"]) == (line_of(FUNCTION, "# stop"), GUARD)
    anonymiser = path_anonymiser.path_anonymiser
    assert record.data["frame_name"] == anonymiser.anonymise_dotted_name("mod.f")
    assert record.data["file"] == anonymiser.anonymise_path(node.path)
    assert marked_when_logged == [False]
    assert bridge.jumps == [(worker.ident, stop.frame, GUARD)]
    assert worker.finish() == ("new", 1)


def test_a_refused_jump_leaves_the_frame_on_its_old_code(reloads, workers, restart_core, bridge, records):
    # A jump from a 'return' event is refused by the interpreter.
    node, seen, worker, stop = stopped_in_f(reloads, workers, [(line_of(FUNCTION, "# last"), "return")])
    made = restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, NEW))
    assert len(made) == 1 and bridge.runs == []
    refused = next(r for r in records if r.getMessage() == "Couldn't jump")
    assert refused.levelname == "ERROR" and list(refused.data) == ["jump_to_f_lineno", "file", "frame_name"]
    assert MODE not in stop.frame.f_locals and builtins.__ts_armed__ is False
    assert worker.finish() == ("old", 1)
    assert seen == ["old start", "old stop", "old rest"]


def test_a_failed_reload_restarts_nothing(reloads, workers, restart_core, bridge):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    with pytest.raises(UserCodeError):
        reloads.reload(node.path, "def f(:\n")
    assert bridge.jumps == [] and MODE not in stop.frame.f_locals
    assert worker.finish() == ("old", 1)


def test_a_simulated_frame_reload_error_touches_no_frame(reloads, workers, restart_core, bridge,
                                                         switch_profile):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    actions = reloads.reload(node.path, NEW)
    switch_profile(force_frame_engine=True, fail_frame_reload=True)
    with pytest.raises(RuntimeError, match="^Frame Reload Error$"):
        restart_core.frame_reloader.update_frames_for_actions(actions)
    assert bridge.jumps == [] and MODE not in stop.frame.f_locals
    assert worker.finish() == ("old", 1)


def test_new_code_that_raises_parks_the_frame_until_a_later_edit(reloads, workers, restart_core, bridge,
                                                                 records, capfd, parking):
    log = []
    restart_core.plugin_manager.plugins[:] = [RecordingPlugin("p", log)]
    restart_core.code_injector.refresh_guards()
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FAILING))
    # Parked: the guard loops on its own line, where the error breakpoint is;
    # the loop's hit ends the wait and the breakpoint goes.
    wait_for(lambda: ("remove", GUARD) in bridge.calls)
    assert bridge.calls[:2] == [("add", GUARD), ("remove", GUARD)]
    assert parking and not worker.done.is_set()
    texts = [message for _, message in messages(records)]
    assert texts.index("Exception during executing new frame code.") < texts.index("Adding error breakpoint")
    assert texts.index("Adding error breakpoint") < texts.index("Deleting error breakpoint")
    err = capfd.readouterr().err
    assert "ValueError: new code failed" in err and constants.FRAME_CODE_ERROR_TEXT in err
    assert "tessaro" not in err.split("Traceback")[1].split("ValueError")[0]
    assert [entry for entry in log if entry[0] == "restore"] == [("restore", "p")]
    # The debugger let the parked frame go on (its error stop came and went):
    # a later edit releases it and it runs the new code, its mementos
    # restored again.
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, NEW))
    assert worker.finish() == ("new", 1)
    assert seen == ["old start", "failing", "new"]
    assert [entry for entry in log if entry[0] == "restore"] == [("restore", "p")] * 2


def test_the_error_breakpoint(reloads, workers, restart_core, bridge, parking):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    bridge.hit = lambda path, line: None  # nothing reaches it
    bridge.wait_budget = 0.3
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FAILING))
    # Never hit: removed when the wait runs out.
    wait_for(lambda: bridge.calls == [("add", GUARD), ("remove", GUARD)])
    assert bridge.table == [] and not worker.done.is_set()


def test_a_second_error_cancels_the_first_wait(reloads, workers, restart_core, bridge, parking):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    bridge.hit = lambda path, line: None
    specs = []
    real_add = bridge.add_breakpoint

    def add(spec):
        specs.append(spec)
        real_add(spec)

    bridge.add_breakpoint = add
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FAILING))
    wait_for(lambda: bridge.waiting)
    worker.stops.append((GUARD, "line"))
    worker.stopped()
    restart_core.frame_reloader.update_frames_for_actions(
        reloads.reload(node.path, FAILING.replace("failing", "failing again")))
    wait_for(lambda: len(bridge.calls) == 3)
    assert bridge.calls == [("add", GUARD), ("remove", GUARD), ("add", GUARD)]
    spec = specs[0]
    assert (spec.file, spec.line, spec.func_name) == (node.path, GUARD, "f")
    assert (spec.condition, spec.expression, spec.hit_condition) == (None, "", "@HIT@ == 1")
    assert bridge.get_breakpoints() == [specs[1]] and bridge.waiting


def test_a_keyboard_interrupt_in_new_code_is_not_reported(reloads, workers, restart_core, records):
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    restart_core.frame_reloader.update_frames_for_actions(
        reloads.reload(node.path, FAILING.replace('ValueError("new code failed")', "KeyboardInterrupt")))
    worker.release()
    assert worker.done.wait(10) and isinstance(worker.error, KeyboardInterrupt)
    assert "Exception during executing new frame code." not in [r.getMessage() for r in records]


class FailingMemento:
    def __init__(self, log):
        self.log = log

    def restore(self):
        self.log.append("failing restore")
        raise OSError("cannot restore")

    def cleanup(self):
        pass


def drop_function(node):
    node.children.pop("f")


def drop_core(node):
    del builtins.__ts_core__


@pytest.mark.parametrize("break_it, logged", [
    (drop_function, "Could not retrieve method from module."),
    (drop_core, None),
    ("restore", None),
], ids=["no-function-node", "no-core", "failing-restore"])
def test_locating_failures_raise_at_the_guard(reloads, workers, restart_core, records, monkeypatch,
                                              break_it, logged):
    log = []
    if break_it == "restore":
        restart_core.plugin_manager.plugins[:] = [
            RecordingPlugin("a", log, FailingMemento(log)), RecordingPlugin("b", log)]
        restart_core.code_injector.refresh_guards()
    node, seen, worker, stop = stopped_in_f(reloads, workers)
    restart_core.debugger_bridge.hold = True
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, NEW))
    if callable(break_it):
        monkeypatch.setattr(builtins, "__ts_core__", builtins.__ts_core__)
        break_it(node)
    worker.release()
    assert worker.done.wait(10) and isinstance(worker.error, HandledError)
    assert seen == ["old start"]
    if logged:
        assert ("ERROR", logged) in messages(records)
        assert stop.frame.f_locals[MODE] == "Stale"
    if break_it == "restore":
        assert "failing restore" in log and ("restore", "b") not in log


def wait_for(condition, timeout=10):
    done = threading.Event()
    for _ in range(int(timeout / 0.02)):
        if condition():
            return
        done.wait(0.02)
    raise AssertionError("condition not met")


EXIT_SCRIPT = """\
import sys, time
sys.path[:0] = [{frames!r}]
from restart_fixtures import Worker, line_of, standalone
core, bridge, reloads = standalone({root!r})
bridge.hit = lambda path, line: None  # the error breakpoint is never hit
text = {text!r}
node = reloads.load("mod", text)
worker = Worker(lambda: node.py_obj.f(1, []), node.path, [line_of(text, "# stop")], bridge)
worker.stopped()
core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, {failing!r}))
deadline = time.monotonic() + 10
while not bridge.waiting and time.monotonic() < deadline:
    time.sleep(0.01)
print("WAITING", bridge.waiting, flush=True)
"""


def test_the_process_ends_at_once_with_a_parked_frame_and_a_waiting_removal(run_python, tmp_path):
    import os
    import time

    frames = os.path.dirname(os.path.abspath(__file__))
    script = EXIT_SCRIPT.format(frames=frames, root=str(tmp_path / "project"), text=FUNCTION, failing=FAILING)
    start = time.monotonic()
    result = run_python(script, check=False, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "WAITING True" in result.stdout
    # Interpreter start-up and the reload included; the removal's 5 s wait
    # is cut short at exit.
    assert time.monotonic() - start < 4.5
