"""The native dataclass maker against dataclasses itself: each declaration is
made both ways, and Python code must not tell the two classes apart."""

import abc
import dataclasses
import inspect
import subprocess
import sys
import textwrap
import typing
from dataclasses import InitVar

import pytest

from tessaro.reloader import _testing


class ShowsItself(abc.ABC):
    @abc.abstractmethod
    def __repr__(self): ...


def declare(dataclass, field):
    """The declarations of the table, each made with the given decorator and
    field function: (name, class, decorator options)."""

    class Point:
        x: int
        y: int = 0

    class Defaults:
        """Has its own doc."""

        name: str
        items: list = field(default_factory=list)
        size: int = field(default=3, repr=False)
        hidden: dict = field(init=False, default_factory=dict)
        later: int = field(init=False, default=7)
        note: str = field(default="n", compare=False)

    class Posted:
        a: int
        b: int = field(init=False)

        def __post_init__(self):
            self.b = self.a * 2

    class KeywordOnly:
        a: int
        b: int = field(kw_only=True)
        c: int = field(default=5, kw_only=True)

    class OwnMethods:
        value: int

        def __repr__(self):
            return "own"

        def __eq__(self, other):
            return True

    class OwnHash:
        value: int

        def __hash__(self):
            return 7

    class Shape(abc.ABC):
        sides: int

        @abc.abstractmethod
        def area(self): ...

    class Empty:
        pass

    class AbstractRepr(ShowsItself):
        # The generated __repr__ implements the abstract one.
        value: int

    class Child(Point):
        z: int = 1
        x: int = 9  # an inherited name keeps its place

    class WithInitVars:
        # CacheEntry's form: keyword-only InitVars with defaults, passed on
        # to __post_init__ and not stored.
        path: str
        seen: list = field(init=False, default_factory=list)
        source: InitVar[typing.Optional[bytes]] = field(default=None, kw_only=True)
        stamp: InitVar[typing.Optional[float]] = field(default=None, kw_only=True)

        def __post_init__(self, source, stamp):
            self.seen.append((source, stamp))

    class PositionalInitVar:
        a: int
        scale: InitVar[int] = 2
        total: int = field(init=False, default=0)

        def __post_init__(self, scale):
            self.total = self.a * scale

    class BareInitVar:
        a: InitVar

        def __post_init__(self, a):
            self.b = a

    class UnusedInitVar:
        # Without __post_init__ the value is dropped.
        a: int
        b: InitVar[list] = []

    class InitVarChild(PositionalInitVar):
        c: int = 5

    return [
        ("Point", Point, {}),
        ("Defaults", Defaults, {}),
        ("Posted", Posted, {}),
        ("KeywordOnly", KeywordOnly, {}),
        ("AllKeywordOnly", type("AllKeywordOnly", (), {"__annotations__": {"a": int, "b": str}}),
         {"kw_only": True}),
        ("NoRepr", type("NoRepr", (), {"__annotations__": {"a": int}}), {"repr": False}),
        ("NoEq", type("NoEq", (), {"__annotations__": {"a": int}}), {"eq": False}),
        ("NoInit", type("NoInit", (), {"__annotations__": {"a": int}, "a": 4}), {"init": False}),
        ("OwnMethods", OwnMethods, {}),
        ("OwnHash", OwnHash, {}),
        ("Shape", Shape, {}),
        ("Empty", Empty, {}),
        ("AbstractRepr", AbstractRepr, {}),
        # Names made at run time are not interned, as ClassBuilder's are not.
        ("Built", type("Built", (), {
            "__annotations__": {"".join(["ke", "pt"]): int, "".join(["gi", "ven"]): int},
            "".join(["ke", "pt"]): field(init=False, default=7),
            "".join(["gi", "ven"]): field(default=1)}), {}),
        ("Child", Child, {"base": Point}),
        ("WithInitVars", WithInitVars, {}),
        ("PositionalInitVar", PositionalInitVar, {}),
        ("BareInitVar", BareInitVar, {}),
        ("UnusedInitVar", UnusedInitVar, {}),
        ("InitVarChild", InitVarChild, {"base": PositionalInitVar}),
    ]


