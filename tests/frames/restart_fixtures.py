"""Stand-ins for restarting frames: a debugger bridge over the fixture's wait
loop, a breakpoint record, a tracer that stops a worker thread at a line, and
a reload of module files as the module reload does it."""

import builtins
import dataclasses
import importlib.util
import os
import pathlib
import sys
import textwrap
import threading
import types


def _load_waitpoint():
    """The fixture's wait loop: a file named pydevd.py, as the debugger's is,
    loaded under a name of its own so that the real pydevd stays importable."""
    name = "frame_test_waitpoint"
    if name not in sys.modules:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "waitpoint", "pydevd.py")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


pydevd = _load_waitpoint()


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
        self.breakpoint_files = set()  # module bodies of these files run traced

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


TRACERS = {}  # thread ident -> the Worker's trace function


def dispatch_trace(frame, event, arg):
    """The debugger's trace function as the core stores it: module bodies
    that keep tracing get it back after their load (speedups.tracing)."""
    tracer = TRACERS.get(threading.get_ident())
    return tracer(frame, event, arg) if tracer else None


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
        TRACERS[threading.get_ident()] = self._global
        sys.settrace(dispatch_trace)
        try:
            self.result = target()
        except BaseException as error:  # noqa: B902  the test looks at it
            self.error = error
        finally:
            sys.settrace(None)
            TRACERS.pop(threading.get_ident(), None)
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


def equip(core, bridge):
    """Gives a stand-in core (root, source registry, plug-in manager) the
    real module registry, kind index, injector and frame reloader, and the
    stand-in bridge."""
    from tessaro.reloader.frames import frame_reload
    from tessaro.reloader.reload_model import module_reload
    from tessaro.reloader.reload_model.class_index import ClassIndex

    from tessaro.reloader.runtime_utils import speedup_switch

    speedup_switch.speedups.stored_trace = dispatch_trace
    core.module_registry = module_reload.ModuleRegistry(core)
    core.class_index = ClassIndex(core)
    core.debugger_bridge = bridge
    core.code_injector = frame_reload.CodeInjector(core=core, debugger=bridge)
    core.frame_reloader = frame_reload.FrameReloader(core, debugger=bridge, code_injector=core.code_injector)
    return core


class Reloads:
    """Module files under the core: load(name, text) registers, parses and
    loads one as the import hook does; reload(path, text) rewrites it and
    executes its module updates with one actions list (undone when one
    fails, as the patcher registry does)."""

    def __init__(self, core, write):
        self.core, self.write = core, write

    def prepare(self, name, text):
        """Writes the file; its path and a call that loads it."""
        path = self.write(f"{name}.py", text)
        module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path))

        def load():
            node = self.core.module_registry.create_for(py_obj=module, path=path)
            node.parse()
            node.load_module()
            return node

        return path, load

    def load(self, name, text):
        return self.prepare(name, text)[1]()

    def reload(self, path, text):
        from tessaro.reloader.reload_model import module_reload

        self.write(path.name, text)
        actions = []
        try:
            for update in module_reload.ModuleUpdate.create_for(path):
                update.execute(actions)
        except BaseException:
            for action in actions:
                action.before_undo()
            for action in reversed(actions):
                action.undo()
            raise
        return actions


def standalone(root):
    """The same set-up in a plain process (no pytest): core, bridge and
    reloads over files in `root`/src."""
    from frame_fixtures import StandInCore
    from tessaro.reloader import source
    from tessaro.reloader.context import constants, run_profile

    real = run_profile.current_profile

    def profile():
        made = real()
        made.dev.force_frame_engine = True
        return made

    run_profile.current_profile = profile
    sys.modules["tessaro.reloader.debugger_bridge"] = bridge_module()
    root = pathlib.Path(root)
    folder = root / "src"
    folder.mkdir(parents=True, exist_ok=True)
    (root / "root").mkdir(exist_ok=True)
    core = StandInCore(root / "root")
    setattr(builtins, constants.CORE_BUILTIN_NAME, core)
    core.source_registry = source.SourceRegistry(core)
    bridge = StandInBridge()
    equip(core, bridge)

    stamp = [1_700_000_000]

    def write(name, text):
        path = folder / name
        path.write_text(textwrap.dedent(text))
        stamp[0] += 1
        os.utime(path, (stamp[0], stamp[0]))
        return path

    return core, bridge, Reloads(core, write)
