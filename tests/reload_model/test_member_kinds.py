"""Class members: classes patched member by member, methods in their forms,
class and static methods, enums; what a class cannot take is refused."""

import asyncio
import collections.abc
import dataclasses
import functools
import sys
import textwrap
import traceback

import pytest

from object_kinds_fixtures import Waiter, names
from test_function_kinds import BASE as FUNCTIONS
from tessaro.reloader import reload_model
from tessaro.reloader.errors.error_guards import DetailedError
from tessaro.reloader.reload_model import member_kinds as mk
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser

BASE = '''\
import functools


class Base:
    def m(self):
        return "base"


class K(Base):
    """old doc"""
    x = 1

    def m(self):
        return "old"

    def s(self):
        return ("s", super().m())

    class Inner:
        def n(self):
            return "n"


if True:
    class Under:
        def u(self):
            return "u"
'''


@pytest.fixture
def loaded(kinds):
    node = kinds.load("m", BASE)
    live = sys.modules["m"]
    return node, live, live.K(), live.K.Inner(), live.Under()


def refusal(kinds, node, text):
    with pytest.raises(DetailedError) as caught:
        kinds.reload(node, text)
    kinds.undo()
    return caught.value.fields


def test_the_member_kinds_register_in_order():
    assert mk.__all__ == [
        "PropertyObject", "PropertyGetObject", "PropertySetObject", "PropertyDelObject",
        "ClassObject", "DataClassObject", "MethodObject", "DecoratedClosureMethodObject", "CachedMethodObject",
        "ClassMethodObject", "DecoratedClassMethodObject", "CachedClassMethodObject",
        "StaticMethodObject", "EnumObject", "EnumAttrObject", "LambdaMethodObject",
        "DecoratedStaticMethodObject", "CachedStaticMethodObject", "DecoratedMethodWrapperObject"]
    exported = list(vars(reload_model))
    assert [n for n in exported if n in mk.__all__] == mk.__all__
    assert "FuncWrapperMember" not in exported and "PropertyMethodObject" not in exported


def test_an_edited_method_is_patched_in_place(kinds, loaded):
    node, live, k, _, _ = loaded
    m = live.K.__dict__["m"]
    text = BASE.replace('return "old"', 'return "new"').replace('("s", super().m())', '("t", super().m())')
    actions = kinds.reload(node, text)
    assert set(names(actions)) == {"FunctionObject.Update"}
    assert live.K.__dict__["m"] is m and k.m() == "new" and k.s() == ("t", "base")
    kinds.undo()
    assert k.m() == "old"


ASYNC_MEMBERS = '''\
class K:
    async def m(self):
        return "m1"

    async def gen(self):
        yield "gen1"

    @classmethod
    async def c(cls):
        return "c1"

    @staticmethod
    async def s():
        return "s1"
'''


def first_of(stream):
    async def first():
        async for item in stream:
            return item
    return asyncio.run(first())


@pytest.mark.parametrize("name, kind, run", [
    ("m", "MethodObject", asyncio.run),
    ("gen", "MethodObject", first_of),
    ("c", "ClassMethodObject", asyncio.run),
    ("s", "StaticMethodObject", asyncio.run),
])
def test_an_edited_async_method_is_patched_in_place(kinds, name, kind, run):
    node = kinds.load("m", ASYNC_MEMBERS)
    live = sys.modules["m"]
    assert type(node.children["K"].children[name]).__name__ == kind
    bound = getattr(live.K(), name)  # of an instance made before the edit
    actions = kinds.reload(node, ASYNC_MEMBERS.replace(f'"{name}1"', f'"{name}2"'))
    assert [action.obj.name for action in actions] == [name]
    assert run(bound()) == f"{name}2"
    kinds.undo()
    assert run(bound()) == f"{name}1"


def test_an_added_async_method_reaches_old_instances(kinds):
    node = kinds.load("m", ASYNC_MEMBERS)
    k = sys.modules["m"].K()
    kinds.reload(node, ASYNC_MEMBERS + "\n    async def a(self):\n        return await self.m()\n")
    assert asyncio.run(k.a()) == "m1"


@pytest.mark.parametrize("anchor, added, owner, call, message", [
    ('        return "old"\n', '\n    def a(self):\n        raise ValueError("a")\n', "K", "a", "a"),
    ('        return "old"\n', '\n    def a(self):\n        raise ValueError(super().m())\n', "K", "a", "base"),
    ('            return "n"\n', '\n        def a(self):\n            raise ValueError("a")\n', "K.Inner", "a", "a"),
    ('            return "u"\n', '\n        def a(self):\n            raise ValueError("a")\n', "Under", "a", "a"),
])
def test_an_added_method_reaches_old_instances(kinds, loaded, anchor, added, owner, call, message):
    node, live, k, inner, under = loaded
    instance = {"K": k, "K.Inner": inner, "Under": under}[owner]
    cls = live.K
    text = BASE.replace(anchor, anchor + added)
    assert "MethodObject.MethodAdd" in names(kinds.reload(node, text))
    assert live.K is cls
    with pytest.raises(ValueError) as caught:
        getattr(instance, call)()
    assert caught.value.args[0] == message
    line = traceback.extract_tb(caught.tb)[-1].lineno
    assert "raise ValueError" in text.splitlines()[line - 1]
    kinds.undo()
    assert not hasattr(instance, call)


