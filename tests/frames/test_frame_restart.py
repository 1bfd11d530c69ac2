"""Restarting stopped frames: the scan, the update-frame action, the jump on
the stopped thread and the handlers that run the new code."""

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


def test_the_step_frame_is_the_old_frame(reloads, workers, restart_core):
    node = reloads.load("mod", FUNCTION)
    info = types.SimpleNamespace(pydev_step_stop=None)

    def run():
        threading.current_thread().additional_info = info
        return node.py_obj.f(1, [])

    worker = workers(run, node.path, [line_of(FUNCTION, "# stop")])
    old_frame = worker.stopped().frame
    restart_core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, FUNCTION_NEW))
    assert worker.finish() == ("new", 2)
    assert info.pydev_step_stop is old_frame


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
