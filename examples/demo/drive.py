"""Shows a hot reload end to end (`make demo`).

Copies the demo program to a temporary folder, runs it with
`python -m tessaro run --file app.py`, rewrites its greeting function once the
first lines are out, waits for the new greeting and checks that the count
went on in the same process. Then it ends the program with Ctrl+C (SIGINT).
Every wait has a bound; a step that does not happen prints one line and the
driver ends with status 1. The checkout is never edited.
"""

import importlib.util
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_SECONDS = 30
CHANGE_SECONDS = 15
STOP_SECONDS = 10
NEW_GREETING = "Hello from the edited version"
LINE = re.compile(r"^(\d+): (.*)$")


class DemoFailed(Exception):
    pass


def have_core():
    try:
        return importlib.util.find_spec("tessaro.reloader.core.core") is not None
    except ModuleNotFoundError:
        return False


def read_lines(stream, lines):
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def next_count(lines, deadline, wanted, failure):
    """The first program line after which `wanted(text)` holds: (count, text)."""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise DemoFailed(failure)
        try:
            line = lines.get(timeout=remaining)
        except queue.Empty:
            raise DemoFailed(failure) from None
        if line is None:
            raise DemoFailed(failure + " (the program ended)")
        print(f"  | {line}")
        match = LINE.match(line)
        if match and wanted(match.group(2)):
            return int(match.group(1)), match.group(2)


def edit_greeting(folder):
    # As editors save: a new file moved over the old one, with a newer mtime.
    path = os.path.join(folder, "greeting.py")
    scratch = path + ".tmp"
    with open(scratch, "w") as stream:
        stream.write(f'def greet():\n    return "{NEW_GREETING}"\n')
    stat = os.stat(path)
    os.utime(scratch, (stat.st_atime + 2, stat.st_mtime + 2))
    os.replace(scratch, path)


def run_demo(folder):
    env = dict(os.environ)
    env.pop("TS_RUN", None)
    process = subprocess.Popen(
        [sys.executable, "-m", "tessaro", "run", "--file", "app.py"], cwd=folder, env=env,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(process.stdout, lines), daemon=True).start()
    try:
        print("Started: python -m tessaro run --file app.py")
        next_count(lines, time.monotonic() + START_SECONDS, lambda text: text != NEW_GREETING,
                   f"The program printed no greeting within {START_SECONDS} s.")
        before, _ = next_count(lines, time.monotonic() + START_SECONDS, lambda text: text != NEW_GREETING,
                               f"The program printed no second line within {START_SECONDS} s.")
        print("Editing greet() in greeting.py ...")
        edit_greeting(folder)
        after, _ = next_count(lines, time.monotonic() + CHANGE_SECONDS, lambda text: text == NEW_GREETING,
                              f"The greeting did not change within {CHANGE_SECONDS} s of the edit.")
        if after <= before or process.poll() is not None:
            raise DemoFailed(f"The count started again ({before} before the edit, {after} after): "
                             "the program was restarted, not reloaded.")
        print(f"Hot reload: the greeting changed while the count went on ({before} -> {after}), "
              "in the same process.")
        process.send_signal(signal.SIGINT)
        try:
            status = process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            raise DemoFailed(f"The program did not end within {STOP_SECONDS} s of Ctrl+C.") from None
        if status != 0:
            raise DemoFailed(f"The program ended with status {status} after Ctrl+C.")
        print("Stopped with Ctrl+C.")
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()


def main():
    if not have_core():
        print("The reload core is missing from this build (tessaro.reloader.core), so there is "
              "nothing to hot reload yet.")
        return 1
    folder = tempfile.mkdtemp(prefix="tessaro-demo-")
    try:
        for name in ("app.py", "greeting.py"):
            shutil.copy(os.path.join(HERE, name), folder)
        run_demo(folder)
    except DemoFailed as failure:
        print(failure)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
