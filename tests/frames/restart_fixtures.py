"""Stand-ins for restarting frames: a debugger bridge over the fixture's wait
loop, a breakpoint record, a tracer that stops a worker thread at a line, and
a reload of module files as the module reload does it."""

import ast
import collections
import dataclasses
import os
import sys
import textwrap
import threading
import types

from tessaro.reloader import public, reload_model
from tessaro.reloader.errors.error_guards import StopExecution
from tessaro.reloader.reload_model import object_model as om

WAITPOINT = os.path.join(os.path.dirname(__file__), "waitpoint")
if WAITPOINT not in sys.path:
    sys.path.insert(0, WAITPOINT)
import pydevd  # noqa: E402  the fixture's own wait loop, not the debugger


@dataclasses.dataclass(eq=False)
class BreakpointSpec:
    file: object
    line: int
    func_name: str
    condition: object = None
    expression: object = None
    hit_condition: object = None
    is_logpoint: bool = False
    suspend_policy: str = "THREAD"

    def __eq__(self, other):
        return isinstance(other, BreakpointSpec) and (self.file, self.line) == (other.file, other.line)

    __hash__ = None

    def to_log_dict(self):
        return {"file": str(self.file), "line": self.line, "func_name": self.func_name}


def bridge_module():
    module = types.ModuleType("tessaro.reloader.debugger_bridge")
    module.BreakpointSpec = BreakpointSpec
    return module


class Breakpoint:
    def __init__(self, spec):
        self.spec = spec
        self._hit_count = 0


class StandInBridge:
    """The debugger bridge's operations over the fixture's wait loop and a
    breakpoint table; `wait_budget` stands for the bridge's 5 s."""

    def __init__(self, wait_budget=5.0):
        self.jumps, self.runs, self.table = [], [], []
        self.wait_budget = wait_budget
        self.waiting = self.cancel_requested = False
        self.calls = []
        self.hold = False  # run_and_break_in_line leaves the thread stopped

    def jump_on_thread(self, thread_id, frame, line):
        self.jumps.append((thread_id, frame, line))
        return pydevd.request_jump(thread_id, line)

    def run_and_break_in_line(self, line, thread_id, frame_info):
        self.runs.append((line, thread_id, frame_info))
        if not self.hold:
            pydevd.release(thread_id)

    def add_breakpoint(self, spec):
        self.calls.append(("add", spec.line))
        self.table.append(Breakpoint(spec))

    def remove_breakpoint(self, spec):
        self.calls.append(("remove", spec.line))
        self.table = [entry for entry in self.table if entry.spec != spec]

    def get_breakpoints(self):
        return [entry.spec for entry in self.table]

    def hit(self, path, line):
        for entry in self.table:
            if str(entry.spec.file) == str(path) and entry.spec.line == line:
                entry._hit_count += 1

    def wait_for_hit(self, spec):
        self.cancel_requested, self.waiting = False, True
        try:
            spent = 0.0
            while spent < self.wait_budget and not self.cancel_requested:
                found = [entry for entry in self.table if entry.spec == spec]
                if not found or found[0]._hit_count:
                    return
                spent += 0.1
                threading.Event().wait(0.1)
        finally:
            self.waiting = self.cancel_requested = False

    def cancel_hit_wait(self):
        if not self.waiting:
            return
        self.cancel_requested = True
        while self.waiting:
            threading.Event().wait(0.01)


class Worker:
    """Runs `target` on a thread traced as the debugger traces it: a frame of
    `path` reaching one of `stops` (line, or (line, event)) calls the
    fixture's do_wait_suspend once; every line reached counts as a hit of
    the bridge's breakpoints there."""

    def __init__(self, target, path, stops, bridge=None, inside=None):
        self.path = str(path)
        self.inside = inside
        self.stops = [stop if isinstance(stop, tuple) else (stop, "line") for stop in stops]
        self.bridge = bridge
        self.result = self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(target,), daemon=True)
        self.thread.start()

    def _global(self, frame, event, arg):
        if frame.f_code.co_filename != self.path:
            return None
        return self._local(frame, event, arg)

    def _local(self, frame, event, arg):
        if event == "line" and self.bridge is not None:
            self.bridge.hit(self.path, frame.f_lineno)
        if (frame.f_lineno, event) in self.stops:
            self.stops.remove((frame.f_lineno, event))
            pydevd.do_wait_suspend(threading.current_thread(), frame, event, self.inside)
        return self._local

    def _run(self, target):
        sys.settrace(self._global)
        try:
            self.result = target()
        except BaseException as error:  # noqa: B902  the test looks at it
            self.error = error
        finally:
            sys.settrace(None)
            self.done.set()

    @property
    def ident(self):
        return self.thread.ident

    def stopped(self, timeout=10):
        return pydevd.wait_stopped(self.ident, timeout)

    def release(self):
        pydevd.release(self.ident)

    def finish(self, timeout=10):
        self.release()
        assert self.done.wait(timeout), "the worker did not finish"
        self.thread.join(timeout)
        if isinstance(self.error, BaseException) and not isinstance(self.error, Exception):
            raise AssertionError(f"the worker ended with {self.error!r}")
        return self.result