def made(maker, field, wanted):
    """The class `wanted` of the table, made with `maker`."""
    for name, cls, options in declare(maker, field):
        if name != wanted:
            continue
        options = dict(options)
        base = options.pop("base", None)
        if base is not None:
            # The base is made first with the same maker, as a class
            # statement's bases exist before it.
            new_base = maker(base)
            cls = type(cls.__name__, (new_base,), {k: v for k, v in vars(cls).items()
                                                    if k not in ("__dict__", "__weakref__")})
        return maker(cls, **options)
    raise KeyError(wanted)


NAMES = [name for name, _, _ in declare(dataclasses.dataclass, dataclasses.field)]
ARGUMENTS = {
    "Point": [((1,), {}), ((1, 2), {}), ((), {"y": 3, "x": 1})],
    "Defaults": [(("a",), {}), (("a", [1], 4), {"note": "m"})],
    "Posted": [((2,), {})],
    "KeywordOnly": [((1,), {"b": 2}), ((1,), {"b": 2, "c": 3})],
    "AllKeywordOnly": [((), {"a": 1, "b": "x"})],
    "NoRepr": [((1,), {})],
    "NoEq": [((1,), {})],
    "NoInit": [((), {})],
    "OwnMethods": [((1,), {})],
    "OwnHash": [((1,), {})],
    "Shape": [],
    "Empty": [((), {})],
    "AbstractRepr": [((1,), {})],
    "Built": [((), {}), ((), {"given": 2})],
    "Child": [((), {}), ((1, 2, 3), {})],
    "WithInitVars": [(("p",), {}), (("p",), {"source": b"x", "stamp": 1.5}),
                     ((), {"stamp": 2.0, "path": "q"})],
    "PositionalInitVar": [((3,), {}), ((3, 4), {}), ((), {"scale": 5, "a": 1})],
    "BareInitVar": [((1,), {})],
    "UnusedInitVar": [((1,), {}), ((1, [2]), {})],
    "InitVarChild": [((1,), {}), ((1, 3, 4), {}), ((1,), {"c": 0, "scale": 7})],
}
# Calls the generated __init__ rejects, with the interpreter's messages.
BAD_CALLS = {
    "Point": [((), {}), ((1, 2, 3), {}), ((1,), {"z": 1}), ((1,), {"x": 2})],
    "Defaults": [((), {}), (("a", [], 1, 2, 3), {}), (("a",), {"hidden": {}})],
    "KeywordOnly": [((1,), {}), ((1, 2), {})],
    "AllKeywordOnly": [((1,), {"b": "x"}), ((), {"a": 1})],
    "Empty": [((1,), {})],
    "WithInitVars": [((), {"source": b""}), (("p", b""), {}), (("p",), {"seen": []}),
                     (("p",), {"path": "q"})],
    "PositionalInitVar": [((), {"scale": 1}), ((1, 2, 3), {}), ((1,), {"total": 2})],
    "BareInitVar": [((), {}), ((1,), {"a": 1})],
}


def field_view(field):
    # InitVar[...] compares by identity, and each maker's table makes its own.
    shown_type = repr(field.type) if isinstance(field.type, InitVar) else field.type
    return (field.name, shown_type, field.default, field.default_factory, field.init, field.repr,
            field.hash, field.compare, dict(field.metadata), field.kw_only, field._field_type)


def public_view(cls):
    """What Python code sees of a dataclass, apart from its methods' code."""
    view = {
        "fields": [field_view(field) for field in dataclasses.fields(cls)],
        # InitVars too, which fields() leaves out.
        "all_fields": [field_view(field) for field in cls.__dataclass_fields__.values()],
        "is_dataclass": dataclasses.is_dataclass(cls),
        "doc": cls.__doc__,
        "hash": getattr(cls.__dict__.get("__hash__", "absent"), "__qualname__",
                        cls.__dict__.get("__hash__", "absent")),
        "match_args": getattr(cls, "__match_args__", None),
        "abstract": getattr(cls, "__abstractmethods__", None),
        "params": repr(cls.__dataclass_params__),
        "own": sorted(name for name in vars(cls) if name not in ("__dataclass_fields__",
                                                                   "__dataclass_params__",
                                                                   "__init__", "__repr__",
                                                                   "__eq__", "__doc__")),
        "methods": {name: name in vars(cls) for name in ("__init__", "__repr__", "__eq__")},
        "class_attributes": {name: vars(cls).get(name, "absent")
                             for name in cls.__dataclass_fields__},
    }
    if "__init__" in vars(cls):
        view["signature"] = str(inspect.signature(cls))
        view["init_signature"] = str(inspect.signature(cls.__init__))
    return view


