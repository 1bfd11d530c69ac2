"""The child kind index: the one ordered registry of object kinds, and for
each kind the kinds that may stand as its children."""

import dataclasses

import pytest

from module_reload_fixtures import PluginManager
from object_model_fixtures import ModuleNode
from tessaro.reloader import reload_model
from tessaro.reloader.reload_model import member_kinds, module_reload, object_kinds
from tessaro.reloader.reload_model import object_model as om
from tessaro.reloader.reload_model.class_index import ClassIndex

ABSTRACT = {"FrameworkValueObject", "IterableObject"}


def plugin_kind(name, rank, parents=(om.ObjectContainer,), **namespace):
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return obj_name == "shared"

    def create(cls, obj_name, py_obj, parent):
        return cls

    body = {"kind_rank": classmethod(lambda cls: rank), "parent_kind": classmethod(lambda cls: list(parents)),
            "is_kind_of": classmethod(is_kind_of), "create": classmethod(create), "__module__": __name__,
            **namespace}
    return dataclasses.dataclass(type(name, (om.ReloadObject,), body))


class Core:
    def __init__(self, root):
        self.root = root
        self.plugin_manager = PluginManager()


@pytest.fixture
def core(stand_in_core):
    return stand_in_core(Core)


def exported(module):
    return [getattr(module, name) for name in module.__all__ if name not in ABSTRACT]


def test_kinds_follow_the_ruled_order(core, monkeypatch):
    index = ClassIndex(core)
    builtin = [om.ForeignObject] + exported(object_kinds) + exported(member_kinds)
    assert index.kinds == builtin + [module_reload.ModuleObject]
    assert not index.index[om.ObjectContainer] and om.ObjectContainer in index.index  # defaultdict(list)
    assert om.ForeignObject in index.index[module_reload.ModuleObject]
    assert all(module_reload.ModuleObject not in kinds for kinds in index.index.values())

    monkeypatch.setattr(reload_model, "ModuleObject", ModuleNode, raising=False)
    first, second = plugin_kind("First", 1), plugin_kind("Second", 1)
    core.plugin_manager.kinds = [first, second]
    old = index.index
    index.rebuild()
    assert index.kinds == builtin + [ModuleNode, first, second]
    assert index.index is not old  # swapped in whole
    under_module = index.index[ModuleNode]
    assert under_module[0] is om.ForeignObject and under_module[-2:] == [first, second]
    assert [kind for kind in under_module if kind in builtin] == [
        kind for kind in builtin if any(issubclass(ModuleNode, parent) for parent in kind.parent_kind())]


def test_abstract_kinds_are_skipped_but_not_their_subclasses(core):
    concrete_value = plugin_kind("Value", 3)
    core.plugin_manager.kinds = [concrete_value]
    kinds = ClassIndex(core).kinds
    assert object_kinds.FrameworkValueObject not in kinds and object_kinds.IterableObject not in kinds
    assert object_kinds.ListObject in kinds and concrete_value in kinds
    assert object_kinds.ListObject.abstract_kind  # inherited from its abstract base, and still listed


@dataclasses.dataclass(repr=False, eq=False)
class Box(om.ObjectContainer):
    """A plug-in's container kind."""

    @classmethod
    def parent_kind(cls):
        return []


@pytest.mark.parametrize("ranks, winner", [
    ((7, 7), "Second"),  # a tie: the later kind wins
    ((8, 7), "First"),
])
def test_plugin_kinds_are_appended_and_later_wins_rank_ties(core, ranks, winner):
    core.plugin_manager.kinds = [Box, plugin_kind("First", ranks[0], (Box,)), plugin_kind("Second", ranks[1], (Box,))]
    core.class_index = ClassIndex(core)
    assert core.class_index.kinds[-3:] == core.plugin_manager.kinds
    box = Box(mod=None, py_obj=None, obj_name="box", par=None)
    assert box.make_child(obj_name="shared", py_obj=object()).__name__ == winner


def test_a_failing_rebuild_keeps_the_old_lists(core):
    index = ClassIndex(core)
    kinds, lists = index.kinds, index.index

    def broken():
        raise RuntimeError("plug-in failed")

    core.plugin_manager.collect_object_kinds = broken
    with pytest.raises(RuntimeError, match="plug-in failed"):
        index.rebuild()
    assert index.kinds is kinds and index.index is lists


def hook_for(answer):
    def hook(cls, other):
        return answer if other.__name__ == "Crate" else NotImplemented
    return {"__subclasshook__": classmethod(hook)}


@pytest.mark.parametrize("case, expected", [
    ("registered", True),  # Shelf.register(Crate)
    ("registered below", True),  # a subclass of Shelf registers it
    ("hook says yes", True),
    ("hook says no to a subclass", False),
    ("plain subclass", True),
    ("unrelated", False),
])
def test_the_index_takes_the_interpreters_subclass_answer(core, case, expected):
    # A kind's parents are matched as issubclass matches them: virtual
    # subclasses and __subclasshook__ count, not only the MRO.
    hooks = {"hook says yes": hook_for(True), "hook says no to a subclass": hook_for(False)}
    shelf = plugin_kind("Shelf", 1, (), **hooks.get(case, {}))
    below = dataclasses.dataclass(type("SubShelf", (shelf,), {"__module__": __name__}))
    crate_base = shelf if case in ("hook says no to a subclass", "plain subclass") else om.ReloadObject
    crate = dataclasses.dataclass(type("Crate", (crate_base,), {
        "parent_kind": classmethod(lambda cls: []), "__module__": __name__}))
    if case == "registered":
        shelf.register(crate)
    elif case == "registered below":
        below.register(crate)
    holder = plugin_kind("Holder", 1, (shelf,))
    core.plugin_manager.kinds = [shelf, below, crate, holder]
    index = ClassIndex(core).index
    assert issubclass(crate, shelf) is expected
    assert (holder in index[crate]) is expected
    assert holder in index[below] and holder in index[shelf]
