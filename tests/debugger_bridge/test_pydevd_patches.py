"""The bridge against Debian's pydevd 2.9.5, in process and without an IDE."""

import sys
import types
from pathlib import Path

import pytest

from tessaro.reloader import debugger_bridge
from tessaro.reloader.runtime_utils import interpreter_glue

pytestmark = pytest.mark.usefixtures("real_pydevd")


def test_construction_installs_every_patch(records):
    import pydevd
    from _pydev_bundle import pydev_log
    from _pydevd_bundle import pydevd_frame, pydevd_net_command_factory_xml

    before = {
        "listing": pydevd_net_command_factory_xml.NetCommandFactory.__dict__["_iter_visible_frames_info"],
        "changes": pydevd.PyDB.__dict__["on_breakpoints_changed"],
        "dispatch": pydevd_frame.PyDBFrame.__dict__["trace_dispatch"],
        "warn": pydev_log.warn, "error_once": pydev_log.error_once, "error": pydev_log.error,
    }
    bridge = debugger_bridge.DebuggerBridge()
    after = {
        "listing": pydevd_net_command_factory_xml.NetCommandFactory.__dict__["_iter_visible_frames_info"],
        "changes": pydevd.PyDB.__dict__["on_breakpoints_changed"],
        "dispatch": pydevd_frame.PyDBFrame.__dict__["trace_dispatch"],
        "warn": pydev_log.warn, "error_once": pydev_log.error_once, "error": pydev_log.error,
    }
    assert all(after[name] is not before[name] for name in before)
    assert not [r for r in records if "left out" in r.getMessage()]
    assert bridge.py_db is None and bridge.breakpoint_files == set()
    bridge.log_initial_breakpoints()
    assert not [r for r in records if r.getMessage() == "Initial breakpoints"]
    assert pydev_log.error_once("%s %s", 1, 2) is None
    assert pydev_log.warn("x") is None
    assert pydev_log.error("x", 1, exc_info=True) is None


def test_debug_profile_keeps_pydevd_listing(switch_profile):
    from _pydevd_bundle import pydevd_frame, pydevd_net_command_factory_xml

    factory = pydevd_net_command_factory_xml.NetCommandFactory
    listing = factory.__dict__["_iter_visible_frames_info"]
    dispatch = pydevd_frame.PyDBFrame.__dict__["trace_dispatch"]
    switch_profile(debug=True)
    debugger_bridge.DebuggerBridge()
    assert factory.__dict__["_iter_visible_frames_info"] is listing
    assert pydevd_frame.PyDBFrame.__dict__["trace_dispatch"] is not dispatch


# --- the trace dispatch ----------------------------------------------------

@pytest.fixture
def dispatch(monkeypatch):
    from _pydevd_bundle import pydevd_frame

    calls = []

    def replaced(self, frame, event, arg):
        calls.append(("dispatch", frame, event))
        return "traced"

    monkeypatch.setattr(pydevd_frame.PyDBFrame, "trace_dispatch", replaced)
    bridge = debugger_bridge.DebuggerBridge()
    bridge.hooks.on_frame_exit.append(lambda frame: calls.append(("hook 1", frame)))
    bridge.hooks.on_frame_exit.append(lambda frame: calls.append(("hook 2", frame)))
    tracer = pydevd_frame.PyDBFrame.__new__(pydevd_frame.PyDBFrame)
    return tracer, calls, bridge


@pytest.mark.parametrize("event, hooked", [("call", False), ("line", False), ("return", True),
                                           ("exception", True)])
def test_frame_exit_hooks(dispatch, event, hooked):
    tracer, calls, _ = dispatch
    frame = sys._getframe()
    assert tracer.trace_dispatch(frame, event, None) == "traced"
    hooks = [("hook 1", frame), ("hook 2", frame)] if hooked else []
    assert calls == hooks + [("dispatch", frame, event)]


def test_frame_exit_hooks_by_keyword(dispatch):
    tracer, calls, _ = dispatch
    frame = sys._getframe()
    assert tracer.trace_dispatch(frame=frame, event="ret" + "urn", arg=None) == "traced"
    assert calls == [("hook 1", frame), ("hook 2", frame), ("dispatch", frame, "return")]


def test_a_failing_hook_stops_the_event(dispatch):
    tracer, calls, bridge = dispatch

    def failing(frame):
        raise LookupError("hook")

    bridge.hooks.on_frame_exit.insert(0, failing)
    with pytest.raises(LookupError):
        tracer.trace_dispatch(sys._getframe(), "return", None)
    assert calls == []


# --- the stack listing -----------------------------------------------------