@pytest.mark.parametrize("edit, check", [
    (("    x = 1\n", "    x = 1\n    y = 2\n"), lambda k: k.y == 2),
    (("    x = 1\n", "    x = 3\n"), lambda k: k.x == 3),
    (("    x = 1\n", ""), lambda k: not hasattr(k, "x")),
])
def test_class_attributes_follow(kinds, loaded, edit, check):
    node, _, k, _, _ = loaded
    kinds.reload(node, BASE.replace(*edit))
    assert check(k)


def test_a_removed_method_is_deleted(kinds, loaded):
    node, live, k, _, _ = loaded
    actions = kinds.reload(node, BASE.replace('    def m(self):\n        return "old"\n', ""))
    assert "ReloadObject.Delete" in names(actions)
    assert k.m() == "base"
    kinds.undo()
    assert k.m() == "old"


@pytest.mark.parametrize("old, new, result", [
    ('return "old"', 'return ("new", super().m())', ("new", "base")),
    ('("s", super().m())', '"plain"', "plain"),
])
def test_a_change_of_free_variables_replaces_the_method(kinds, loaded, old, new, result):
    node, live, k, _, _ = loaded
    name = "m" if "old" in old else "s"
    actions = kinds.reload(node, BASE.replace(old, new))
    assert names(a for a in actions if a.obj.name == name) == ["MethodObject.DeepUpdate"]
    assert getattr(k, name)() == result
    kinds.undo()
    assert getattr(k, name)() == ("old" if name == "m" else ("s", "base"))


def test_a_class_docstring_follows_and_rolls_back(kinds, loaded):
    node, live, _, _, _ = loaded
    kinds.reload(node, BASE.replace("old doc", "new doc"))
    assert live.K.__doc__ == "new doc"
    kinds.undo()
    assert live.K.__doc__ == "old doc"


PLAIN = '''\
class Part:
    pass


class Box:
    size: int = 1
    part: Part = None
    count = 0

    def get(self):
        return self.size


class Bare:
    count = 0
'''


# A class's annotations are no member of it: an edit of them alone gave no
# action and the live class kept the old ones. Entries left alone keep the
# live class they name.
@pytest.mark.parametrize("edit, name, expected", [
    (("size: int = 1", "size: str = 1"), "Box", {"size": str, "part": "Part"}),
    (("    count = 0\n\n    def", "    count: int = 0\n\n    def"), "Box", {"size": int, "part": "Part", "count": int}),
    (("    size: int = 1\n    part: Part = None\n", ""), "Box", None),
    (("class Bare:\n    count = 0", "class Bare:\n    count: int = 0"), "Bare", {"count": int}),
])
def test_class_annotations_follow_and_roll_back(kinds, edit, name, expected):
    node = kinds.load("m", PLAIN)
    live = sys.modules["m"]
    cls = getattr(live, name)
    before = dict(vars(cls)).get("__annotations__")
    actions = kinds.reload(node, PLAIN.replace(*edit))
    assert names(a for a in actions if a.obj.name == name) == ["ClassObject.AnnotationsUpdate"]
    now = vars(cls).get("__annotations__")
    if expected is None:
        assert not now
    else:
        assert {key: value if value is not live.Part else "Part" for key, value in now.items()} == expected
    kinds.undo()
    assert vars(cls).get("__annotations__") is before


def test_a_class_edit_elsewhere_keeps_its_annotations(kinds):
    node = kinds.load("m", PLAIN)
    live = sys.modules["m"]
    before = live.Box.__annotations__
    actions = kinds.reload(node, PLAIN.replace("return self.size", "return -self.size"))
    assert "ClassObject.AnnotationsUpdate" not in names(actions)
    assert live.Box().get() == -1 and live.Box.__annotations__ is before


EQ = "    def __eq__(self, other):\n        return True\n"
HASH = "    def __hash__(self):\n        return 7\n"


def hashing_text(body):
    return (f"class P:\n    x = 1\n{body}\n\nclass Sub(P):\n    pass\n\n\n"
            f"class Outer:\n    class P:\n        x = 1\n{textwrap.indent(body, '    ')}\n")


def hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return isinstance(value, collections.abc.Hashable)


# A class body defining __eq__ without __hash__ makes the class unhashable
# (the class gets __hash__ = None); held instances, of subclasses too, follow
# the new text's class either way, and back on undo.
@pytest.mark.parametrize("old, new", [
    (EQ, ""),
    ("", EQ),
    (EQ + HASH, EQ),
])
def test_hashability_follows_the_new_class(kinds, old, new):
    node = kinds.load("m", hashing_text(old))
    live = sys.modules["m"]
    held = [live.P(), live.Sub(), live.Outer.P()]
    before = [hashable(value) for value in held]
    kinds.reload(node, hashing_text(new))
    fresh = {}
    exec(hashing_text(new), fresh)
    wanted = [hashable(fresh["P"]()), hashable(fresh["Sub"]()), hashable(fresh["Outer"].P())]
    assert [hashable(value) for value in held] == wanted != before
    kinds.undo()
    assert [hashable(value) for value in held] == before


