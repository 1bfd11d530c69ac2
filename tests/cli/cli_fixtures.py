"""Helpers of the command-line tests: running `python -m tessaro` with the
stand-in core, and the probe a target program prints."""

import json
import os
import pty
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "standins")

# What a target program prints about itself: one JSON line.
PROBE = """\
import json, os, sys
print(json.dumps({
    "argv": sys.argv,
    "is_main": __name__ == "__main__",
    "name_text": str.__str__(__name__),
    "file": __file__,
    "spec": __spec__.name if __spec__ is not None else None,
    "path0": sys.path[0],
    "main_is_me": sys.modules["__main__"].__dict__ is globals(),
    "child": os.environ.get("TS_RUN"),
}), flush=True)
"""


class Run:
    """`python -m tessaro <words>` in a subprocess, with the stand-in core."""

    def __init__(self, tmp_path):
        self.cwd = tmp_path
        self.record = tmp_path / "record.jsonl"

    def env(self, extra=None, standins=True):
        env = dict(os.environ)
        env.pop("TS_RUN", None)
        env.pop("PYTHONUNBUFFERED", None)
        paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        if standins:
            env["PYTHONPATH"] = os.pathsep.join([STANDINS] + paths)
            env["TS_TEST_STANDINS"] = "1"
            env["TS_TEST_RECORD"] = str(self.record)
        env.update(extra or {})
        return env

    def __call__(self, *words, env=None, standins=True, timeout=60, cwd=None):
        return subprocess.run([sys.executable, "-m", "tessaro", *words], cwd=cwd or self.cwd,
                              env=self.env(env, standins), capture_output=True, text=True, timeout=timeout)

    def popen(self, *words, env=None, standins=True, **options):
        return subprocess.Popen([sys.executable, "-m", "tessaro", *words], cwd=self.cwd,
                                env=self.env(env, standins), **options)

    def in_terminal(self, *words, env=None, standins=True, until=None, timeout=30):
        """Runs `python -m tessaro <words>` with its standard streams on a
        pseudo-terminal; returns the bytes written there once `until` is
        among them (then the process is killed) or the process has ended."""
        leader, follower = pty.openpty()
        process = subprocess.Popen([sys.executable, "-m", "tessaro", *words], cwd=self.cwd,
                                   env=self.env(env, standins), stdin=follower, stdout=follower,
                                   stderr=follower, close_fds=True)
        os.close(follower)
        seen = b""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline and not (until and until in seen):
                ready, _, _ = select.select([leader], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    continue
                try:
                    chunk = os.read(leader, 65536)
                except OSError:  # EIO: every writer has gone
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            process.kill()
            process.wait(10)
            os.close(leader)
        return seen

    def events(self, kind=None):
        if not self.record.exists():
            return []
        found = [json.loads(line) for line in self.record.read_text().splitlines()]
        return [e for e in found if kind is None or e["event"] == kind]


def probe_output(stdout):
    """The probe's JSON line among the program's output."""
    for line in stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    raise AssertionError(f"no probe line in {stdout!r}")


def have_core():
    """Whether this build has the reload core (tests of the real one skip without)."""
    from importlib.util import find_spec

    try:
        return find_spec("tessaro.reloader.core.core") is not None
    except ModuleNotFoundError:
        return False


def replace_file(path, text):
    """Saves `text` as editors do: a new file moved over the old, newer mtime."""
    scratch = path.with_name(path.name + ".tmp")
    scratch.write_text(text)
    stat = path.stat()
    os.utime(scratch, (stat.st_atime + 2, stat.st_mtime + 2))
    os.replace(scratch, path)
