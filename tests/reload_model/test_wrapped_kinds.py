"""Wrapped functions and lambdas: the kind each wrapper gets, and a body
edit reaching the function behind the wrapper."""

import asyncio
import sys

import pytest

from object_kinds_fixtures import names

HELPERS = '''\
import functools


def wraps(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)
    return wrapper


def bare(fn):
    def wrapper(*args):
        return fn(*args)
    return wrapper


def with_callback(cb):
    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args):
            cb()
            return fn(*args)
        return wrapper
    return decorate


def bare_with_callback(cb):
    def decorate(fn):
        def wrapper(*args):
            cb()
            return fn(*args)
        return wrapper
    return decorate


def callback():
    pass


class Stored:
    def __init__(self, fn):
        self.fn = fn

    def __call__(self, *args):
        return self.fn(*args)


def to_none(fn):
    return None


def make():
    def made():
        return "old"
    return made
'''

WRAPPED = {
    "wraps closure": ("@wraps\ndef f():\n    return 'old'\n", "DecoratedClosureObject"),
    "closure without wraps": ("@bare\ndef f():\n    return 'old'\n", "DecoratedClosureObject"),
    "chain of three": ("@wraps\n@bare\n@wraps\ndef f():\n    return 'old'\n", "DecoratedClosureObject"),
    "decorator with a callback": ("@with_callback(callback)\ndef f():\n    return 'old'\n",
                                  "DecoratedClosureObject"),
    "a callback in the first cell": ("@bare_with_callback(callback)\ndef f():\n    return 'old'\n",
                                     "DecoratedClosureObject"),
    "lru_cache": ("@functools.lru_cache\ndef f():\n    return 'old'\n", "CachedFunctionObject"),
    "lru_cache over a closure": ("@functools.lru_cache\n@bare\ndef f():\n    return 'old'\n",
                                 "CachedFunctionObject"),
    "class storing the function": ("@Stored\ndef f():\n    return 'old'\n", "DecoratedCallableObject"),
}


@pytest.mark.parametrize("definition, kind", WRAPPED.values(), ids=WRAPPED.keys())
def test_a_body_edit_patches_the_function_behind_the_wrapper(kinds, definition, kind):
    text = HELPERS + "\n\n" + definition
    node = kinds.load("m", text)
    importer = kinds.importer("imp", "from m import f\n")
    live = sys.modules["m"]
    wrapper = live.f
    assert type(node.children["f"]).__name__ == kind
    assert wrapper() == "old"
    actions = kinds.reload(node, text.replace("'old'", "'new'"))
    assert names(actions) == ["FunctionObject.Update"]
    assert live.f is wrapper and importer.f is wrapper
    assert wrapper() == "new"  # an lru_cache answers from the new code
    kinds.undo()
    assert wrapper() == "old"


def test_a_patched_cache_wrapper_takes_the_new_docstring(kinds):
    text = HELPERS + '\n\n@functools.lru_cache\ndef f():\n    """old"""\n'
    node = kinds.load("m", text)
    live = sys.modules["m"]
    kinds.reload(node, text.replace('"""old"""', '"""new"""'))
    assert live.f.__doc__ == "new" and live.f.__wrapped__.__doc__ == "new"
    kinds.undo()
    assert live.f.__doc__ == "old" and live.f.__wrapped__.__doc__ == "old"


OTHER = {
    "decorator returning None": ("@to_none\ndef f():\n    pass\n", "f", "VariableObject"),
    "recursive inner function": ("def outer():\n    def f(n):\n        return f(n - 1) if n else 0\n"
                                 "    return f\n\nf = outer()\n", "f", "FunctionObject"),
    "a factory's function": ("g = make()\n", "g", "MockedFunctionObject"),
    "alias": ("def g():\n    pass\n\nh = g\n", "h", "ReferenceObject"),
    "plain function": ("def g():\n    return 1\n", "g", "FunctionObject"),
    "closure over values only": ("def outer():\n    a = 1\n    def g():\n        return a\n    return g\n\n"
                                 "g = outer()\n", "g", "FunctionObject"),
    "lambda": ("sq = lambda x: x * x\n", "sq", "LambdaObject"),
    "static lambda": ("s = staticmethod(lambda: 1)\n", "s", "VariableObject"),
    "cache over a builtin": ("size = functools.lru_cache(len)\n", "size", "VariableObject"),
}


@pytest.mark.parametrize("definition, name, kind", OTHER.values(), ids=OTHER.keys())
def test_kinds_of_function_values(kinds, definition, name, kind):
    node = kinds.load("m", HELPERS + "\n\n" + definition)
    assert type(node.children[name]).__name__ == kind


def test_a_decorator_storing_no_function_leaves_a_variable(kinds):
    from tessaro.reloader.reload_model import object_kinds as ok

    node = kinds.load("m", HELPERS + "\n\n@Stored\ndef f():\n    pass\n")
    live = sys.modules["m"]
    parent = node
    assert ok.DecoratedCallableObject.is_kind_of(obj_name="f", py_obj=live.f, parent=parent)
    del live.f.fn
    assert not ok.DecoratedCallableObject.is_kind_of(obj_name="f", py_obj=live.f, parent=parent)
    with pytest.raises(RuntimeError, match="Could not extract function from DecoratedFunctionObject"):
        node.children["f"].get_function()


