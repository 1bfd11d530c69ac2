"""Kinds written in Python take part in a real reload beside the native ones:
a plug-in kind, and Python subclasses that override an operation or how a
node is made. Only their own nodes go through their Python code."""

import dataclasses
import sys

import pytest

from tessaro.reloader.reload_model import ModuleObject, member_kinds, object_kinds, object_model

BEFORE = """\
class Token:
    def __init__(self, text):
        self.text = text


TOKEN = Token("a")
OTHER = Token("b")


def traced_one():
    return 1


def plain():
    return 1


class Box:
    def size(self):
        return 1
"""

AFTER = BEFORE.replace('Token("a")', 'Token("c")').replace(
    "def traced_one():\n    return 1", "def traced_one():\n    return 2").replace(
    "def size(self):\n        return 1", "def size(self):\n        return 3")


class TokenObject(object_model.ReloadObject):
    """A plug-in kind: recognises Token values by their class's name and
    compares them by text."""

    compared = []

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return type(py_obj).__name__ == "Token" and not isinstance(py_obj, type)

    @classmethod
    def kind_rank(cls):
        return 60

    @classmethod
    def parent_kind(cls):
        return [ModuleObject]

    def compare(self, new):
        TokenObject.compared.append(self.name)
        if self.py_obj.text == new.py_obj.text:
            return []
        return [self.Update(obj=self, new=new)]


class TracedFunction(object_kinds.FunctionObject):
    """A Python subclass that overrides only `compare`, for the functions
    whose name says so; its recogniser is the native one, narrowed."""

    compared = []

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return obj_name.startswith("traced_") and super().is_kind_of(obj_name, py_obj, parent)

    @classmethod
    def kind_rank(cls):
        return 15

    def compare(self, new):
        TracedFunction.compared.append(self.name)
        return super().compare(new)


def python_compares():
    """Counts the Python frames of `compare` that run, by the code they run."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "compare":
            calls.append(frame.f_code)

    return calls, profile


@pytest.fixture
def python_kinds(modules):
    TokenObject.compared.clear()
    TracedFunction.compared.clear()
    modules.core.plugin_manager.kinds = [TokenObject, TracedFunction]
    modules.core.class_index.rebuild()
    return modules


def test_python_kinds_take_part_in_a_reload_and_only_their_nodes_run_python(python_kinds):
    node = python_kinds.load("with_kinds", BEFORE)
    node.process_module()
    live = node.py_obj
    old_traced, old_size, old_token = live.traced_one, live.Box.size, live.TOKEN
    assert type(node.children["TOKEN"]) is TokenObject
    assert type(node.children["traced_one"]) is TracedFunction
    assert type(node.children["plain"]) is object_kinds.FunctionObject

    python_kinds.write("with_kinds", AFTER)
    calls, profile = python_compares()
    sys.setprofile(profile)
    try:
        python_kinds.reload(live.__file__)
    finally:
        sys.setprofile(None)
    # Only the Python kinds' nodes ran Python code of `compare`: one frame
    # each, none for the native kinds' functions, class and methods (OTHER's
    # assignment is untouched: its object is kept without a comparison).
    assert TokenObject.compared == ["TOKEN"]
    assert TracedFunction.compared == ["traced_one"]
    assert sorted(code.co_qualname for code in calls) == ["TokenObject.compare", "TracedFunction.compare"]
    # ... and the reload did what each kind says.
    assert live.TOKEN.text == "c" and live.TOKEN is not old_token and live.OTHER.text == "b"
    assert live.traced_one is old_traced and old_traced() == 2
    assert live.Box.size is old_size and live.Box().size() == 3


@dataclasses.dataclass(repr=False)
class CountedFunction(object_kinds.FunctionObject):
    """A dataclass subclass with a field of its own and its own __post_init__."""

    seen: list = dataclasses.field(default_factory=list)
    label: str = "counted"

    def __post_init__(self):
        super().__post_init__()
        self.seen.append(self.name)


class HandMadeFunction(object_kinds.FunctionObject):
    """A subclass whose __init__ is written by hand."""

    def __init__(self, **fields):
        self.made_by_hand = True
        super().__init__(**fields)


class MadeFunction(object_kinds.FunctionObject):
    """A subclass that makes its nodes itself."""

    made = []

    @classmethod
    def create(cls, obj_name, py_obj, parent):
        MadeFunction.made.append(obj_name)
        return super().create(obj_name=obj_name, py_obj=py_obj, parent=parent)


@pytest.mark.parametrize("kind, check", [
    (CountedFunction, lambda node: node.seen == ["plain"] and node.label == "counted"),
    (HandMadeFunction, lambda node: node.made_by_hand),
    (MadeFunction, lambda node: MadeFunction.made[-1] == "plain"),
], ids=["dataclass-subclass", "own-init", "own-create"])
def test_subclasses_make_their_nodes_their_own_way(modules, kind, check):
    modules.core.plugin_manager.kinds = [kind]
    modules.core.class_index.rebuild()
    node = modules.load("made", "def plain():\n    return 1\n")
    node.process_module()
    child = node.children["plain"]
    assert type(child) is kind and check(child)
    assert child.name == "plain" and child.initial_code is node.py_obj.plain.__code__


def test_an_operation_replaced_on_a_native_kind_is_honoured(modules, monkeypatch):
    asked = []
    native = object_kinds.FunctionObject.compare

    def compare(self, new):
        asked.append(self.name)
        return native(self, new)

    monkeypatch.setattr(object_kinds.FunctionObject, "compare", compare)
    node = modules.load("replaced", "def f():\n    return 1\n")
    node.process_module()
    live = node.py_obj
    modules.write("replaced", "def f():\n    return 2\n")
    modules.reload(live.__file__)
    assert asked == ["f"] and live.f() == 2


@pytest.mark.parametrize("kind, member, edit", [
    (member_kinds.MethodObject, "size", ("return 1\n", "return 2\n")),
    (member_kinds.PropertyGetObject, "fget", ("return 10", "return 20")),
], ids=["method", "property-getter"])
def test_get_function_replaced_on_a_member_kind_is_honoured(modules, monkeypatch, kind, member, edit):
    # The walks call these kinds' get_function natively: a replacement on
    # the class must still be what a reload asks.
    asked = []
    native = kind.get_function

    def get_function(self):
        asked.append(self.name)
        return native(self)

    monkeypatch.setattr(kind, "get_function", get_function)
    text = ("class Box:\n    def size(self):\n        return 1\n\n"
            "    @property\n    def area(self):\n        return 10\n")
    node = modules.load("members", text)
    node.process_module()
    live = node.py_obj
    old_size, old_getter = live.Box.size, live.Box.area.fget
    modules.write("members", text.replace(*edit))
    modules.reload(live.__file__)
    assert any(name.endswith(member) for name in asked)
    assert live.Box.size is old_size and live.Box.area.fget is old_getter
    assert (live.Box().size(), live.Box().area) == ((2, 10) if member == "size" else (1, 20))


# A container asks its native kinds about a member only where the member's
# type can pass the kind's own first test; the kinds below must still be
# asked about members of every type.
GATED_MEMBERS = """\
import functools
import os