def instance_view(instance):
    shown = repr(instance)
    if " object at 0x" in shown:
        shown = shown.split(" object at 0x")[0]
    view = {"dict": dict(vars(instance)), "repr": shown}
    if dataclasses.is_dataclass(instance):
        view["asdict"] = dataclasses.asdict(instance)
    return view


@pytest.fixture(params=NAMES)
def twins(request):
    """The same declaration made by dataclasses and by the native maker."""
    real = made(dataclasses.dataclass, dataclasses.field, request.param)
    native = made(_testing.dataclass, _testing.field, request.param)
    return request.param, real, native


def test_a_class_looks_as_dataclasses_makes_it(twins):
    name, real, native = twins
    assert public_view(native) == public_view(real)
    assert native.__qualname__ == real.__qualname__


def test_instances_are_made_compared_and_shown_as_by_dataclasses(twins):
    name, real, native = twins
    for args, kwargs in ARGUMENTS[name]:
        mine, theirs = native(*args, **kwargs), real(*args, **kwargs)
        assert instance_view(mine) == instance_view(theirs)
        again = native(*args, **kwargs)
        assert (mine == again) == (theirs == real(*args, **kwargs))
        assert (mine != again) == (theirs != real(*args, **kwargs))
        assert mine.__eq__(theirs) is theirs.__eq__(mine)
        if real.__hash__ is not None:
            assert (hash(mine) == hash(again)) == (hash(theirs) == hash(real(*args, **kwargs)))
        if "__init__" in vars(real) and any(f.init for f in dataclasses.fields(real)):
            changes = {dataclasses.fields(real)[0].name: 11} if dataclasses.fields(real)[0].init else {}
            assert instance_view(dataclasses.replace(mine, **changes)) == instance_view(
                dataclasses.replace(theirs, **changes))


def test_calls_the_generated_init_rejects_are_the_same_type_errors(twins):
    name, real, native = twins
    for args, kwargs in BAD_CALLS.get(name, []):
        with pytest.raises(TypeError) as theirs:
            real(*args, **kwargs)
        with pytest.raises(TypeError) as mine:
            native(*args, **kwargs)
        assert str(mine.value) == str(theirs.value)


def test_a_python_dataclass_subclass_inherits_fields_and_post_init():
    for maker, field in [(dataclasses.dataclass, dataclasses.field),
                         (_testing.dataclass, _testing.field)]:
        base = made(maker, field, "Posted")

        @dataclasses.dataclass
        class Sub(base):
            extra: list = dataclasses.field(default_factory=list)
            c: int = 0

            def __post_init__(self):
                super().__post_init__()
                self.extra.append(self.c)

        sub = Sub(3, c=4)
        assert (sub.a, sub.b, sub.extra) == (3, 6, [4])
        assert repr(sub) == "test_a_python_dataclass_subclass_inherits_fields_and_post_init.<locals>.Sub(a=3, b=6, extra=[4], c=4)"
        assert [f.name for f in dataclasses.fields(Sub)] == ["a", "b", "extra", "c"]
        assert dataclasses.replace(sub, c=1).extra == [4, 1]


def test_a_native_subclass_of_a_python_dataclass_takes_its_fields():
    @dataclasses.dataclass
    class Base:
        a: int
        b: list = dataclasses.field(default_factory=list)

    class Sub(Base):
        c: int = 2

    Sub = _testing.dataclass(Sub)
    assert repr(Sub(1)) == "test_a_native_subclass_of_a_python_dataclass_takes_its_fields.<locals>.Sub(a=1, b=[], c=2)"
    assert str(inspect.signature(Sub)) == "(a: int, b: list = <factory>, c: int = 2) -> None"


def test_a_self_referencing_instance_shows_the_recursion_as_dots():
    @_testing.dataclass
    class Node:
        child: object = None

    node = Node()
    node.child = node
    assert repr(node).endswith("Node(child=...)")


