"""Dictionaries, lists and tuples keep or pass on their identity; a name
whose value changed kind is rebound."""

import collections
import sys

import pytest

from object_kinds_fixtures import Waiter, names


def load_with_importer(kinds, text, *imported):
    node = kinds.load("m", text)
    importer = kinds.importer("imp", f"from m import {', '.join(imported)}\n")
    return node, sys.modules["m"], importer


DICT = '''\
import collections


def f():
    return 1


D = {"a": 1, "b": [1, 2], "c": {"x": 1}, "a.b": 2, "a_b": 3, 1: "one", 1.5: "half", "fn": f}
O = collections.OrderedDict([("p", 1), ("q", 2)])
'''

DICT_EDITS = {
    "a value": (('"a": 1', '"a": 10'), "D", {"a": 10}),
    "a key added last": (('"fn": f}', '"fn": f, "z": 0}'), "D", {"z": 0}),
    "a nested list": (('"b": [1, 2]', '"b": [1, 3]'), "D", {"b": [1, 3]}),
    "a nested dict": (('"c": {"x": 1}', '"c": {"x": 2}'), "D", {"c": {"x": 2}}),
    "a dotted key": (('"a.b": 2', '"a.b": 20'), "D", {"a.b": 20, "a_b": 3}),
    "an underscored key": (('"a_b": 3', '"a_b": 30'), "D", {"a.b": 2, "a_b": 30}),
    "an int key": (('1: "one"', '1: "uno"'), "D", {1: "uno", 1.5: "half"}),
    "a float key": (('1.5: "half"', '1.5: "halb"'), "D", {1: "one", 1.5: "halb"}),
    "an ordered dict": (('("q", 2)', '("q", 3)'), "O", {"q": 3}),
}


@pytest.mark.parametrize("edit, name, expected", DICT_EDITS.values(), ids=DICT_EDITS.keys())
def test_a_dictionary_keeps_its_identity(kinds, edit, name, expected):
    node, live, importer = load_with_importer(kinds, DICT, "D", "O")
    held = getattr(live, name)
    before = dict(held)
    kinds.reload(node, DICT.replace(*edit))
    assert getattr(live, name) is held and getattr(importer, name) is held
    assert {key: held[key] for key in expected} == expected
    assert list(held)[:len(before)] == list(before)  # kept keys keep their places
    if name == "D":
        assert held["fn"] is live.f
    kinds.undo()
    assert held == before and list(held) == list(before)


def test_a_removed_key_goes_and_comes_back_last(kinds):
    node, live, _ = load_with_importer(kinds, DICT, "D")
    held = live.D
    kinds.reload(node, DICT.replace('"a": 1, ', ""))
    assert "a" not in held
    kinds.undo()
    assert held["a"] == 1 and list(held)[-1] == "a"


def test_dictionary_children_are_keyed_by_the_real_key(kinds):
    node = kinds.load("m", DICT)
    children = node.children["D"].children
    assert {key: child.name for key, child in children.items() if key in ("a.b", "a_b", 1, 1.5)} == \
        {"a.b": '"a_b"', "a_b": '"a_b"', 1: "1", 1.5: "1_5"}
    assert type(children["fn"]).__name__ == "ReferenceObject"
    assert node.children["D"].sym is None


LISTS = '''\
class Items(list):
    pass


def f():
    return 1


def g():
    return 2


ITEMS = [1, 2, 3]
NESTED = [[1, 2], {"k": 1}]
CALLS = [f, g]
T = (0.5, "a b")
SUB = Items([1, 2])
'''


@pytest.mark.parametrize("edit, name, expected", [
    (("[1, 2, 3]", "[3, 4]"), "ITEMS", [3, 4]),
    (("[1, 2, 3]", "[]"), "ITEMS", []),
    (('[[1, 2], {"k": 1}]', '[[1, 5], {"k": 1}]'), "NESTED", [[1, 5], {"k": 1}]),
    (("Items([1, 2])", "Items([2, 1])"), "SUB", [2, 1]),
])
def test_a_list_is_refilled_in_place(kinds, edit, name, expected):
    node, live, importer = load_with_importer(kinds, LISTS, name)
    held = getattr(live, name)
    kind = type(held)
    before = list(held)
    actions = kinds.reload(node, LISTS.replace(*edit))
    assert names(action for action in actions if action.obj.name == name) == ["ListObject.Update"]
    assert getattr(live, name) is held and getattr(importer, name) is held
    assert held == expected and type(held) is kind
    kinds.undo()
    assert held == before


def test_unchanged_sequences_give_nothing(kinds):
    node = kinds.load("m", LISTS)
    assert kinds.compare(node, LISTS) == []
    assert kinds.updates.asked == []


@pytest.mark.parametrize("text, edit, check", [
    ("L = [1]\nL.append(L)\n", ("[1]", "[2]"), lambda held: held[0] == 2 and held[1] is held),
    ('L = {"x": [None, 1]}\nL["x"][0] = L\n', ("None, 1", "None, 2"),
     lambda held: held["x"][1] == 2 and held["x"][0] is held),
], ids=["a list", "a dict through a reference"])
def test_a_structure_that_holds_itself_keeps_holding_itself(kinds, text, edit, check):
    node = kinds.load("m", text)
    held = sys.modules["m"].L
    kinds.reload(node, text.replace(*edit))
    assert check(held)


NAMED = '''\
import collections

P = collections.namedtuple("P", "x y")
POINT = P(1, 2)
'''