# A class the module defines where a block also imports the name: its own
# class is patched for a held instance; an imported one stays a foreigner
# (dropping the class statement used to be refused as "Class Deleted").
@pytest.mark.parametrize("text, own", [
    ("try:\n    from shapes_not_installed import Point\nexcept ImportError:\n", True),
    ("from shapes import Point\nif False:\n", False),
])
def test_a_class_beside_an_import_is_patched_only_when_the_module_made_it(kinds, text, own):
    kinds.importer("shapes", "class Point:\n    def where(self):\n        return 'shapes'\n")
    text += "    class Point:\n        def where(self):\n            return 'old'\n"
    node = kinds.load("m", text)
    live = sys.modules["m"]
    cls = live.Point
    assert (cls.__module__ == "m") is own
    held = cls()
    kinds.reload(node, text.replace("'old'", "'new'"))
    assert live.Point is cls and held.where() == ("new" if own else "shapes")
    if own:
        kinds.undo()
        assert held.where() == "old"
    else:
        assert kinds.reload(kinds.refreshed(node), "from shapes import Point\n") == []
        assert live.Point is cls


def test_an_added_method_is_guarded_and_gets_metadata(kinds, loaded, core, monkeypatch):
    from tessaro.reloader.frames import frame_reload
    calls = []

    class Injector:
        def inject_guards(self, tree):
            calls.append("inject_guards")
            return tree

    class Record:
        def __init__(self, code):
            self.code = code

        def add_metadata(self, node):
            calls.append("add_metadata")

    monkeypatch.setattr(core, "code_injector", Injector(), raising=False)
    monkeypatch.setattr(frame_reload, "InjectedCode", Record)
    node, _, k, _, _ = loaded
    kinds.reload(node, BASE.replace('        return "old"\n', '        return "old"\n\n    def a(self):\n        return 1\n'))
    assert sorted(calls) == ["add_metadata", "inject_guards"] and k.a() == 1


def test_a_failed_add_leaves_the_class_as_it_was(kinds, loaded):
    node, live, k, _, _ = loaded
    text = BASE.replace('        return "old"\n', '        return "old"\n\n    def a(self, v=missing()):\n        return 1\n')
    # The sandbox defines `missing`; the live module does not.
    text = "def missing():\n    return 1\n\n\n" + text
    sandbox = kinds.sandbox(node, text)
    actions = [a for a in node.compare(new=sandbox) if type(a).__qualname__ == "MethodObject.MethodAdd"]
    with pytest.raises(NameError):
        kinds.run(actions)
    kinds.undo()
    assert "a" not in live.K.__dict__


SHAPES = '''\
import collections
import typing


class A:
    pass


class B:
    pass


class K(A):
    def m(self):
        return 1

    class Inner:
        pass


class S:
    __slots__ = ("a",)

    def m(self):
        return 1


class P(typing.NamedTuple):
    x: int = 0

    def m(self):
        return 1


@typing.runtime_checkable
class Proto(typing.Protocol):
    def m(self):
        ...
'''


@pytest.mark.parametrize("edit, reason, cls", [
    (("class K(A):", "class K(A, B):"), "Changed base class", "K"),
    (("class K(A):", "class K:"), "Changed base class", "K"),
    (("class K(A):\n    def m(self):\n        return 1\n\n    class Inner:\n        pass\n", ""),
     "Class Deleted", "K"),
    (('__slots__ = ("a",)', '__slots__ = ("a", "b")'), "Changed class layout", "S"),
    (("x: int = 0\n", "x: int = 0\n    y: int = 1\n"), "Changed class layout", "P"),
    (("x: int = 0\n", "x: int = 5\n"), "Changed class layout", "P"),
])
def test_what_a_class_cannot_take_is_refused(kinds, edit, reason, cls):
    node = kinds.load("shapes", SHAPES)
    live = sys.modules["shapes"]
    before = dict(vars(live))
    fields = refusal(kinds, node, SHAPES.replace(*edit))
    assert fields["reason"] == reason
    assert fields["class"] == path_anonymiser.anonymise_dotted_name(f"shapes.{cls}")
    assert dict(vars(live)) == before


def test_a_same_named_base_passes(kinds):
    node = kinds.load("shapes", SHAPES)
    kinds.reload(node, SHAPES.replace("class A:\n    pass\n", "class A:\n    y = 1\n"))
    assert sys.modules["shapes"].K.y == 1


