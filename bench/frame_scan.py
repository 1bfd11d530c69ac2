"""Cost of the frame reloader's scan of stopped threads.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/frame_scan.py

A guarded module is loaded through the real module registry with the frame
engine forced on. For each thread count, that many threads recurse to a
depth of 50 guarded frames and then wait in a function named
do_wait_suspend of a file named pydevd.py, as threads stopped in the
debugger do. It prints the median time of FrameReloader.scan_frames (one
walk of every stack, the innermost test included) and of
update_frames_for_actions on an empty action list (the same scan, no
restart), over several runs.

Target: the scan grows linearly with the frames on the stacks (about
T * depth), not with its square.
"""

import builtins
import importlib.util
import pathlib
import statistics
import sys
import tempfile
import threading
import time

from tessaro.reloader import source
from tessaro.reloader.context import constants, run_profile
from tessaro.reloader.frames import frame_reload
from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.class_index import ClassIndex

RUNS = 20
DEPTH = 50
THREADS = [1, 8, 32]

MODULE = '''\
import waitpoint


def descend(depth, release):
    if depth:
        return descend(depth - 1, release)
    return waitpoint.do_wait_suspend(None, None, "line", release)
'''

WAIT = '''\
def do_wait_suspend(thread, frame, event, arg):
    arg.wait(60)
'''


class PluginManager:
    plugins = []

    def collect_object_kinds(self):
        return []


class Core:
    def __init__(self, root):
        self.root = root
        self.plugin_manager = PluginManager()
        self.source_registry = source.SourceRegistry(self)
        self.debugger_bridge = None


def force_engine():
    real = run_profile.current_profile

    def forced():
        profile = real()
        profile.dev.force_frame_engine = True
        return profile

    run_profile.current_profile = forced


def median_ms(work):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    sys.dont_write_bytecode = True
    sys.setrecursionlimit(10_000)
    force_engine()
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "wait").mkdir()
        wait_path = root / "wait" / "pydevd.py"
        wait_path.write_text(WAIT)
        spec = importlib.util.spec_from_file_location("waitpoint", wait_path)
        waitpoint = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(waitpoint)
        sys.modules["waitpoint"] = waitpoint
        path = root / "stacks.py"
        path.write_text(MODULE)
        core = Core(root)
        setattr(builtins, constants.CORE_BUILTIN_NAME, core)
        core.module_registry = module_reload.ModuleRegistry(core)
        core.class_index = ClassIndex(core)
        core.code_injector = frame_reload.CodeInjector(core=core, debugger=None)
        reloader = frame_reload.FrameReloader(core, debugger=None, code_injector=core.code_injector)
        module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("stacks", path))
        node = core.module_registry.create_for(py_obj=module, path=path)
        node.parse()
        node.load_module()

        print(f"{'threads':>8}{'frames':>8}{'tracked':>9}{'scan ms':>10}{'update ms':>11}{'us/frame':>10}")
        for count in THREADS:
            release = threading.Event()
            threads = [threading.Thread(target=module.descend, args=(DEPTH, release), daemon=True)
                       for _ in range(count)]
            for thread in threads:
                thread.start()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                stacks = sys._current_frames()
                if all(thread.ident in stacks and stacks[thread.ident].f_code.co_name == "wait"
                       or _waiting(stacks.get(thread.ident)) for thread in threads):
                    break
                time.sleep(0.01)
            frames = sum(_depth(sys._current_frames()[thread.ident]) for thread in threads)
            scan = median_ms(reloader.scan_frames)
            tracked = len(reloader.frames)
            update = median_ms(lambda: reloader.update_frames_for_actions([]))
            release.set()
            for thread in threads:
                thread.join(10)
            print(f"{count:>8}{frames:>8}{tracked:>9}{scan:>10.2f}{update:>11.2f}{scan * 1000 / frames:>10.2f}")


def _waiting(frame):
    while frame is not None:
        if frame.f_code.co_name == "do_wait_suspend":
            return True
        frame = frame.f_back
    return False


def _depth(frame):
    depth = 0
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


if __name__ == "__main__":
    main()
