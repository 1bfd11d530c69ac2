"""Cost of the reload guards on ordinary calls.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload_guards.py

One module file is loaded twice in this process: through inject_module (the
frame engine forced on, a stand-in core, no plug-ins) and compiled plainly.
Three workloads run on each, alternating: recursive fib(25), a loop of
1,000,000 method calls and a loop of 1,000,000 calls of a small function.
It prints, per workload, the medians of several runs and guarded over plain
time.

Target: <= 1.05 for each.
"""

import ast
import builtins
import gc
import pathlib
import statistics
import sys
import tempfile
import time
import types

from tessaro.reloader import source
from tessaro.reloader.context import constants, run_profile
from tessaro.reloader.frames import frame_reload

RUNS = 15
TARGET = 1.05

MODULE = '''\
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


class Counter:
    def __init__(self):
        self.count = 0

    def step(self, by):
        self.count += by
        return self.count


def add(a, b):
    return a + b


def method_loop(calls):
    counter = Counter()
    step = counter.step
    for _ in range(calls):
        step(1)
    return counter.count


def function_loop(calls):
    total = 0
    for i in range(calls):
        total = add(total, i)
    return total
'''

WORKLOADS = {
    "fib(25)": lambda module: module.fib(25),
    "1,000,000 method calls": lambda module: module.method_loop(1_000_000),
    "1,000,000 function calls": lambda module: module.function_loop(1_000_000),
}


class PluginManager:
    plugins = []


class Core:
    def __init__(self, root):
        self.root = root
        self.plugin_manager = PluginManager()
        self.source_registry = source.SourceRegistry(self)


def force_engine():
    real = run_profile.current_profile

    def forced():
        profile = real()
        profile.dev.force_frame_engine = True
        return profile

    run_profile.current_profile = forced


def load(path, code, name):
    module = types.ModuleType(name)
    module.__file__ = str(path)
    exec(code, module.__dict__)
    return module


def main():
    sys.dont_write_bytecode = True
    force_engine()
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        path = root / "workloads.py"
        path.write_text(MODULE)
        core = Core(root)
        setattr(builtins, constants.CORE_BUILTIN_NAME, core)
        assert frame_reload.frame_engine_enabled()
        injector = frame_reload.CodeInjector(core=core, debugger=None)
        parsed = core.source_registry.add_module(path=path, dotted_name="workloads")
        parsed.preprocess_module()
        parsed.process_module()
        guarded = load(path, injector.inject_module(parsed, ast.parse(MODULE)), "workloads")
        plain = load(path, compile(MODULE, str(path), "exec", dont_inherit=True), "plain")
        assert frame_reload.CodeInjector.is_injected(guarded.fib.__code__)

        print(f"{'workload':<26}{'plain ms':>10}{'guarded ms':>12}{'ratio':>8}")
        worst = 0.0
        for title, work in WORKLOADS.items():
            times = {"plain": [], "guarded": []}
            for module in (plain, guarded):  # warm up the specialising interpreter
                work(module)
            gc.disable()
            try:
                for _ in range(RUNS):
                    for kind, module in (("plain", plain), ("guarded", guarded)):
                        start = time.perf_counter()
                        work(module)
                        times[kind].append(time.perf_counter() - start)
            finally:
                gc.enable()
            plain_ms = statistics.median(times["plain"]) * 1000
            guarded_ms = statistics.median(times["guarded"]) * 1000
            ratio = guarded_ms / plain_ms
            worst = max(worst, ratio)
            print(f"{title:<26}{plain_ms:>10.1f}{guarded_ms:>12.1f}{ratio:>8.3f}")
        print(f"worst ratio {worst:.3f} (target <= {TARGET})")


if __name__ == "__main__":
    main()
