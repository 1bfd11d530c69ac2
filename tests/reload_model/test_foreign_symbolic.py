"""Foreign and symbolic nodes over real parsed modules."""

import pytest

from object_model_fixtures import ClassNode, Dictionary, Function, ModuleNode, Variable
from tessaro.reloader.reload_model import object_model as om

TEXT = """\
from lib import f
import lib

y = 1

def g():
    pass

class K:
    from lib import f as imported

    def b(self):
        pass

    a = 2
"""


@pytest.fixture
def live(tree):
    tree("lib", "def f():\n    pass\n\ndef h():\n    pass\n")
    return tree("user_mod", TEXT)


def test_kinds_of_module_members(tree):
    tree("lib", "def f():\n    pass\n")
    node = tree("user_mod", TEXT)
    # Set from outside before the tree is built again.
    node.py_obj.external = 5
    node.children.clear()
    node.build_children()
    kinds = {name: type(child) for name, child in node.children.items()}
    assert kinds["f"] is om.ForeignObject and kinds["external"] is om.ForeignObject
    assert kinds["y"] is Variable and kinds["g"] is Function and kinds["K"] is ClassNode
    assert "lib" not in kinds  # a module: no stand-in kind takes it
    assert (node.children["f"].text(), node.children["f"].public_kind().__class__.__name__) == (
        "Foreigner: user_mod.f", "Foreigner")
    assert not om.ForeignObject.is_kind_of(obj_name=3, py_obj=1, parent=node)
    assert not om.ForeignObject.is_kind_of(obj_name="f", py_obj=1)


def test_class_members_follow_the_source_and_skip_foreign_ones(live):
    klass = live.children["K"]
    live.py_obj.K.runtime = 1
    assert klass.is_foreign_member("imported") and klass.is_foreign_member("runtime")
    assert not klass.is_foreign_member("b")
    members = list(klass.members())
    # Names the source lacks first, in text order; then the source's.
    assert list(live.sym.key.find("K").children) == ["imported", "b", "a"]
    assert members[-3:] == ["imported", "b", "a"] and members[:-3] == sorted(members[:-3])
    assert "__module__" in members[:-3] and "runtime" in members[:-3]
    # The class kind's ignore rule leaves imported names out of the tree.
    assert list(klass.children) == ["b", "a"]


def test_module_members_in_source_order(tree):
    node = tree("ordered", "z = 1\ny = 2\n")
    node.py_obj.__dict__["aaa"] = 0
    assert list(node.members())[-2:] == ["z", "y"]
    ordered = node.order_by_source({"y": 2, "b": 0, "z": 1, "a": 0})
    assert list(ordered) == ["a", "b", "z", "y"]


def test_symbolic_creation(live):
    klass = live.children["K"]
    assert klass.children["b"].sym is live.sym.key.find("K.b")
    made = Function.create(obj_name="nowhere", py_obj=print, parent=live)
    assert made.sym is None and made.par is live and made.mod is live
    dictionary = Dictionary(mod=live, py_obj={}, obj_name="d", par=live)
    assert Function.create(obj_name="x", py_obj=print, parent=dictionary) is None


def test_rebinding_an_import_gives_an_update(tree, live, module_updates):
    new = tree.sandbox(live, TEXT.replace("from lib import f\n", "from lib import h as f\n"))
    actions = live.compare(new)
    assert [(type(action), action.obj.name) for action in actions] == [(om.ReloadObject.Update, "f")]
    actions[0].execute([])
    assert live.py_obj.f is live.py_obj.lib.h
    same = tree.sandbox(live, TEXT)
    assert [action for action in live.compare(same) if action.obj.name == "f"] == []


def test_symbolic_container_without_symbol_fails_with_the_lookup_error(live):
    container = om.SymbolicContainer(mod=live, py_obj=object(), obj_name="c", par=live, sym=None)
    with pytest.raises(AttributeError):
        container.members()


def test_foreign_kind_lives_under_the_module_kind(monkeypatch):
    from tessaro.reloader import reload_model

    monkeypatch.delattr(reload_model, "ModuleObject", raising=False)
    with pytest.raises(AttributeError, match="module kind is not registered"):
        om.ForeignObject.parent_kind()
    monkeypatch.setattr(reload_model, "ModuleObject", ModuleNode, raising=False)
    assert om.ForeignObject.parent_kind() == [ModuleNode] and om.ForeignObject.kind_rank() == 10000
    assert om.ReloadObject.parent_kind() == [om.ObjectContainer]
