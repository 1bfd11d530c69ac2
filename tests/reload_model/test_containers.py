"""Containers: building the tree, lookups, installing children, and the
comparison of an old and a new container."""

import builtins
import dataclasses
import logging

import pytest

from object_model_fixtures import Dictionary, ModuleNode, Variable
from tessaro.reloader.context import constants
from tessaro.reloader.reload_model import object_model as om


@dataclasses.dataclass(repr=False, eq=False)
class Box(om.ObjectContainer):
    """A container over a plain dict, for kinds of the tests' own."""

    type_name = "Box"

    def members(self):
        return dict(self.py_obj)


def ranked(rank, journal=None, accepts=lambda name, value: True):
    @dataclasses.dataclass(repr=False)
    class Kind(Variable):
        type_name = f"Rank{rank}"

        @classmethod
        def is_kind_of(cls, obj_name, py_obj, parent=None):
            if journal is not None:
                journal.append((cls.type_name, obj_name))
            return accepts(obj_name, py_obj)

        @classmethod
        def kind_rank(cls):
            return rank

    return Kind


def box(core, members, kinds):
    core.class_index.index[Box] = kinds
    node = Box(mod=None, py_obj=members, obj_name="box", par=None)
    node.mod = node
    node.build_children()
    return node


def test_highest_rank_wins_and_ties_go_to_the_later_kind(core):
    low, first, second = ranked(5), ranked(20), ranked(20)
    journal = []
    asked = ranked(1, journal)
    node = box(core, {"x": 1}, [low, first, second, asked])
    assert type(node.children["x"]) is second
    # Every kind is asked, also after one has accepted.
    assert journal == [("Rank1", "x")]


@pytest.mark.parametrize(
    "ranks, winner",
    [
        ((5, 2**80, 20), 1),  # an int beyond a machine word
        ((20, 20.0), 1),  # a tie across int and float: the later kind
        ((20.0, 20), 1),
        ((30, 20.5), 0),
        ((-(2**70), -3), 1),
    ],
)
def test_ranks_of_any_number_type_compare_as_numbers(core, ranks, winner):
    kinds = [ranked(rank) for rank in ranks]
    node = box(core, {"x": 1}, kinds)
    assert type(node.children["x"]) is kinds[winner]


def test_depth_first_skipping_own_object_and_unrecognised(core, messages):
    inner = {"deep": 1}
    outer = {"a": inner, "b": 2, "skip": object()}
    outer["me"] = outer
    journal = []
    core.class_index.index[Dictionary] = [ranked(5, journal, lambda name, value: name != "skip"), Dictionary]
    node = Dictionary(mod=None, py_obj=outer, obj_name="d", par=None)
    node.mod = node
    node.build_children()
    assert list(node.children) == ["a", "b"]
    assert [name for _, name in journal] == ["a", "deep", "b", "skip"]
    assert list(node.children["a"].children) == ["deep"]
    assert messages == []


def test_add_child_none_logs_an_error(core, messages):
    node = box(core, {}, [])
    node.add_child(None)
    assert node.children == {} and messages == [("ERROR", "Attempted to add None as child", {})]


def test_child_kinds_without_a_core(monkeypatch):
    monkeypatch.delattr(builtins, constants.CORE_BUILTIN_NAME, raising=False)
    node = Box(mod=None, py_obj={}, obj_name="box", par=None)
    with pytest.raises(RuntimeError, match="^Core not ready$"):
        node.child_kinds


def test_members_left_to_kinds():
    with pytest.raises(NotImplementedError):
        om.ObjectContainer(mod=None, py_obj=None, obj_name="c", par=None).members()


MODULE = """\
x = 1
y = {"k": 1}

class K:
    def m(self):
        pass

    class Inner:
        z = 3
"""


@pytest.fixture
def live(tree):
    return tree("shapes", MODULE)


@pytest.mark.parametrize(
    "where, call, expected",
    [
        ("module", lambda node: node.find_by_path("K.Inner.z"), "shapes.K.Inner.z"),
        ("module", lambda node: node.find_by_path("x.real"), None),
        ("module", lambda node: node.find_by_path(""), None),
        ("module", lambda node: node.find_by_path("missing"), None),
        ("inner", lambda node: node.resolve_name("x"), "shapes.x"),
        ("inner", lambda node: node.resolve_name("m"), "shapes.K.m"),
        ("inner", lambda node: node.resolve_name("nothing"), None),
        ("class", lambda node: node.find_by_object(node.mod.py_obj.x), "shapes.x"),
        ("module", lambda node: node.find_by_object(node.py_obj.K.m), None),
        ("class", lambda node: node.find_by_object(node.py_obj), "shapes.K"),
        ("module", lambda node: node.child_relative_name("f"), "f"),
        ("class", lambda node: node.child_relative_name("f"), "K.f"),
        ("inner", lambda node: node.child_relative_name("f"), "K.Inner.f"),
    ],
)
def test_lookups(live, where, call, expected):
    node = {"module": live, "class": live.children["K"], "inner": live["K"]["Inner"]}[where]
    found = call(node)
    assert (found if found is None or isinstance(found, str) else found.full_name) == expected


