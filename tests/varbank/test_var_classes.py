"""Variable classes: their shape, conversion, checks and computed values."""

import abc
import typing
from typing import Generic, List, Optional, Union

import pytest

from tessaro.reloader.varbank import exceptions as ex
from tessaro.reloader.varbank import vars as V
from tessaro.reloader.varbank.ctx import Ctx, computed_ctx_var, ctx_var


def own_members(cls):
    return [name for name in vars(cls) if name != "_abc_impl" and not name.startswith("__") or name in ("__init__", "__repr__",
                                                                                  "__setattr__", "__getattribute__")]


def test_module_namespace():
    assert V.__all__ == ["VarGroup"]
    assert isinstance(V.VarType, typing.TypeVar)
    assert V.VarType.__name__ == "VarType"
    assert V.VarType.__bound__.__forward_arg__ == "FinalVar"
    for name in ("VarbankError", "NoTypeError", "NoValueError", "WrongTypeError", "ComputedVarError",
                 "UndefinedVarError", "RedefinedVarError", "ValidationErrors"):
        assert getattr(V, name) is getattr(ex, name)


def test_class_tree():
    T = V.VarType
    assert V.BaseVar.__orig_bases__ == (abc.ABC, Generic[T])
    assert V.FinalVar.__orig_bases__ == (V.BaseVar, abc.ABC, Generic[T])
    assert V.Var.__orig_bases__ == (V.FinalVar, Generic[T])
    assert V.VarGroup.__orig_bases__ == (V.BaseVar[T],)
    assert "__orig_bases__" not in vars(V.ComputedMixin)
    assert V.VarGroup.__bases__ == (V.BaseVar,)
    assert V.ComputedMixin.__bases__ == (V.Var,)
    tail = (V.BaseVar, abc.ABC, Generic, object)
    assert V.BaseVar.__mro__ == tail
    assert V.FinalVar.__mro__ == (V.FinalVar,) + tail
    assert V.Var.__mro__ == (V.Var, V.FinalVar) + tail
    assert V.ComputedMixin.__mro__ == (V.ComputedMixin, V.Var, V.FinalVar) + tail
    assert V.VarGroup.__mro__ == (V.VarGroup,) + tail
    for cls in (V.BaseVar, V.FinalVar, V.Var, V.ComputedMixin, V.VarGroup):
        assert type(cls) is abc.ABCMeta
        assert cls.__module__ == "tessaro.reloader.varbank.vars"
    for cls in (V.BaseVar, V.FinalVar, V.Var, V.VarGroup):
        assert cls[int].__origin__ is cls
    with pytest.raises(TypeError):
        V.ComputedMixin[int]


def test_annotations_and_member_order():
    T = V.VarType
    assert V.BaseVar.__annotations__ == {
        "_root": Optional["VarGroup"], "_parent": Optional["BaseVar"], "_name": str, "_ready": bool}
    assert list(V.FinalVar.__annotations__.items()) == [
        ("_type_", Optional[typing.Type]), ("_optional", bool), ("_value", Optional[T]),
        ("_final", typing.ClassVar[bool]), ("_ready", bool)]
    assert V.Var.__annotations__ == {"_default": Optional[T], "_default_factory": Optional[typing.Callable]}
    assert list(V.ComputedMixin.__annotations__) == ["_fget", "_fset"]
    assert V.VarGroup.__annotations__ == {"_children": List[T]}
    assert V.FinalVar._final is True and V.ComputedMixin._final is True
    assert own_members(V.BaseVar) == ["__init__", "_fullname"]
    assert own_members(V.FinalVar) == ["_final", "__init__", "_init_value", "_get_errors", "__repr__",
                                       "_get_value", "_set_value"]
    assert own_members(V.Var) == ["__init__", "_init_value", "_get_value", "_set_value", "_get_errors",
                                  "_from_str"]
    assert own_members(V.ComputedMixin) == ["__init__", "_init_value", "_get_value", "_set_value",
                                            "_get_errors"]
    assert own_members(V.VarGroup) == ["__init__", "_process", "_flat", "copy_from", "__setattr__",
                                       "__getattribute__", "_errors", "_validate", "_dump"]
    for name in ("_fullname",):
        assert type(vars(V.BaseVar)[name]) is property
    for name in ("_flat", "_errors"):
        assert type(vars(V.VarGroup)[name]) is property


