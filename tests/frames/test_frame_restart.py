"""Restarting stopped frames: the scan, the update-frame action, the jump on
the stopped thread and the handlers that run the new code."""

import builtins
import dataclasses
import threading
import types

import pytest

from restart_fixtures import line_of, pydevd
from tessaro.reloader import public
from tessaro.reloader.frames import frame_reload

FUNCTION = """\
def f(a, seen):
    a = a + 1
    seen.append("old start")
    seen.append("old stop")  # stop
    seen.append("old rest")
    return ("old", a)
"""
FUNCTION_NEW = """\
def f(a, seen):
    seen.append("new")
    return ("new", a)
"""
METHOD = """\
class Base:
    def m(self, a, seen):
        return "base"


class C(Base):
    def m(self, a, seen):
        seen.append("old start")
        seen.append("old stop")  # stop
        return ("old", a)
"""
METHOD_NEW = """\
class Base:
    def m(self, a, seen):
        return "base"


class C(Base):
    def m(self, a, seen):
        seen.append("new")
        return ("new", a, super().m(a, seen))
"""
LOOP = """\
def f(n, seen):
    seen.append("old start")
    for i in range(n):
        seen.append(("old", i))  # stop
    return "old"
"""
LOOP_NEW = """\
def f(n, seen):
    for i in range(n):
        seen.append(("new", i))
    return "new"
"""


def call_f(module, seen):
    return module.f(1, seen)


def call_method(module, seen):
    return module.C().m(1, seen)


def call_loop(module, seen):
    return module.f(3, seen)


@pytest.mark.parametrize(
    "text, new, call, ret, seen",
    [
        (FUNCTION, FUNCTION_NEW, call_f, ("new", 2), ["old start", "new"]),
        (METHOD, METHOD_NEW, call_method, ("new", 1, "base"), ["old start", "new"]),
        (LOOP, LOOP_NEW, call_loop, "new", ["old start", ("new", 0), ("new", 1), ("new", 2)]),
    ],
    ids=["function", "method", "loop"],
)
def test_a_stopped_function_restarts_with_the_new_code(reloads, workers, restart_core, text, new, call,
                                                        ret, seen):
    node = reloads.load("mod", text)
    got = []
    worker = workers(lambda: call(node.py_obj, got), node.path, [line_of(text, "# stop")])
    worker.stopped()
    actions = reloads.reload(node.path, new)
    made = restart_core.frame_reloader.update_frames_for_actions(actions)
    assert len(made) == 1 and actions[-1] is made[0]
    assert isinstance(made[0], frame_reload.UpdateFrameAction)
    assert isinstance(made[0].public_kind(), public.UpdateFrame)
    assert worker.finish() == ret
    assert got == seen


@pytest.mark.parametrize("info", [types.SimpleNamespace(pydev_step_stop=None), object()],
                         ids=["with-additional-info", "refusing-additional-info"])
def test_the_step_frame_is_the_old_frame(reloads, workers, restart_core, info):
    node = reloads.load("mod", FUNCTION)

    def run():
        threading.current_thread().additional_info = info
        return node.py_obj.f(1, [])

    worker = workers(run, node.path, [line_of(FUNCTION, "# stop")])
    old_frame = worker.stopped().frame
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FUNCTION_NEW))
    # Setting the step frame is best effort: the new body's value comes back.
    assert worker.finish() == ("new", 2)
    assert getattr(info, "pydev_step_stop", old_frame) is old_frame


def test_a_pending_restart_keeps_the_guards_armed(reloads, workers, restart_core, bridge):
    node = reloads.load("mod", FUNCTION)
    worker = workers(lambda: node.py_obj.f(1, []), node.path, [line_of(FUNCTION, "# stop")])
    worker.stopped()
    bridge.hold = True
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FUNCTION_NEW))
    # A plug-in activated meanwhile refreshes the guards: the jumped frame
    # must still find its guard armed.
    restart_core.code_injector.refresh_guards()
    assert builtins.__ts_armed__ is True
    assert worker.finish() == ("new", 2)
    assert builtins.__ts_armed__ is False


TWO = """\
def changed(seen):
    seen.append("changed old")  # stop changed
    return "changed old"


def same(seen):
    seen.append("same old")  # stop same
    return "same old"


def outer(seen):
    def helper():
        seen.append("callee")  # stop callee
    helper()
    return "outer old"
"""
TWO_NEW = """\
def changed(seen):
    seen.append("changed new")
    return "changed new"


def same(seen):
    seen.append("same old")  # stop same
    return "same old"


def outer(seen):
    return "outer new"
"""
TWO_MOVED = "\n\n" + TWO_NEW.replace('return "changed new"', 'return "changed moved"')


