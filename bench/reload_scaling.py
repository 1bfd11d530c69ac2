"""How a reload's time grows with the module: the reload of one save against
a plain import of the same file, for modules of small functions.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload_scaling.py
    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload_scaling.py --lines 1000000
    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload_scaling.py --edit add

Sizes default to 1,000, 10,000 and 100,000 lines; 1,000,000 (a 14 MB file)
is left to `--lines`, as each of its runs takes a minute or more. The
module is a constant, a function reading it and small functions of four
lines each, as a generated module has them. Edits (`--edit`, default all):

- constant: the constant changes;
- body: the body of one function changes;
- shift: a line is put at the top, so every function moves down a line;
- add: the live module holds the first half of the functions and the save
  adds the second half and changes one body (the plain import is of the
  whole file).

Per size and edit a fresh interpreter creates the real Core on a temporary
project (no debugger, so no frame engine), installs the import hook,
imports the module and waits for the background pass to build its tree, as
it has by the time a user saves. The file is then rewritten and
Core.on_file_modified called directly; the clock stops when it returns, and
the live function is checked to return the new value. Another fresh
interpreter without the core times a plain import of the saved file (no
bytecode cache: the reload compiles the new text too).

Printed per row: lines, functions, the plain import, the reload, and their
ratio. Target: the ratio at most 3 at every size.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from reload import write  # noqa: F401  (the child takes it from here)

EDITS = ("constant", "body", "shift", "add")
HEAD = "VALUE = 0\n\n\ndef target():\n    return VALUE\n\n\n"


def function(index):
    return f"def helper_{index}(a, b=2):\n    return a + b + {index}\n\n\n"


def count_for(lines):
    return max(1, (lines - HEAD.count("\n")) // 4)


def generate(lines, first=0, last=None):
    """The module of about `lines` lines, with the functions first..last-1."""
    last = count_for(lines) if last is None else last
    return HEAD + "".join(function(index) for index in range(first, last))


def texts(lines, edit):
    """(the text imported, the text saved) for a size and an edit."""
    whole = generate(lines)
    if edit == "add":
        half = generate(lines, last=count_for(lines) // 2)
        return half, whole.replace("    return VALUE\n", "    return VALUE + 1\n", 1)
    if edit == "constant":
        return whole, whole.replace("VALUE = 0\n", "VALUE = 1\n", 1)
    if edit == "shift":
        return whole, "# one line more\n" + whole.replace("VALUE = 0\n", "VALUE = 1\n", 1)
    return whole, whole.replace("    return VALUE\n", "    return VALUE + 1\n", 1)


CHILD = r'''
import json, os, sys, time
from pathlib import Path
sys.dont_write_bytecode = True
folder, mode, lines, edit = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, sys.argv[5])
from reload_scaling import texts, write
sys.path.insert(0, str(folder))
os.chdir(folder)
path = (folder / "scalemod.py").absolute()
imported, saved = texts(lines, edit)

if mode == "plain":
    write(path, saved)
    started = time.perf_counter()
    import scalemod
    print(json.dumps({"seconds": time.perf_counter() - started}))
    raise SystemExit(0)

write(path, imported)
from tessaro.reloader.core.core import Core
from tessaro.reloader.environ import env
from tessaro.reloader.imports import import_hook
env.print_logo = False


class Target:
    def report_info(self):
        return {"module": "scalemod", "file": "scalemod.py"}

    def run_as_main(self):
        pass


core = Core(folder, Target())
import_hook.install_import_hook()
import scalemod
if not import_hook.source_pass.wait_idle(3600):
    raise SystemExit("the background pass did not finish")
old = scalemod.target
write(path, saved)
started = time.perf_counter()
core.on_file_modified(path)
elapsed = time.perf_counter() - started
if old() != 1:
    raise SystemExit("the edit was not applied")
print(json.dumps({"seconds": elapsed}))
sys.stdout.flush()
os._exit(0)  # the heap's teardown is no part of the reload
'''


def measure(folder, mode, lines, edit):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(folder), mode, str(lines), edit,
                           str(Path(__file__).parent)], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{mode} run failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="*", default=[1000, 10000, 100000])
    parser.add_argument("--edit", choices=EDITS + ("all",), default="all")
    args = parser.parse_args()
    edits = EDITS if args.edit == "all" else (args.edit,)
    print(f"{'edit':>8} {'lines':>8} {'functions':>9} {'import s':>9} {'reload s':>9} {'ratio':>6}")
    worst = 0.0
    for edit in edits:
        for lines in args.lines:
            with tempfile.TemporaryDirectory() as temp:
                plain = measure(Path(temp), "plain", lines, edit)
            with tempfile.TemporaryDirectory() as temp:
                reload = measure(Path(temp), "core", lines, edit)
            worst = max(worst, reload / plain)
            print(f"{edit:>8} {lines:>8} {count_for(lines) + 1:>9} {plain:>9.3f} {reload:>9.3f} "
                  f"{reload / plain:>6.2f}", flush=True)
    print(f"worst ratio {worst:.2f} (target 3)")


if __name__ == "__main__":
    main()