@pytest.mark.parametrize("text", [
    SHAPES.replace("class K(A):", "import enum\n\n\nclass K(enum.Enum):\n    V = 1\n\n\nclass KK(A):"),
])
def test_a_class_made_an_enum_is_refused(kinds, text):
    node = kinds.load("shapes", SHAPES.replace("class K(A):", "class K:\n    V = 1\n\n\nclass KK(A):"))
    fields = refusal(kinds, node, text)
    assert fields["reason"] == "Changed class kind"


def test_nested_classes_and_slots_and_named_tuples(kinds):
    node = kinds.load("shapes", SHAPES)
    live = sys.modules["shapes"]
    s, p, inner_class = live.S(), live.P(), live.K.Inner
    text = (SHAPES.replace("return 1", "return 2")
            .replace("    class Inner:\n        pass\n", "    class Fresh:\n        def f(self):\n            return 'f'\n")
            + "\n\nclass New:\n    v = 7\n")
    actions = kinds.reload(node, text)
    assert s.m() == 2 and p.m() == 2 and live.K().m() == 2
    assert "ReloadObject.Delete" in names(actions)
    assert not hasattr(live.K, "Inner") and live.K.Fresh().f() == "f"
    assert live.New.v == 7
    kinds.undo()
    assert live.K.Inner is inner_class and not hasattr(live.K, "Fresh") and not hasattr(live, "New")


def test_a_protocol_answers_for_an_added_method(kinds):
    node = kinds.load("shapes", SHAPES)
    live = sys.modules["shapes"]

    class Half:
        def m(self):
            return 1

    assert isinstance(Half(), live.Proto)
    kinds.reload(node, SHAPES.replace("    def m(self):\n        ...\n", "    def m(self):\n        ...\n\n    def n(self):\n        ...\n"))
    assert not isinstance(Half(), live.Proto)


CALLABLES = '''\
import functools

calls = []


def deco(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


class K:
    @classmethod
    def c(cls):
        return "c1"

    @classmethod
    @deco
    def dc(cls):
        return "dc1"

    @classmethod
    @functools.lru_cache
    def cc(cls, v):
        calls.append(v)
        return ("cc1", v)

    @staticmethod
    def s():
        return "s1"

    @staticmethod
    @deco
    def ds():
        return "ds1"

    @staticmethod
    @functools.lru_cache
    def cs(v):
        return ("cs1", v)

    @deco
    def dm(self):
        return "dm1"

    @functools.lru_cache
    def cm(self, v):
        return ("cm1", v)

    lam = lambda self: "lam1"
    st_lam = staticmethod(lambda: "stl1")
    Alias = functools


@functools.lru_cache
def cf(v):
    return ("cf1", v)
'''

KINDS = {
    "c": "ClassMethodObject", "dc": "DecoratedClassMethodObject", "cc": "CachedClassMethodObject",
    "s": "StaticMethodObject", "ds": "DecoratedStaticMethodObject", "cs": "CachedStaticMethodObject",
    "dm": "DecoratedClosureMethodObject", "cm": "CachedMethodObject", "lam": "LambdaMethodObject",
    "st_lam": "StaticMethodObject",
}


def test_members_are_classified(kinds):
    node = kinds.load("calls", CALLABLES)
    children = node.children["K"].children
    assert {name: type(child).__name__ for name, child in children.items() if name in KINDS} == KINDS
    assert type(children["Alias"]).__name__ != "ClassObject"
    assert children["cc"].public_kind().__class__.__name__ == "CachedClassMethod"
    assert children["ds"].public_kind().__class__.__name__ == "DecoratedStaticMethod"
    assert children["dc"].public_kind().__class__.__name__ == "ClassMethod"


@pytest.mark.parametrize("name, call", [
    ("c", lambda K: K.c()), ("dc", lambda K: K.dc()), ("cc", lambda K: K.cc(1)),
    ("s", lambda K: K.s()), ("ds", lambda K: K.ds()), ("cs", lambda K: K.cs(1)),
    ("dm", lambda K: K().dm()), ("cm", lambda K: (K().cm(1), K.cm(None, 1))),
    ("lam", lambda K: K().lam()),
])
def test_descriptors_keep_their_identity_and_run_the_new_body(kinds, name, call):
    node = kinds.load("calls", CALLABLES)
    live = sys.modules["calls"]
    descriptor = live.K.__dict__[name]
    old = call(live.K)
    assert "1" in str(old)
    kinds.reload(node, CALLABLES.replace(f'"{name}1"', f'"{name}2"'))
    assert live.K.__dict__[name] is descriptor
    assert str(call(live.K)) == str(old).replace(f"{name}1", f"{name}2")
    kinds.undo()
    assert call(live.K) == old


def test_caches_give_new_results_and_old_ones_after_a_rollback(kinds):
    node = kinds.load("calls", CALLABLES)
    live = sys.modules["calls"]
    wrapper = live.cf
    assert live.cf(1) == ("cf1", 1) and live.K.cc(1) == ("cc1", 1)
    kinds.reload(node, CALLABLES.replace('"cf1"', '"cf2"').replace('"cc1"', '"cc2"'))
    assert live.cf is wrapper and live.cf(1) == ("cf2", 1) and live.K.cc(1) == ("cc2", 1)
    kinds.undo()
    assert live.cf(1) == ("cf1", 1) and live.K.cc(1) == ("cc1", 1)


