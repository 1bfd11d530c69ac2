"""What starting the file watcher costs, and what one watched-path test costs.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/watch_start.py [--folders N ...]

For projects of N folders (default 1,000, 3,000 and 10,000, spread like a
project with a .git object store and a venv) it prints the median of
several runs of SourceWatcher.start: the observer schedules the root
recursively, and its inotify emitter walks every folder below it to add a
watch before the target program runs. It also prints the median cost of
one is_watched_path call with the default globs, with the match forms kept
and with a list changed before each call (the forms made again).
"""

import argparse
import builtins
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from tessaro.reloader import source
from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import constants
from tessaro.reloader.watch.file_watcher import SourceWatcher


class Core:
    def __init__(self, root):
        self.root = root

        class Config(BaseConfig):
            watched_paths = ["**/*.py"]
            ignored_paths = []

        self.config = Config()
        setattr(builtins, constants.CORE_BUILTIN_NAME, self)
        self.source_registry = source.SourceRegistry(self)


def make_project(root, folders):
    """About a third of the folders under .git/objects, a third in a venv,
    the rest in the project's packages, each with a module."""
    made = 0
    third = max(folders // 3, 1)
    for index in range(third):
        (root / ".git/objects" / f"{index:04x}").mkdir(parents=True, exist_ok=True)
    made += third
    for index in range(third):
        folder = root / "venv/lib/python3.11/site-packages" / f"pkg{index // 20}" / f"sub{index % 20}"
        folder.mkdir(parents=True, exist_ok=True)
    made += third
    for index in range(folders - made):
        folder = root / "src" / f"pkg{index // 30}" / f"mod{index % 30}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "m.py").write_text("x = 1\n")
    return sum(1 for _ in os.walk(root))


def callbacks():
    return SourceWatcher.Callbacks(*([lambda *_: None] * 7))


def time_start(root, runs):
    times = []
    for _ in range(runs):
        watcher = SourceWatcher(core=Core(root), callbacks=callbacks())
        started = time.perf_counter()
        watcher.start()
        times.append(time.perf_counter() - started)
        watcher.stop()
        watcher.observer.join()
    return statistics.median(times)


def time_tests(root, count=20_000):
    watcher = SourceWatcher(core=Core(root), callbacks=callbacks())
    path = root / "src/pkg0/mod0/m.py"
    watcher.is_watched_path(path)
    started = time.perf_counter()
    for _ in range(count):
        watcher.is_watched_path(path)
    kept = (time.perf_counter() - started) / count
    started = time.perf_counter()
    for index in range(count // 20):
        watcher.ignored_globs[:] = [f"x{index}/*"]
        watcher.is_watched_path(path)
    rebuilt = (time.perf_counter() - started) / (count // 20)
    return kept, rebuilt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folders", type=int, nargs="*", default=[1_000, 3_000, 10_000])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}")
    for folders in args.folders:
        with tempfile.TemporaryDirectory() as temporary:
            root = Path(temporary).resolve() / "proj"
            root.mkdir()
            walked = make_project(root, folders)
            median = time_start(root, args.runs)
            print(f"start, {walked:6d} folders: {median * 1000:8.1f} ms  ({median / walked * 1e6:.1f} us per folder)")
    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary).resolve() / "proj"
        root.mkdir()
        make_project(root, 30)
        kept, rebuilt = time_tests(root)
        print(f"is_watched_path: {kept * 1e6:.1f} us with kept match forms, {rebuilt * 1e6:.1f} us when made again")


if __name__ == "__main__":
    main()