@pytest.mark.parametrize("declaration, error", [
    ("class C:\n    a: list = []", ValueError),
    ("class C:\n    a: int = 1\n    b: int", TypeError),
    ("class C:\n    a = field(default=1)", TypeError),
    ("class C:\n    a: InitVar[int] = field(default_factory=int)", TypeError),
    ("class C:\n    a: InitVar[int] = 1\n    b: int", TypeError),
])
def test_declarations_dataclasses_refuses_are_refused_alike(declaration, error):
    for maker, field in [(dataclasses.dataclass, dataclasses.field),
                         (_testing.dataclass, _testing.field)]:
        namespace = {"field": field, "InitVar": InitVar}
        exec(declaration, namespace)
        with pytest.raises(error):
            maker(namespace["C"])
    with pytest.raises(ValueError):
        _testing.field(default=1, default_factory=list)


@pytest.mark.parametrize("options, annotation, spec", [
    ({"frozen": True}, int, {}),
    ({"order": True}, int, {}),
    ({"slots": True}, int, {}),
    # An InitVar no __init__ parameter binds.
    ({}, "dataclasses.InitVar[int]", {"init": False}),
    ({}, "typing.ClassVar[int]", {}),
])
def test_what_the_native_form_leaves_out_is_made_by_dataclasses(options, annotation, spec):
    if isinstance(annotation, str):
        annotation = eval(annotation)
    cls = type("C", (), {"__annotations__": {"a": annotation},
                         "a": _testing.field(default=1, **spec)})
    made_class = _testing.dataclass(**options)(cls)
    assert isinstance(vars(made_class)["__init__"], type(lambda: None))
    instance = made_class()
    assert instance.a == 1


OUR_CLASSES = [
    ("reload_model.object_model", "ObjectNode"),
    ("reload_model.object_model", "ReloadObject"),
    ("reload_model.object_model", "ReloadAction"),
    ("reload_model.object_kinds", "FunctionObject"),
    ("reload_model.object_kinds", "VariableObject"),
    ("reload_model.member_kinds", "MethodObject"),
    ("reload_model.member_kinds", "DataClassObject"),
    ("cli", "CommandLine"),
    ("cli", "PythonTarget"),
    ("cli", "ChildProcessLauncher"),
    ("source", "SourceRegistry"),
    ("runtime_utils.disk_cache", "CacheEntry"),
    ("reload_model.module_reload", "ModuleBytecode"),
]


def twin_of(cls):
    """What dataclasses makes of the declaration `cls` was made from: its own
    fields (InitVars too) declared again, with its options."""
    params = cls.__dataclass_params__
    namespace = {"__annotations__": {}, "__qualname__": cls.__qualname__}
    for field in cls.__dataclass_fields__.values():
        namespace["__annotations__"][field.name] = field.type
        namespace[field.name] = dataclasses.field(
            default=field.default, default_factory=field.default_factory, init=field.init,
            repr=field.repr, hash=field.hash, compare=field.compare, metadata=field.metadata,
            kw_only=field.kw_only)
    return dataclasses.dataclass(type(cls.__name__, (), namespace), init=params.init,
                                 repr=params.repr, eq=params.eq)


@pytest.mark.parametrize("module, name", OUR_CLASSES)
def test_our_classes_are_native_and_read_as_dataclasses_makes_them(module, name):
    import importlib

    cls = getattr(importlib.import_module(f"tessaro.reloader.{module}"), name)
    twin = twin_of(cls)
    native_init = type(vars(_testing.dataclass(type("Probe", (), {"__annotations__": {}})))["__init__"])
    if "__init__" in vars(cls):
        assert type(vars(cls)["__init__"]) is native_init
        assert str(inspect.signature(cls.__init__)) == str(inspect.signature(twin.__init__))
    assert cls.__match_args__ == twin.__match_args__
    assert dataclasses.is_dataclass(cls)


