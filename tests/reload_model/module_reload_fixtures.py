"""A stand-in core for module reloads: the real source registry, module
registry and kind index, a plug-in manager, and optionally a code injector
that compiles a copy and records its calls. Modules are real files imported
for real, then registered as the import hook does."""

import importlib
import pathlib
import sys

import pytest

from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.class_index import ClassIndex


class PluginManager:
    def __init__(self):
        self.kinds = []

    def collect_object_kinds(self):
        return list(self.kinds)


class RecordingInjector:
    """Compiles the tree it is given and records (path, tree) per call. Its
    code carries the guards' mode local among its constants, as guarded code
    does; inject_guards records the trees of single definitions."""

    def __init__(self):
        self.calls = []
        self.guarded = []

    def inject_module(self, module, tree):
        self.calls.append((module.path, tree))
        code = compile(tree, str(module.path), "exec", dont_inherit=True)
        return code.replace(co_consts=code.co_consts + ("__ts_mode__",))

    def inject_guards(self, tree):
        self.guarded.append(tree)
        return tree


class ReloadCore:
    def __init__(self, root):
        self.root = root
        self.plugin_manager = PluginManager()
        self.code_injector = None
        self.debugger_bridge = None


class Modules:
    def __init__(self, core, project):
        self.core = core
        self.project = project

    def write(self, name, text):
        return self.project(name, text)

    def load(self, name, text, build=True):
        """Writes and imports the module, then registers and parses it as
        the import hook does; its node."""
        self.write(name, text)
        sys.modules.pop(name, None)
        live = importlib.import_module(name)
        return self.register(live, build)

    def register(self, live, build=True):
        """The node, registered and parsed; with `build`, its source tree
        built as the import hook's source pass builds it."""
        node = self.core.module_registry.create_for(py_obj=live, path=pathlib.Path(live.__file__).absolute())
        node.parse(tree=False)
        if build:
            node.sym.preprocess_module()
            node.sym.process_module()
        return node

    def reload(self, path):
        return reload_file(path)


def reload_file(path):
    """One reload of the file, as the core's patcher registry runs it: its
    updates executed with one list of actions; on failure every executed
    action is undone (before_undo in order, then undo in reverse) and the
    error raised again. The executed actions."""
    actions = []
    try:
        for update in module_reload.ModuleUpdate.create_for(pathlib.Path(path)):
            update.execute(actions)
    except BaseException:
        undo_all(actions)
        raise
    return actions


def undo_all(actions):
    """Undoes executed actions as a rollback does: before_undo on each in
    order, then undo in reverse."""
    for action in actions:
        action.before_undo()
    for action in reversed(actions):
        action.undo()


@pytest.fixture
def reload_core(stand_in_core):
    core = stand_in_core(ReloadCore)
    core.module_registry = module_reload.ModuleRegistry(core)
    core.class_index = ClassIndex(core)
    return core


@pytest.fixture
def modules(reload_core, project):
    return Modules(reload_core, project)
