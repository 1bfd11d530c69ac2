"""Stand-ins for pydevd, in process, and a guard for real pydevd's classes.

`fake_pydevd` puts recording modules into sys.modules under the names the
bridge imports; its `process_net_command` records each command and applies
set and remove to the table as pydevd 2.9.5 does (one breakpoint per line,
ids in line mode equal to the line)."""

import importlib
import importlib.machinery
import importlib.util
import os
import sys
import threading
import types

import pytest


class LineBreakpoint:
    def __init__(self, breakpoint_id, line, func_name, condition=None, expression=None,
                 hit_condition=None, suspend_policy="NONE", is_logpoint=False):
        self.breakpoint_id = breakpoint_id
        self.line = line
        self.func_name = func_name
        self.condition = condition
        self.expression = expression
        self.hit_condition = hit_condition
        self.suspend_policy = suspend_policy
        self.is_logpoint = is_logpoint
        self._hit_count = 0

    def __eq__(self, other):
        return isinstance(other, LineBreakpoint) and vars(self) == vars(other)


class FakeDB:
    """The parts of PyDB that the bridge reads."""

    def __init__(self):
        self.breakpoints = {}
        self._set_breakpoints_with_id = False
        self.changes = 0
        self.refuse = False  # a set that pydevd does not register
        self.posted = []  # (thread id, method) of the internal commands
        self.trace_dispatch = "pydevd's trace"

    def post_method_as_internal_command(self, thread_id, method, *args):
        self.posted.append((thread_id, method))

    def on_breakpoints_changed(self, removed=False):
        self.changes += 1
        return ("changed", removed)

    def put(self, file, breakpoint):
        lines = dict(self.breakpoints.get(file, {}))
        lines[breakpoint.line] = breakpoint
        self.breakpoints[file] = lines


class FakePydevd:
    def __init__(self, monkeypatch):
        self.db = FakeDB()
        self.commands = []
        self.threads = []
        self.canonical = os.path.realpath
        self.process_error = None
        modules = {}

        def module(name, **names):
            made = types.ModuleType(name)
            made.__dict__.update(names)
            modules[name] = made
            return made

        module("_pydevd_bundle.pydevd_constants", get_global_debugger=lambda: self.db)
        module("_pydevd_bundle.pydevd_comm_constants", CMD_THREAD_RUN=106, CMD_STEP_RETURN=109,
               CMD_SET_BREAK=111, CMD_REMOVE_BREAK=112, CMD_SET_NEXT_STATEMENT=127)
        module("_pydevd_bundle.pydevd_process_net_command", process_net_command=self.process)
        module("_pydevd_bundle.pydevd_utils", get_non_pydevd_threads=lambda: list(self.threads))
        module("pydevd_file_utils", canonical_normalized_path=lambda path: self.canonical(path))
        module("pydevd", PyDB=FakeDB)
        for name, made in modules.items():
            monkeypatch.setitem(sys.modules, name, made)
        # FakeDB's wrapper is installed on the class: keep it per test.
        monkeypatch.setattr(FakeDB, "on_breakpoints_changed", FakeDB.on_breakpoints_changed)

    def process(self, py_db, cmd_id, seq, text):
        assert py_db is self.db
        self.commands.append((cmd_id, seq, text))
        sys.stderr.write("pydevd says something\n")
        if self.process_error is not None:
            raise self.process_error
        fields = text.split("\t")
        if cmd_id == 111 and not self.db.refuse:
            if py_db._set_breakpoints_with_id:
                bp_id, _, file, line, func, cond, expr, hit, logpoint, policy = fields
                bp_id = int(bp_id)
            else:
                _, file, line, func, policy, cond, expr = fields
                bp_id = int(line)
            self.db.put(self.canonical(file), LineBreakpoint(bp_id, int(line), func, cond, expr,
                                                             suspend_policy=policy))
        elif cmd_id == 112:
            _, file, bp_id = fields
            key = self.canonical(file)
            lines = {n: bp for n, bp in self.db.breakpoints.get(key, {}).items() if bp.breakpoint_id != int(bp_id)}
            self.db.breakpoints[key] = lines

    def add_thread(self, pydevd_id="pid_1"):
        thread = threading.current_thread()
        fake = types.SimpleNamespace(ident=thread.ident, __pydevd_id__=pydevd_id)
        self.threads.append(fake)
        return fake


@pytest.fixture
def fake_pydevd(monkeypatch):
    return FakePydevd(monkeypatch)


@pytest.fixture
def bridge(fake_pydevd, monkeypatch):
    """A bridge over the stand-in, made without its pydevd patches."""
    from tessaro.reloader import debugger_bridge

    for step in ("patch_thread_stack_listing", "patch_trace_dispatch", "patch_variables_view", "silence_pydevd_logs"):
        monkeypatch.setattr(debugger_bridge.DebuggerBridge, step, lambda self: None)
    return debugger_bridge.DebuggerBridge()


@pytest.fixture
def sleeps(monkeypatch):
    """sleep_for replaced by a recorder: no real waits."""
    from tessaro.reloader.runtime_utils import interpreter_glue

    made = []
    monkeypatch.setattr(interpreter_glue, "sleep_for", made.append)
    return made


# Attributes of Debian's pydevd that a bridge replaces, process-wide.
PATCHED = [
    ("_pydevd_bundle.pydevd_net_command_factory_xml", "NetCommandFactory", "_iter_visible_frames_info"),
    ("pydevd", "PyDB", "on_breakpoints_changed"),
    ("_pydevd_bundle.pydevd_frame", "PyDBFrame", "trace_dispatch"),
    ("_pydevd_bundle.pydevd_xml", None, "frame_vars_to_xml"),
    ("_pydev_bundle.pydev_log", None, "warn"),
    ("_pydev_bundle.pydev_log", None, "error_once"),
    ("_pydev_bundle.pydev_log", None, "error"),
]


_REAL_PYDEVD = []


def real_pydevd_module():
    """Debian's `pydevd` module. Other tests put stand-ins named `pydevd` in
    sys.modules and on sys.path, so it is loaded from beside
    `_pydevd_bundle` when the entry is not the real one (once per session)."""
    if not _REAL_PYDEVD:
        current = sys.modules.get("pydevd")
        if current is not None and hasattr(current, "PyDB"):
            _REAL_PYDEVD.append(current)
        else:
            import _pydevd_bundle

            home = os.path.dirname(os.path.dirname(_pydevd_bundle.__file__))
            spec = importlib.machinery.PathFinder.find_spec("pydevd", [home])
            module = importlib.util.module_from_spec(spec)
            saved = sys.modules.get("pydevd")
            sys.modules["pydevd"] = module  # pydevd's own modules import it by name
            try:
                spec.loader.exec_module(module)
            finally:
                if saved is None:
                    sys.modules.pop("pydevd", None)
                else:
                    sys.modules["pydevd"] = saved
            _REAL_PYDEVD.append(module)
    return _REAL_PYDEVD[0]


@pytest.fixture
def real_pydevd(monkeypatch):
    """Debian's pydevd, with whatever a bridge replaces put back afterwards."""
    monkeypatch.setitem(sys.modules, "pydevd", real_pydevd_module())
    saved = []
    for module_name, class_name, attribute in PATCHED:
        owner = importlib.import_module(module_name)
        if class_name:
            owner = getattr(owner, class_name)
        saved.append((owner, attribute, owner.__dict__[attribute]))
    yield
    for owner, attribute, value in saved:
        setattr(owner, attribute, value)
