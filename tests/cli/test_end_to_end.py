"""`python -m tessaro run` with the real core, the real watcher and real files."""

import queue
import signal
import subprocess
import threading
import time

import pytest

from cli_fixtures import have_core, replace_file

pytestmark = pytest.mark.skipif(not have_core(), reason="this build has no reload core")

APP = """\
import time
import greeting

while True:
    print(greeting.greet(), flush=True)
    time.sleep(0.1)
"""


def wait_for(lines, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        if line.strip() == text:
            return
    raise AssertionError(f"{text!r} not printed within {seconds} s")


def test_an_edit_shows_in_the_running_process(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    process = tessaro.popen("run", "--file", "app.py", standins=False, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    try:
        wait_for(lines, "one", 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, "two", 15)
        assert process.poll() is None
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
        assert process.returncode == 0
        assert "Traceback" not in err
    finally:
        process.kill()
        process.wait()
