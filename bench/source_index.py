"""Speed of the source index against the interpreter's own parser.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/source_index.py

For generated modules of 1,000, 10,000 and 50,000 lines it prints three
ratios, each the median of several runs in this process:

  (a) preprocess_module plus process_module of a file not in the cache,
      against ast.parse of the same text;
  (b) a disk-cache hit (the module read, its stored key tree loaded and its
      lines set), against ast.parse;
  (c) diff_source_lines after one edit in the middle, against ast.parse.

Targets: (a) <= 2.0, (b) <= 0.5, (c) <= 0.2.
"""

import ast
import builtins
import gc
import pathlib
import statistics
import sys
import tempfile
import time

from tessaro.reloader import source
from tessaro.reloader.context import constants

SIZES = (1_000, 10_000, 50_000)
TARGETS = {"a": 2.0, "b": 0.5, "c": 0.2}


class Core:
    def __init__(self, root):
        self.root = root
        self.source_registry = source.SourceRegistry(self)


def generate(lines):
    """A module of about `lines` lines: imports, assignments, decorated
    functions and classes with methods and properties."""
    out = ["import os", "import sys as system", "from functools import lru_cache, wraps", ""]
    index = 0
    while len(out) < lines:
        index += 1
        out += [
            f"LIMIT_{index} = {index} * 3",
            f"NAMES_{index} = ['a{index}', 'b{index}', os.path.join('x', 'y')]",
            "",
            "@lru_cache(maxsize=None)",
            f"def compute_{index}(value, *args, scale={index}, **options):",
            f'    """Computes item {index}."""',
            f"    total = value * scale + LIMIT_{index}",
            "    for item in args:",
            "        total += item",
            "    return total",
            "",
            f"class Holder{index}(object):",
            f"    kind = 'holder-{index}'",
            "",
            "    def __init__(self, value):",
            "        self.value = value",
            "",
            "    @property",
            "    def doubled(self):",
            f"        return self.value * 2 + {index}",
            "",
            "    def apply(self, function=lambda x: x + 1):",
            "        return function(self.value)",
            "",
        ]
    return "\n".join(out) + "\n"


def timed(work, runs):
    times = []
    for _ in range(runs):
        # The garbage of earlier runs (key trees are cyclic) would otherwise
        # be collected, at a cost growing with each run, inside later ones.
        gc.collect()
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    base = pathlib.Path(tempfile.mkdtemp(prefix="source-index-bench-"))
    folder = base / "src"
    folder.mkdir()
    roots = iter(range(1_000_000))
    print(f"{'lines':>7} {'ast.parse ms':>13} {'(a)':>7} {'(b)':>7} {'(c)':>7}")
    failed = []
    for size in SIZES:
        runs = 7 if size < 50_000 else 3
        text = generate(size)
        path = folder / f"module_{size}.py"
        path.write_text(text)
        parse = timed(lambda: ast.parse(text), runs)

        def fresh_core():
            root = base / f"root{next(roots)}"
            root.mkdir()
            core = Core(root)
            setattr(builtins, constants.CORE_BUILTIN_NAME, core)
            return core

        def parse_and_process():
            core = fresh_core()
            module = core.source_registry.add_module(path=path, dotted_name="bench_module")
            module.preprocess_module()
            module.process_module()
            # Unpublished, so the collection before the next run frees this
            # run's trees instead of leaving them to be collected inside it.
            delattr(builtins, constants.CORE_BUILTIN_NAME)

        cold = timed(parse_and_process, runs)

        core = fresh_core()
        stored = core.source_registry.add_module(path=path, dotted_name="bench_module")
        stored.preprocess_module()
        stored.process_module()

        def cache_hit():
            module = core.source_registry.add_module(path=path, dotted_name="bench_module")
            module.preprocess_module()
            assert module.key.from_cache

        hit = timed(cache_hit, runs)

        lines = text.splitlines(keepends=True)
        middle = len(lines) // 2
        edited_path = folder / f"edited_{size}.py"
        edited_path.write_text("".join(lines[:middle] + ["inserted = 'one edit'\n"] + lines[middle:]))
        old_span = stored.span
        new_span = source.ParsedModule(path=edited_path, module_name="edited").span
        target = len(lines) - 5
        assert source.diff_source_lines(old_span, new_span, target) == target + 1
        diff = timed(lambda: source.diff_source_lines(old_span, new_span, target), runs)

        ratios = {"a": cold / parse, "b": hit / parse, "c": diff / parse}
        print(f"{size:>7} {parse * 1000:>13.1f} {ratios['a']:>7.2f} {ratios['b']:>7.2f} {ratios['c']:>7.3f}")
        failed += [f"({name}) at {size} lines" for name, value in ratios.items() if value > TARGETS[name]]
    print("targets: (a) <= 2.0, (b) <= 0.5, (c) <= 0.2")
    if failed:
        print("over target: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
