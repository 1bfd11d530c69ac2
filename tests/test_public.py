"""The public kinds and actions handed to configuration hooks."""

import dataclasses
import inspect
import pickle
import typing
from pathlib import Path

import pytest

from tessaro.reloader import public
from tessaro.reloader.public import (
    Action,
    CachedFunction,
    Class,
    DeepUpdate,
    Function,
    Lambda,
    LambdaMethod,
    Method,
    MockedFunction,
    Module,
    Object,
    Update,
    UpdateFrame,
)

EXPORTED = [
    "Object", "Variable", "All", "Dictionary", "Import", "Iterable", "List", "Tuple",
    "Function", "Lambda", "Container", "Class", "DataClass", "Method", "LambdaMethod",
    "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet", "Property", "ClassMethod",
    "StaticMethod", "Enum", "EnumAttr", "Foreigner", "Reference", "Module", "Action", "Add",
    "Update", "Delete", "DeepUpdate", "UpdateFrame",
]  # fmt: skip

# Every class in order of definition, with its exact bases.
BASES = [
    ("Object", ()),
    ("Variable", ("Object",)),
    ("All", ("Object",)),
    ("Dictionary", ("Object",)),
    ("Import", ("Object",)),
    ("Iterable", ("Object",)),
    ("List", ("Iterable",)),
    ("Tuple", ("Iterable",)),
    ("Function", ("Object",)),
    ("DecoratedFunctionObject", ("Function",)),
    ("CachedFunction", ("Function",)),
    ("MockedFunction", ("Object",)),
    ("DecoratedFunction", ("Function",)),
    ("Lambda", ("Function",)),
    ("Container", ("Object",)),
    ("Class", ("Container",)),
    ("DataClass", ("Class",)),
    ("Method", ("Function",)),
    ("LambdaMethod", ("Method", "Function")),
    ("PropertyMethod", ("Method",)),
    ("PropertyGet", ("PropertyMethod",)),
    ("PropertyDel", ("PropertyMethod",)),
    ("PropertySet", ("PropertyMethod",)),
    ("Property", ("Method",)),
    ("ClassMethod", ("Method",)),
    ("StaticMethod", ("Method",)),
    ("CachedStaticMethod", ("Method",)),
    ("CachedClassMethod", ("Method",)),
    ("DecoratedStaticMethod", ("Method",)),
    ("DecoratedMethodObject", ("Method",)),
    ("Enum", ("Class",)),
    ("EnumAttr", ("Object",)),
    ("Foreigner", ("Object",)),
    ("Reference", ("Object",)),
    ("Module", ("Object",)),
    ("Action", ()),
    ("Add", ("Action",)),
    ("Update", ("Action",)),
    ("Delete", ("Action",)),
    ("DeepUpdate", ("Action",)),
    ("UpdateFrame", ("Action",)),
]
CLASSES = [getattr(public, name) for name, _ in BASES]
KINDS = [cls for cls in CLASSES if issubclass(cls, Object)]
ACTIONS = [cls for cls in CLASSES if issubclass(cls, Action)]
OBJECT_FIELDS = ["py_obj", "module", "name", "fullname", "namespace"]


def make(cls, fullname="pkg.mod.f", namespace=""):
    if cls is Module:
        return Module(None, "mod", fullname, namespace, Path("/src/pkg/mod.py"))
    return cls(None, None, fullname.rpartition(".")[2], fullname, namespace)


def test_star_import_gives_exactly_the_exported_names():
    scope = {}
    exec("from tessaro.reloader.public import *", scope)
    del scope["__builtins__"]
    assert sorted(scope) == sorted(EXPORTED)
    assert public.__all__ == EXPORTED
    # The eight left out are still there by name (imported at the top).
    assert CachedFunction.__module__ == MockedFunction.__module__ == "tessaro.reloader.public"


@pytest.mark.parametrize("name, bases", BASES, ids=[name for name, _ in BASES])
def test_subclass_relations(name, bases):
    cls = getattr(public, name)
    assert cls.__bases__ == (tuple(getattr(public, b) for b in bases) or (object,))


@pytest.mark.parametrize(
    "cls, base, expected",
    [
        (LambdaMethod, Method, True),
        (LambdaMethod, Function, True),
        (public.Property, Function, True),
        (public.CachedClassMethod, Function, True),
        (MockedFunction, Object, True),
        (MockedFunction, Function, False),
        (public.Enum, Class, True),
        (public.Enum, public.Container, True),
        (public.DataClass, public.Container, True),
        (public.EnumAttr, Class, False),
        (Module, Object, True),
        (UpdateFrame, Action, True),
        (Action, Object, False),
    ],
)
def test_instances_follow_the_tree(cls, base, expected):
    instance = cls(make(Function)) if issubclass(cls, Action) else make(cls)
    assert isinstance(instance, base) is expected