ENUMS = '''\
import enum


class E(enum.Enum):
    A = 1
    B = 2

    def describe(self):
        return "old"


class I(enum.IntEnum):
    A = 1


class F(enum.Flag):
    A = 1


class S(str, enum.Enum):
    A = "a"
'''


def test_a_plain_enum_value_moves(kinds):
    node = kinds.load("enums", ENUMS)
    live = sys.modules["enums"]
    member = live.E.A
    kinds.reload(node, ENUMS.replace("A = 1\n    B", "A = 5\n    B"))
    assert live.E.A is member and member.value == 5 and live.E(5) is member
    with pytest.raises(ValueError):
        live.E(1)
    kinds.undo()
    assert member.value == 1 and live.E(1) is member


@pytest.mark.parametrize("edit", [
    ("class I(enum.IntEnum):\n    A = 1", "class I(enum.IntEnum):\n    A = 3"),
    ("class F(enum.Flag):\n    A = 1", "class F(enum.Flag):\n    A = 4"),
    ('A = "a"', 'A = "b"'),
    ("    B = 2\n", ""),
    ("    B = 2\n", "    B = 2\n    C = 3\n"),
])
def test_enum_member_tables_are_never_stale(kinds, edit):
    node = kinds.load("enums", ENUMS)
    live = sys.modules["enums"]
    before = {name: list(cls) for name, cls in [("E", live.E), ("I", live.I), ("F", live.F), ("S", live.S)]}
    assert refusal(kinds, node, ENUMS.replace(*edit))["reason"] == "Changed enum members"
    assert {name: list(getattr(live, name)) for name in before} == before
    assert int(live.I.A) == 1


def test_enum_methods_are_patched_and_added(kinds):
    node = kinds.load("enums", ENUMS)
    live = sys.modules["enums"]
    text = ENUMS.replace('return "old"', 'return "new"\n\n    def extra(self):\n        return self.value')
    kinds.reload(node, text)
    assert live.E.A.describe() == "new" and live.E.B.extra() == 2


PROPS = """\
import operator


class K:
    def __init__(self):
        self._x = 1

    @property
    def x(self):
        \"\"\"the x\"\"\"
        return self._x

    @x.deleter
    def x(self):
        del self._x

    y = property(operator.attrgetter("_x"))
"""


def test_an_edited_accessor_keeps_the_property(kinds):
    node = kinds.load("props", PROPS)
    live = sys.modules["props"]
    k, prop = live.K(), live.K.__dict__["x"]
    assert type(node.children["K"].children["y"]).__name__ == "VariableObject"
    kinds.reload(node, PROPS.replace("return self._x", "return self._x + 10"))
    assert live.K.__dict__["x"] is prop and k.x == 11


def test_accessor_changes_in_one_reload_combine(kinds):
    node = kinds.load("props", PROPS)
    live = sys.modules["props"]
    k, prop = live.K(), live.K.__dict__["x"]
    fget = prop.fget
    text = (PROPS.replace("return self._x", "return self._x + 10")
            .replace("    @x.deleter\n    def x(self):\n        del self._x\n",
                     "    @x.setter\n    def x(self, v):\n        self._x = v * 2\n"))
    kinds.reload(node, text)
    now = live.K.__dict__["x"]
    assert type(now) is property and now.__doc__ == "the x" and now.fget is fget and now.fdel is None
    k.x = 5
    assert k.x == 20
    kinds.undo()
    assert live.K.__dict__["x"] is prop and fget(k) == 10


def test_an_added_property_reads_live_globals(kinds):
    node = kinds.load("props", "LIMIT = 1\n\n\n" + PROPS)
    live = sys.modules["props"]
    k = live.K()
    text = "LIMIT = 1\n\n\n" + PROPS + "\n    @property\n    def z(self):\n        return LIMIT\n"
    kinds.reload(node, text)
    live.LIMIT = 7
    assert k.z == 7
    kinds.undo()
    assert not hasattr(live.K, "z")


DATA = '''\
import dataclasses


@dataclasses.dataclass
class D:
    x: int = 1

    def total(self):
        return self.x


@dataclasses.dataclass(frozen=True)
class F:
    x: int = 1


@dataclasses.dataclass(init=False, repr=False)
class N:
    x: int = 1

    def __init__(self):
        self.x = 3


@dataclasses.dataclass(slots=True)
class S:
    x: int = 1

    def total(self):
        return self.x


class Outer:
    @dataclasses.dataclass
    class Inner:
        x: int = 1
'''


def test_dataclasses_are_classified(kinds):
    node = kinds.load("data", DATA)
    children = node.children
    assert {name: type(children[name]).__name__ for name in "DFNS"} == dict.fromkeys("DFNS", "DataClassObject")
    assert type(children["Outer"].children["Inner"]).__name__ == "DataClassObject"
    assert type(children["N"].children["__init__"]).__name__ == "MethodObject"
    assert type(children["D"].children["__init__"]).__name__ == "WrapperDescriptorObject"


