"""Memory over a long session of saves: one module saved again and again.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/reload_memory.py [--lines N] [--reloads K]

A fresh interpreter creates the real Core on a temporary project (no
debugger, as bench/reload.py does), installs the import hook and imports a
generated module of N lines (default 1,000: functions, cached functions,
classes with methods and properties). It then saves a one-constant edit K
times (default 500), calling Core.on_file_modified directly, and checks each
time that the live function returns the new value. The program forces no
collection; the collector runs as it would in any program.

Printed after 1, 10, 20, 50, 100, 200, ... reloads: the peak RSS of the
process, the number of objects the collector tracks, and the median time of
the reloads so far. The last lines give the growth of the peak after the
first 20 reloads (the bound is 8 MiB), the spread of the object counts
after them, and the cost of one full collection of the process's heap.
After the 50th reload and after the last, a full collection is forced, and
the resident memory and the tracked objects it leaves are compared: the
bounds are 1 MiB and 1% of the objects.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from reload import generate, write  # noqa: E402

CHILD = r'''
import gc, json, os, resource, statistics, sys, time
from pathlib import Path
sys.dont_write_bytecode = True
folder, reloads = Path(sys.argv[1]), int(sys.argv[2])
sys.path.insert(0, str(folder))
os.chdir(folder)
path = (folder / "benchmod.py").absolute()
text = path.read_text()
sys.path.insert(0, sys.argv[3])
from reload import start_core, write

core, _ = start_core(folder)
import benchmod

marks = {1, 10, 20} | set(range(50, reloads + 1, 50)) | {100, reloads}
settled = min(50, reloads)
rows, times, collected = [], [], []


def after_full_collection():
    gc.collect()
    with open("/proc/self/statm") as statm:
        resident = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    return resident, len(gc.get_objects())


for value in range(1, reloads + 1):
    write(path, text.replace("VALUE = 0", f"VALUE = {value}", 1))
    started = time.perf_counter()
    core.on_file_modified(path)
    times.append(time.perf_counter() - started)
    if benchmod.target() != value:
        raise SystemExit(f"edit {value} not applied")
    if value in marks:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        rows.append((value, peak, len(gc.get_objects()), statistics.median(times) * 1000))
    if value in (settled, reloads):
        collected.append((value, *after_full_collection()))
started = time.perf_counter()
gc.collect()
full_pass = (time.perf_counter() - started) * 1000
print(json.dumps({"rows": rows, "full_pass_ms": full_pass, "tracked": len(gc.get_objects()),
                  "collected": collected}))
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--reloads", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        folder = Path(temp)
        write(folder / "benchmod.py", generate(args.lines))
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, "-c", CHILD, str(folder), str(args.reloads), str(Path(__file__).parent)],
                              capture_output=True, text=True, env=env, timeout=3600)
    if done.returncode != 0:
        raise SystemExit(f"run failed:\n{done.stderr[-3000:]}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    rows = result["rows"]
    print(f"{args.lines}-line module, {args.reloads} reloads of a one-constant edit")
    print(f"{'reloads':>8} {'peak RSS MiB':>13} {'gc objects':>11} {'median reload ms':>17}")
    for reloads, peak, objects, median in rows:
        print(f"{reloads:>8} {peak:>13.1f} {objects:>11} {median:>17.2f}")
    later = [row for row in rows if row[0] >= 20]
    growth = later[-1][1] - later[0][1]
    counts = [row[2] for row in later]
    print(f"peak RSS growth after the first 20 reloads: {growth:.1f} MiB (bound 8 MiB): "
          f"{'ok' if growth <= 8 else 'OVER'}")
    print(f"gc objects after the first 20 reloads: {min(counts)} to {max(counts)}")
    (first, rss_first, objects_first), (last, rss_last, objects_last) = result["collected"]
    rss_growth, object_growth = rss_last - rss_first, (objects_last - objects_first) / objects_first
    print(f"after a full collection at reload {first} and at reload {last}: resident "
          f"{rss_first:.1f} -> {rss_last:.1f} MiB ({rss_growth:+.1f} MiB, bound 1 MiB), objects "
          f"{objects_first} -> {objects_last} ({object_growth:+.2%}, bound 1%): "
          f"{'ok' if rss_growth <= 1 and object_growth <= 0.01 else 'OVER'}")
    print(f"one full collection of this process ({result['tracked']} tracked objects): "
          f"{result['full_pass_ms']:.2f} ms")


if __name__ == "__main__":
    main()
