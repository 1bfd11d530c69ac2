"""Stand-ins for the collaborators of the core that are built elsewhere, and
a target that runs a program as the command line's targets will.

`install_stand_ins()` puts each stand-in where the core looks for it, only
where the real one is missing, so that a test runs against the real thing as
soon as it exists."""

import builtins
import os
import runpy
import sys
import types
from pathlib import Path

from tessaro.reloader import public
from tessaro.reloader.context import constants
from tessaro.reloader.errors import error_guards


def running_core():
    return getattr(builtins, constants.CORE_BUILTIN_NAME)


class StandInModule:
    """A loaded module as the module registry holds it."""

    def __init__(self, py_obj, path):
        self.py_obj = py_obj
        self.path = path
        self.full_name = py_obj.__name__

    def is_in_updates(self, actions):
        return any(isinstance(a, StandInModuleUpdate) and a.module.path == self.path for a in actions)

    def public_kind(self):
        return public.Module(py_obj=self.py_obj, name=self.full_name, fullname=self.full_name, namespace="", path=self.path)


class StandInModuleRegistry:
    """Path -> {name: module}; a path is looked up among the live modules
    whose file it is, in the order of sys.modules."""

    def __init__(self, core):
        self.core = core
        self.modules = {}

    def __getitem__(self, path):
        path = Path(path)
        entry = self.modules.setdefault(path, {})
        for name, module in list(sys.modules.items()):
            file = getattr(module, "__file__", None)
            if file and Path(file).absolute() == path and name not in entry:
                entry[name] = StandInModule(module, path)
        return entry


class StandInModuleUpdate:
    """Runs the file's new text in a fresh namespace and patches the live
    module from it: functions get the new code, other names the new value;
    every change is one child action, undone in reverse."""

    runs = 0

    def __init__(self, module):
        self.module = module

    @classmethod
    def create_for(cls, path):
        return [cls(m) for m in running_core().module_registry[path].values()]

    def record_executed(self, actions):
        actions.append(self)

    def execute(self, actions):
        self.record_executed(actions)
        StandInModuleUpdate.runs += 1
        live = self.module.py_obj.__dict__
        fresh = {"__name__": live["__name__"], "__file__": live.get("__file__"), "__builtins__": builtins}
        with error_guards.logged_error_guard():
            code = compile(Path(self.module.path).read_text(), str(self.module.path), "exec", dont_inherit=True)
            exec(code, fresh)
        for name, value in fresh.items():
            if name.startswith("__"):
                continue
            old = live.get(name, _MISSING)
            if isinstance(old, types.FunctionType) and isinstance(value, types.FunctionType):
                if old.__code__ != value.__code__:
                    NameAction("code", self.module, name, old, value.__code__).execute(actions)
            elif old is _MISSING:
                NameAction("add", self.module, name, old, value).execute(actions)
            elif not isinstance(value, (types.FunctionType, type, types.ModuleType)) and old != value:
                NameAction("set", self.module, name, old, value).execute(actions)
        # The watcher compares later saves with the text that now runs.
        registry = running_core().source_registry
        if registry.modules_by_path.get(self.module.path) is not None:
            registry.add_module(self.module.path, self.module.full_name)

    def before_undo(self):
        pass

    def undo(self):
        pass

    def public_kind(self):
        return public.Update(obj=self.module.public_kind())

    def text(self):
        return f"Update Module: {self.module.full_name}"

    anonymised_text = text


_MISSING = object()

HERE = os.path.dirname(os.path.abspath(__file__))


def write_module(folder, name, text):
    """Writes a module as an editor saves it: a new file put in place, with
    the modification time moved on."""
    path = Path(folder) / f"{name}.py"
    temporary = path.with_suffix(".tmp")
    temporary.write_text(text)
    stamp = path.stat().st_mtime + 1 if path.exists() else None
    os.replace(temporary, path)
    if stamp:
        os.utime(path, (stamp, stamp))
    return path.absolute()


