"""The IDE's side of pydevd's text protocol, for end-to-end runs.

The IDE listens, the program connects (`--client 127.0.0.1 --port P`), as an
IDE's debug-server mode does. A test drives the session step by step: it sets
breakpoints, starts the run, waits for each stop, asks for a frame's
variables, resumes or steps. Every message pydevd sends is kept in order, so
a test can also check what it was *not* sent (a stray stop)."""

import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import unquote_plus

CMD_RUN, CMD_THREAD_SUSPEND, CMD_THREAD_RUN = 101, 105, 106
CMD_STEP_INTO, CMD_SET_BREAK, CMD_GET_FRAME = 107, 111, 114
CMD_VERSION, CMD_ERROR = 501, 901
REASON_BREAKPOINT, REASON_STEP_INTO, REASON_SET_NEXT = 111, 107, 127

TIMEOUT = 60


class Stop:
    """One CMD_THREAD_SUSPEND: the thread, the reason and the listed frames,
    innermost first, as (frame id, name, file, line)."""

    def __init__(self, text):
        self.thread = re.search(r'<thread id="([^"]+)"', text).group(1)
        self.reason = int(re.search(r'stop_reason="(\d+)"', text).group(1))
        self.frames = [(fid, unquote_plus(name), unquote_plus(file), int(line)) for fid, name, file, line in
                       re.findall(r'<frame id="([^"]+)" name="([^"]*)" file="([^"]*)" line="(\d+)"', text)]

    @property
    def top(self):
        """(name, base name of the file, line) of the innermost frame."""
        _, name, file, line = self.frames[0]
        return name, os.path.basename(file), line

    def __repr__(self):
        return f"Stop({self.reason}, {[f[1:] for f in self.frames]})"


class IdeSession:
    """A program under `python -m tessaro pydev_proxy`, talking to this peer."""

    def __init__(self, folder, pydevd_file, file="app.py", env=None, plain=False):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(TIMEOUT)
        port = self.server.getsockname()[1]
        environ = dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION="1", PYTHONUNBUFFERED="1")
        environ.update(env or {})
        # plain: pydevd runs the program itself, without the engine.
        launcher = [pydevd_file] if plain else ["-m", "tessaro", "pydev_proxy", pydevd_file]
        self.process = subprocess.Popen(
            [sys.executable, "-Xfrozen_modules=off", *launcher, "--client", "127.0.0.1", "--port", str(port),
             "--file", file],
            cwd=folder, env=environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.messages = []  # (cmd_id, seq, text), all of them, in order
        self._inbox = queue.Queue()
        self._output = queue.Queue()
        self.stdout, self.stderr = [], []
        self._seq = 1
        self._send_lock = threading.Lock()
        self._pumps = [threading.Thread(target=self._pump, args=(self.process.stdout, self.stdout, self._output),
                                        daemon=True),
                       threading.Thread(target=self._pump, args=(self.process.stderr, self.stderr, None), daemon=True)]
        for pump in self._pumps:
            pump.start()
        self.connection, _ = self.server.accept()
        self.connection.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        self.send(CMD_VERSION, "1.1\tUNIX\tID")

    # -- transport -------------------------------------------------------------
    @staticmethod
    def _pump(stream, lines, inbox):
        for line in stream:
            lines.append(line)
            if inbox is not None:
                inbox.put(line.rstrip("\n"))

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.connection.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                cmd_id, seq, text = line.decode("utf-8").split("\t", 2)
                message = (int(cmd_id), int(seq), unquote_plus(text))
                self.messages.append(message)
                self._inbox.put(message)
        self._inbox.put(None)

    def send(self, cmd_id, text=""):
        with self._send_lock:
            seq = self._seq
            self._seq += 2
            self.connection.sendall(f"{cmd_id}\t{seq}\t{text}\n".encode("utf-8"))
        return seq

    def _take(self, inbox, wanted, timeout, what):
        """The first item of `inbox` that `wanted` accepts; items before it go."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what} never came; last messages {self.messages[-5:]}\n{self.log()}")
            try:
                item = inbox.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise AssertionError(f"pydevd closed the connection\n{self.log()}")
            if wanted(item):
                return item

    def _next(self, wanted, timeout=TIMEOUT):
        return self._take(self._inbox, wanted, timeout, "the awaited message")

    def log(self):
        return "".join(self.stdout[-20:]) + "".join(self.stderr[-40:])

    # -- commands --------------------------------------------------------------
    def set_break(self, file, line, bp_id=None):
        bp_id = line if bp_id is None else bp_id
        self.send(CMD_SET_BREAK, "\t".join([str(bp_id), "python-line", str(file), str(line), "None", "None", "None",
                                            "None", "False", "NONE"]))

    def run(self):
        self.send(CMD_RUN)

    def resume(self, stop):
        self.send(CMD_THREAD_RUN, stop.thread)

    def step_into(self, stop):
        self.send(CMD_STEP_INTO, stop.thread)

    def next_stop(self, timeout=TIMEOUT):
        """The next CMD_THREAD_SUSPEND, whatever its reason."""
        _, _, text = self._next(lambda m: m[0] == CMD_THREAD_SUSPEND, timeout)
        return Stop(text)

    def next_message(self, cmd_id, timeout=TIMEOUT):
        """The text of the next message `cmd_id` that pydevd sends."""
        return self._next(lambda m: m[0] == cmd_id, timeout)[2]

    def get_frame(self, stop, index=0):
        """The variables of a listed frame as {name: value text}, or the
        text of the CMD_ERROR that answered."""
        seq = self.send(CMD_GET_FRAME, f"{stop.thread}\t{stop.frames[index][0]}\tFRAME")
        cmd_id, _, text = self._next(lambda m: m[1] == seq and m[0] in (CMD_GET_FRAME, CMD_ERROR))
        if cmd_id == CMD_ERROR:
            return text
        return {unquote_plus(name): unquote_plus(value) for name, value in
                re.findall(r'<var name="([^"]*)"[^>]*?value="([^"]*)"', text)}

    def output_line(self, prefix, timeout=TIMEOUT):
        """The program's next standard output line that starts with `prefix`."""
        line = self._take(self._output, lambda line: line.startswith(prefix), timeout, f"a {prefix!r} line")
        return line[len(prefix):].strip()

    def stops(self):
        return [Stop(text) for cmd_id, _, text in self.messages if cmd_id == CMD_THREAD_SUSPEND]

    def close(self):
        try:
            self.connection.close()
        except OSError:
            pass
        self.server.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        for pump in self._pumps:
            pump.join(30)
        self.process.stdout.close()
        self.process.stderr.close()
