"""Variable groups: processing, reads and assignments, flat order, copies."""

import copy
import gc
import inspect
import typing
import weakref
from typing import Optional, Union

import pytest

from tessaro.reloader.varbank import exceptions as ex
from tessaro.reloader.varbank import vars as V
from tessaro.reloader.varbank.ctx import Ctx, CtxGroup, computed_ctx_var, ctx_var


def names(variables):
    return [v._fullname for v in variables]


def test_children_in_code_point_order_and_depth_first():
    class Inner(CtxGroup):
        a: int = ctx_var(1)

    class Root(Ctx):
        zeta: int = ctx_var(1)
        Alpha: int = ctx_var(1)
        beta: int = ctx_var(1)
        b = Inner(name="ignored")
        z: int = ctx_var(1)
        a_b: int = ctx_var(1)
        a = Inner()

    root = Root("app")
    assert [child._name for child in root._children] == ["Alpha", "a", "a_b", "b", "beta", "z", "zeta"]
    assert names(root._flat) == ["app.Alpha", "app.a.a", "app.a_b", "app.b.a", "app.beta", "app.z", "app.zeta"]
    assert root.b._name == "b" and root.b._parent is root and root.b._root is root
    assert root.b._children[0]._root is root
    assert repr(root.b._children[0]) == "app.b.a"
    root._process()
    assert len(root._children) == 7 and len(root.b._children) == 1


def test_unnamed_root_gives_leading_dot():
    class Root(Ctx):
        debug: bool = ctx_var(False)

    assert names(Root()._flat) == [".debug"]


class Base(Ctx):
    x: int = ctx_var(1)


ANNOTATIONS = [
    (int, False, int),
    (bool, False, bool),
    (Optional[int], True, int),
    (int | None, True, int),
    (Union[None, int], True, int),
    (None | int, True, int),
    (Union[int, str, None], True, Union[int, str]),
    (int | str | None, True, int | str),
    (Union[int, str], False, Union[int, str]),
    ("int", False, "int"),
    (typing.List[str], False, typing.List[str]),
]


@pytest.mark.parametrize("annotation, optional, declared", ANNOTATIONS, ids=[str(a[0]) for a in ANNOTATIONS])
def test_annotation_gives_type_and_optionality(annotation, optional, declared):
    tree = type("Tree", (Ctx,), {"__annotations__": {"v": annotation}, "v": ctx_var()})("app")
    var = tree._children[0]
    assert var._optional is optional
    assert var._type_ == declared


def test_most_derived_annotation_wins_and_stdlib_is_untouched():
    class Derived(Base):
        x: str = ctx_var("s")

    class Plain(Base):
        pass

    assert Derived("app")._children[0]._type_ is str
    assert Plain("app")._children[0]._type_ is int
    assert "__annotations__" not in vars(Plain)


def test_processing_leaves_stdlib_classes_unchanged(run_python):
    # In a fresh interpreter: pytest itself touches typing.Generic.
    run_python(
        "import abc, typing\n"
        "from tessaro.reloader.varbank import Ctx, ctx_var\n"
        "class Tree(Ctx):\n"
        "    v: int = ctx_var(1)\n"
        "Tree('app')\n"
        "for cls in (abc.ABC, typing.Generic, object):\n"
        "    assert '__annotations__' not in vars(cls), cls\n"
    )


def test_reads_and_assignments_before_and_after_processing():
    class Tree(V.VarGroup):
        level: int = ctx_var(3)

    tree = Tree()
    assert isinstance(tree.level, V.Var)
    tree.extra = 1
    assert vars(tree)["extra"] == 1
    tree.level = 9  # not ready: replaces the variable object
    assert tree.level == 9
    tree = Tree("app")
    tree._root = tree
    tree._process()
    var = vars(tree)["level"]
    assert tree.level == 3
    tree.level = "text"
    assert tree.level == "text" and vars(tree)["level"] is var and var._value == "text"
    with pytest.raises(ex.UndefinedVarError) as caught:
        tree.other = 1
    assert str(caught.value) == 'Var grup "app" does not have var "other"'
    assert "other" not in vars(tree)
    tree._name = "renamed"  # fields stay assignable
    assert tree._fullname == "renamed"