def test_a_mocked_function_is_rebound_when_its_statement_changed(kinds):
    text = HELPERS + "\n\ng = make()\n"
    node = kinds.load("m", text)
    live = sys.modules["m"]
    old = live.g
    # `g = make()` left alone keeps the live object, though make() changed.
    edited = text.replace('return "old"', 'return "new"')
    actions = kinds.reload(node, edited)
    assert [action for action in actions if action.obj.name == "g"] == [] and live.g is old
    kinds.undo()
    actions = kinds.reload(node, edited.replace("g = make()", "g = make()  # again"))
    assert [name for name, action in zip(names(actions), actions) if action.obj.name == "g"] \
        == ["ReloadObject.Update"]
    assert live.g() == "new"
    kinds.undo()
    assert live.g is old


LAMBDA = "sq = lambda x: x * x\nL = [sq]\n"


def test_an_edited_lambda_is_patched_in_place(kinds):
    node = kinds.load("m", LAMBDA)
    importer = kinds.importer("imp", "from m import sq\n")
    live = sys.modules["m"]
    sq, items = live.sq, live.L
    actions = kinds.reload(node, LAMBDA.replace("x * x", "x + x"))
    assert [name for name, action in zip(names(actions), actions) if action.obj.name == "sq"] \
        == ["FunctionObject.Update"]
    assert live.sq is sq and importer.sq is sq and sq(3) == 6
    assert live.L is items and items[0] is sq


# A decorator that takes the function it stands in for, as async variants of
# sync functions are written: the wrapper's __wrapped__ (and its __name__) is
# that other function, and the decorated one is only in a closure cell.
VARIANT = '''\
import asyncio
import functools
import elsewhere


def variant(normal):
    def decorator(fn):
        @functools.wraps(normal)
        def wrapper(*args):
            return fn(*args)
        return wrapper
    return decorator


def plain(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)
    return wrapper


def other():
    return 'other 1'
'''

ELSEWHERE = "def f():\n    return 'elsewhere'\n"

# definition of f, the edit, what the held f then gives, what other() gives.
VARIANTS = {
    "wraps(other)": ("@variant(other)\ndef f():\n    return 'f 1'\n",
                     {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "wraps(other) over async": ("@variant(other)\nasync def f():\n    return 'f 1'\n",
                                {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "wraps(other), other edited": ("@variant(other)\ndef f():\n    return 'f 1'\n",
                                   {"'other 1'": "'other 2'"}, "f 1", "other 2"),
    "wraps(other), both edited": ("@variant(other)\ndef f():\n    return 'f 1'\n",
                                  {"'other 1'": "'other 2'", "'f 1'": "'f 2'"}, "f 2", "other 2"),
    "wraps(other) of the same name": ("@variant(elsewhere.f)\ndef f():\n    return 'f 1'\n",
                                      {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "wraps(other) as the decorator": ("@functools.wraps(other)\ndef f():\n    return 'f 1'\n",
                                      {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "wraps(other) over wraps(fn)": ("@variant(other)\n@plain\ndef f():\n    return 'f 1'\n",
                                    {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "wraps(fn) over wraps(other)": ("@plain\n@variant(other)\ndef f():\n    return 'f 1'\n",
                                    {"'f 1'": "'f 2'"}, "f 2", "other 1"),
    "plain wraps(fn)": ("@plain\ndef f():\n    return 'f 1'\n", {"'f 1'": "'f 2'"}, "f 2", "other 1"),
}


def result(value):
    return asyncio.run(value) if asyncio.iscoroutine(value) else value


@pytest.mark.parametrize("definition, edits, body, other_body", VARIANTS.values(), ids=VARIANTS.keys())
def test_a_decorator_wrapping_another_function_patches_the_decorated_one(
        kinds, definition, edits, body, other_body):
    kinds.importer("elsewhere", ELSEWHERE)
    text = VARIANT + "\n\n" + definition
    node = kinds.load("m", text)
    importer = kinds.importer("imp", "from m import f, other\n")
    live = sys.modules["m"]
    held, other, elsewhere = live.f, live.other, sys.modules["elsewhere"].f
    other_code, elsewhere_code = other.__code__, elsewhere.__code__
    assert result(held()) == "f 1"
    new_text = text
    for old, new in edits.items():
        new_text = new_text.replace(old, new)
    kinds.reload(node, new_text)
    assert live.f is held and importer.f is held and live.other is other
    assert result(held()) == body and other() == other_body
    if other_body == "other 1":
        assert other.__code__ is other_code
    assert elsewhere.__code__ is elsewhere_code and elsewhere() == "elsewhere"
    kinds.undo()
    assert result(held()) == "f 1" and other() == "other 1"


CLASS_VARIANTS = """

class A:
    @variant(other)
    def get(self):
        return 'get 1'

    @property
    @variant(other)
    def x(self):
        return 'x 1'

    @classmethod
    @variant(other)
    def c(cls):
        return 'c 1'

    @staticmethod
    @variant(other)
    def s():
        return 's 1'
"""


def test_methods_decorated_with_wraps_of_another_function_are_patched(kinds):
    kinds.importer("elsewhere", ELSEWHERE)
    text = VARIANT + CLASS_VARIANTS
    node = kinds.load("m", text)
    live = sys.modules["m"]
    instance, bound, c, s = live.A(), live.A().get, live.A.c, live.A.s
    kinds.reload(node, VARIANT + CLASS_VARIANTS.replace(" 1'", " 2'"))
    assert [instance.get(), bound(), instance.x, c(), s()] == ["get 2", "get 2", "x 2", "c 2", "s 2"]
    assert live.other() == "other 1"