class NameAction:
    def __init__(self, kind, module, name, old, new):
        self.kind, self.module, self.name, self.old, self.new = kind, module, name, old, new

    def execute(self, actions):
        actions.append(self)
        live = self.module.py_obj.__dict__
        if self.kind == "code":
            self.saved = live[self.name].__code__
            live[self.name].__code__ = self.new
        else:
            live[self.name] = self.new

    def before_undo(self):
        pass

    def undo(self):
        live = self.module.py_obj.__dict__
        if self.kind == "code":
            live[self.name].__code__ = self.saved
        elif self.kind == "add":
            live.pop(self.name, None)
        else:
            live[self.name] = self.old

    def public_kind(self):
        obj = public.Variable(py_obj=self.new, module=self.module.public_kind(), name=self.name,
                              fullname=f"{self.module.full_name}.{self.name}", namespace="")
        return (public.Add if self.kind == "add" else public.Update)(obj=obj)

    def text(self):
        return f"{'Add' if self.kind == 'add' else 'Update'} {self.module.full_name}.{self.name}"

    anonymised_text = text


def register(module, name=None):
    """Registers an imported module with the running core as the import hook
    does for every module it loads (a no-op once it did): its node in the
    module registry, its parsed and processed source in the source
    registry."""
    core = running_core()
    path = Path(module.__file__).absolute()
    if isinstance(core.module_registry, StandInModuleRegistry):
        if core.source_registry.modules_by_path.get(path) is None:
            core.source_registry.add_module(path, module.__name__)
        return
    if (name or module.__name__) in core.module_registry[path]:
        return
    node = core.module_registry.create_for(py_obj=module, path=path)
    node.parse()
    node.sym.process_module()


def track(*modules):
    """Makes the watcher see the modules as loaded sources."""
    for module in modules:
        register(module)


def install_stand_ins(target=None):
    """Stand-ins where the real collaborators are missing; `target` is a
    namespace to set them on (a monkeypatch's setattr wrapper), by default
    the modules themselves."""
    from tessaro.reloader.imports import import_hook
    from tessaro.reloader.reload_model import module_reload

    put = target or (lambda module, name, value: setattr(module, name, value))
    if not hasattr(module_reload, "ModuleRegistry"):
        put(module_reload, "ModuleRegistry", StandInModuleRegistry)
    if not hasattr(module_reload, "ModuleUpdate"):
        put(module_reload, "ModuleUpdate", StandInModuleUpdate)
    if not hasattr(import_hook, "install_import_hook"):
        put(import_hook, "install_import_hook", lambda: None)


class Target:
    """Runs a file as __main__ (or calls `main`), as the command line's
    targets do."""

    def __init__(self, file=None, main=None):
        self.file = file
        self.main = main

    def report_info(self):
        return {"module": "__main__", "file": str(self.file)}

    def run_as_main(self):
        if self.main is not None:
            return self.main()
        sys.argv[0] = str(self.file)
        # The program's own errors are user errors, as the command line's
        # targets report them.
        with error_guards.logged_error_guard():
            runpy.run_path(str(self.file), run_name="__main__")


def show_records():
    """Every record of the program's logger on standard error as
    "LOG <message> <data>", so that a parent process can read them."""
    import logging

    from tessaro.reloader.context import logging_facility

    class Show(logging.Handler):
        def emit(self, record):
            sys.stderr.write(f"LOG {record.getMessage()} {getattr(record, 'data', {})}\n")
            sys.stderr.flush()

    base = logging_facility.logger.base_logger
    base.addHandler(Show())
    base.setLevel(logging.DEBUG)


def run_program(file):
    """The child side of a run: creates, starts and runs the core with the
    file as target, from the file's folder."""
    show_records()
    install_stand_ins()
    from tessaro.reloader.core.core import Core
    from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandlerRegistry

    SignalHandlerRegistry.install()
    core = Core(Path(os.getcwd()).absolute(), Target(Path(file).absolute()))
    core.start()
    core.run()
