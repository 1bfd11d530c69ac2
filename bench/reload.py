"""What a hot reload of a one-function edit costs, against importlib.reload.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload.py [--lines N ...] [--edits K]

For generated modules of 100, 1,000 and 10,000 lines (functions, classes with
methods, decorators, constants, imports) it starts, per size, a fresh
interpreter that creates the real Core on a temporary project (no debugger,
so no frame engine), installs the import hook and imports the module. It
then times edits of one function: the file is rewritten, Core.on_file_modified
is called directly, and the clock stops when the old function object returns
the new body's value. Each timed edit follows an untimed one; the median of
K edits (default 9) is printed, and the mean of every edit after the first
(timed and untimed): the median leaves out the saves that pay for the spaced
full collection, which the mean shows. The first reload after the import, before
the background pass, is printed too; so is, from another interpreter, the
first reload of a user who saves a moment after the start ("idle first":
once the background pass has built the trees and the class index, against
importlib.reload's first reload after the same pause of about 2 s); and so
is the new text's tree alone:
built from the live module's tree, and processed whole without the key cache.
A first reload is one sample per interpreter, so the first reloads (before
the background pass, idle, and importlib.reload's) are the medians of
--firsts fresh interpreters per mode (default 7), started in turn.

A second interpreter started by the same run times importlib.reload of the
same file with the same edits, in a plain interpreter without the core, and
a third IPython's autoreload (`ModuleReloader.check()`, which reloads the
modules whose files changed and patches the old functions and classes),
where IPython is installed (Debian's python3-ipython). An edit counts only
when the function object taken before it returns the new value: a reload
that rebinds the module's name alone fails the run (importlib.reload,
which only rebinds, is checked through the module's name).

Printed per size: the medians and the engine's ratio to importlib.reload and
to autoreload (below 1: the engine is faster); targets: at most 1.5 times
importlib.reload at 1,000 and 10,000 lines, the first reload at most 3 times
its first one, and below autoreload.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HEADER = "import functools\nimport os\nimport collections\nfrom dataclasses import dataclass\n\n"


def generate(lines):
    """A module of about `lines` lines; `target()` returns the edited value."""
    parts = [HEADER, "VALUE = 0\n\n\ndef target():\n    return VALUE\n\n\n"]
    count = sum(p.count("\n") for p in parts)
    index = 0
    while count < lines:
        block = textwrap.dedent(f"""\
            LIMIT_{index} = {index}


            def helper_{index}(a, b=2):
                total = a + b + LIMIT_{index}
                return total * 2


            @functools.lru_cache(maxsize=None)
            def cached_{index}(n):
                return n + {index}


            class Shape{index}:
                sides = {index % 7}

                def __init__(self, size):
                    self.size = size

                def area(self):
                    return self.size * self.sides

                @property
                def double(self):
                    return self.size * 2


            """)
        parts.append(block)
        count += block.count("\n")
        index += 1
    return "".join(parts)


def edited(text, value):
    return text.replace("def target():\n    return", f"def target():\n    return {value} +", 1) \
        if value else text


def start_core(folder):
    """The real Core on `folder` (no debugger), with the import hook
    installed where there is one: (core, whether the hook is installed)."""
    from tessaro.reloader.core.core import Core
    from tessaro.reloader.environ import env
    from tessaro.reloader.imports import import_hook
    env.print_logo = False

    class Target:
        def report_info(self):
            return {"module": "benchmod", "file": "benchmod.py"}

        def run_as_main(self):
            pass

    core = Core(folder, Target())
    hooked = hasattr(import_hook, "install_import_hook")
    if hooked:
        import_hook.install_import_hook()
    return core, hooked


def write(path, text):
    temporary = path.with_suffix(".tmp")
    temporary.write_text(text)
    stamp = path.stat().st_mtime + 1 if path.exists() else None
    os.replace(temporary, path)
    if stamp:
        os.utime(path, (stamp, stamp))


CHILD = r'''
import importlib, json, os, sys, time
from pathlib import Path
sys.dont_write_bytecode = True
folder, mode, edits = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sys.path.insert(0, str(folder))
os.chdir(folder)
path = (folder / "benchmod.py").absolute()
text = path.read_text()
sys.path.insert(0, sys.argv[4])
from reload import edited, write

if mode in ("core", "core_idle"):
    from reload import start_core
    core, hooked = start_core(folder)

    def reload(module):
        core.on_file_modified(path)
elif mode == "ipython":
    from IPython.extensions.autoreload import ModuleReloader
    reloader = ModuleReloader()
    reloader.enabled = True
    reloader.check_all = True

    def reload(module):
        reloader.check()
else:
    def reload(module):
        importlib.reload(module)

import benchmod
if mode == "core_idle":
    # As a user saves, a moment after the start: the background pass has
    # built the trees and the class index.
    from tessaro.reloader.imports import import_hook
    deadline = time.monotonic() + 30
    time.sleep(import_hook.source_pass.idle_delay + 0.5)
    while import_hook.source_pass.pending and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
elif mode == "plain_idle":
    # The same pause before importlib.reload's first reload: a process that
    # slept starts with colder caches, whichever reloads.
    time.sleep(2.0)
if mode == "core" and not hooked:
    # Registered as the import hook registers what it loads.
    node = core.module_registry.create_for(py_obj=benchmod, path=path)
    node.parse()
if mode == "ipython":
    reloader.check()                # takes note of the modules and their times
old = benchmod.target
results = {"first": None, "times": []}
value = 0

def one_edit():
    global value
    value += 1
    write(path, edited(text, value))
    started = time.perf_counter()
    reload(benchmod)
    elapsed = time.perf_counter() - started
    # The engine and autoreload patch in place: the function taken before
    # the first edit must run the new body (a reload that only rebinds the
    # module's name leaves it as it was). importlib.reload only rebinds.
    checked = benchmod.target if mode.startswith("plain") else old
    if checked() != value:
        raise SystemExit(f"edit {value} not applied to the old function (it returns {checked()!r})")
    return elapsed

results["first"] = one_edit()
if mode in ("core_idle", "plain_idle") or edits == 0:
    print(json.dumps(results))
    raise SystemExit(0)
results["every"] = []
for _ in range(edits):
    results["every"].append(one_edit())  # not in the median
    results["times"].append(one_edit())
    results["every"].append(results["times"][-1])

if mode == "core":
    # The new text's tree alone: built from the live module's, and processed
    # whole (without the key cache) as it was before.
    from tessaro.reloader import source
    live = next(iter(core.module_registry[path].values())).parsed_module
    write(path, edited(text, value + 1))

    def built():
        return source.ParsedModule(path=path, module_name="benchmod").build_from(live)

    def processed():
        for stored in (folder / ".tessaro" / "sources").glob("*.pkl"):
            stored.unlink()
        module = source.ParsedModule(path=path, module_name="benchmod")
        module.preprocess_module()
        module.process_module()

    for name, build in (("tree", built), ("full_tree", processed)):
        results[name] = []
        for _ in range(edits):
            started = time.perf_counter()
            build()
            results[name].append(time.perf_counter() - started)
print(json.dumps(results))
'''


def measure(folder, mode, edits):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(folder), mode, str(edits),
                           str(Path(__file__).parent)], capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"{mode} run failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="*", default=[100, 1000, 10000])
    parser.add_argument("--edits", type=int, default=9)
    parser.add_argument("--firsts", type=int, default=7,
                        help="fresh interpreters, per mode, for the first reloads' medians")
    args = parser.parse_args()
    modes = ("core", "core_idle", "plain", "plain_idle") + (("ipython",) if importlib.util.find_spec("IPython") else ())
    if "ipython" not in modes:
        print("IPython is not installed: no autoreload column")
    print(f"{'lines':>7} {'core ms':>9} {'reload ms':>10} {'ratio':>6} {'core mean':>10} {'autoreload ms':>14} {'ratio':>6} "
          f"{'core first':>11} {'reload first':>13} {'ratio':>6} {'idle first':>11} {'reload idle':>12} {'ratio':>6} "
          f"{'tree ms':>8} {'full tree ms':>13}")
    for lines in args.lines:
        with tempfile.TemporaryDirectory() as temp:
            folder = Path(temp)
            text = generate(lines)
            runs = {}
            firsts = {"core": [], "core_idle": [], "plain": [], "plain_idle": []}
            for mode in modes:
                write(folder / "benchmod.py", text)
                runs[mode] = measure(folder, mode, args.edits)
                if mode in firsts:
                    firsts[mode].append(runs[mode]["first"])
            # A first reload is one sample per interpreter: more of them,
            # interleaved, so that the host's drift falls on every mode.
            for _ in range(args.firsts - 1):
                for mode in firsts:
                    write(folder / "benchmod.py", text)
                    firsts[mode].append(measure(folder, mode, 0)["first"])
            core = statistics.median(runs["core"]["times"]) * 1000
            plain = statistics.median(runs["plain"]["times"]) * 1000
            if "ipython" in runs:
                autoreload = statistics.median(runs["ipython"]["times"]) * 1000
                against = f"{autoreload:>14.2f} {core / autoreload:>6.2f}"
            else:
                against = f"{'-':>14} {'-':>6}"
            first, idle_first, plain_first, plain_idle = (
                statistics.median(firsts[mode]) * 1000 for mode in ("core", "core_idle", "plain", "plain_idle"))
            mean = statistics.mean(runs["core"]["every"]) * 1000
            print(f"{lines:>7} {core:>9.2f} {plain:>10.2f} {core / plain:>6.2f} {mean:>10.2f} {against} "
                  f"{first:>11.2f} {plain_first:>13.2f} {first / plain_first:>6.2f} "
                  f"{idle_first:>11.2f} {plain_idle:>12.2f} {idle_first / plain_idle:>6.2f} "
                  f"{statistics.median(runs['core']['tree']) * 1000:>8.2f} "
                  f"{statistics.median(runs['core']['full_tree']) * 1000:>13.2f}", flush=True)


if __name__ == "__main__":
    main()
