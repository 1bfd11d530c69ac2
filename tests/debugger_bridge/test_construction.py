"""Construction against a recording stand-in pydevd package, in a fresh
interpreter each, so that the stand-in is the only pydevd it sees."""

import json
import os
import textwrap

import pytest

STAND_IN = {
    "_pydevd_bundle/__init__.py": """
        calls = []
        class Recorder(type):
            def __setattr__(cls, name, value):
                calls.append([cls.__name__, name])
                super().__setattr__(name, value)
    """,
    "_pydevd_bundle/pydevd_constants.py": """
        from _pydevd_bundle import Recorder
        class Live(metaclass=Recorder):  # a live debugger of another class
            breakpoints = {"/p/a.py": {3: None}, "/p/empty.py": {}}
            def on_breakpoints_changed(self, removed=False):
                pass
        debugger = Live() if LIVE else None
        def get_global_debugger():
            return debugger
    """,
    "_pydevd_bundle/pydevd_net_command_factory_xml.py": """
        from _pydevd_bundle import Recorder
        class NetCommandFactory(metaclass=Recorder):
            def _iter_visible_frames_info(self, py_db, frames_list, flatten_chained=False):
                yield from ()
    """,
    "_pydevd_bundle/pydevd_frame.py": """
        from _pydevd_bundle import Recorder
        class PyDBFrame(metaclass=Recorder):
            def trace_dispatch(self, frame, event, arg):
                return None
    """,
    "_pydevd_bundle/pydevd_xml.py": """
        import sys, types
        from _pydevd_bundle import calls
        def frame_vars_to_xml(frame_f_locals, hidden_ns=None): return ""
        class Recording(types.ModuleType):
            def __setattr__(self, name, value):
                calls.append(["pydevd_xml", name])
                super().__setattr__(name, value)
        sys.modules[__name__].__class__ = Recording
    """,
    "_pydevd_bundle/pydevd_process_net_command.py": """
        from _pydev_bundle import pydev_log
    """,
    "_pydev_bundle/__init__.py": "",
    "_pydev_bundle/pydev_log.py": """
        import sys, types
        from _pydevd_bundle import calls
        def warn(msg, *args): pass
        def error_once(msg, *args): pass
        def error(msg='', *args): pass
        class Recording(types.ModuleType):
            def __setattr__(self, name, value):
                calls.append(["pydev_log", name])
                super().__setattr__(name, value)
        sys.modules[__name__].__class__ = Recording
    """,
    "pydevd.py": """
        from _pydevd_bundle import Recorder
        class PyDB(metaclass=Recorder):
            def on_breakpoints_changed(self, removed=False):
                pass
    """,
    "pydevd_tracing.py": "",
    "pydevd_file_utils.py": "import os\ncanonical_normalized_path = os.path.realpath\n",
}

SCRIPT = """
import json, logging, sys
from tessaro.reloader.context import logging_facility, run_profile
lines = []
class Collect(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
base = logging_facility.logger.base_logger
base.addHandler(Collect()); base.setLevel(10); logging_facility.logger.level = 10
if DEBUG:
    real = run_profile.current_profile
    def debug_profile():
        profile = real(); profile.debug = True; return profile
    run_profile.current_profile = debug_profile
import pydevd  # a debugger has loaded it
from tessaro.reloader import debugger_bridge
bridge = debugger_bridge.DebuggerBridge()
import _pydevd_bundle
print(json.dumps({"calls": _pydevd_bundle.calls, "left_out": [l for l in lines if "left out" in l],
                  "files": sorted(map(str, bridge.breakpoint_files))}))
"""

ALL_PATCHES = [["NetCommandFactory", "_iter_visible_frames_info"], ["PyDB", "on_breakpoints_changed"],
               ["PyDBFrame", "trace_dispatch"], ["pydevd_xml", "frame_vars_to_xml"], ["pydev_log", "warn"],
               ["pydev_log", "error_once"], ["pydev_log", "error"]]


def write_stand_in(root, live=False, drop=None, drop_file=None):
    for name, text in STAND_IN.items():
        if name == drop_file:
            continue
        text = textwrap.dedent(text).replace("LIVE", str(live))
        if drop:
            text = text.replace(drop, "unused_" + drop)
        path = root / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)