def test_assigning_a_nested_group_replaces_it():
    class Inner(CtxGroup):
        a: int = ctx_var(1)

    class Root(Ctx):
        inner = Inner()

    root = Root("app")
    replacement = object()
    root.inner = replacement
    assert root.inner is replacement


def test_assignment_finds_members_without_reading_them():
    calls = []

    def getter(root):
        calls.append(1)
        raise AttributeError("not now")

    stored = []

    class Tree(Ctx):
        value: int = computed_ctx_var(lambda root: 1, lambda root, new: stored.append(new))

    tree = Tree("app")
    tree._children[0]._fget = getter
    tree.value = 5
    assert stored == [5] and calls == []


def test_each_instance_holds_its_own_copies():
    class Inner(CtxGroup):
        items: list = ctx_var(default_factory=list)

    class Tree(Ctx):
        items: list = ctx_var(default_factory=list)
        count: int = ctx_var(1)
        inner = Inner()

    one, two = Tree("one"), Tree("two")
    one.items.append(1)
    one.inner.items.append(2)
    one.count = 5
    assert (two.items, two.inner.items, two.count) == ([], [], 1)
    template = inspect.getattr_static(Tree, "count")
    assert template._value is None and not template._ready and template._name == ""
    assert vars(Tree)["inner"]._children == []


def test_state_lives_in_the_instance_dict():
    class Tree(Ctx):
        count: int = ctx_var(1)

    tree = Tree("app")
    assert {"_root", "_parent", "_name", "_ready", "_children", "count"} <= set(vars(tree))
    assert "count" in dir(tree)
    assert inspect.getattr_static(tree, "count") is tree._children[0]
    clone = copy.deepcopy(tree)
    assert clone.count == 1 and clone._root is clone
    clone.count = 2
    assert tree.count == 1


def test_processed_trees_are_collected():
    class Inner(CtxGroup):
        a: int = ctx_var(1)

    class Tree(Ctx):
        inner = Inner()
        b: int = ctx_var(1)

    ref = weakref.ref(Tree("app"))
    gc.collect()
    assert ref() is None


def test_copy_from_copies_stored_values_by_position():
    class Inner(CtxGroup):
        a: int = ctx_var(1)

    class Tree(Ctx):
        inner = Inner()
        b: int = ctx_var(2)
        c: int = computed_ctx_var(lambda root: 30)

    source, target = Tree("s"), Tree("t")
    source.inner.a, source.b = 10, 0
    assert [child._name for child in target._children] == ["b", "c", "inner"]
    source._children[1]._value = 99
    target.copy_from(source)
    assert (target.inner.a, target.b) == (10, 0)
    assert target._children[1]._value == 99 and target.c == 30

    class Other(Ctx):
        a = Inner()

    with pytest.raises(AttributeError):
        target.copy_from(Other("o"))


def test_validate_raises_all_findings_in_flat_order():
    class Tree(Ctx):
        zeta: int = ctx_var()
        alpha: int = ctx_var("text")
        fine: int = ctx_var(1)

    tree = Tree("app")
    with pytest.raises(ex.ValidationErrors) as caught:
        tree._validate()
    assert [type(e) for e in caught.value.errors] == [ex.WrongTypeError, ex.NoValueError]
    tree.alpha, tree.zeta = 1, 2
    assert tree._validate() is None and tree._errors == []


def test_unprocessed_group_reports_nothing():
    class Tree(V.VarGroup):
        v: int = ctx_var()

    assert Tree()._errors == [] and Tree()._flat == []


def test_python_subclass_hooks_cooperate():
    reads = []

    class Logged(Ctx):
        level: int = ctx_var(1)

        def __getattribute__(self, item):
            if item == "level":
                reads.append(item)
            return super().__getattribute__(item)

        def __setattr__(self, key, value):
            super().__setattr__(key, value * 2 if isinstance(value, int) else value)

    tree = Logged("app")
    tree.level = 4
    assert tree.level == 8 and reads == ["level"]


def test_dump_needs_an_environment_root(tmp_path):
    class Tree(Ctx):
        v: int = ctx_var(1)

    with pytest.raises(AttributeError):
        Tree("app")._dump(tmp_path / "out" / "x.env")
    assert not (tmp_path / "out").exists()
