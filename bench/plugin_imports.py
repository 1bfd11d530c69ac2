"""What the plug-in manager costs each import statement.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/plugin_imports.py [--modules N ...]

The import hook hands every module an import statement returns to
FrameworkPluginManager.on_module_imported. With four plug-in classes
waiting (none of whose libraries is imported) and N modules announced
already (default 100, 1,000 and 10,000), it prints the median cost of one
call for a module announced before (the common case: most imports return a
module already seen) and for a new one, beside the cost of a plain
`import json` of a loaded module for scale.
"""

import argparse
import statistics
import time
import timeit
import types

from tessaro.reloader.plugins import FrameworkPlugin, FrameworkPluginManager


class Core:
    class_index = None
    code_injector = None


def waiting_classes():
    return [type(f"{name}Plugin", (FrameworkPlugin,), {"name": name})
            for name in ("Flask", "Pandas", "Django", "Sqlalchemy")]


def per_call(statement, number, repeat=7, **names):
    runs = timeit.repeat(statement, globals=names, number=number, repeat=repeat)
    return statistics.median(runs) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modules", type=int, nargs="*", default=[100, 1_000, 10_000])
    arguments = parser.parse_args()
    import json  # noqa: F401  (loaded, so the import below is a lookup)
    print(f"import json (loaded): {per_call('import json', 100_000):.0f} ns")
    print(f"{'announced':>10} {'seen module':>12} {'new module':>11}")
    for count in arguments.modules:
        manager = FrameworkPluginManager(Core())
        manager.plugin_classes[:] = waiting_classes()
        modules = [types.ModuleType(f"package{index}.module") for index in range(count)]
        for module in modules:
            manager.on_module_imported(module)
        seen = per_call("call(module)", 100_000, call=manager.on_module_imported, module=modules[count // 2])
        fresh = [types.ModuleType(f"fresh{index}") for index in range(20_000)]
        started = time.perf_counter()
        for module in fresh:
            manager.on_module_imported(module)
        new = (time.perf_counter() - started) / len(fresh) * 1e9
        print(f"{count:>10} {seen:>9.0f} ns {new:>8.0f} ns")


if __name__ == "__main__":
    main()
