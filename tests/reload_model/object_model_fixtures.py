"""Stand-ins for what the object model needs of later subsystems: a core
with the real source registry and a kind index, a module node over a real
parsed module, a module update that records its paths, a sandbox that runs
new text in a fresh module, and a few small kinds."""

import collections
import dataclasses
import importlib
import inspect
import logging
import os
import sys
import textwrap
import types

import pytest

from tessaro.reloader import public, reload_model
from tessaro.reloader.context import logging_facility
from tessaro.reloader.reload_model import object_model as om

sys.dont_write_bytecode = True


class ClassIndex:
    def __init__(self):
        self.index = collections.defaultdict(list)


class StandInCore:
    def __init__(self, root):
        self.root = root
        self.source_registry = None
        self.class_index = ClassIndex()


@dataclasses.dataclass(repr=False, eq=False)
class ModuleNode(om.SymbolicContainer):
    """The module kind as far as the object model reads it."""

    source_registry: object = None
    path: object = None
    type_name = "Module"

    def __post_init__(self):
        super().__post_init__()
        self.mod = self

    def is_ignored(self, name, py_obj):
        return name.startswith("__") and name.endswith("__") and name != "__all__"

    def public_kind(self):
        return public.Module(py_obj=self.py_obj, name=self.name, fullname=self.full_name, namespace="",
                             path=self.path)


@dataclasses.dataclass(repr=False)
class Variable(om.ReloadObject):
    type_name = "Variable"

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return not inspect.ismodule(py_obj)

    @classmethod
    def kind_rank(cls):
        return 5


@dataclasses.dataclass(repr=False)
class Function(om.SymbolicObject):
    type_name = "Function"

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return inspect.isfunction(py_obj)

    @classmethod
    def kind_rank(cls):
        return 10


@dataclasses.dataclass(repr=False, eq=False)
class ClassNode(om.SymbolicContainer):
    type_name = "Class"

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return isinstance(py_obj, type)

    def is_ignored(self, name, py_obj):
        return name != "__all__" and self.is_foreign_member(name)


@dataclasses.dataclass(repr=False, eq=False)
class Dictionary(om.ObjectContainer):
    type_name = "Dictionary"

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return type(py_obj) is dict

    @classmethod
    def kind_rank(cls):
        return 30

    def members(self):
        return dict(self.py_obj)

    def install_child(self, child):
        self.py_obj[child.name] = child.py_obj

    def uninstall_child(self, child):
        del self.py_obj[child.name]


@dataclasses.dataclass(repr=False)
class ModuleUpdate(om.ReloadAction):
    """Records the paths it is asked for; one update per module name the
    test says is loaded from a path (the file's stem by default)."""

    path: object = None
    module_name: str = ""
    name = "ModuleUpdate"
    action_order = 50
    asked = []
    names_by_path = {}

    @classmethod
    def create_for(cls, path):
        cls.asked.append(path)
        return [cls(obj=None, path=path, module_name=name) for name in cls.names_by_path.get(path, [path.stem])]

    def text(self):
        return f"ModuleUpdate {self.module_name}"


@pytest.fixture
def core(stand_in_core):
    made = stand_in_core(StandInCore)
    index = made.class_index.index
    index[ModuleNode] = [Variable, Function, ClassNode, Dictionary, om.ForeignObject]
    index[ClassNode] = [Variable, Function, ClassNode, Dictionary]
    index[Dictionary] = [Variable, Dictionary]
    return made


@pytest.fixture
def module_updates(monkeypatch):
    monkeypatch.setattr(ModuleUpdate, "asked", [])
    monkeypatch.setattr(ModuleUpdate, "names_by_path", {})
    monkeypatch.setattr(reload_model, "ModuleUpdate", ModuleUpdate, raising=False)
    return ModuleUpdate


@pytest.fixture
def project(tmp_path, monkeypatch):
    """write(name, text): <tmp>/src/<name>.py through a temporary file and
    os.replace, one second later each time; the folder is on sys.path and
    the modules imported from it leave sys.modules after the test."""
    folder = tmp_path / "src"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    stamp = [1_700_000_000]
    imported = []

    def write(name, text):
        path = folder / f"{name.replace('.', '/')}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(path.name + ".tmp")
        temporary.write_text(textwrap.dedent(text))
        os.replace(temporary, path)
        stamp[0] += 1
        os.utime(path, (stamp[0], stamp[0]))
        imported.append(name)
        return path

    write.folder = folder
    yield write
    for name in imported:
        sys.modules.pop(name, None)


@pytest.fixture
def tree(core, project):
    """tree(name, text): writes, imports and parses the module and builds its
    node's children. tree.sandbox(node, text) parses the new text and builds
    the tree of that text run in a fresh module of the same name."""

    def parsed(name, path):
        module = core.source_registry.add_module(path=path, dotted_name=name)
        module.preprocess_module()
        module.process_module()
        return module

    def build(name, text):
        path = project(name, text)
        sys.modules.pop(name, None)
        live = importlib.import_module(name)
        node = ModuleNode(mod=None, py_obj=live, obj_name=name, par=None, sym=parsed(name, path),
                          source_registry=core.source_registry, path=path)
        node.build_children()
        return node

    def sandbox(old, text):
        path = project(old.name, text)
        fresh = types.ModuleType(old.name)
        fresh.__file__ = str(path)
        exec(compile(textwrap.dedent(text), str(path), "exec", dont_inherit=True), fresh.__dict__)
        node = ModuleNode(mod=None, py_obj=fresh, obj_name=old.name, par=None, sym=parsed(old.name, path),
                          source_registry=core.source_registry, path=path)
        node.build_children()
        return node

    build.sandbox = sandbox
    return build


@pytest.fixture
def messages():
    """(level name, message, data) of the shared logger's records."""
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append((record.levelname, record.getMessage(), getattr(record, "data", None)))

    base = logging_facility.logger.base_logger
    handler = Collect()
    base.addHandler(handler)
    yield collected
    base.removeHandler(handler)