def test_flatten_and_indexing(live):
    assert list(live.flatten()) == ["shapes.x", "shapes.y", "shapes.y.k", "shapes.K", "shapes.K.m",
                                    "shapes.K.Inner", "shapes.K.Inner.z"]
    assert live["K"]["Inner"].flatten() == {"shapes.K.Inner.z": live["K"]["Inner"]["z"]}
    with pytest.raises(KeyError):
        live["missing"]


def test_find_by_object_follows_a_deep_update(live):
    new = Variable(mod=live, py_obj=object(), obj_name="x", par=live)
    klass = live.children["K"]
    assert klass.find_by_object(1) is live.children["x"]
    action = Variable.DeepUpdate(obj=live.children["x"], new=new)
    action.execute([])
    assert klass.find_by_object(new.py_obj) is live.children["x"]
    action.undo()
    assert klass.find_by_object(1) is live.children["x"]


def test_identity_index_follows_children_added_and_replaced_after_a_lookup(core):
    first, second, third = object(), object(), object()
    node = box(core, {"a": first}, [Variable])
    assert node.find_by_object(first) is node.children["a"]  # the index is made here
    # Added after the index exists: found, and the first holder of an object
    # stays the one found.
    node.add_child(Variable(mod=node, py_obj=second, obj_name="b", par=node))
    node.add_child(Variable(mod=node, py_obj=first, obj_name="c", par=node))
    assert node.find_by_object(second) is node.children["b"]
    assert node.find_by_object(first) is node.children["a"]
    # A replaced child moves objects between names: the old object is gone.
    node.add_child(Variable(mod=node, py_obj=third, obj_name="b", par=node))
    assert node.find_by_object(third) is node.children["b"]
    assert node.find_by_object(second) is None


SANDBOXED = """\
import lib_config

class Config:
    pass

mine = Config()
theirs = lib_config.Config()
number = 5
"""


def test_install_switches_only_sandbox_instances(tree):
    tree("lib_config", "class Config:\n    pass\n")
    old = tree("app", SANDBOXED)
    new = tree.sandbox(old, SANDBOXED + "extra = 1\n")
    live_class = old.py_obj.Config
    for name in ("mine", "theirs", "number"):
        old.install_child(new.children[name])
    assert type(old.py_obj.mine) is live_class
    # Another module's class of the same name stays.
    assert type(old.py_obj.theirs) is old.py_obj.lib_config.Config
    assert old.py_obj.number == 5


def test_refused_class_switch_keeps_the_class(tree):
    text = "class Config:\n    __slots__ = ('a',)\n\nmine = Config()\n"
    old = tree("slotted", text)
    new = tree.sandbox(old, text.replace("('a',)", "('a', 'b')"))
    old.install_child(new.children["mine"])
    assert type(old.py_obj.mine) is new.py_obj.Config


class Classless:
    """Refuses the attribute __class__."""

    def __getattribute__(self, name):
        if name == "__class__":
            raise AttributeError(name)
        return object.__getattribute__(self, name)


def test_rebind_of_an_object_without_class_takes_the_tree_object(live):
    node = Variable(mod=live, py_obj=Classless(), obj_name="x", par=live)
    node.rebind(live)
    assert node.py_obj == 1
    stray = Variable(mod=live, py_obj=Classless(), obj_name="nowhere", par=live)
    with pytest.raises(AssertionError):
        stray.rebind(live)


def test_uninstall_of_a_missing_attribute(live):
    node = Variable(mod=live, py_obj=1, obj_name="gone", par=live)
    with pytest.raises(AttributeError):
        live.uninstall_child(node)
    assert not live.holds_child(node)


@pytest.mark.parametrize("live_object", [[1, 2], (1, 2)])
@pytest.mark.parametrize("operation", ["install_child", "uninstall_child"])
def test_sequences_refuse_attribute_children(live_object, operation):
    container = Box(mod=None, py_obj=live_object, obj_name="seq", par=None)
    container.mod = container
    child = Variable(mod=container, py_obj=1, obj_name=0, par=container)
    with pytest.raises(NotImplementedError, match="held by position"):
        getattr(container, operation)(child)


# --- comparison ----------------------------------------------------------------------


def kinds_and_names(actions):
    return [(type(action).__qualname__, getattr(action, "module_name", None) or action.obj.name)
            for action in actions]


