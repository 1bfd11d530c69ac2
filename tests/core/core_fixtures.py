"""What the core's tests share: a target that runs a program as the command
line's targets will, module registration as the import hook does it, files
written as editors write them, and the child side of a run."""

import builtins
import os
import runpy
import sys
from pathlib import Path

from tessaro.reloader.context import constants
from tessaro.reloader.errors import error_guards


def running_core():
    return getattr(builtins, constants.CORE_BUILTIN_NAME)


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
    if (name or module.__name__) in core.module_registry[path]:
        return
    node = core.module_registry.create_for(py_obj=module, path=path)
    node.parse()
    node.sym.process_module()


def track(*modules):
    """Makes the watcher see the modules as loaded sources."""
    for module in modules:
        register(module)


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
    from tessaro.reloader.core.core import Core
    from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandlerRegistry

    SignalHandlerRegistry.install()
    core = Core(Path(os.getcwd()).absolute(), Target(Path(file).absolute()))
    core.start()
    core.run()