def test_abstract_leaf():
    assert V.FinalVar.__abstractmethods__ == {"_init_value", "_get_errors", "_get_value", "_set_value"}
    with pytest.raises(TypeError, match="abstract"):
        V.FinalVar()

    class Partial(V.FinalVar):
        def _init_value(self):
            return super()._init_value()

    with pytest.raises(TypeError, match="abstract"):
        Partial()

    class Leaf(Partial):
        def _get_errors(self):
            return super()._get_errors()

        def _get_value(self):
            return super()._get_value()

        def _set_value(self, new_value):
            return super()._set_value(new_value)

    leaf = Leaf()
    assert leaf._get_errors() == []
    for call in (leaf._init_value, leaf._get_value, lambda: leaf._set_value(1)):
        with pytest.raises(NotImplementedError):
            call()


def test_new_var_and_group():
    var = V.Var()
    assert vars(var) == {"_root": None, "_parent": None, "_name": "", "_ready": False, "_type_": None,
                         "_optional": False, "_value": None, "_default_factory": None, "_default": None}
    assert repr(var) == ""
    group = V.VarGroup()
    assert group._children == [] and group._name == ""
    calls = []

    def factory():
        calls.append(1)
        return []

    made = V.Var(5, default_factory=factory)
    assert made._default == [] and calls == [1]
    assert V.Var(default_factory=list)._default == []


FROM_STR = [
    (bool, "True", True),
    (bool, "true", False),
    (bool, "TRUE", False),
    (bool, "1", False),
    (bool, "yes", False),
    (bool, "", False),
    (int, "42", 42),
    (float, "0.7", 0.7),
    (str, "x y", "x y"),
]


@pytest.mark.parametrize("type_, text, value", FROM_STR)
def test_from_str(type_, text, value):
    var = V.Var()
    var._type_ = type_
    result = var._from_str(text)
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize("type_, text, error", [
    (int, "0.7", ValueError),
    (None, "1", TypeError),
    (Union[int, str], "1", TypeError),
    (List[str], "a", TypeError),
    ("int", "1", TypeError),
])
def test_from_str_failures(type_, text, error):
    var = V.Var()
    var._type_ = type_
    with pytest.raises(error):
        var._from_str(text)


class Root(Ctx):
    pass


def checked(annotation, value, *, annotated=True):
    """A one-variable tree, processed, holding `value`."""
    namespace = {"v": ctx_var(value)}
    if annotated:
        namespace["__annotations__"] = {"v": annotation}
    return type("Tree", (Root,), namespace)(name="app")


ERRORS = [
    (int, 5, []),
    (int, True, []),
    (int, "5", [(ex.WrongTypeError, 'Expected type "int" for var "app.v" got "str"')]),
    (int, None, [(ex.NoValueError, 'Expected value of type "int" for var "app.v" not None')]),
    (Optional[int], None, []),
    (int | None, None, []),
    (List[str], 5, []),
    ("int", 5, []),
    (Union[int, str], 1.5, [(ex.WrongTypeError, 'Expected type "typing.Union[int, str]" for var "app.v" got "float"')]),
    (Union[int, str], 5, []),
    (Union[int, str, None], "x", []),
    (int | str | None, 2.5, [(ex.WrongTypeError, 'Expected type "int | str" for var "app.v" got "float"')]),
]


@pytest.mark.parametrize("annotation, value, expected", ERRORS)
def test_findings(annotation, value, expected):
    tree = checked(annotation, value)
    found = tree.errors
    assert [(type(e), str(e)) for e in found] == expected


def test_missing_annotation_is_the_only_finding():
    tree = checked(None, None, annotated=False)
    assert [str(e) for e in tree.errors] == ['Type annotation for var "app.v" is missing']
    tree.v = "anything"
    assert [type(e) for e in tree.errors] == [ex.NoTypeError]


def test_stored_falsy_values_survive_reprocessing():
    class Tree(Ctx):
        count: int = ctx_var(3)
        flag: bool = ctx_var(True)
        text: str = ctx_var("default")

    tree = Tree("app")
    tree.count, tree.flag, tree.text = 0, False, ""
    tree._process()
    assert (tree.count, tree.flag, tree.text) == (0, False, "")


def counting_getter(state):
    # A plain function: deep copies of a tree share it (a bound method would
    # be copied together with its instance).
    def get(root):
        state.setdefault("calls", []).append(root)
        if state.get("fail"):
            raise state["fail"]
        return 10

    return get