def test_added_removed_kept_stably_sorted(tree, module_updates):
    old = tree("cmp", "a = 1\nb = 2\nc = 3\n")
    tree("user_of_a", "from cmp import a\n")
    tree("user_of_c", "from cmp import c\n")
    new = tree.sandbox(old, "b = 2\nc = 30\nd = 4\n")
    actions = old.compare(new)
    # The delete's module update was made before the update of c: the sort
    # moves it after every action of order 100 and keeps it before the
    # later one.
    assert kinds_and_names(actions) == [("ReloadObject.Add", "d"), ("ReloadObject.Delete", "a"),
                                        ("ReloadObject.Update", "c"), ("ModuleUpdate", "user_of_a"),
                                        ("ModuleUpdate", "user_of_c")]
    executed = []
    for action in actions[:3]:
        action.execute(executed)
    assert (old.py_obj.b, old.py_obj.c, old.py_obj.d, hasattr(old.py_obj, "a")) == (2, 30, 4, False)
    for action in reversed(executed):
        action.undo()
    assert (old.py_obj.a, old.py_obj.c, hasattr(old.py_obj, "d")) == (1, 3, False)


def test_foreign_and_own_are_replaced(tree, module_updates):
    tree("lib", "def f():\n    pass\n")
    old = tree("swap", "from lib import f\n")
    new = tree.sandbox(old, "def f():\n    return 1\n")
    assert kinds_and_names(old.compare(new)) == [("ReloadObject.Delete", "f"), ("ReloadObject.Add", "f")]
    back = tree.sandbox(old, "from lib import f\n")
    mine = tree("own", "def f():\n    return 1\n")
    assert kinds_and_names(mine.compare(back)) == [("ReloadObject.Delete", "f"), ("ReloadObject.Add", "f")]


def test_container_replaced_by_a_leaf(tree, module_updates):
    old = tree("kinds", 'X = {"a": 1}\n')
    tree("kinds_user", "from kinds import X\n")
    live_dict = old.py_obj.X
    new = tree.sandbox(old, "X = [5]\n")
    assert type(old.children["X"]) is Dictionary and type(new.children["X"]) is Variable
    actions = old.compare(new)
    assert kinds_and_names(actions) == [("ReloadObject.Update", "X"), ("ModuleUpdate", "kinds_user")]
    actions[0].execute([])
    assert old.py_obj.X == [5] and live_dict == {"a": 1}
    actions[0].undo()
    assert old.py_obj.X is live_dict


def test_kept_container_compares_one_level_down(tree, module_updates):
    old = tree("nested", 'X = {"a": 1, "b": 2}\n')
    new = tree.sandbox(old, 'X = {"a": 1, "b": 3, "c": 4}\n')
    assert kinds_and_names(old.compare(new)) == [("ReloadObject.Add", "c"), ("ReloadObject.Update", "b")]


def test_comparison_with_a_non_container(live):
    with pytest.raises(AssertionError) as raised:
        live.compare(live.children["x"])
    assert raised.value.args == ()


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "anonymised"])
def test_comparison_log_fields(tree, module_updates, messages, switch_profile, raw):
    switch_profile(raw_paths=raw)
    old = tree("fields", "alpha = 1\n")
    new = tree.sandbox(old, "alpha = 1\nbeta = 2\n")
    old.compare(new)
    [data] = [data for _, message, data in messages if message == "Comparing container objects"]
    if raw:
        assert data == {"container": "fields", "old": ["alpha: Variable"],
                        "new": ["alpha: Variable", "beta: Variable"]}
    else:
        assert set(data) == {"container", "old", "new"} and len(data["new"]) == 2
        assert "fields" not in str(data) and "alpha" not in str(data) and data["new"][1].endswith(": Variable")


def test_comparison_log_is_not_built_above_info(tree, module_updates, messages, monkeypatch):
    from tessaro.reloader.runtime_utils import path_anonymiser

    old = tree("quiet", "alpha = 1\n")
    new = tree.sandbox(old, "alpha = 1\n")
    described = []
    monkeypatch.setattr(path_anonymiser.path_anonymiser, "describe_objects",
                        lambda objects: described.append(objects) or [], raising=False)
    from tessaro.reloader.context import logging_facility

    level = logging_facility.logger.level
    logging_facility.logger.set_level(logging.WARNING)
    try:
        assert old.compare(new) == []
    finally:
        logging_facility.logger.set_level(level)
    assert described == []


def test_python_overrides_are_called(tree, core, module_updates):
    calls = []

    @dataclasses.dataclass(repr=False)
    class Watching(Variable):
        @classmethod
        def kind_rank(cls):
            return 6

        def compare(self, new):
            calls.append(("compare", self.name))
            return []

        def add_actions(self, par):
            calls.append(("add_actions", self.name))
            return []

        def delete_actions(self):
            calls.append(("delete_actions", self.name))
            return []

    core.class_index.index[ModuleNode].append(Watching)
    old = tree("watch", "a = 1\nb = 2\n")
    new = tree.sandbox(old, "b = 3\nc = 4\n")
    assert old.compare(new) == []
    assert calls == [("add_actions", "c"), ("delete_actions", "a"), ("compare", "b")]
