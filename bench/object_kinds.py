"""Cost of comparing a module of every object kind, against the size of the
program.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/object_kinds.py

A module holding 100 each of plain, decorated and cached functions, lambdas,
dictionaries, lists, tuples and named tuples is compared with its edited
version (one function body changed) while 100, 1,000 and 3,000 other modules
are registered and loaded. It prints, for each program size, the median time
of the comparison and the number of collector scans it ran, and the ratio of
the largest program's time to the smallest's. Unchanged values are compared
without a scan of the heap, a tuple is rebuilt but never searched for when
it is unchanged, and the search of name users goes through the registry's
reverse index.

Target: ratio <= 2.0, and no collector scan (the changed function is patched
in place).
"""

import abc
import pathlib
import sys

from tessaro.reloader import reload_model
from tessaro.reloader.reload_model import object_model as om

SIZES = (100, 1_000, 3_000)
EACH = 100
TARGET = 2.0

# The object model's benchmark holds the program and the timing; the
# tests' stand-in is the module kind.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from object_model import report  # noqa: E402
from object_model_fixtures import ModuleNode as Module  # noqa: E402


def text(changed):
    lines = ["import collections", "import functools", "P = collections.namedtuple('P', 'x y')",
             "def deco(fn):", "    @functools.wraps(fn)", "    def wrapper(*a):", "        return fn(*a)",
             "    return wrapper"]
    for i in range(EACH):
        body = "-a" if changed and i == EACH // 2 else f"a + {i}"
        lines += [f"def f{i}(a={i}):", f"    return {body}",
                  "@deco", f"def d{i}():", f"    return {i}",
                  "@functools.lru_cache", f"def c{i}():", f"    return {i}",
                  f"l{i} = lambda x: x + {i}",
                  f"D{i} = {{'k': {i}, 'n': [{i}, 0.5]}}",
                  f"L{i} = [{i}, 'a b', ({i}, 2)]",
                  f"T{i} = ({i}, 0.5, 'a b c')",
                  f"N{i} = P({i}, 2)"]
    return "\n".join(lines) + "\n"


def register(core):
    kinds = [value for value in vars(reload_model).values()
             if isinstance(value, type) and issubclass(value, om.ReloadObject)
             and abc.ABC not in value.__bases__ and value is not Module]
    for owner in [Module] + kinds:
        core.class_index.index[owner] = [kind for kind in kinds
                                         if any(issubclass(owner, parent) for parent in kind.parent_kind())]


def one_update(actions):
    assert [type(action).__qualname__ for action in actions] == ["FunctionObject.Update"], actions


def main():
    reload_model.ModuleObject = Module
    report(one_update, sizes=SIZES, target=TARGET, text=text, register=register, functions=EACH)


if __name__ == "__main__":
    main()