@pytest.mark.parametrize(
    "function, marker, new, made, ret",
    [
        ("changed", "# stop changed", TWO_NEW, 1, "changed new"),
        ("same", "# stop same", TWO_NEW, 0, "same old"),
        ("changed", "# stop changed", TWO_MOVED, 1, "changed moved"),
        ("outer", "# stop callee", TWO_NEW, 0, "outer old"),
    ],
    ids=["changed", "unchanged", "moved", "stop-in-unguarded-callee"],
)
def test_which_frames_get_an_action(reloads, workers, restart_core, function, marker, new, made, ret):
    node = reloads.load("mod", TWO)
    line = line_of(TWO, marker)
    worker = workers(lambda: getattr(node.py_obj, function)([]), node.path, [line])
    worker.stopped()
    actions = restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, new))
    assert len(actions) == made
    assert worker.finish() == ret


def test_two_threads_in_one_changed_function(reloads, workers, restart_core):
    node = reloads.load("mod", TWO)
    line = line_of(TWO, "# stop changed")
    first = workers(lambda: node.py_obj.changed([]), node.path, [line])
    second = workers(lambda: node.py_obj.changed([]), node.path, [line])
    first.stopped(), second.stopped()
    made = restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, TWO_NEW))
    assert sorted(action.obj.thread_id for action in made) == sorted([first.ident, second.ident])
    assert (first.finish(), second.finish()) == ("changed new", "changed new")


def test_the_later_of_two_updates_decides(reloads, workers, restart_core):
    node = reloads.load("mod", TWO)
    worker = workers(lambda: node.py_obj.changed([]), node.path, [line_of(TWO, "# stop changed")])
    worker.stopped()
    actions = reloads.reload(node.path, TWO_NEW)
    update = next(a for a in actions if type(a).__qualname__.endswith("Update") and a.obj.name == "changed")
    later_key = types.SimpleNamespace(span=update.new.sym.span, dotted_name=update.new.sym.dotted_name)
    later = dataclasses.replace(update, new=types.SimpleNamespace(sym=later_key))
    made = restart_core.frame_reloader.update_frames_for_actions(actions + [later])
    assert [action.obj.new_source for action in made] == [later_key]
    assert worker.finish() == "changed new"


STOP = """\
def f(seen):
    seen.append(1)
    seen.append(2)  # stop
    seen.append(3)
    return "old"
"""


@pytest.mark.parametrize(
    "new, line",
    [
        (STOP.replace("    seen.append(1)\n", "    seen.append(0)\n    seen.append(0.5)\n    seen.append(1)\n")
         .replace('"old"', '"new"'), 5),
        ("def g():\n    pass\n\n\n" + STOP.replace('"old"', '"new"'), 7),
        (STOP.replace("seen.append(3)", "seen.append(30)"), 3),
        (STOP.replace("seen.append(2)", "seen.append(20)"), 3),
    ],
    ids=["lines-above", "function-above", "edit-below", "stop-line-edited"],
)
def test_the_debugger_stops_again_at_the_stop_line_in_the_new_text(reloads, workers, restart_core, bridge,
                                                                    new, line):
    node = reloads.load("mod", STOP)
    worker = workers(lambda: node.py_obj.f([]), node.path, [line_of(STOP, "# stop")])
    worker.stopped()
    actions = reloads.reload(node.path, new)
    old_key = next(a.obj.sym for a in actions if getattr(a.obj, "name", None) == "f" and hasattr(a, "new"))
    restart_core.frame_reloader.update_frames_for_actions(actions)
    assert bridge.runs == [(line, worker.ident, old_key)]
    assert old_key.span.lineno == 1 and old_key.dotted_name == "mod.f"
    worker.finish()


SCANNED = """\
import threading

hold = threading.Event()


def f(seen):
    seen.append("f")  # stop f
    return "f old"


def waiting():
    hold.wait(10)  # running
    return "waited"


def body_calls_f():
    return f([])
"""


def tracked_names(reloader):
    return sorted(tracked.code_name for tracked in reloader.frames.values())


def test_one_thread_has_nothing_to_scan(reloads, restart_core):
    reloads.load("mod", SCANNED)
    reloader = restart_core.frame_reloader
    assert reloader.update_frames_for_actions([]) == [] and reloader.frames == {}
    with pytest.raises(RuntimeError, match="^Cannot retrieve current frame$"):
        reloader.current_tracked_frame()


