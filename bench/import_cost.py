"""What importing the engine costs a program, in fresh processes.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/import_cost.py [--starts N]

Each row is one import statement run in a fresh interpreter, started N times
(at least 10). It prints the median wall time and median peak RSS that the
import adds over `python -c pass`, and the standard-library modules the row
brings in beyond those a bare interpreter has.

Targets: `import tessaro.reloader` adds at most 5 ms and 1 MiB; `import
tessaro` adds at most 2 ms.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

PACKAGES = [
    "context", "varbank", "errors", "runtime_utils", "polling", "source", "public", "config",
    "core_access", "memento_base", "environ", "reload_model", "frames", "imports", "watch", "debugger_bridge",
    "core", "cli", "plugins",
]

ROWS = [("bare interpreter", "pass"), ("import tessaro", "import tessaro"),
        ("import tessaro.reloader", "import tessaro.reloader")] + [
    (name, f"import tessaro.reloader.{name}") for name in PACKAGES]


# Measured as a user runs: with compiled files cached (a shell that sets
# PYTHONDONTWRITEBYTECODE would charge every start for compiling the shell).
ENV = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}


def one_start(code):
    """Wall seconds and peak RSS (KiB) of one fresh interpreter running code."""
    started = time.perf_counter()
    pid = os.posix_spawn(sys.executable, [sys.executable, "-c", code], ENV)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {code}")
    return elapsed, usage.ru_maxrss


def brought_in(code):
    """The stdlib modules `code` imports beyond a bare interpreter's."""
    probe = (
        "import sys\n"
        "before = set(sys.modules)\n"
        f"{code}\n"
        "new = sorted(m for m in set(sys.modules) - before\n"
        "             if not m.startswith('tessaro') and '.' not in m and not m.startswith('_'))\n"
        "print(' '.join(new))\n")
    plain = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    return plain.stdout.split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--starts", type=int, default=15)
    starts = max(10, parser.parse_args().starts)

    for _, code in ROWS:  # warm the file and bytecode caches
        one_start(code)
    samples = {label: ([], []) for label, _ in ROWS}
    # Interleaved, so that a slow moment of the machine spreads over all rows.
    for _ in range(starts):
        for label, code in ROWS:
            wall, rss = one_start(code)
            samples[label][0].append(wall)
            samples[label][1].append(rss)
    base_wall = statistics.median(samples["bare interpreter"][0])
    base_rss = statistics.median(samples["bare interpreter"][1])
    print(f"bare interpreter: {base_wall * 1000:.1f} ms, {base_rss / 1024:.1f} MiB "
          f"(medians of {starts} starts)")
    print(f"{'row':<26}{'added ms':>10}{'added MiB':>11}  stdlib brought in")
    for label, code in ROWS[1:]:
        wall = statistics.median(samples[label][0]) - base_wall
        rss = (statistics.median(samples[label][1]) - base_rss) / 1024
        modules = brought_in(code)
        print(f"{label:<26}{wall * 1000:>10.1f}{rss:>11.2f}  {len(modules)}: {' '.join(modules)}")


if __name__ == "__main__":
    main()
