"""The per-call cost of a small function in a debug session, as an IDE has it.

Run with the built package importable by the interpreter, for instance:

    .venv/bin/python bench/debug_session.py

A program times calls of a two-line function, stops at a breakpoint, where
the IDE-side peer of the tests asks once for the frame's variables
(CMD_GET_FRAME: pydevd then builds its type map, which imports Django's
forms where Django is installed), and times the calls again. It runs under
Debian's pydevd alone and under `python -m tessaro pydev_proxy`. The cost
after the variables request should stay within 1.2 times the cost before it.
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "debugger_bridge"))

from ide_peer import IdeSession  # noqa: E402

PYDEVD = "/usr/lib/python3/dist-packages/pydevd.py"

APP = """\
import time


def small(x):
    return x + 1


def measure(n=200_000):
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for i in range(n):
            small(i)
        spent = (time.perf_counter() - start) / n * 1e9
        best = spent if best is None else min(best, spent)
    return best


def pause():
    return 0  # the breakpoint


print("COST", measure(), flush=True)
pause()
print("COST", measure(), flush=True)
"""
BREAK_LINE = APP.splitlines().index("    return 0  # the breakpoint") + 1


def session_costs(folder, plain):
    ide = IdeSession(folder, PYDEVD, plain=plain)
    try:
        ide.set_break(os.path.join(folder, "app.py"), BREAK_LINE)
        ide.run()
        before = float(ide.output_line("COST", timeout=300))
        stop = ide.next_stop()
        ide.get_frame(stop)
        ide.resume(stop)
        after = float(ide.output_line("COST", timeout=300))
        ide.process.wait(60)
        return before, after
    finally:
        ide.close()


def main():
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "app.py"), "w") as file:
            file.write(APP)
        plain, _ = session_costs(folder, plain=True)
        engine, after_frame = session_costs(folder, plain=False)
    print(f"plain pydevd:                      {plain / 1000:6.2f} us a call")
    print(f"pydevd with the engine:            {engine / 1000:6.2f} us a call")
    print(f"with the engine, after GET_FRAME:  {after_frame / 1000:6.2f} us a call"
          f" ({after_frame / engine:.2f} x before)")


if __name__ == "__main__":
    main()