@pytest.mark.parametrize("cls", ["D", "F"])
def test_an_added_field_is_followed(kinds, cls):
    node = kinds.load("data", DATA)
    live = sys.modules["data"]
    klass = getattr(live, cls)
    old = klass()
    text = DATA.replace(f"class {cls}:\n    x: int = 1\n", f"class {cls}:\n    x: int = 1\n    y: int = 2\n")
    actions = [a for a in kinds.reload(node, text) if a.obj.name == cls or a.obj.par is node.children[cls]]
    assert type(actions[-1]).__qualname__ == "DataClassObject.DataClassUpdateAttrs"
    assert actions[-1].public_kind().__class__.__name__ == "Update"
    assert getattr(live, cls) is klass
    fresh = klass(1, 5)
    assert fresh.y == 5 and repr(fresh) == f"{cls}(x=1, y=5)" and fresh != klass(1, 2)
    assert klass.__match_args__ == ("x", "y") and vars(old) == {"x": 1}
    if cls == "F":
        with pytest.raises(dataclasses.FrozenInstanceError):
            fresh.x = 3
    kinds.undo()
    assert repr(klass()) == f"{cls}(x=1)"


@pytest.mark.parametrize("edit, check", [
    (("    x: int = 1\n\n    def total", "    x: int = 4\n\n    def total"), lambda live: live.D().x == 4),
    (("class D:\n    x: int = 1\n", "class D:\n    x: list = dataclasses.field(default_factory=lambda: [7])\n"),
     lambda live: live.D().x == [7]),
])
def test_changed_defaults_reach_new_instances(kinds, edit, check):
    node = kinds.load("data", DATA)
    kinds.reload(node, DATA.replace(*edit))
    assert check(sys.modules["data"])


def test_only_a_method_edited_updates_no_attributes(kinds):
    node = kinds.load("data", DATA)
    live = sys.modules["data"]
    d, s = live.D(), live.S()
    actions = kinds.reload(node, DATA.replace("return self.x", "return self.x + 1"))
    assert "DataClassObject.DataClassUpdateAttrs" not in names(actions)
    assert d.total() == 2 and s.total() == 2 and s.x == 1
    assert live.N().x == 3


def test_a_dataclass_annotation_edit_is_one_attributes_update(kinds):
    node = kinds.load("data", DATA)
    live = sys.modules["data"]
    actions = kinds.reload(node, DATA.replace("class F:\n    x: int = 1", "class F:\n    x: str = 1"))
    made = names(a for a in actions if a.obj.name == "F")
    assert "DataClassObject.DataClassUpdateAttrs" in made and "ClassObject.AnnotationsUpdate" not in made
    assert live.F.__annotations__ == {"x": str}


@pytest.mark.parametrize("edit, reason", [
    (("@dataclasses.dataclass(frozen=True)", "@dataclasses.dataclass"), "Changed dataclass parameters"),
    (("@dataclasses.dataclass\nclass D", "@dataclasses.dataclass(order=True)\nclass D"), "Changed dataclass parameters"),
    (("@dataclasses.dataclass\nclass D", "@dataclasses.dataclass(eq=False)\nclass D"), "Changed dataclass parameters"),
    (("class S:\n    x: int = 1\n", "class S:\n    x: int = 1\n    y: int = 2\n"), "Changed class layout"),
    (("@dataclasses.dataclass\nclass D", "class D"), "Changed class kind"),
])
def test_what_a_dataclass_cannot_take_is_refused(kinds, edit, reason):
    node = kinds.load("data", DATA)
    assert refusal(kinds, node, DATA.replace(*edit))["reason"] == reason


# The decorators `deco` and `other` of the function kinds' module.
WRAPPED = FUNCTIONS + '''

import collections
import enum

LEVEL = "live"


class Base:
    def w(self):
        return "base"


class K(Base):
    @deco
    def w(self):
        return "w1"

    @functools.cached_property
    def cp(self):
        return "cp1"

    @property
    @deco
    def pd(self):
        return "pd1"

    Alias = Base
    P = collections.namedtuple("P", "a b")
    Color = enum.Enum("Color", "R G")

    def no_params():
        x = 1
        return x
'''


def test_wrapped_members_are_classified(kinds):
    node = kinds.load("wrapped", WRAPPED)
    children = node.children["K"].children
    assert type(children["cp"]).__name__ == "DecoratedMethodWrapperObject"
    assert type(children["w"]).__name__ == "DecoratedClosureMethodObject"
    # Not class statements: editing the call must not report an empty class.
    assert [type(children[name]).__name__ for name in ("Alias", "P", "Color")] == [
        "ReferenceObject", "VariableObject", "VariableObject"]
    assert children["no_params"].first_param_name() is None
    assert children["w"].first_param_name() == "self"


