"""The bridge under Debian's pydevd 2.9.5, with an IDE-side peer on loopback.

In the first test the program runs under `python -m pydevd`: a launcher
function runs the user's main module body, whose function stops at the
breakpoint. A second thread of the program plays the reload: it jumps the held
frame back to its first body line and lets it run again.

The second runs a program through `python -m tessaro pydev_proxy` under the
real core, and edits its module while pydevd holds it."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
from urllib.parse import unquote_plus

import pytest

USER = """\
calls = []


def target(x):
    calls.append(x)
    y = x + 1
    return y


RESULT = target(1)
"""
FIRST_LINE, BREAK_LINE = 5, 6

PROGRAM = """\
import json, sys, threading, time, types
from pathlib import Path
from tessaro.reloader import debugger_bridge
from tessaro.reloader.debugger_bridge import BreakpointSpec

USER = Path(sys.argv[1])
bridge = debugger_bridge.DebuggerBridge()
spec = BreakpointSpec(USER, BREAK_LINE, "target")
main = threading.main_thread().ident
out = {}


def held_target():
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main)
        names = []
        while frame is not None:
            names.append(frame.f_code.co_name)
            if frame.f_code.co_name == "target" and "do_wait_suspend" in names:
                return frame
            frame = frame.f_back
        time.sleep(0.01)
    raise AssertionError("the main thread never stopped")


def reload_thread():
    frame = held_target()
    out["jumped"] = bridge.jump_on_thread(main, frame, FIRST_LINE)
    info = types.SimpleNamespace(kind="Function", name="target", span=types.SimpleNamespace(lineno=4),
                                 root=types.SimpleNamespace(path=USER))
    bridge.run_and_break_in_line(line=BREAK_LINE, thread_id=main, frame_info=info)


def run_as_main():
    namespace = {"__name__": "__main__", "__file__": str(USER)}
    exec(compile(USER.read_text(), str(USER), "exec"), namespace)
    return namespace


bridge.add_breakpoint(spec)
out["in_table"] = spec in bridge.get_breakpoints()
out["files"] = sorted(map(str, bridge.get_breakpoint_files()))
worker = threading.Thread(target=reload_thread)
worker.start()
namespace = run_as_main()
worker.join(20)
out["calls"] = namespace["calls"]
out["result"] = namespace["RESULT"]
print("OUT " + json.dumps(out), flush=True)
"""


class IdePeer:
    """Accepts pydevd's connection, asks for breakpoints by id, starts the
    run, and answers each breakpoint stop but the first with CMD_THREAD_RUN.
    The first stays held (the program resumes it); `on_first_stop` runs then."""

    def __init__(self, on_first_stop=None):
        self.on_first_stop = on_first_stop
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.suspends = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.server.settimeout(30)
        try:
            connection, _ = self.server.accept()
        except OSError:
            return
        with connection:
            self.talk(connection)

    def talk(self, connection):
        connection.settimeout(30)
        connection.sendall(b"501\t1\t1.1\tUNIX\tID\n101\t3\t\n")
        buffer = b""
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    self.on_line(connection, line.decode("utf-8"))
        except OSError:
            return

    def close(self):
        self.server.close()
        self.thread.join(30)

    def on_line(self, connection, line):
        cmd_id, _, text = line.split("\t", 2)
        if cmd_id != "105":
            return
        text = unquote_plus(text)
        reason = re.search(r'stop_reason="(\d+)"', text).group(1)
        thread_id = re.search(r'<thread id="([^"]+)"', text).group(1)
        frames = re.findall(r'<frame [^>]*name="([^"]*)"[^>]*file="([^"]*)"[^>]*line="(\d+)"', text)
        self.suspends.append((reason, [(name, file) for name, file, _ in frames], [int(n) for *_, n in frames]))
        stops = len([s for s in self.suspends if s[0] == "111"])
        if reason == "111" and stops == 1 and self.on_first_stop is not None:
            self.on_first_stop()
        elif reason == "111" and stops > 1:
            connection.sendall(f"106\t5\t{thread_id}\n".encode())


def run_debugged(peer, folder, words):
    """Runs `python <words(port)>` in `folder` with the peer as its IDE; the
    program's "OUT " line, read as JSON."""
    env = dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION="1")
    try:
        result = subprocess.run([sys.executable, "-Xfrozen_modules=off", *words(str(peer.port))], cwd=folder,
                                env=env, capture_output=True, text=True, timeout=90)
    finally:
        peer.close()
    lines = [line for line in result.stdout.splitlines() if line.startswith("OUT ")]
    assert lines, result.stdout + result.stderr
    return json.loads(lines[0][4:])


