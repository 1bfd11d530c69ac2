"""The settings library's errors: exact messages, arguments and type names."""

import typing

import pytest

from tessaro.reloader.varbank import exceptions as ex


class Widget:
    pass


MESSAGES = [
    (ex.RedefinedVarError, dict(var_name="SHOP_MAXITEMS"), 'Variable "SHOP_MAXITEMS" is redefined'),
    (
        ex.WrongTypeError,
        dict(var_name="shop.max_items", type_=int, got_type=str),
        'Expected type "int" for var "shop.max_items" got "str"',
    ),
    (ex.NoTypeError, dict(var_name="shop.max_items"), 'Type annotation for var "shop.max_items" is missing'),
    (
        ex.NoValueError,
        dict(var_name="shop.max_items", type_=int),
        'Expected value of type "int" for var "shop.max_items" not None',
    ),
    (
        ex.ComputedVarError,
        dict(var_name="shop.max_items", exception=ValueError("bad")),
        "During computing \"shop.max_items\" following error occured: \nValueError('bad')",
    ),
    (
        ex.UndefinedVarError,
        dict(parent_fullname="shop", var_name="max_item"),
        'Var grup "shop" does not have var "max_item"',
    ),
]


@pytest.mark.parametrize("cls, kwargs, message", MESSAGES, ids=[row[0].__name__ for row in MESSAGES])
def test_message_args_and_repr(cls, kwargs, message):
    by_keyword = cls(**kwargs)
    by_position = cls(*kwargs.values())
    assert str(by_keyword) == str(by_position) == message
    assert by_keyword.args == (message,)
    assert repr(by_keyword) == f"{cls.__name__}({message!r})"
    assert type(by_keyword).__bases__ == (ex.VarbankError,)
    assert isinstance(by_keyword, Exception)
    assert by_keyword.var_name == kwargs["var_name"]


def test_fields_that_live_only_in_the_message():
    undefined = ex.UndefinedVarError(parent_fullname="shop", var_name="x")
    computed = ex.ComputedVarError(var_name="shop.x", exception=ValueError("bad"))
    assert not hasattr(undefined, "parent_fullname")
    assert not hasattr(computed, "exception")
    wrong = ex.WrongTypeError(var_name="v", type_=int, got_type=str)
    assert (wrong.type_, wrong.got_type) == (int, str)


def test_errors_can_be_raised_and_caught_as_the_base():
    with pytest.raises(ex.VarbankError, match="Root needs to have a name"):
        raise ex.VarbankError("Root needs to have a name")
    with pytest.raises(ex.VarbankError):
        raise ex.NoTypeError(var_name="x")


def test_validation_errors_joins_one_line_per_error():
    no_type = ex.NoTypeError(var_name="shop.max_items")
    no_value = ex.NoValueError(var_name="shop.max_items", type_=int)
    computed = ex.ComputedVarError(var_name="shop.max_items", exception=ValueError("bad"))
    found = [no_type, no_value, computed]
    error = ex.ValidationErrors(found)
    lines = str(error).split("\n")
    assert lines == [
        "NoTypeError('Type annotation for var \"shop.max_items\" is missing')",
        "NoValueError('Expected value of type \"int\" for var \"shop.max_items\" not None')",
        "ComputedVarError('During computing \"shop.max_items\" following error occured: \\nValueError(\\'bad\\')')",
    ]
    assert len(str(computed).split("\n")) == 2
    assert error.errors is found
    assert ex.ValidationErrors.__annotations__ == {"errors": typing.List[ex.VarbankError]}
    # The message is fixed when the error is made.
    found.clear()
    assert len(str(error).split("\n")) == 3
    assert str(ex.ValidationErrors([])) == ""
    assert str(ex.ValidationErrors([no_type])) == repr(no_type)


TYPE_NAMES = [
    (int, "int"),
    (Widget, "Widget"),
    (typing.Optional[int], "typing.Optional[int]"),
    (typing.Union[int, str], "typing.Union[int, str]"),
    (int | None, "int | None"),
    (typing.List[str], "typing.List[str]"),
    ("int", "int"),
]


@pytest.mark.parametrize("type_, name", TYPE_NAMES, ids=[name for _, name in TYPE_NAMES])
def test_types_are_named_by_class_name_or_text(type_, name):
    assert str(ex.NoValueError(var_name="v", type_=type_)) == f'Expected value of type "{name}" for var "v" not None'
    assert str(ex.WrongTypeError(var_name="v", type_=type_, got_type=Widget)) == (
        f'Expected type "{name}" for var "v" got "Widget"'
    )