@pytest.mark.parametrize("old, new, name, result", [
    ('return "w1"', 'return "w2"', "w", ("deco", "w2")),
    ('return "cp1"', 'return "cp2"', "cp", "cp2"),
    ('return "pd1"', 'return "pd2"', "pd", ("deco", "pd2")),
])
def test_the_function_behind_a_wrapper_is_patched(kinds, old, new, name, result):
    node = kinds.load("wrapped", WRAPPED)
    live = sys.modules["wrapped"]
    held = live.K.__dict__[name]
    actions = kinds.reload(node, WRAPPED.replace(old, new))
    assert [type(a).__qualname__ for a in actions if a.obj.name in (name, "fget")] == ["FunctionObject.Update"]
    assert live.K.__dict__[name] is held
    value = live.K().w() if name == "w" else getattr(live.K(), name)
    assert value == result


def test_a_changed_decorator_replaces_the_method_against_live_globals(kinds):
    node = kinds.load("wrapped", WRAPPED)
    live = sys.modules["wrapped"]
    k = live.K()
    text = WRAPPED.replace('    @deco\n    def w(self):\n        return "w1"',
                           '    @other\n    def w(self):\n        return (LEVEL, super().w())')
    actions = kinds.reload(node, text)
    assert [type(a).__qualname__ for a in actions if a.obj.name == "w"] == ["MethodObject.DeepUpdate"]
    assert k.w() == ("other", ("live", "base"))
    live.LEVEL = "changed"
    assert k.w() == ("other", ("changed", "base"))
    kinds.undo()
    assert k.w() == ("deco", "w1")


def test_the_class_body_runs_once_for_all_added_members(kinds):
    text = "runs = []\n\n\nclass K:\n    runs.append(1)\n\n    def a(self):\n        return 1\n"
    node = kinds.load("once", text)
    live = sys.modules["once"]
    k = live.K()
    added = text + "\n    def b(self):\n        return 2\n\n    @property\n    def c(self):\n        return 3\n"
    kinds.reload(node, added)
    assert live.runs == [1, 1] and (k.b(), k.c) == (2, 3)


FRAMEWORKS = r'''
import sys
import warnings

import django
from django.conf import settings

settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"], DATABASES={})
django.setup()
from django.apps import apps


DJANGO = """\
from django.db import models


class Item(models.Model):
    name = models.CharField(max_length=10)

    class Meta:
        app_label = "contenttypes"

    def a(self):
        return 1
"""

ALCHEMY = """\
from sqlalchemy import Column, Integer
from sqlalchemy.orm import declarative_base

Base = declarative_base()


class User(Base):
    __tablename__ = "users"
    id = Column(Integer, primary_key=True)

    def a(self):
        return 1
"""

ADDED = "\n    def b(self):\n        return 2\n"


def test_django_model(kinds):
    node = kinds.load("dj_models", DJANGO)
    live = sys.modules["dj_models"]
    # The sandbox's own model re-points the registry: the framework plug-in
    # puts the live model back, as this stand-in does.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        sandbox = kinds.sandbox(node, DJANGO + ADDED)
    apps.all_models["contenttypes"]["item"] = live.Item
    apps.clear_cache()
    kinds.run(node.compare(new=sandbox))
    assert live.Item().b() == 2
    assert apps.get_model("contenttypes", "item") is live.Item
    kinds.undo()
    assert not hasattr(live.Item, "b")


def test_declarative_model(kinds):
    node = kinds.load("sa_models", ALCHEMY)
    live = sys.modules["sa_models"]
    table = live.Base.metadata.tables["users"]
    kinds.reload(node, ALCHEMY + ADDED)
    assert live.User().b() == 2
    assert live.Base.metadata.tables["users"] is table
    assert live.Base.registry._class_registry["User"] is live.User
    kinds.undo()
    assert not hasattr(live.User, "b")
'''


