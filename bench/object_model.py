"""Cost of comparing a changed module against the size of the program.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/object_model.py

A module of 300 functions is compared with its edited version (one function
changed) while 100, 1,000 and 3,000 other modules are registered and loaded.
It prints, for each program size, the median time of the comparison and the
number of collector scans it ran, and the ratio of the largest program's
time to the smallest's. The search of name users goes through the
registry's reverse index and unchanged functions are compared without a
scan of the heap, so the time follows the changed module, not the program.

Target: ratio <= 2.0, and one collector scan per comparison at most (none
here: the changed function is updated in place, not replaced).
"""

import builtins
import collections
import gc
import importlib
import pathlib
import statistics
import sys
import tempfile
import time
import types

from tessaro.reloader import source
from tessaro.reloader.context import constants
from tessaro.reloader.reload_model import object_model as om

SIZES = (100, 1_000, 3_000)
FUNCTIONS = 300
TARGET = 2.0


class Core:
    def __init__(self, root):
        self.root = root
        self.source_registry = source.SourceRegistry(self)
        self.class_index = types.SimpleNamespace(index=collections.defaultdict(list))


# The tests' stand-ins for the module kind and a function kind.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "objects"))
from object_model_fixtures import Function, ModuleNode as Module  # noqa: E402


def text(changed):
    body = [f"def f{i}(a={i}):\n    return a + {i}\n" for i in range(FUNCTIONS)]
    if changed:
        body[FUNCTIONS // 2] = f"def f{FUNCTIONS // 2}(a=0):\n    return -a\n"
    return "\n".join(body)


def tree(core, name, path, live):
    parsed = core.source_registry.add_module(path=path, dotted_name=name)
    parsed.preprocess_module()
    parsed.process_module()
    node = Module(mod=None, py_obj=live, obj_name=name, par=None, sym=parsed,
                  source_registry=core.source_registry, path=path)
    node.build_children()
    return node


def own_kinds(core):
    core.class_index.index[Module] = [Function, om.ForeignObject]


def measure(others, text=text, register=own_kinds, functions=FUNCTIONS):
    """Median compare time and collector scans per compare, and the last
    compare's actions. `text(changed)` is the module's text, `register(core)`
    fills the kind index, other modules import one of f0 .. f<functions - 1>."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        core = Core(root)
        setattr(builtins, constants.CORE_BUILTIN_NAME, core)
        register(core)
        sys.path.insert(0, str(root))
        try:
            for index in range(others):
                path = root / f"other_{index}.py"
                path.write_text(f"import os\nfrom changed import f{index % functions}\nvalue = {index}\n")
            path = root / "changed.py"
            path.write_text(text(False))
            live = importlib.import_module("changed")
            old = tree(core, "changed", path, live)
            for index in range(others):
                name = f"other_{index}"
                importlib.import_module(name)
                parsed = core.source_registry.add_module(path=root / f"{name}.py", dotted_name=name)
                parsed.preprocess_module()
                parsed.process_module()
            path.write_text(text(True))
            sandbox = types.ModuleType("changed")
            exec(compile(text(True), str(path), "exec", dont_inherit=True), sandbox.__dict__)
            new = tree(core, "changed", path, sandbox)
            scans = []
            real = gc.get_referrers
            gc.get_referrers = lambda *objects: scans.append(objects) or real(*objects)
            times = []
            try:
                for _ in range(7):
                    start = time.perf_counter()
                    actions = old.compare(new=new)
                    times.append(time.perf_counter() - start)
            finally:
                gc.get_referrers = real
            return statistics.median(times), len(scans) // 7, actions
        finally:
            sys.path.remove(str(root))
            for name in [name for name in sys.modules if name == "changed" or name.startswith("other_")]:
                del sys.modules[name]
            delattr(builtins, constants.CORE_BUILTIN_NAME)


class ModuleUpdate:
    @classmethod
    def create_for(cls, path):
        return []


def report(check, sizes=SIZES, target=TARGET, **options):
    """Measures each program size, checks the actions, prints the rows."""
    from tessaro.reloader import reload_model

    reload_model.ModuleUpdate = ModuleUpdate
    results = {}
    for size in sizes:
        seconds, scans, actions = measure(size, **options)
        check(actions)
        results[size] = seconds, scans
        print(f"{size:>6} other modules: compare {seconds * 1000:8.2f} ms, {scans} collector scans")
    ratio = results[sizes[-1]][0] / results[sizes[0]][0]
    print(f"ratio {ratio:.2f} (target <= {target})")


def some_action(actions):
    assert len(actions) >= 1, actions


def main():
    report(some_action)


if __name__ == "__main__":
    main()
