"""How long a save takes to show in a program whose threads keep the
interpreter busy, against the same program idle.

Run with the built package installed in the venv, for instance:

    .venv/bin/python bench/busy_threads.py [--threads 0 8] [--saves 15]

For each thread count it starts `python -m tessaro run --file app.py` on a
temporary project whose program starts that many threads spinning in tight
Python loops, then polls a function of an imported module every 5 ms from the
main thread. Each save rewrites the module (a new file moved over the old,
mtime bumped, as editors do) so that the function returns a new number; the
program prints time.monotonic() when it first sees that number, and the
latency is that time minus the moment before the save. The median and the
slowest of the saves are printed. The clock is CLOCK_MONOTONIC, shared by the
two processes on Linux.

Then, per thread count, it times the reload alone: a fresh interpreter
creates the real Core on a project with a module of about 1,000 lines (from
bench/reload.py), starts the spinning threads and calls Core.on_file_modified
after each edit, once as the core runs it and once with sys.setswitchinterval
made a no-op, so that the reload runs at the program's 5 ms interval.
"""

import argparse
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

APP = """\
import sys, threading, time
import counter

def spin():
    n = 0
    while True:
        n += 1

for _ in range({threads}):
    threading.Thread(target=spin, daemon=True).start()

last = None
while True:
    value = counter.value()
    if value != last:
        print("seen", value, time.monotonic(), flush=True)
        last = value
    time.sleep(0.005)
"""


def save(path, value):
    scratch = path.with_name(path.name + ".tmp")
    scratch.write_text(f"def value():\n    return {value}\n")
    stat = path.stat()
    os.utime(scratch, (stat.st_atime + 2, stat.st_mtime + 2))
    os.replace(scratch, path)


def wait_seen(lines, value, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        if line is None:
            raise SystemExit("the program ended")
        words = line.split()
        if words[:2] == ["seen", str(value)]:
            return float(words[2])


def measure(threads, saves):
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "app.py").write_text(APP.format(threads=threads))
        counter = root / "counter.py"
        counter.write_text("def value():\n    return 0\n")
        env = dict(os.environ, TS_PRINTLOGO="False", TS_VERBOSE="False")
        process = subprocess.Popen([sys.executable, "-m", "tessaro", "run", "--file", "app.py"], cwd=root, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = queue.Queue()

        def read():
            for line in process.stdout:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        try:
            wait_seen(lines, 0)
            # One untimed save: the first reload builds what later ones reuse.
            save(counter, 1)
            wait_seen(lines, 1)
            latencies = []
            for value in range(2, saves + 2):
                time.sleep(0.8)  # past the grace period of the previous save
                before = time.monotonic()
                save(counter, value)
                latencies.append(wait_seen(lines, value) - before)
            return latencies
        finally:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


DIRECT = r'''
import json, os, statistics, sys, threading, time
from pathlib import Path
sys.dont_write_bytecode = True
folder, threads, keep_interval = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
sys.path.insert(0, str(folder))
sys.path.insert(0, sys.argv[4])
os.chdir(folder)
from reload import edited, start_core, write
from tessaro.reloader.environ import env
env.verbose = False
core, _ = start_core(folder)
path = (folder / "benchmod.py").absolute()
text = path.read_text()
import benchmod
if keep_interval:
    sys.setswitchinterval = lambda interval: None

def spin():
    n = 0
    while True:
        n += 1

for _ in range(threads):
    threading.Thread(target=spin, daemon=True).start()
times = []
for value in range(1, int(sys.argv[5]) + 2):
    write(path, edited(text, value))
    started = time.perf_counter()
    core.on_file_modified(path)
    times.append(time.perf_counter() - started)
    assert benchmod.target() == value
print(json.dumps(statistics.median(times[1:])))
os._exit(0)
'''


def reload_alone(threads, keep_interval, saves):
    sys.path.insert(0, str(Path(__file__).parent))
    from reload import generate

    with tempfile.TemporaryDirectory() as folder:
        (Path(folder) / "benchmod.py").write_text(generate(1000))
        result = subprocess.run([sys.executable, "-c", DIRECT, folder, str(threads), "1" if keep_interval else "0",
                                 str(Path(__file__).parent), str(saves)],
                                capture_output=True, text=True, check=True, timeout=600)
        return float(result.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[0, 8])
    parser.add_argument("--saves", type=int, default=15)
    options = parser.parse_args()
    for threads in options.threads:
        latencies = measure(threads, options.saves)
        print(f"{threads:2d} busy threads: save to visible: median {statistics.median(latencies):.3f} s, "
              f"slowest {max(latencies):.3f} s over {len(latencies)} saves")
    for threads in options.threads:
        window = reload_alone(threads, False, options.saves)
        plain = reload_alone(threads, True, options.saves)
        print(f"{threads:2d} busy threads: Core.on_file_modified alone, median: {window * 1000:.1f} ms "
              f"(at the program's interval: {plain * 1000:.1f} ms)")


if __name__ == "__main__":
    main()
