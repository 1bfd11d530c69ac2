"""End to end under Debian's pydevd: a thread that pydevd stopped at a
breakpoint restarts through set-next-statement, and its caller gets what
the new body returns. In a subprocess, with a loopback peer in place of the
IDE."""

import os
import textwrap

import pytest

pytest.importorskip("pydevd")

SCRIPT = r'''
import socket, sys, threading, time
sys.path[:0] = [FRAMES]

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
received = []


def ide():
    connection, _ = server.accept()
    connection.sendall(b"101\t3\t\n")  # CMD_RUN
    while True:
        data = connection.recv(65536)
        if not data:
            return
        received.append(data)


threading.Thread(target=ide, daemon=True).start()

from restart_fixtures import line_of, standalone

core, _, reloads = standalone(ROOT)

import pydevd
from _pydevd_bundle.pydevd_api import PyDevdAPI
from _pydevd_bundle.pydevd_comm_constants import CMD_SET_NEXT_STATEMENT
from _pydevd_bundle.pydevd_constants import get_current_thread_id


class PydevdBridge:
    """jump_on_thread and run_and_break_in_line over pydevd's own API."""

    def __init__(self):
        self.api = PyDevdAPI()
        self.runs = []

    def thread(self, ident):
        return next(t for t in threading.enumerate() if t.ident == ident)

    def jump_on_thread(self, thread_id, frame, line):
        py_db = pydevd.get_global_debugger()
        self.api.request_set_next(py_db, 0, get_current_thread_id(self.thread(thread_id)),
                                  CMD_SET_NEXT_STATEMENT, None, line, "*")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if frame.f_lineno == line:
                return True
            time.sleep(0.01)
        return False

    def run_and_break_in_line(self, line, thread_id, frame_info):
        self.runs.append(line)
        self.api.request_resume_thread(get_current_thread_id(self.thread(thread_id)))


bridge = PydevdBridge()
core.debugger_bridge = core.code_injector.debugger = core.frame_reloader.debugger = bridge

pydevd.settrace(host="127.0.0.1", port=server.getsockname()[1], suspend=False)
node = reloads.load("app", TEXT)
line = line_of(TEXT, "# stop")
py_db = pydevd.get_global_debugger()
PyDevdAPI().add_breakpoint(py_db, str(node.path), "python-line", 1, line, None, "f", None, "NONE", None,
                           False)
got = []
caller = threading.Thread(target=lambda: got.append(node.py_obj.f(1)), daemon=True)
caller.start()
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    frame = sys._current_frames().get(caller.ident)
    names = []
    while frame is not None:
        names.append(frame.f_code.co_name)
        frame = frame.f_back
    if "do_wait_suspend" in names:
        break
    time.sleep(0.02)
else:
    raise SystemExit("pydevd did not stop the thread")
made = core.frame_reloader.update_frames_for_actions(reloads.reload(node.path, NEW))
caller.join(20)
print("MADE", len(made))
print("RUNS", bridge.runs)
print("RESULT", got)
pydevd.stoptrace()
'''

TEXT = """\
def f(a):
    a = a + 1
    value = ("old", a)  # stop
    return value
"""
NEW = """\
def f(a):
    return ("new", a)
"""


def test_a_thread_pydevd_stopped_restarts_through_set_next_statement(run_python, tmp_path):
    frames = os.path.dirname(os.path.abspath(__file__))
    script = (f"FRAMES = {frames!r}\nROOT = {str(tmp_path / 'project')!r}\n"
              f"TEXT = {TEXT!r}\nNEW = {NEW!r}\n" + SCRIPT)
    result = run_python(script, check=False, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line for line in result.stdout.splitlines() if line.split(" ")[0] in ("MADE", "RUNS", "RESULT")]
    assert lines == ["MADE 1", "RUNS [2]", "RESULT [('new', 2)]"]
