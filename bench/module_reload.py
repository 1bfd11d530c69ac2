"""Cost of one reload of an edited module through ModuleUpdate, and how
often the reload reads, parses and runs the file.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/module_reload.py

A module of 50, 200 and 800 functions (each edit changes one body) is
reloaded ten times per size with a stand-in core holding the real source
registry, module registry and kind index. It prints the median time of a
reload per size, the time per function, and the file's opens, parses and
body runs per reload, counted with an audit hook.

Target: one open, one parse and one body run per reload; time per function
roughly flat across sizes.
"""

import builtins
import importlib
import os
import pathlib
import statistics
import sys
import tempfile
import time

from tessaro.reloader import source
from tessaro.reloader.context import constants
from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.class_index import ClassIndex

SIZES = (50, 200, 800)
RUNS = 10


class Plugins:
    def collect_object_kinds(self):
        return []


class Core:
    code_injector = None
    debugger_bridge = None

    def __init__(self, root):
        self.root = root
        self.plugin_manager = Plugins()


def text(count, changed):
    return "".join(f"def f{i}():\n    return {i + (1000 if i == changed else 0)}\n\n\n" for i in range(count))


def main():
    sys.dont_write_bytecode = True
    folder = pathlib.Path(tempfile.mkdtemp())
    sys.path.insert(0, str(folder))
    core = Core(folder)
    setattr(builtins, constants.CORE_BUILTIN_NAME, core)
    core.source_registry = source.SourceRegistry(core)
    core.module_registry = module_reload.ModuleRegistry(core)
    core.class_index = ClassIndex(core)
    counts = {}
    watched = set()
    active = [False]

    def count(event, args):
        if not active[0]:
            return
        if event == "open" and args[0] in watched:
            counts["open"] = counts.get("open", 0) + 1
        elif event == "compile" and len(args) > 1 and args[1] in watched and isinstance(args[0], (str, bytes)):
            counts["parse"] = counts.get("parse", 0) + 1
        elif event == "exec" and getattr(args[0], "co_filename", None) in watched:
            counts["exec"] = counts.get("exec", 0) + 1

    sys.addaudithook(count)
    print(f"{'functions':>10} {'median ms':>10} {'us/function':>12} {'open':>5} {'parse':>6} {'exec':>5}")
    for size in SIZES:
        name = f"bench_module_{size}"
        path = folder / f"{name}.py"
        path.write_text(text(size, -1))
        live = importlib.import_module(name)
        node = core.module_registry.create_for(py_obj=live, path=path.absolute())
        node.parse()
        node.sym.process_module()
        watched.add(str(path.absolute()))
        times = []
        counts.clear()
        for run in range(RUNS):
            path.write_text(text(size, run % size))
            os.utime(path, (1_700_000_000 + run, 1_700_000_000 + run))
            active[0] = True
            started = time.perf_counter()
            actions = []
            for update in module_reload.ModuleUpdate.create_for(path.absolute()):
                update.execute(actions)
            times.append(time.perf_counter() - started)
            active[0] = False
        median = statistics.median(times)
        print(f"{size:>10} {median * 1000:>10.1f} {median / size * 1e6:>12.1f} "
              f"{counts.get('open', 0) / RUNS:>5.1f} {counts.get('parse', 0) / RUNS:>6.1f} "
              f"{counts.get('exec', 0) / RUNS:>5.1f}")


if __name__ == "__main__":
    main()
