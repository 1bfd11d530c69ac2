import sys
import threading
import types
from pathlib import Path

import pytest

from tessaro.reloader import debugger_bridge
from tessaro.reloader.debugger_bridge import BreakpointSpec

from debugger_fixtures import LineBreakpoint

RUN, STEP_RETURN, SET, REMOVE, SET_NEXT = 106, 109, 111, 112, 127


def test_thread_commands(bridge, fake_pydevd):
    fake_pydevd.add_thread("pid_7")
    me = threading.get_ident()
    bridge.resume_thread(me)
    bridge.step_return(thread_id=me)
    assert fake_pydevd.commands == [(RUN, 1, "pid_7"), (STEP_RETURN, 0, "pid_7")]


@pytest.mark.parametrize("pydevd_id", [None, ""])
def test_unknown_thread(bridge, fake_pydevd, pydevd_id):
    if pydevd_id is not None:
        fake_pydevd.add_thread(pydevd_id)  # matches, but carries no id
    with pytest.raises(RuntimeError) as caught:
        bridge.resume_thread(threading.get_ident())
    assert str(caught.value) == f"Can't find thread with id {threading.get_ident()}"
    assert fake_pydevd.commands == []


class Frame:
    """A frame's jump as 3.11 makes it: refused for a line without code."""

    def __init__(self, f_trace=None):
        self.f_trace, self.line = f_trace, 10

    @property
    def f_lineno(self):
        return self.line

    @f_lineno.setter
    def f_lineno(self, line):
        if line > 20:
            raise ValueError("line %d comes after the current code block" % line)
        self.line = line


def test_jump_on_thread_is_made_by_the_held_thread(bridge, fake_pydevd, sleeps):
    fake_pydevd.add_thread("pid_3")
    frame = Frame()
    # The held thread runs the posted command from its wait loop; here, at
    # the first poll.
    sys.modules["tessaro.reloader.runtime_utils.interpreter_glue"].sleep_for = \
        lambda seconds: [method(fake_pydevd.db) for _, method in fake_pydevd.db.posted]
    assert bridge.jump_on_thread(threading.get_ident(), frame, 14) is True
    assert (frame.f_lineno, frame.f_trace) == (14, "pydevd's trace")
    # Nothing goes through pydevd's command processing: a set-next would
    # send the IDE a stop of its own.
    assert fake_pydevd.commands == []
    assert [thread for thread, _ in fake_pydevd.db.posted] == ["pid_3"]
    # Already on the target line, the jump is still made before the answer
    # (a parked frame stands on its guard's line).
    fake_pydevd.db.posted.clear()
    assert bridge.jump_on_thread(threading.get_ident(), frame, 14) is True
    assert len(fake_pydevd.db.posted) == 1
    fake_pydevd.db.posted.clear()
    assert bridge.jump_on_thread(threading.get_ident(), frame, 30) is False
    assert frame.f_lineno == 14


def test_a_jump_not_made_in_time_is_cancelled(bridge, fake_pydevd, sleeps):
    fake_pydevd.add_thread("pid_3")
    frame = Frame(f_trace="own")
    assert bridge.jump_on_thread(threading.get_ident(), frame, 14) is False
    assert sleeps == [0.01] * 200  # two seconds
    [(_, method)] = fake_pydevd.db.posted
    method(fake_pydevd.db)  # the thread comes to it late
    assert (frame.f_lineno, frame.f_trace) == (10, "own")


def test_interface_raises():
    interface = debugger_bridge.DebuggerInterface()
    assert interface.hooks.on_frame_exit == []
    with pytest.raises(NotImplementedError):
        interface.run_and_break_in_line(line=3, thread_id=1, frame_info=None)
    with pytest.raises(NotImplementedError):
        interface.jump_on_thread(1, None, 3)

    class Double(debugger_bridge.DebuggerInterface):
        def jump_on_thread(self, thread_id, frame, line):
            return super().jump_on_thread(thread_id, frame, line)

    with pytest.raises(NotImplementedError):
        Double().jump_on_thread(1, None, 3)