class Token:
    pass


class Claims:
    # isinstance believes the class an object claims: a cache, to the
    # wrapper test of the cached-function kind.
    __class__ = property(lambda self: functools._lru_cache_wrapper)

    def __init__(self, function):
        self.__wrapped__ = function


def made():
    return 1


def cached():
    return 1


TOKEN = Token()
VALUE = 3
TABLE = {"a": 1}
ITEMS = [1, 2]
PAIR = (1, 2)
CLAIMS = Claims(cached)


@functools.lru_cache(maxsize=None)
def memo(n):
    return n


class Box:
    @property
    def area(self):
        return 1
"""


class NamedObject(object_model.ReloadObject):
    """A plug-in kind that takes members by their name, whatever their type."""

    names = ("made", "TABLE", "ITEMS", "Box", "os", "memo")

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return obj_name in cls.names

    @classmethod
    def kind_rank(cls):
        return 30000

    @classmethod
    def parent_kind(cls):
        return [ModuleObject]


class TokenFunction(object_kinds.MockedFunctionObject):
    """A subclass of a kind that takes only functions, whose own recogniser
    takes Token values instead."""

    @classmethod
    def is_kind_of(cls, obj_name, py_obj, parent=None):
        return type(py_obj).__name__ == "Token"

    @classmethod
    def kind_rank(cls):
        return 60


class RankedList(object_kinds.ListObject):
    """A subclass that keeps the native recogniser and outranks its base."""

    @classmethod
    def kind_rank(cls):
        return 70


@pytest.mark.parametrize("kinds, expected", [
    ([], {"TOKEN": object_kinds.VariableObject, "VALUE": object_kinds.VariableObject,
          "TABLE": object_kinds.DictionaryObject, "ITEMS": object_kinds.ListObject,
          "PAIR": object_kinds.TupleObject, "made": object_kinds.FunctionObject,
          "memo": object_kinds.CachedFunctionObject, "CLAIMS": object_kinds.CachedFunctionObject,
          "os": object_kinds.ImportObject, "Box": member_kinds.ClassObject}),
    ([NamedObject], {name: NamedObject for name in NamedObject.names}),
    ([TokenFunction, RankedList], {"TOKEN": TokenFunction, "ITEMS": RankedList,
                                   "made": object_kinds.FunctionObject}),
], ids=["native", "plug-in-by-name", "subclasses"])
def test_every_kind_that_may_take_a_member_is_asked(modules, kinds, expected):
    modules.core.plugin_manager.kinds = kinds
    modules.core.class_index.rebuild()
    node = modules.load("gated", GATED_MEMBERS)
    node.process_module()
    assert {name: type(node.children[name]) for name in expected} == expected
    if "Box" in expected and expected["Box"] is member_kinds.ClassObject:
        assert type(node.children["Box"].children["area"]) is member_kinds.PropertyObject