def test_a_running_thread_is_not_scanned(reloads, workers, restart_core):
    node = reloads.load("mod", SCANNED)
    worker = workers(node.py_obj.waiting, node.path)
    wait_until_running(worker)
    restart_core.frame_reloader.scan_frames()
    assert restart_core.frame_reloader.frames == {}
    node.py_obj.hold.set()
    assert worker.finish() == "waited"


def test_only_the_innermost_frame_is_restarted(reloads, workers, restart_core, bridge):
    path, load = reloads.prepare("mod", SCANNED + "\nresult = body_calls_f()  # module line\n")
    bridge.breakpoint_files.add(path)
    worker = workers(load, path, [line_of(SCANNED, "# stop f")])
    worker.stopped()
    reloader = restart_core.frame_reloader
    reloader.scan_frames()
    assert tracked_names(reloader) == ["<module>", "body_calls_f", "f"]
    innermost = {tracked.code_name: reloader.is_innermost(tracked) for tracked in reloader.frames.values()}
    assert innermost == {"<module>": False, "body_calls_f": False, "f": True}
    made = reloader.update_frames_for_actions(reloads.reload(path, (SCANNED + "\nresult = body_calls_f()\n")
                                                             .replace('"f old"', '"f new"')))
    assert [action.obj.code_name for action in made] == ["f"]
    assert vars(worker.finish().py_obj)["result"] == "f new"


def test_frames_of_unregistered_files_and_above_the_wait_are_not_tracked(reloads, workers, restart_core):
    node = reloads.load("mod", SCANNED)
    other = reloads.load("other", SCANNED)
    restart_core.module_registry.modules.pop(other.path)
    worker = workers(lambda: other.py_obj.f([]), other.path, [line_of(SCANNED, "# stop f")])
    worker.stopped()
    restart_core.frame_reloader.scan_frames()
    assert restart_core.frame_reloader.frames == {}
    worker.finish()
    inner = workers(lambda: node.py_obj.f([]), node.path, [line_of(SCANNED, "# stop f")],
                    inside=node.py_obj.waiting)
    wait_until_running(inner, "waiting")
    restart_core.frame_reloader.scan_frames()
    assert tracked_names(restart_core.frame_reloader) == ["f"]
    node.py_obj.hold.set()
    assert inner.finish() == "f old"


def wait_until_running(worker, name="waiting", timeout=10):
    import sys

    pause = threading.Event()
    for _ in range(int(timeout / 0.02)):
        frame = sys._current_frames().get(worker.ident)
        while frame is not None:
            if frame.f_code.co_name == name:
                return
            frame = frame.f_back
        pause.wait(0.02)
    raise AssertionError(f"{name} is not running")


LOCAL_METHOD = """\
def make():
    class K:
        def m(self):
            return "old"  # stop
    return K().m()
"""


def test_a_method_of_a_class_in_a_function_gets_no_action(reloads, workers, restart_core):
    node = reloads.load("mod", LOCAL_METHOD)
    worker = workers(node.py_obj.make, node.path, [line_of(LOCAL_METHOD, "# stop")])
    worker.stopped()
    made = restart_core.frame_reloader.update_frames_for_actions(
        reloads.reload(node.path, LOCAL_METHOD.replace('"old"', '"new"')))
    assert made == [] and worker.finish() == "old"


TWO_INITS = """\
class A:
    def __init__(self):
        self.kind = "A"


class B:
    def __init__(self):
        self.kind = "B"  # stop
"""


def test_a_tracked_frame_finds_its_definition_by_its_local_name(reloads, workers, restart_core):
    node = reloads.load("mod", TWO_INITS)
    worker = workers(node.py_obj.B, node.path, [line_of(TWO_INITS, "# stop")])
    worker.stopped()
    reloader = restart_core.frame_reloader
    reloader.scan_frames()
    (tracked,) = reloader.frames.values()
    assert (tracked.full_name, tracked.relative_name) == ("mod.B.__init__", "B.__init__")
    assert tracked.source_node.dotted_name == "mod.B.__init__"
    worker.finish()


def test_a_scan_between_the_jump_and_the_guard_keeps_the_frame(reloads, workers, restart_core, bridge,
                                                               monkeypatch):
    import sys

    node = reloads.load("mod", FUNCTION)
    worker = workers(lambda: node.py_obj.f(1, []), node.path, [line_of(FUNCTION, "# stop")])
    worker.stopped()
    bridge.hold = True
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FUNCTION_NEW))
    # Another reload's scan while the thread, let go, has not reached its
    # guard yet: it is no longer stopped.
    with monkeypatch.context() as patch:
        patch.setattr(sys, "_current_frames", lambda: {})
        restart_core.frame_reloader.scan_frames()
    assert len(restart_core.frame_reloader.frames) == 1
    assert worker.finish() == ("new", 2)