def listing_of(frame, frames_list=None):
    """What pydevd's XML factory lists for `frame`: (name, file, line)."""
    import pydevd
    from _pydevd_bundle.pydevd_frame_utils import create_frames_list_from_frame
    from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory

    db = pydevd.PyDB(set_as_global=False)
    frames_list = frames_list or create_frames_list_from_frame(frame)
    return [(item[2], Path(item[3]).name, item[5])
            for item in NetCommandFactory()._iter_visible_frames_info(db, frames_list, flatten_chained=True)]


def run_stack(layers, innermost):
    """Runs nested bodies, each compiled with its own file name, and calls
    `innermost(frame)` from the innermost one. `layers`: outermost first,
    (file name, code name, locals); the code name "<module>" makes a module
    body, run with exec by its caller. Bodies start on line 2: a caller at
    line 1 is hidden."""
    namespace = {"innermost": innermost, "sys": sys}
    call = "innermost(sys._getframe())"
    for index, (filename, name, local_values) in enumerate(reversed(layers)):
        if name == "<module>":
            body = f"\n{call}\n"
            call = f"exec(compile({body!r}, {filename!r}, 'exec'), globals())"
            continue
        assigns = "".join(f"    {key} = {value!r}\n" for key, value in local_values.items())
        exec(compile(f"def {name}():\n{assigns}    {call}\n", filename, "exec"), namespace)
        namespace[f"layer_{index}"] = namespace.pop(name)  # two layers may share a name
        call = f"layer_{index}()"
    exec(compile(f"\n{call}\n", "launcher.py", "exec"), namespace)


def test_the_example_stack(tmp_path):
    package = str(interpreter_glue.package_folder())
    seen = []
    bridge = debugger_bridge.DebuggerBridge()  # noqa: F841

    def innermost(frame):
        seen.extend(listing_of(frame))

    user = str(tmp_path / "user.py")
    run_stack([
        (str(tmp_path / "launch.py"), "run_target", {}),
        (str(tmp_path / "launch.py"), "run_as_main", {}),
        (user, "<module>", {}),
        (user, "work", {"__ts_mode__": "Restart"}),
        (package + "/reloading.py", "handler", {}),
        (package + "/reloading.py", "restart", {}),
        (user, "work", {"value": 3}),
    ], innermost)
    assert [(name, file) for name, file, _ in seen] == [("work", "user.py"), ("<module>", "user.py")]


def test_rules_for_callers(tmp_path):
    seen = []

    def innermost(frame):
        seen.extend(listing_of(frame))

    debugger_bridge.DebuggerBridge()
    user = str(tmp_path / "user.py")
    run_stack([
        (str(tmp_path / "launch.py"), "outer", {}),
        (user, "<module>", {}),
        (str(tmp_path / "lib.py"), "<module>", {}),  # run by a module body: goes on
        (user, "holds_pydevd", {"pydevd": 1}),
        (user, "_call_with_frames_removed", {}),
        (str(tmp_path / "own.py"), "inner", {"__ts_mode__": "Restart"}),  # handed in: listed
    ], innermost)
    assert [(name, file) for name, file, _ in seen] == [
        ("inner", "own.py"), ("<module>", "lib.py"), ("<module>", "user.py")]