def test_importing_and_making_leave_dataclasses_and_inspect_unloaded():
    program = textwrap.dedent("""
        import sys
        import tessaro, tessaro.reloader.cli
        from tessaro.reloader import _testing

        @_testing.dataclass
        class Point:
            x: int
            y: list = _testing.field(default_factory=list)

        point = Point(1)
        print(repr(point), point == Point(1), Point.__hash__)
        print(sorted({"dataclasses", "inspect", "typing"} & set(sys.modules)))
        print(Point.__doc__)
        print(sorted({"dataclasses", "inspect"} & set(sys.modules)))
    """)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                            check=True)
    assert result.stdout.splitlines() == [
        "Point(x=1, y=[]) True None",
        "[]",
        "Point(x: int, y: list = <factory>)",
        "['dataclasses', 'inspect']",
    ]


# First reads of CacheEntry's annotations, each in a fresh process (the first
# read makes them): what it gives, as a Python expression over `expected`.
FIRST_READS = [
    ("CacheEntry.__annotations__", "expected"),
    ("inspect.get_annotations(CacheEntry)", "expected"),
    ("typing.get_type_hints(CacheEntry)", "expected"),
    ("dict(vars(CacheEntry)['__annotations__'])", "expected"),
    ("{**vars(CacheEntry)['__annotations__']}", "expected"),
    ("copy.deepcopy(vars(CacheEntry)['__annotations__'])", "expected"),
    ("pickle.loads(pickle.dumps(vars(CacheEntry)['__annotations__']))", "expected"),
    ("vars(CacheEntry)['__annotations__'].items()", "expected.items()"),
    ("list(vars(CacheEntry)['__annotations__'])", "list(expected)"),
    ("len(vars(CacheEntry)['__annotations__'])", "7"),
    ("vars(CacheEntry)['__annotations__']['source_mtime']", "expected['source_mtime']"),
    ("'source_bytes' in vars(CacheEntry)['__annotations__']", "True"),
    ("[f.name for f in dataclasses.fields(CacheEntry)]", "list(expected)[:5]"),
    ("CacheEntry.__dataclass_fields__['source_bytes'].type", "expected['source_bytes']"),
    ("str(inspect.signature(CacheEntry))",
     "'(path: pathlib.Path, *, source_bytes: ' + repr(expected['source_bytes']) + "
     "' = None, source_mtime: ' + repr(expected['source_mtime']) + ' = None) -> None'"),
]


@pytest.mark.parametrize("first, gives", FIRST_READS)
def test_cache_entry_annotations_are_made_on_first_read(first, gives, tmp_path):
    """Making CacheEntry loads neither dataclasses nor inspect; however its
    annotations are first read, they are the InitVar ones, and a Python
    dataclass subclass still takes and forwards the InitVars."""
    program = textwrap.dedent(f"""
        import sys
        from tessaro.reloader.runtime_utils.disk_cache import CacheEntry
        print(sorted({{"dataclasses", "inspect"}} & set(sys.modules)))
        import copy, dataclasses, inspect, pathlib, pickle, typing
        expected = {{
            "path": pathlib.Path, "from_cache": bool, "key": str, "content_hash": str,
            "mtime": float, "source_bytes": dataclasses.InitVar[typing.Optional[bytes]],
            "source_mtime": dataclasses.InitVar[typing.Optional[float]]}}
        # InitVar[...] compares by identity: compare what they show.
        print(repr({first}) == repr({gives}))
        print(repr(CacheEntry.__annotations__) == repr(expected),
              type(CacheEntry.__annotations__) is dict,
              repr(inspect.get_annotations(CacheEntry)) == repr(expected),
              repr(typing.get_type_hints(CacheEntry)) == repr(expected))

        @dataclasses.dataclass
        class Mine(CacheEntry):
            extra: int = 0

        path = pathlib.Path(sys.argv[1])
        entry = Mine(path, source_bytes=b"abc", source_mtime=4.0, extra=1)
        print(entry.mtime, entry.content_hash == CacheEntry.md5_hex(b"abc"), entry.extra,
              sorted(set(vars(entry)) & {{"source_bytes", "source_mtime"}}))
        read = Mine(path)
        print(read.content_hash == CacheEntry.md5_hex(path.read_bytes()))
    """)
    source = tmp_path / "m.py"
    source.write_text("x = 1\n")
    result = subprocess.run([sys.executable, "-c", program, str(source)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[]",
        "True",
        "True True True True",
        "4.0 True 1 []",
        "True",
    ]