def test_class_bodies_of_framework_models_run_without_their_metaclass(tmp_path):
    import os
    import pathlib
    import subprocess
    here = os.path.dirname(__file__)
    # The run sees both folders' fixtures, as the suite does.
    fixtures = [pathlib.Path(here, "..", "conftest.py"), pathlib.Path(here, "conftest.py")]
    (tmp_path / "conftest.py").write_text("\n".join(path.read_text() for path in fixtures))
    (tmp_path / "test_frameworks.py").write_text(FRAMEWORKS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-W", "error", "-W", "ignore::DeprecationWarning", str(tmp_path)],
                          cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_an_added_nested_class_binds_in_its_owner_only(kinds):
    node = kinds.load("shapes", SHAPES)
    live = sys.modules["shapes"]
    module_level = live.B
    text = SHAPES.replace("    class Inner:\n        pass\n", "    class Inner:\n        pass\n\n    class B:\n        own = True\n")
    kinds.reload(node, text)
    assert live.B is module_level and live.K.B is not module_level and live.K.B.own
    assert live.K.B.__qualname__ == "K.B"


def test_a_replaced_method_reaches_a_waiting_frame(kinds, loaded):
    node, live, k, _, _ = loaded
    waiter = Waiter(lambda: live.K.__dict__["m"])
    kinds.reload(node, BASE.replace('return "old"', 'return ("new", super().m())'))
    held = waiter.finish()
    assert held is live.K.__dict__["m"] and held(k) == ("new", "base")


# Private names: the class stores `__helper` of `class A` as `_A__helper`,
# of `class _Under` as `_Under__helper`, of a class named only with
# underscores (`class _`) as `__helper`.
PRIVATE = '''\
import functools


class A:
    __count = 1

    def __helper(self):
        return "helper1"

    @property
    def __prop(self):
        return "prop1"

    @classmethod
    def __cm(cls):
        return "cm1"

    @staticmethod
    def __sm():
        return "sm1"

    @functools.lru_cache
    def __cached(self):
        return "cached1"

    class __Inner:
        def __deep(self):
            return "deep1"

        def call(self):
            return self.__deep()

    def call(self, what):
        if what == "helper":
            return self.__helper()
        if what == "count":
            return self.__count
        if what == "prop":
            return self.__prop
        if what == "cm":
            return self.__cm()
        if what == "sm":
            return self.__sm()
        if what == "cached":
            return self.__cached()
        return self.__Inner().call()


class _Under:
    def __helper(self):
        return "under1"

    def call(self):
        return self.__helper()


class _:
    def __helper(self):
        return "bare1"

    def call(self):
        return self.__helper()
'''


@pytest.fixture
def private(kinds):
    node = kinds.load("private", PRIVATE)
    live = sys.modules["private"]
    return node, live, {"A": live.A(), "inner": live.A._A__Inner(), "_Under": live._Under(), "_": live._()}


@pytest.mark.parametrize("old, new, call, member", [
    ('"helper1"', '"helper2"', lambda held: held["A"].call("helper"), "A.__helper"),
    ("__count = 1", "__count = 2", lambda held: held["A"].call("count"), "A.__count"),
    ('"prop1"', '"prop2"', lambda held: held["A"].call("prop"), "A.__prop.fget"),
    ('"cm1"', '"cm2"', lambda held: held["A"].call("cm"), "A.__cm"),
    ('"sm1"', '"sm2"', lambda held: held["A"].call("sm"), "A.__sm"),
    ('"cached1"', '"cached2"', lambda held: held["A"].call("cached"), "A.__cached"),
    ('"deep1"', '"deep2"', lambda held: held["inner"].call(), "A.__Inner.__deep"),
    ('"under1"', '"under2"', lambda held: held["_Under"].call(), "_Under.__helper"),
    ('"bare1"', '"bare2"', lambda held: held["_"].call(), "_.__helper"),
])
def test_a_private_member_is_patched_under_its_stored_name(kinds, private, old, new, call, member):
    node, live, held = private
    before = call(held)
    actions = kinds.reload(node, PRIVATE.replace(old, new))
    # Reported under the name the source gives it, as its __qualname__ does.
    assert [a.obj.full_name for a in actions] == [f"private.{member}"]
    assert str(call(held)) == str(before).replace("1", "2")
    kinds.undo()
    assert call(held) == before


@pytest.mark.parametrize("edit, check", [
    # A rename to another private name: the old member goes, the new one is set.
    ((("def __helper(self):", "def __assist(self):"), ("return self.__helper()", "return self.__assist()")),
     lambda live, a: (a.call("helper") == "helper1" and "_A__helper" not in vars(live.A)
                      and "_A__assist" in vars(live.A))),
    # An added private property, read by an added method.
    ((('"prop1"\n', '"prop1"\n\n    @property\n    def __extra(self):\n        return "extra"\n\n'
                    '    def extra(self):\n        return self.__extra\n'),),
     lambda live, a: a.extra() == "extra" and isinstance(vars(live.A)["_A__extra"], property)),
    ((("    __count = 1\n", ""), ('return self.__count', 'return "none"')),
     lambda live, a: a.call("count") == "none" and "_A__count" not in vars(live.A)),
    ((("    class __Inner:\n", "    class __Other:\n"), ("self.__Inner()", "self.__Other()")),
     lambda live, a: (a.call("inner") == "deep1" and "_A__Inner" not in vars(live.A)
                      and vars(live.A)["_A__Other"].__qualname__ == "A.__Other")),
    # A private method added to a private nested class.
    ((('            return self.__deep()\n', '            return self.__deep()\n\n        def __more(self):\n'
                                              '            return "more"\n'),),
     lambda live, a: vars(live.A)["_A__Inner"]()._Inner__more() == "more"),
    # An instance the new text makes of a private nested class gets the live class.
    ((("    def call(self, what):\n", "    __made = __Inner()\n\n    def call(self, what):\n"),),
     lambda live, a: type(vars(live.A)["_A__made"]) is vars(live.A)["_A__Inner"]),
])
def test_private_members_are_added_renamed_and_removed(kinds, private, edit, check):
    node, live, held = private
    text = PRIVATE
    for old, new in edit:
        text = text.replace(old, new)
    before = dict(vars(live.A))
    kinds.reload(node, text)
    assert check(live, held["A"])
    kinds.undo()
    assert dict(vars(live.A)) == before
