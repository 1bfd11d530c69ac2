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

It then prints what one node costs in a real reload: for bench/reload.py's
generated modules (functions, cached functions, classes with methods and
properties, constants, imports) a fresh interpreter creates the real Core,
imports the module and saves one-function edits, timing inside
Core.on_file_modified the building of the live tree and of the sandbox's
tree, and the comparison of the two, each divided by the nodes of the tree.
Pass --per-node-only to skip the first table.
"""

import builtins
import collections
import gc
import importlib
import json
import os
import pathlib
import statistics
import subprocess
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
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "reload_model"))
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


PER_NODE_LINES = (1_000, 10_000)

PER_NODE_CHILD = r'''
import json, statistics, sys, time
from pathlib import Path
sys.dont_write_bytecode = True
folder, edits = Path(sys.argv[1]), int(sys.argv[2])
sys.path.insert(0, str(folder))
sys.path.insert(0, sys.argv[3])
from reload import edited, start_core, write
from tessaro.reloader import reload_model
from tessaro.reloader.reload_model import module_reload

core, hooked = start_core(folder)
path = (folder / "benchmod.py").absolute()
text = path.read_text()
import benchmod
if not hooked:
    core.module_registry.create_for(py_obj=benchmod, path=path).parse()
times = {"live": [], "sandbox": [], "compare": []}
live_kind, sandbox_kind = reload_model.ModuleObject, module_reload.SandboxModule

def timed(owner, name, slot):
    real = getattr(owner, name)

    def wrapper(self, *args, **kwargs):
        started = time.perf_counter()
        try:
            return real(self, *args, **kwargs)
        finally:
            if type(self) is owner:
                times[slot].append(time.perf_counter() - started)
    setattr(owner, name, wrapper)

timed(live_kind, "compare", "compare")
real_process = live_kind.process_module

def process(self):
    started = time.perf_counter()
    try:
        return real_process(self)
    finally:
        slot = {live_kind: "live", sandbox_kind: "sandbox"}.get(type(self))
        if slot:
            times[slot].append(time.perf_counter() - started)
live_kind.process_module = process
if "process_module" in sandbox_kind.__dict__:
    raise SystemExit("the sandbox kind has its own process_module: time it too")

for value in range(1, 2 * edits + 2):
    write(path, edited(text, value))
    core.on_file_modified(path)
    if benchmod.target() != value:
        raise SystemExit(f"edit {value} not applied")
module = next(iter(core.module_registry[path].values()))
nodes = 1 + len(module.flatten())
# The first reload pays for the first builds: left out.
print(json.dumps({"nodes": nodes, **{k: statistics.median(v[1:]) for k, v in times.items()}}))
'''


def per_node(lines=PER_NODE_LINES, edits=15):
    """Per-node cost of the live tree's build, the sandbox tree's build and
    their comparison inside real reloads."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from reload import generate, write

    print(f"{'lines':>7} {'nodes':>6} {'live build us/node':>19} {'sandbox build us/node':>22} "
          f"{'compare us/node':>16}")
    for count in lines:
        with tempfile.TemporaryDirectory() as temp:
            folder = pathlib.Path(temp)
            write(folder / "benchmod.py", generate(count))
            env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
            done = subprocess.run([sys.executable, "-c", PER_NODE_CHILD, str(folder), str(edits),
                                   str(pathlib.Path(__file__).resolve().parent)],
                                  capture_output=True, text=True, env=env, timeout=600)
            if done.returncode != 0:
                raise SystemExit(f"per-node run failed:\n{done.stderr[-3000:]}")
            row = json.loads(done.stdout.strip().splitlines()[-1])
            nodes = row["nodes"]
            print(f"{count:>7} {nodes:>6} {row['live'] * 1e6 / nodes:>19.2f} "
                  f"{row['sandbox'] * 1e6 / nodes:>22.2f} {row['compare'] * 1e6 / nodes:>16.2f}")


def main():
    if "--per-node-only" not in sys.argv:
        report(some_action)
    per_node()


if __name__ == "__main__":
    main()