def test_computed_getter_and_setter_get_the_root():
    state = {}
    stored = []

    class Tree(Ctx):
        plain: int = computed_ctx_var()
        value: int = computed_ctx_var(counting_getter(state), lambda root, new: stored.append((root, new)))

    tree = Tree("app")
    assert state["calls"] == [tree]
    assert tree.value == 10 and tree.value == 10
    assert len(state["calls"]) == 3
    tree.value = 7
    assert stored == [(tree, 7)]
    assert tree.value == 10
    tree.plain = 4
    assert tree.plain == 4


def test_failing_getter_gives_one_computed_var_error():
    state = {}

    class Tree(Ctx):
        value: int = computed_ctx_var(counting_getter(state))

    tree = Tree("app")
    state["fail"] = ValueError("bad")
    found = tree.errors
    assert len(found) == 1 and type(found[0]) is ex.ComputedVarError
    assert str(found[0]) == "During computing \"app.value\" following error occured: \nValueError('bad')"
    assert found[0].__cause__ is None and found[0].__context__ is None
    # It stays not ready, so the group yields the variable itself.
    assert isinstance(tree.value, V.ComputedMixin)
    state["fail"] = None
    assert tree.value is tree._children[0]
    assert tree._children[0]._get_value() == 10
    assert tree.value == 10


def test_getter_reading_its_own_member_sees_the_variable():
    seen = []

    class Tree(Ctx):
        value: int = computed_ctx_var(lambda root: seen.append(root.value) or 1)

    tree = Tree("app")
    assert isinstance(seen[0], V.ComputedMixin)
    assert tree.value == 1


def test_failing_getter_while_building_propagates():
    class Tree(Ctx):
        value: int = computed_ctx_var(counting_getter({"fail": KeyError("k")}))

    with pytest.raises(KeyError):
        Tree("app")


def test_properties_refuse_assignment():
    tree = checked(int, 1)
    for name in ("_flat", "_errors", "_fullname"):
        with pytest.raises(AttributeError):
            setattr(tree, name, [])
    with pytest.raises(AttributeError):
        tree._children[0]._fullname = "x"


def test_typing_fallback_without_get_args(run_python):
    # typing's own TypedDict calls its module-level get_origin, and other parts
    # of the extension use it while the extension loads, so the functions
    # cannot simply be deleted from the real module. The library is shown a
    # typing module without them instead, during the import only.
    result = run_python(
        "import sys, types, typing\n"
        "class WithoutIntrospection(types.ModuleType):\n"
        "    def __getattr__(self, name):\n"
        "        if name in ('get_args', 'get_origin'):\n"
        "            raise AttributeError(name)\n"
        "        return getattr(typing, name)\n"
        "shown = WithoutIntrospection('typing')\n"
        "sys.modules['typing'] = shown\n"
        "try:\n"
        "    import tessaro.reloader.varbank.vars\n"
        "finally:\n"
        "    sys.modules['typing'] = typing\n"
        "assert shown.get_args(typing.Generic) is typing.Generic\n"
        "assert shown.get_args(int) == () and shown.get_origin(int) is None\n"
        "assert shown.get_args(typing.Optional[int]) == (int, type(None))\n"
        "assert shown.get_origin(typing.Optional[int]) is typing.Union\n"
        "from typing import Optional\n"
        "from tessaro.reloader.varbank import Ctx, ctx_var\n"
        "class T(Ctx):\n"
        "    v: Optional[int] = ctx_var()\n"
        "t = T('app')\n"
        "assert t._children[0]._type_ is int and t._children[0]._optional\n"
        "assert typing.get_args.__module__ == 'typing'\n"
        "print('ok')\n"
    )
    assert result.stdout.strip() == "ok"


def test_existing_typing_functions_are_kept():
    import tessaro.reloader.varbank.vars  # noqa: F401

    assert typing.get_args.__module__ == "typing"
    assert typing.get_origin.__module__ == "typing"


def test_cooperative_calls_follow_the_instance_mro():
    calls = []

    class Between(V.Var):
        def __init__(self, default=None, default_factory=None):
            calls.append(("between", default))
            super().__init__(default, default_factory)

    class Computed(V.ComputedMixin, Between):
        pass

    computed = Computed(len)
    assert calls == [("between", None)] and computed._fget is len

    class Extra(V.FinalVar):
        def _get_errors(self):
            return ["extra"] + super()._get_errors()

    class Flavour(V.Var, Extra):
        pass

    tree = type("Tree", (Root,), {"__annotations__": {"v": int}, "v": Flavour("text")})("app")
    assert [str(e) for e in tree.errors] == ["extra", 'Expected type "int" for var "app.v" got "str"']