def construct(run_python, tmp_path, debug=False, **stand_in):
    site = tmp_path / "site"
    site.mkdir()
    write_stand_in(site, **stand_in)
    path = os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])
    result = run_python(SCRIPT.replace("DEBUG", str(debug)), env={"PYTHONPATH": path})
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_every_patch_in_order(run_python, tmp_path):
    made = construct(run_python, tmp_path, live=True)
    assert made["calls"] == ALL_PATCHES[:2] + [["Live", "on_breakpoints_changed"]] + ALL_PATCHES[2:]
    assert made["left_out"] == []
    assert made["files"] == ["/p/a.py", "/p/empty.py"]


def test_debug_profile_keeps_the_listing(run_python, tmp_path):
    made = construct(run_python, tmp_path, debug=True)
    assert made["calls"] == ALL_PATCHES[1:]
    assert made["files"] == []


@pytest.mark.parametrize("drop, step", [
    ("trace_dispatch", "patch_trace_dispatch"),
    ("NetCommandFactory", "patch_thread_stack_listing"),
])
def test_a_missing_name_leaves_one_step_out(run_python, tmp_path, drop, step):
    made = construct(run_python, tmp_path, drop=drop)
    assert made["calls"] == [c for c in ALL_PATCHES if drop not in c]
    (line,) = made["left_out"]
    assert line.startswith(f"Debugger patch left out: {step} (")


def test_without_pydevd_the_module_imports(run_python, tmp_path):
    result = run_python(textwrap.dedent("""
        import sys
        for name in ("pydevd", "_pydevd_bundle", "_pydev_bundle", "pydevd_file_utils"):
            sys.modules[name] = None
        from tessaro.reloader import debugger_bridge
        print(debugger_bridge.__all__)
        try:
            debugger_bridge.DebuggerBridge()
        except ImportError:
            print("no bridge")
    """))
    assert result.stdout.split("\n")[:2] == ["['BreakpointSpec', 'DebuggerInterface']", "no bridge"]


def test_neither_the_module_nor_a_bridge_imports_pydevd(run_python):
    result = run_python("import sys\nfrom tessaro.reloader import debugger_bridge\n"
                        "print(sorted(m for m in sys.modules if m == 'pydevd'))\n"
                        "debugger_bridge.DebuggerBridge()\n"
                        "print(sorted(m for m in sys.modules if m == 'pydevd'))\n")
    assert result.stdout.split("\n")[:2] == ["[]", "[]"]


def test_without_pydevd_tracing_no_log_function_is_replaced(run_python, tmp_path):
    made = construct(run_python, tmp_path, drop_file="pydevd_tracing.py")
    assert made["calls"] == ALL_PATCHES[:4]
    (line,) = made["left_out"]
    assert line.startswith("Debugger patch left out: silence_pydevd_logs (")


CORE_SCRIPT = """
import logging, sys
from pathlib import Path
SET_UP
from tessaro.reloader.context import logging_facility
lines = []
class Collect(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging_facility.logger.base_logger.addHandler(Collect())
from tessaro.reloader.core import core as core_module
class Target:
    def report_info(self):
        return {}
    def run_as_main(self):
        pass
core = core_module.Core(Path.cwd(), Target())
core.watcher.observer.stop()
bridge = core.debugger_bridge
print(type(bridge).__name__, type(core.frame_reloader).__name__, lines.count("Initial breakpoints"))
"""


@pytest.mark.parametrize("set_up, made", [
    # Debian's pydevd with a global debugger, as an IDE's run has.
    ("import pydevd\npydevd.PyDB()", "DebuggerBridge FrameReloader 1"),
    # The engine forced on where no pydevd can be imported: no bridge, no engine.
    ("from tessaro.reloader.context import run_profile\n"
     "for name in ('pydevd', '_pydevd_bundle', '_pydev_bundle', 'pydevd_file_utils'):\n"
     "    sys.modules[name] = None\n"
     "real = run_profile.current_profile\n"
     "def forced():\n"
     "    profile = real(); profile.dev.force_frame_engine = True; return profile\n"
     "run_profile.current_profile = forced", "NoneType NoneType 0"),
])
def test_the_real_core_and_its_bridge(run_python, set_up, made):
    result = run_python(CORE_SCRIPT.replace("SET_UP", set_up), env={"PYDEVD_DISABLE_FILE_VALIDATION": "1"})
    assert result.stdout.strip().splitlines()[-1] == made