def test_breakpoints_jump_and_listing_under_pydevd(tmp_path):
    user = tmp_path / "user_main.py"
    user.write_text(USER)
    program = tmp_path / "program.py"
    program.write_text(PROGRAM.replace("BREAK_LINE", str(BREAK_LINE)).replace("FIRST_LINE", str(FIRST_LINE)))
    peer = IdePeer()
    out = run_debugged(peer, tmp_path, lambda port: ["-m", "pydevd", "--client", "127.0.0.1", "--port", port,
                                                     "--file", str(program), str(user)])
    assert out["in_table"] is True
    assert out["files"] == [str(user)]
    assert out["jumped"] is True
    assert out["calls"] == [1, 1]  # the jump re-ran the body from its first line
    assert out["result"] == 2
    stops = [frames for reason, frames, _ in peer.suspends if reason == "111"]
    assert len(stops) == 2
    # Only the user's frames, ending at the main module body: the launcher
    # and pydevd below it are left out.
    assert stops[0] == [("target", str(user)), ("&lt;module&gt;", str(user))]


WORK = "def compute(x):\n    value = x * 2\n    return value\n"
# The function one line down, with a new body.
NEW_WORK = "\ndef compute(x):\n    value = x * 3\n    return value\n"
APP = """\
import json
import work
from tessaro.reloader.core_access import core_access
from tessaro.reloader.debugger_bridge import BreakpointSpec

bridge = core_access.core.debugger_bridge
spec = BreakpointSpec(work.__file__, 2, "compute")
bridge.add_breakpoint(spec)
out = {"bridge": type(bridge).__name__, "in_table": spec in bridge.get_breakpoints()}
out["result"] = work.compute(3)
out["still_in_table"] = spec in bridge.get_breakpoints()
print("OUT " + json.dumps(out), flush=True)
"""


def test_a_hot_reload_under_the_debugger_proxy(tmp_path):
    pytest.importorskip("tessaro.reloader.cli")
    pytest.importorskip("tessaro.reloader.core")
    from debugger_fixtures import real_pydevd_module

    pydevd = real_pydevd_module()

    project = tmp_path / "project"
    project.mkdir()
    (project / "work.py").write_text(WORK)
    (project / "app.py").write_text(APP)

    def edit():
        path = project / "work.py"
        (project / "work.py.new").write_text(NEW_WORK)
        os.replace(project / "work.py.new", path)
        stat = path.stat()
        os.utime(path, (stat.st_atime, stat.st_mtime + 2))

    peer = IdePeer(on_first_stop=edit)
    out = run_debugged(peer, project, lambda port: ["-m", "tessaro", "pydev_proxy", pydevd.__file__, "--port",
                                                    port, "--client", "127.0.0.1", "--file", "app.py"])
    assert out == {"bridge": "DebuggerBridge", "in_table": True, "result": 9, "still_in_table": True}
    stops = [(frames, lines) for reason, frames, lines in peer.suspends if reason == "111"]
    work, app = str(project / "work.py"), str(project / "app.py")
    # Only the user's frames, ending at the main module body.
    assert stops[0][0] == [("compute", work), ("&lt;module&gt;", app)]
    # The new code stops at the statement the breakpoint was on (line 2 is
    # now the `def` line, which the restarted body does not run), and the
    # restarted frame hands the new body's value (9) back to its old caller.
    assert len(stops) == 2 and stops[1][1][0] == 3
