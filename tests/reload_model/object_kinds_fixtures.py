"""A stand-in reload for the object kinds: the real kinds registered in a
kind index built from the reload-model package, the stand-in module node as
the module kind, and a reload that runs the new text in a sandbox, compares
the trees and executes the actions as a module update would."""

import abc
import importlib
import sys
import textwrap
import threading

import pytest

from object_model_fixtures import ModuleNode
from tessaro.reloader import reload_model
from tessaro.reloader.reload_model import object_model as om


def registered_kinds():
    """The package's kinds, in namespace order: every exported class derived
    from ReloadObject that does not list ABC among its direct bases."""
    return [value for value in vars(reload_model).values()
            if isinstance(value, type) and issubclass(value, om.ReloadObject)
            and abc.ABC not in value.__bases__ and value is not ModuleNode]


class Session:
    def __init__(self, core, project, updates):
        self.core = core
        self.project = project
        self.updates = updates
        self.executed = []

    def parsed(self, name, path):
        module = self.core.source_registry.add_module(path=path, dotted_name=name)
        module.preprocess_module()
        module.process_module()
        return module

    def node(self, live, path):
        node = ModuleNode(mod=None, py_obj=live, obj_name=live.__name__, par=None,
                          sym=self.parsed(live.__name__, path), source_registry=self.core.source_registry,
                          path=path)
        node.build_children()
        return node

    def load(self, name, text):
        """Writes and imports the module; its live node."""
        path = self.project(name, text)
        sys.modules.pop(name, None)
        live = importlib.import_module(name)
        return self.node(live, path)

    def importer(self, name, text):
        self.project(name, text)
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    def sandbox(self, old, text):
        path = self.project(old.name, text)
        fresh = type(sys)(old.name)
        fresh.__file__ = str(path)
        exec(compile(textwrap.dedent(text), str(path), "exec", dont_inherit=True), fresh.__dict__)
        return self.node(fresh, path)

    def compare(self, old, text):
        return old.compare(new=self.sandbox(old, text))

    def run(self, actions):
        """Executes the actions as a module update does; module updates of
        other modules are only collected."""
        for action in actions:
            if isinstance(action, self.updates):
                continue
            action.execute(self.executed)
            action.after_execute()
        return actions

    def reload(self, old, text):
        """The actions of the new text, executed; raises what an action
        raised, with the executed ones left for undo()."""
        return self.run(self.compare(old, text))

    def undo(self):
        for action in self.executed:
            action.before_undo()
        for action in reversed(self.executed):
            action.undo()
        self.executed.clear()

    def refreshed(self, old):
        """A new live tree of the module as its file is now."""
        return self.node(old.py_obj, old.path)


@pytest.fixture
def kinds(core, project, module_updates, monkeypatch):
    monkeypatch.setattr(reload_model, "ModuleObject", ModuleNode, raising=False)
    registered = registered_kinds()
    index = core.class_index.index
    index.clear()
    for owner in [ModuleNode] + registered:
        index[owner] = [kind for kind in registered
                        if any(issubclass(owner, parent) for parent in kind.parent_kind())]
    return Session(core, project, module_updates)


def names(actions):
    return [type(action).__qualname__ for action in actions]


class Waiter:
    """A thread whose frame holds `value` in a local while it waits."""

    def __init__(self, get_value):
        self.release = threading.Event()
        self.ready = threading.Event()
        self.seen = []
        self.thread = threading.Thread(target=self.body, args=(get_value,), daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    def body(self, get_value):
        held = get_value()
        self.ready.set()
        self.release.wait(10)
        self.seen.append(held)

    def finish(self):
        self.release.set()
        self.thread.join(10)
        return self.seen[0]
