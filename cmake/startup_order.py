"""Remakes cmake/startup_order.txt: the extension's functions that a run's start calls.

    /usr/bin/python3 cmake/startup_order.py [--python .venv/bin/python] [--package DIR ...]

It starts two programs under the engine as a user does (`python -m tessaro
run --file ...`, bytecode cached): an empty one and the 200-module program of
bench/startup.py, each under valgrind's callgrind, and writes the mangled
names of the extension's functions that ran, in the order they were first
seen, the empty program's first. The link (CMakeLists.txt) lays those
functions out together in that order. Each --package is a folder holding a
`tessaro` package to profile (put first on PYTHONPATH), for instance a
release build linked without stripping, whose inlining leaves other
functions than the development build's; without one, the package the
interpreter finds. Run it again after large changes to the start; a stale
list costs memory, never correctness.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUTPUT = HERE / "startup_order.txt"
HEADER = """\
# The extension's functions that a run's start calls, in the order they first
# run: the link lays them out together. Made by cmake/startup_order.py.
"""

# A compressed callgrind name: "(id) name" on first use, "(id)" after it.
COMPRESSED = re.compile(r"\((\d+)\)(?: (.*))?")


def expand(text, table):
    found = COMPRESSED.fullmatch(text)
    if not found:
        return text
    ident, name = found.groups()
    if name is not None:
        table[ident] = name
    return table.get(ident)


def functions_run(profile, library):
    """Names of the functions of `library` in a callgrind profile, first seen first."""
    objects, names, order = {}, {}, {}
    current, callee_object = None, None
    for line in profile.read_text(errors="replace").splitlines():
        key, _, rest = line.partition("=")
        if key == "ob":
            current = expand(rest, objects)
        elif key == "cob":
            callee_object = expand(rest, objects)
        elif key in ("fn", "cfn"):
            name = expand(rest, names)
            where = current if key == "fn" else (callee_object or current)
            if key == "cfn":
                callee_object = None
            if where and where == library and name and not name.startswith("0x"):
                # A recursive cycle's copies are named "f'2".
                order.setdefault(re.sub(r"'\d+$", "", name), None)
    return list(order)


def profile_start(python, env, folder, script, out):
    command = [python, "-m", "tessaro", "run", "--file", script]
    # Twice plain first: bytecode and the project's caches are then as a
    # user's second start finds them.
    for _ in range(2):
        subprocess.run(command, cwd=folder, env=env, capture_output=True, check=True)
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", *command],
                   cwd=folder, env=env, capture_output=True, check=True)


def environment(package):
    env = dict(os.environ)
    if package:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(package).resolve()), env.get("PYTHONPATH")]))
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--package", action="append", default=[], help="a folder with a tessaro package")
    arguments = parser.parse_args()
    sys.path.insert(0, str(ROOT / "bench"))
    import startup

    order = {}
    for package in arguments.package or [None]:
        env = environment(package)
        library = subprocess.run([arguments.python, "-c", "import tessaro.reloader as r; print(r.__file__)"],
                                 env=env, capture_output=True, text=True, check=True).stdout.strip()
        library = os.path.realpath(library)
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            startup.make_project(folder, 200, 40_000)
            for script in ("empty.py", "main.py"):
                out = folder / f"{script}.callgrind"
                profile_start(arguments.python, env, folder, script, out)
                for name in functions_run(out, library):
                    order.setdefault(name, None)
    OUTPUT.write_text(HEADER + "".join(f"{name}\n" for name in order))
    print(f"{len(order)} functions written to {OUTPUT}")


if __name__ == "__main__":
    main()