def test_a_changed_named_tuple_is_replaced_everywhere(kinds):
    node, live, importer = load_with_importer(kinds, NAMED, "POINT")
    old = live.POINT
    waiter = Waiter(lambda: live.POINT)
    actions = kinds.reload(node, NAMED.replace("P(1, 2)", "P(1, 3)"))
    assert names(actions) == ["TupleObject.DeepUpdate"]
    new = live.POINT
    assert new == (1, 3) and type(new) is live.P
    assert importer.POINT is new
    assert waiter.finish() is new
    kinds.undo()
    assert live.POINT is old and importer.POINT is old


KIND_CHANGES = {
    "dict to list": ('X = {"a": 1}\n', "X = [5]\n", [5]),
    "list to dict": ("X = [5]\n", 'X = {"a": 1}\n', {"a": 1}),
    "int to dict": ("X = 1\n", 'X = {"a": 1}\n', {"a": 1}),
    "import to int": ("import json\n", "json = 3\n", 3),
}


@pytest.mark.parametrize("before, after, value", KIND_CHANGES.values(), ids=KIND_CHANGES.keys())
def test_a_name_whose_kind_changed_is_rebound(kinds, before, after, value):
    node = kinds.load("m", before)
    live = sys.modules["m"]
    name = next(iter(node.children))
    old = getattr(live, name)
    kept = old.copy() if hasattr(old, "copy") else old
    kinds.importer("user", f"import m\nm.{name}\n")
    kinds.parsed("user", kinds.project.folder / "user.py")
    actions = kinds.reload(node, after)
    assert names(actions)[0] == "ReloadObject.Update"
    assert getattr(live, name) == value
    assert old == kept  # the old object, held elsewhere, is untouched
    assert any(isinstance(action, kinds.updates) for action in actions)
    kinds.undo()
    assert getattr(live, name) is old


def test_a_dict_that_became_a_function_binds_a_live_function(kinds):
    node = kinds.load("m", 'X = {"a": 1}\n')
    live = sys.modules["m"]
    kinds.reload(node, "def X():\n    return 2\n")
    assert live.X() == 2 and live.X.__globals__ is live.__dict__


def test_a_lambda_that_became_a_def_is_patched(kinds):
    node = kinds.load("m", "f = lambda: 1\n")
    live = sys.modules["m"]
    f = live.f
    assert names(kinds.reload(node, "def f():\n    return 2\n")) == ["FunctionObject.Update"]
    assert live.f is f and f() == 2


def test_a_function_that_became_a_value_is_replaced_everywhere(kinds):
    node, live, importer = load_with_importer(kinds, "def f():\n    pass\n", "f")
    old = live.f
    holder = {"f": old}
    assert names(kinds.reload(node, "f = 3\n")) == ["FunctionObject.DeepUpdate"]
    assert live.f == 3 and importer.f == 3 and holder["f"] == 3
    kinds.undo()
    assert live.f is old and holder["f"] is old


def test_an_ordered_dict_and_a_dict_are_different_kinds_of_value(kinds):
    node = kinds.load("m", "import collections\nX = collections.OrderedDict(a=1)\n")
    kinds.reload(node, 'import collections\nX = {"a": 2}\n')
    assert sys.modules["m"].X == {"a": 2}
    assert isinstance(node.children["X"].py_obj, collections.OrderedDict)


def test_an_added_tuple_of_functions_holds_the_live_functions(kinds):
    text = "def f():\n    return 1\n"
    node = kinds.load("m", text)
    live = sys.modules["m"]
    kinds.reload(node, text + "\nPAIR = (f, 2)\n")
    assert live.PAIR == (live.f, 2)


def test_an_added_dictionary_of_functions_holds_the_live_functions(kinds):
    text = "def f():\n    return 1\n"
    node = kinds.load("m", text)
    live = sys.modules["m"]
    kinds.reload(node, text + '\nD = {"a": f, "b": [f]}\n')
    assert live.D["a"] is live.f and live.D["b"][0] is live.f


def test_a_new_name_for_a_list_binds_the_live_list(kinds):
    node = kinds.load("m", "L = [1]\n")
    live = sys.modules["m"]
    kinds.reload(node, "L = [1]\nN = L\n")
    assert live.N is live.L


PARTIALS = '''\
import functools


def f(a, b):
    return f"f-{a}-{b}-{K}"


def g(a, b):
    return f"g-{a}-{b}-{K}"


K = 1
PART = functools.partial(f, 1)
KEYWORD = functools.partial(f, b=1)
'''


# A partial keeps its target and arguments outside its (empty) namespace:
# its edits went unseen. The new one calls the live function, so that it
# reads the live module's names after later saves.
@pytest.mark.parametrize("edit, name, expected", [
    (("partial(f, 1)", "partial(f, 5)"), "PART", "f-5-2-2"),
    (("partial(f, 1)", "partial(g, 1)"), "PART", "g-1-2-2"),
    (("partial(f, b=1)", "partial(f, b=7)"), "KEYWORD", "f-2-7-2"),
])
def test_an_edited_partial_is_installed_calling_the_live_function(kinds, edit, name, expected):
    node = kinds.load("m", PARTIALS)
    live = sys.modules["m"]
    held = getattr(live, name)
    text = PARTIALS.replace(*edit)
    actions = kinds.reload(node, text)
    assert names(action for action in actions if action.obj.name == name) == ["ReloadObject.Update"]
    now = getattr(live, name)
    assert now.func is getattr(live, now.func.__name__)
    kinds.reload(kinds.refreshed(node), text.replace("K = 1", "K = 2"))
    assert now(2) == expected
    kinds.undo()
    kinds.undo()
    assert getattr(live, name) is held


def test_an_unchanged_partial_gives_nothing(kinds):
    node = kinds.load("m", PARTIALS)
    assert kinds.compare(node, PARTIALS) == []