def line_of(text, marker):
    """The 1-based line of the first line of `text` (dedented) holding `marker`."""
    for number, line in enumerate(textwrap.dedent(text).splitlines(), 1):
        if marker in line:
            return number
    raise ValueError(marker)


# --- stand-in module reload --------------------------------------------------------


@dataclasses.dataclass(repr=False, eq=False)
class StandInModule(om.SymbolicContainer):
    """The module kind as far as the engine reads it: path, sym, parse,
    prepare_code, load_module, flatten."""

    path: object = None
    core: object = None
    old_sym: object = None
    type_name = "Module"

    def __post_init__(self):
        super().__post_init__()
        self.mod = self

    def is_ignored(self, name, py_obj):
        return name.startswith("__") and name.endswith("__") and name != "__all__"

    def public_kind(self):
        return public.Module(py_obj=self.py_obj, name=self.name, fullname=self.full_name, namespace="",
                             path=self.path)

    @property
    def parsed_module(self):
        return self.sym

    def parse(self):
        parsed = self.core.source_registry.add_module(path=self.path, dotted_name=self.name)
        parsed.preprocess_module()
        parsed.process_module()
        self.sym = parsed
        return parsed

    def prepare_code(self):
        tree = ast.parse(self.path.read_text(), str(self.path))
        return self.core.code_injector.inject_module(self.sym, tree)

    def load_module(self):
        code = self.prepare_code()
        try:
            exec(code, self.py_obj.__dict__)
        except StopExecution:
            pass


class StandInRegistry(collections.defaultdict):
    def __init__(self, core):
        super().__init__(dict)
        self.core = core

    def create_for(self, py_obj, path):
        name = py_obj.__name__
        node = StandInModule(mod=None, py_obj=py_obj, obj_name=name, par=None, sym=None, path=path,
                            core=self.core)
        self[path][name] = node
        return node


@dataclasses.dataclass(repr=False)
class StandInUpdate(om.ReloadAction):
    """A module update: the new text runs in a fresh module, the trees are
    compared, the actions executed; undo reverses them."""

    executed: list = dataclasses.field(default_factory=list)
    name = "ModuleUpdate"
    core = None

    @classmethod
    def create_for(cls, path):
        return [cls(obj=module) for module in cls.core.module_registry[path].values()]

    def execute(self, actions):
        self.record_executed(actions)
        live = self.obj
        if not live.children:
            live.build_children()
        fresh = types.ModuleType(live.name)
        fresh.__file__ = str(live.path)
        sandbox = StandInModule(mod=None, py_obj=fresh, obj_name=live.name, par=None, sym=None, path=live.path,
                                core=live.core)
        sandbox.parse()
        sandbox.load_module()
        sandbox.build_children()
        for action in live.compare(new=sandbox):
            action.execute(self.executed)
            action.after_execute()
        live.old_sym, live.sym = live.sym, sandbox.sym
        actions.extend(self.executed)

    def undo(self):
        for action in self.executed:
            action.before_undo()
        for action in reversed(self.executed):
            action.undo()


def install_kinds(core, monkeypatch):
    """The reload-model kinds in the core's kind index, the stand-in module
    as the module kind."""
    import abc

    monkeypatch.setattr(reload_model, "ModuleObject", StandInModule, raising=False)
    kinds = [value for value in vars(reload_model).values()
             if isinstance(value, type) and issubclass(value, om.ReloadObject)
             and abc.ABC not in value.__bases__ and value is not StandInModule]
    core.class_index = types.SimpleNamespace(index=collections.defaultdict(list))
    for owner in [StandInModule] + kinds:
        core.class_index.index[owner] = [
            kind for kind in kinds if any(issubclass(owner, parent) for parent in kind.parent_kind())]