def function_info(kind="Function", name="f", first=10, path="/p/a.py"):
    return types.SimpleNamespace(kind=kind, name=name, span=types.SimpleNamespace(lineno=first),
                                 root=types.SimpleNamespace(path=Path(path)))


@pytest.mark.parametrize("existing, covered", [
    (("/p/a.py", 10), False),  # the `def` line, which a restarted body does not run
    (("/p/a.py", 11), True),   # the body's first line
    (("/p/a.py", 14), True),   # the line itself
    (("/p/a.py", 9), False),   # the line before
    (("/p/a.py", 15), False),  # the line after
    (("/p/b.py", 12), False),  # another file
])
def test_run_and_break_in_line(bridge, fake_pydevd, sleeps, records, existing, covered):
    fake_pydevd.add_thread("pid_1")
    fake_pydevd.canonical = lambda path: path
    file, line = existing
    fake_pydevd.db.put(file, LineBreakpoint(line, line, "f"))
    log_position = {}

    original = fake_pydevd.process

    def process(py_db, cmd_id, seq, text):
        log_position.setdefault("first", [r.getMessage() for r in records].count("Run and break in line"))
        log_position.setdefault("sleeps_before_remove", None)
        if cmd_id == REMOVE:
            log_position["sleeps_before_remove"] = len(sleeps)
        original(py_db, cmd_id, seq, text)

    sys.modules["_pydevd_bundle.pydevd_process_net_command"].process_net_command = process
    bridge.run_and_break_in_line(line=14, thread_id=threading.get_ident(), frame_info=function_info())
    assert log_position["first"] == 1  # logged before any command
    (logged,) = [r for r in records if r.getMessage() == "Run and break in line"]
    assert logged.data == {"line": 14, "thread_id": threading.get_ident()}
    sent = [cmd_id for cmd_id, _, _ in fake_pydevd.commands]
    if covered:
        assert sent == [RUN]
    else:
        assert sent == [SET, RUN, REMOVE]
        assert fake_pydevd.commands[0][2] == "python-line\t/p/a.py\t14\tf\tTHREAD\tNone\t"
        assert log_position["sleeps_before_remove"] == 51  # removed after the wait
        assert [(r.file, r.line) for r in bridge.get_breakpoints()] == [(Path(file), line)]


@pytest.mark.parametrize("info, sent_name", [
    (function_info(), "f"),
    (function_info(kind="Module", name="pkg.main"), "None"),
    (function_info(kind="Lambda", name="handler"), "None"),
])
def test_temporary_breakpoint_names_what_pydevd_matches(bridge, fake_pydevd, sleeps, info, sent_name):
    fake_pydevd.add_thread()
    bridge.run_and_break_in_line(line=14, thread_id=threading.get_ident(), frame_info=info)
    assert fake_pydevd.commands[0][2].split("\t")[3] == sent_name


def test_a_failed_resume_takes_the_temporary_breakpoint_away(bridge, fake_pydevd, sleeps):
    with pytest.raises(RuntimeError, match="Can't find thread"):
        bridge.run_and_break_in_line(line=14, thread_id=threading.get_ident(), frame_info=function_info())
    assert [cmd_id for cmd_id, _, _ in fake_pydevd.commands] == [SET, REMOVE]
    assert bridge.get_breakpoints() == []


def test_covering_uses_pydevd_path_form(tmp_path, bridge, fake_pydevd, sleeps):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    fake_pydevd.add_thread()
    fake_pydevd.db.put(str(real / "m.py"), LineBreakpoint(12, 12, "f"))
    bridge.run_and_break_in_line(line=14, thread_id=threading.get_ident(),
                                 frame_info=function_info(path=tmp_path / "link" / "m.py"))
    assert [cmd_id for cmd_id, _, _ in fake_pydevd.commands] == [RUN]
    assert BreakpointSpec(tmp_path / "link" / "m.py", 12, "f") not in bridge.get_breakpoints()