def test_lambda_method_resolution_order():
    assert LambdaMethod.__mro__ == (LambdaMethod, Method, Function, Object, object)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_class_is_a_dataclass_of_this_module(cls):
    assert dataclasses.is_dataclass(cls)
    assert cls.__module__ == "tessaro.reloader.public"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'tessaro.reloader.public.{cls.__name__}'>"
    # repr=False: only the two roots define a text form.
    assert ("__repr__" in vars(cls)) is (cls in (Object, Action))
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (
        True, False, True, False, False,
    )  # fmt: skip
    expected = ["obj"] if issubclass(cls, Action) else OBJECT_FIELDS + (["path"] if cls is Module else [])
    assert [f.name for f in dataclasses.fields(cls)] == expected


def test_annotations():
    assert Object.__annotations__ == {
        "py_obj": typing.Any,
        "module": typing.Optional["Module"],
        "name": str,
        "fullname": str,
        "namespace": str,
    }
    assert Module.__annotations__ == {"path": Path, "module": typing.Optional["Module"]}
    assert Action.__annotations__ == {"obj": Object}
    assert typing.get_type_hints(Module)["module"] == typing.Optional[Module]


def test_module_constructor():
    assert list(inspect.signature(Module).parameters) == ["py_obj", "name", "fullname", "namespace", "path"]
    module = Module("live", "mod", "pkg.mod", "", Path("pkg/mod.py"))
    assert module.module is None
    assert [getattr(module, f) for f in OBJECT_FIELDS + ["path"]] == [
        "live", None, "mod", "pkg.mod", "", Path("pkg/mod.py"),
    ]  # fmt: skip
    with pytest.raises(TypeError):
        Module("live", "mod", "pkg.mod", "", Path("pkg/mod.py"), module=module)
    with pytest.raises(TypeError):
        Module("live", "mod", "pkg.mod", "")
    # A kind refers to its module's description; field values are unchecked.
    function = Function(print, module, "f", "pkg.mod.f", "")
    assert function.module is module
    assert list(inspect.signature(Function).parameters) == OBJECT_FIELDS


@pytest.mark.parametrize(
    "cls, namespace, expected",
    [
        (Object, "", "pkg.mod.f: Object"),
        (Function, "", "pkg.mod.f: Function"),
        (Function, "Pandas", "pkg.mod.f: Pandas.Function"),
        (Function, None, "pkg.mod.f: Function"),
        (LambdaMethod, "Flask", "pkg.mod.f: Flask.LambdaMethod"),
        (Module, "", "pkg.mod.f: Module"),
    ],
)
def test_kind_repr(cls, namespace, expected):
    assert repr(make(cls, namespace=namespace)) == expected


@pytest.mark.parametrize(
    "action, kind, namespace, expected",
    [
        (Update, Function, "", "Update Function: pkg.mod.f"),
        (Update, Function, "Pandas", "Update PandasFunction: pkg.mod.f"),
        (UpdateFrame, Method, "", "UpdateFrame Method: pkg.mod.f"),
        (Action, Module, "", "Action Module: pkg.mod.f"),
    ],
)
def test_action_repr(action, kind, namespace, expected):
    assert repr(action(make(kind, namespace=namespace))) == expected


def test_repr_follows_overrides_of_name_and_subclasses():
    class Renamed(Update):
        @property
        def name(self):
            return "Patched"

    class Custom(Function):
        pass

    assert repr(Renamed(make(Custom, namespace="X"))) == "Patched XCustom: pkg.mod.f"
    assert repr(make(Custom)) == "pkg.mod.f: Custom"


def test_true_namespace_that_is_not_text_fails():
    with pytest.raises(TypeError):
        repr(make(Function, namespace=3))


@pytest.mark.parametrize("cls", ACTIONS, ids=lambda cls: cls.__name__)
def test_action_name_is_read_only_class_name(cls):
    action = cls(make(Function))
    assert action.name == cls.__name__
    with pytest.raises(AttributeError):
        action.name = "Other"
    assert isinstance(Action.__dict__["name"], property)


def test_equality_and_unhashability():
    assert make(Function) == make(Function)
    assert make(Function) != make(Function, fullname="pkg.mod.g")
    assert make(Function) != make(Lambda)
    assert Update(make(Function)) == Update(make(Function))
    assert Update(make(Function)) != DeepUpdate(make(Function))
    assert make(Module) == make(Module)
    for instance in (make(Function), make(Module), Update(make(Function))):
        with pytest.raises(TypeError):
            hash(instance)
        with pytest.raises(TypeError):
            {instance}


def test_fields_can_be_reassigned_and_descriptions_pickle():
    action = Update(make(Module))
    action.obj.namespace = "Django"
    copy = pickle.loads(pickle.dumps(action))
    assert copy == action and type(copy) is Update
    assert repr(copy) == "Update DjangoModule: pkg.mod.f"