def test_module_run_by_the_import_machinery_is_last(tmp_path, monkeypatch):
    seen = []

    def innermost(frame):
        seen.extend(listing_of(frame))

    debugger_bridge.DebuggerBridge()
    (tmp_path / "listed_module.py").write_text("import sys\nINNERMOST(sys._getframe())\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import builtins

    monkeypatch.setattr(builtins, "INNERMOST", innermost, raising=False)
    monkeypatch.delitem(sys.modules, "listed_module", raising=False)
    import importlib

    importlib.import_module("listed_module")
    assert [(name, file) for name, file, _ in seen] == [("<module>", "listed_module.py")]


def test_a_caller_at_line_one_is_listed(tmp_path):
    # Frames are hidden by what they are, never by their line.
    seen = []
    debugger_bridge.DebuggerBridge()
    namespace = {"sys": sys, "innermost": lambda frame: seen.extend(listing_of(frame))}
    exec(compile("def f():\n    innermost(sys._getframe())\n", str(tmp_path / "a.py"), "exec"), namespace)
    exec(compile("def g(): f()\n", str(tmp_path / "b.py"), "exec"), namespace)
    exec(compile("def h():\n    g()\n", str(tmp_path / "c.py"), "exec"), namespace)
    namespace["h"]()
    assert [file for _, file, _ in seen][:3] == ["a.py", "b.py", "c.py"]


def test_pydevd_frame_with_a_syntax_error_is_listed(tmp_path):
    seen = []
    debugger_bridge.DebuggerBridge()
    namespace = {"sys": sys, "innermost": lambda frame: seen.extend(listing_of(frame))}
    for exception in ("SyntaxError", "ValueError"):
        source = (f"def _exec():\n    __exception__ = ({exception}, None, None)\n"
                  "    innermost(sys._getframe())\n")
        exec(compile(source, str(tmp_path / "pydevd.py"), "exec"), namespace)
        exec(compile("def user():\n    _exec()\n", str(tmp_path / "user.py"), "exec"), namespace)
        seen.clear()
        namespace["user"]()
        listed = [file for _, file, _ in seen]
        assert ("pydevd.py" in listed) is (exception == "SyntaxError")
        assert "user.py" in listed


def test_missing_line_number_shows_the_first_line():
    from _pydevd_bundle.pydevd_frame_utils import FramesList

    debugger_bridge.DebuggerBridge()
    code = compile("def f():\n    pass\n", "/p/nolines.py", "exec").co_consts[0]
    frame = types.SimpleNamespace(f_code=code, f_back=None, f_lineno=None, f_locals={}, f_globals={})
    frames_list = FramesList()
    frames_list.append(frame)
    assert listing_of(None, frames_list) == [("f", "nolines.py", 1)]


def test_a_frame_the_rules_cannot_read_ends_the_listing(capfd):
    from _pydevd_bundle.pydevd_frame_utils import FramesList

    debugger_bridge.DebuggerBridge()

    class Unreadable(types.SimpleNamespace):
        @property
        def f_locals(self):
            raise RuntimeError("no locals")

    code = compile("def f():\n    pass\n", "/p/broken.py", "exec").co_consts[0]
    bottom = types.SimpleNamespace(f_code=code, f_back=None, f_lineno=5, f_locals={}, f_globals={})
    broken = Unreadable(f_code=code, f_back=bottom, f_lineno=4, f_globals={})
    top = types.SimpleNamespace(f_code=code, f_back=broken, f_lineno=3, f_locals={}, f_globals={})
    frames_list = FramesList()
    for frame in (top, broken, bottom):
        frames_list.append(frame)
    assert listing_of(None, frames_list) == [("f", "broken.py", 3)]
    assert "RuntimeError: no locals" in capfd.readouterr().err


def test_chained_exceptions_keep_their_frames(tmp_path):
    from _pydevd_bundle.pydevd_constants import EXCEPTION_TYPE_UNHANDLED
    from _pydevd_bundle.pydevd_frame_utils import create_frames_list_from_traceback

    debugger_bridge.DebuggerBridge()
    package = str(interpreter_glue.package_folder())
    namespace = {}
    exec(compile("def inner():\n    raise ValueError('a')\n", str(tmp_path / "user.py"), "exec"), namespace)
    exec(compile("def handler():\n    inner()\n", package + "/reloading.py", "exec"), namespace)
    exec(compile("def outer():\n    try:\n        handler()\n    except ValueError as error:\n"
                 "        raise KeyError('b') from error\n", str(tmp_path / "user.py"), "exec"), namespace)
    exec(compile("\ndef run():\n    outer()\n", str(tmp_path / "launch.py"), "exec"), namespace)
    try:
        exec(compile("\nrun()\n", str(tmp_path / "main.py"), "exec"), namespace)
    except KeyError as caught:
        error = caught
    frames_list = create_frames_list_from_traceback(error.__traceback__, None, KeyError, error,
                                                    EXCEPTION_TYPE_UNHANDLED)
    listed = [(name, file) for name, file, _ in listing_of(None, frames_list)]
    # The error's own list ends at the main module body; the cause keeps its
    # whole traceback, from where it was caught, without the system's frame.
    assert listed == [("outer", "user.py"), ("run", "launch.py"), ("<module>", "main.py"),
                      ("[Chained Exc: a] outer", "user.py"), ("[Chained Exc: a] inner", "user.py")]


def test_the_variables_view_leaves_the_engines_locals_out():
    from _pydevd_bundle import pydevd_xml

    debugger_bridge.DebuggerBridge()
    frame_locals = {"x": 1, "__ts_mode__": "Restart", "__ts_result__": None, "__mementos__": []}
    shown = pydevd_xml.frame_vars_to_xml(frame_locals)
    assert 'name="x"' in shown and 'name="__mementos__"' in shown and "__ts_" not in shown
    assert list(frame_locals) == ["x", "__ts_mode__", "__ts_result__", "__mementos__"]  # only read
