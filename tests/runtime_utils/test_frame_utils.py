"""Walking frames, the main thread's frame, debugger frames, write-back."""

import importlib.util
import os
import sys
import textwrap
import threading
import types

import pytest

from tessaro.reloader.runtime_utils import frame_utils

PYDEVD_HOME = os.path.dirname(importlib.util.find_spec("pydevd").origin)


def fake_frame(filename, name="f", back=None):
    return types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=filename, co_name=name),
                                 f_back=back)


@pytest.mark.parametrize("filename, expected", [
    ("/opt/ide/pydev/runner.py", True),
    ("/opt/ide/pydevd/runner.py", True),
    ("pydevd/x.py", True),
    (os.path.join(PYDEVD_HOME, "pydevd.py"), True),
    (os.path.join(PYDEVD_HOME, "_pydevd_bundle", "pydevd_comm.py"), True),
    (os.path.join(PYDEVD_HOME, "_pydev_bundle", "pydev_log.py"), True),
    (os.path.join(PYDEVD_HOME, "pydevd_plugins", "django_debug.py"), True),
    (os.path.join(PYDEVD_HOME, "flask", "app.py"), False),
    ("/home/user/pydevd.py", False),
    ("/home/user/pydev_tools/x.py", False),
    ("/home/user/Pydev/x.py", False),
    ("/home/user/app.py", False),
])
def test_is_debugger_frame(filename, expected):
    assert frame_utils.is_debugger_frame(fake_frame(filename)) is expected


@pytest.mark.parametrize("filename, name, expected", [
    ("/x/pydevd.py", "do_wait_suspend", True),
    ("/x/pydevd.py", "_do_wait_suspend_loop", True),
    ("/x/app.py", "do_wait_suspend", False),
    ("/x/pydevd.py", "wait", False),
])
def test_is_debugger_suspend_frame(filename, name, expected):
    assert frame_utils.is_debugger_suspend_frame(fake_frame(filename, name)) is expected


def test_walk_frames():
    assert list(frame_utils.walk_frames(None)) == []
    frame = sys._getframe()
    walked = list(frame_utils.walk_frames(frame))
    depth = 0
    current = frame
    while current is not None:
        depth += 1
        current = current.f_back
    assert walked[0] is frame and walked[1] is frame.f_back and len(walked) == depth

    outer = fake_frame("/app/outer.py")
    debugger = fake_frame("/ide/pydevd/hook.py", back=outer)
    inner = fake_frame("/app/inner.py", back=debugger)
    assert list(frame_utils.walk_frames(inner)) == [inner, debugger, outer]
    assert list(frame_utils.walk_frames(inner, skip_debugger_frames=True)) == [inner, outer]


def test_walk_frames_is_lazy():
    broken = types.SimpleNamespace(f_code=None)  # no f_back: fails only when advanced
    walk = frame_utils.walk_frames(broken)
    assert next(walk) is broken
    with pytest.raises(AttributeError):
        next(walk)


def test_get_main_frame_from_a_worker_skips_debugger_frames():
    # Raw locks: their waits are C code, so while the worker looks, the main
    # thread's innermost Python frame is the fake debugger's.
    started = threading.Lock()
    done = threading.Lock()
    started.acquire()
    done.acquire()
    found = {}

    def worker():
        started.acquire(timeout=10)
        try:
            found["frame"] = frame_utils.get_main_frame()
        finally:
            done.release()

    # The main thread waits inside a function whose file lies in a folder
    # named pydevd, as it does when stopped under the debugger.
    namespace = {}
    exec(compile("def wait(started, done):\n    started.release()\n    done.acquire(timeout=10)\n",
                 "/ide/pydevd/wait.py", "exec"), namespace)
    thread = threading.Thread(target=worker)
    thread.start()
    here = sys._getframe()
    namespace["wait"](started, done)
    thread.join()
    assert found["frame"] is here


def test_get_main_frame_failures(monkeypatch):
    ident = threading.main_thread().ident
    chain = fake_frame("/ide/pydevd/a.py", back=fake_frame("/ide/pydev/b.py"))
    monkeypatch.setattr(sys, "_current_frames", lambda: {ident: chain})
    with pytest.raises(RuntimeError, match="^Could not retrieve main frame$"):
        frame_utils.get_main_frame()
    monkeypatch.setattr(sys, "_current_frames", lambda: {})
    with pytest.raises(RuntimeError, match="^Could not retrieve main frame$"):
        frame_utils.get_main_frame()


def rewrite_callers_locals():
    frame = sys._getframe(1)
    local_map = frame.f_locals  # a fresh read, right before the change
    local_map["value"] = "new"
    del local_map["doomed"]
    frame_utils.write_back_locals(frame)


def test_write_back_locals_changes_and_unbinds_the_callers_locals():
    def body():
        value = "old"
        doomed = 1
        rewrite_callers_locals()
        try:
            doomed
        except UnboundLocalError:
            unbound = True
        else:
            unbound = False
        return value, unbound

    assert body() == ("new", True)


def test_write_back_locals_with_an_unchanged_map_keeps_the_frame():
    def body():
        value, cell = 1, 2
        frame = sys._getframe()
        frame.f_locals
        frame_utils.write_back_locals(frame)
        return value + (lambda: cell)()

    assert body() == 3


def test_write_back_locals_refuses_non_frames():
    with pytest.raises(TypeError):
        frame_utils.write_back_locals({"a": 1})


def test_frames_of_the_debugger_bridge(run_python):
    result = run_python(textwrap.dedent("""\
        import sys, types
        bridge = types.ModuleType("tessaro.reloader.debugger_bridge")
        bridge.__file__ = "/site/tessaro/bridge_impl.py"
        sys.modules[bridge.__name__] = bridge
        from tessaro.reloader.runtime_utils import frame_utils
        def frame(filename):
            code = types.SimpleNamespace(co_filename=filename, co_name="f")
            return types.SimpleNamespace(f_code=code, f_back=None)
        print(frame_utils.is_debugger_frame(frame("/site/tessaro/bridge_impl.py")),
              frame_utils.is_debugger_frame(frame("/site/tessaro/other.py")))
        """))
    assert result.stdout == "True False\n"
