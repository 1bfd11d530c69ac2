"""The kinds the package registers, their ranks where recognisers overlap,
and their public classes."""

import pytest

from object_kinds_fixtures import registered_kinds
from tessaro.reloader import public, reload_model
from tessaro.reloader.reload_model import object_kinds

EXPORTS = ["ReferenceObject", "FunctionObject", "CachedFunctionObject", "LambdaObject", "DictionaryObject",
           "DictionaryItemObject", "VariableObject", "AllListObject", "ImportObject", "FrameworkValueObject",
           "IterableObject", "ListObject", "TupleObject", "DecoratedClosureObject", "MockedFunctionObject",
           "DecoratedCallableObject"]


def test_exports_and_registration():
    assert object_kinds.__all__ == EXPORTS
    names = [kind.__name__ for kind in registered_kinds()]
    assert [name for name in names if name in EXPORTS] == [
        name for name in EXPORTS if name not in ("FrameworkValueObject", "IterableObject")]
    for mixin in ("ClosureFunctionObject", "WrappedFunctionExtractor", "LruCacheWrapperObject"):
        assert not hasattr(reload_model, mixin) and hasattr(object_kinds, mixin)


SOURCE = '''\
import functools
import json
import collections

j2 = json


def deco(fn):
    @functools.wraps(fn)
    def wrapper():
        return fn()
    return wrapper


def keep(fn):
    class Holder(dict):
        pass
    holder = Holder()
    holder.fn = fn
    return holder


@functools.lru_cache
def cached():
    pass


@deco
def decorated():
    pass


@keep
def kept():
    pass


def plain():
    pass


alias = plain
renamed = deco(plain)
sq = lambda: 1
ITEMS = [1]
SAME = ITEMS
PAIR = (1, 2)
D = {"k": [1], 2: 3}
N = 1
M = 1
__all__ = ["plain"]
'''

OVERLAPS = [
    ("cached", "CachedFunctionObject"),  # 40 over decorated 30 and variable 5
    ("decorated", "DecoratedClosureObject"),  # 30 over function 10
    ("kept", "DecoratedCallableObject"),  # the tie at 30 with the dictionary: the later kind
    ("plain", "FunctionObject"),
    ("alias", "ReferenceObject"),  # 10000 over mocked 11
    ("renamed", "DecoratedClosureObject"),  # 30 over mocked 11
    ("sq", "LambdaObject"),  # 20 over mocked 11
    ("json", "ImportObject"),
    ("j2", "ImportObject"),  # 20000 over reference 10000
    ("ITEMS", "ListObject"),
    ("SAME", "ReferenceObject"),
    ("PAIR", "TupleObject"),
    ("D", "DictionaryObject"),
    ("N", "VariableObject"),
    ("M", "VariableObject"),  # primitives are never references
    ("__all__", "AllListObject"),  # 80 over list 50
]


@pytest.mark.parametrize("name, kind", OVERLAPS)
def test_the_highest_rank_wins(kinds, name, kind):
    node = kinds.load("m", SOURCE)
    assert type(node.children[name]).__name__ == kind


def test_ranks():
    ranks = {name: getattr(object_kinds, name).kind_rank() for name in EXPORTS if name != "IterableObject"}
    assert ranks == {"ReferenceObject": 10000, "FunctionObject": 10, "CachedFunctionObject": 40,
                     "LambdaObject": 20, "DictionaryObject": 30, "DictionaryItemObject": 20,
                     "VariableObject": 5, "AllListObject": 80, "ImportObject": 20000,
                     "FrameworkValueObject": 100, "ListObject": 50, "TupleObject": 50,
                     "DecoratedClosureObject": 30, "MockedFunctionObject": 11, "DecoratedCallableObject": 30}


PUBLIC = {"ReferenceObject": public.Object, "FunctionObject": public.Function,
          "CachedFunctionObject": public.CachedFunction, "LambdaObject": public.Lambda,
          "DictionaryObject": public.Dictionary, "DictionaryItemObject": public.Variable,
          "VariableObject": public.Variable, "AllListObject": public.All, "ImportObject": public.Import,
          "ListObject": public.List, "TupleObject": public.Tuple, "DecoratedClosureObject": public.DecoratedFunction,
          "MockedFunctionObject": public.MockedFunction, "DecoratedCallableObject": public.DecoratedFunctionObject}


def test_public_kinds(kinds):
    node = kinds.load("m", SOURCE + "\nmocked = (lambda: (lambda: 1))()\nmocked.__name__ = 'other'\n")
    nodes = dict(node.children)
    nodes.update({f"D.{key}": child for key, child in node.children["D"].children.items()})
    seen = {}
    for child in nodes.values():
        seen[type(child).__name__] = type(child.public_kind())
    assert {name: seen.get(name) for name in PUBLIC} == PUBLIC


# However a fresh interpreter first reads the package, it finds every
# exported name of its five modules; its namespace holds them in the order of
# the modules, which is the order in which the class index lists the kinds.
PACKAGE_READS = {
    "star_import": ("from tessaro.reloader.reload_model import *\nfound = list(globals())", True),
    "dir": ("import tessaro.reloader.reload_model as p\nfound = dir(p)", False),
    "one_name": ("import tessaro.reloader.reload_model as p\np.ClassIndex\nfound = list(vars(p))", True),
}


@pytest.mark.parametrize("read, ordered", PACKAGE_READS.values(), ids=PACKAGE_READS.keys())
def test_the_package_holds_every_export_however_it_is_first_read(run_python, read, ordered):
    run_python(read + "\n" + (
        "import importlib\n"
        "names = []\n"
        "for module in ('object_model', 'object_kinds', 'member_kinds', 'module_reload', 'class_index'):\n"
        "    names += importlib.import_module('tessaro.reloader.reload_model.' + module).__all__\n"
        "exported = [name for name in found if name in names]\n"
        f"assert exported == names if {ordered} else sorted(exported) == sorted(names), exported\n"))
