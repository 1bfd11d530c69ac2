"""The records of the frame side: tracked frames, the update-frame action on
its own, and the function handler called directly."""

import pathlib
import sys
import threading

import pytest

from tessaro.reloader.errors.error_guards import HandledError
from tessaro.reloader.frames import frame_reload

TrackedFrame = frame_reload.TrackedFrame

TEXT = "def f(a):\n    return a\n"


@pytest.fixture
def node(reloads):
    return reloads.load("mod", TEXT)


def track(node, frame, lineno=1, thread_id=None):
    return TrackedFrame(mod=node, frame_reloader=None, thread_id=thread_id or threading.get_ident(),
                        lineno=lineno, frame=frame)


def test_one_live_frame_is_one_tracked_frame(node, monkeypatch):
    frame = sys._getframe()
    first, second = track(node, frame, 1, 1), track(node, frame, 7, 2)
    assert first == second and hash(first) == hash(second) == hash(frame)
    assert first != track(node, frame.f_back) and first != frame and (first == "frame") is False
    assert first.name == first.code_name == frame.f_code.co_name and first.py_obj is frame
    assert first.path == pathlib.Path(frame.f_code.co_filename).absolute() and first.path.is_absolute()
    assert first.type_name == "Frame" and TrackedFrame.has_injected_code(frame) is False
    first.clear_trace()
    assert frame.f_trace is None
    with pytest.raises(AssertionError):
        first.metadata


class Recorder:
    def __init__(self, jumped=True):
        self.jumped, self.calls = jumped, []

    def jump_to_handler(self, tracked):
        self.calls.append(("jump", tracked))
        return self.jumped

    def run_and_break_in_line(self, line, thread_id, frame_info):
        self.calls.append(("run", line, thread_id, frame_info))


def test_the_update_frame_action_on_its_own(node):
    tracked = track(node, sys._getframe(), lineno=5)
    recorder = Recorder()
    action = frame_reload.UpdateFrameAction(obj=tracked, frame_reloader=None, code_injector=recorder,
                                            debugger=recorder)
    with pytest.raises(AssertionError):
        action.execute([])
    assert recorder.calls == []
    tracked.old_source = key = node.sym.key
    executed = []
    action.execute(executed)  # no new source: the stop line stays
    assert executed == [action] and recorder.calls == [("jump", tracked), ("run", 5, tracked.thread_id, key)]
    refused = Recorder(jumped=False)
    frame_reload.UpdateFrameAction(obj=tracked, frame_reloader=None, code_injector=refused,
                                   debugger=refused).execute([])
    assert refused.calls == [("jump", tracked)]


def test_the_function_handler_runs_the_callable_it_is_given(node, restart_core):
    reloader = restart_core.frame_reloader
    reloader.frames = {sys._getframe(): track(node, sys._getframe())}
    result = frame_reload.FunctionFrameReloadHandler(lambda a, b=0: a + b, [1], {"b": 2}, [])
    assert type(result) is frame_reload.FrameReloadResult and (result.ret, result.error) == (3, None)
    reloader.frames = {}
    with pytest.raises(HandledError):  # no tracked frame: the locating phase fails
        frame_reload.FunctionFrameReloadHandler(lambda: None, [], {}, [])
