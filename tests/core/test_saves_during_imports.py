"""Saves that arrive while a module of the program is still being imported,
under `python -m tessaro run`: the save of the module being imported is
applied once its body has run, and a reload meanwhile of another module
leaves the half-imported one alone.

The import is held at a gate until the engine has handled the save (its
file-events thread has come and gone), so the save always lands mid-import,
however fast the machine."""

import os
import queue
import subprocess
import sys
import threading

import pytest

from core_fixtures import write_module

APP = """\
import time
import mod
{more}
shown = None
while True:
    if mod.value() != shown:
        shown = mod.value()
        print("value", shown, flush=True)
    time.sleep(0.02)
"""

GATE = """\
import threading, time

print("importing", flush=True)


def handling():
    return [t for t in threading.enumerate() if t.name == "tessaro-file-events"]


deadline = time.monotonic() + 60
while not handling():
    assert time.monotonic() < deadline, "the save never reached the engine"
    time.sleep(0.01)
for thread in handling():
    thread.join()
"""


def mod_text(value, gated):
    return ("import gate\n\n\n" if gated else "") + f"def value():\n    return {value!r}\n"


# A stand-in for a framework whose main module is still being imported by the
# program's thread when another module is saved (the engine's plug-in for it
# looks at that module during every reload).
FRAMEWORK = {
    "flask/__init__.py": "from .app import Flask\n",
    "flask/cli.py": "",
    "flask/app.py": "from . import cli\nimport gate\n\n\nclass Flask:\n"
                    "    def _check_setup_finished(self, f_name):\n        pass\n",
}

CASES = {
    # (the project's other files, app.py's extra import, whether mod waits at the gate)
    "saved_module_mid_import": ({}, "", True),
    "other_module_mid_import": (FRAMEWORK, "import flask", False),
}


@pytest.mark.parametrize("case", CASES)
def test_a_save_during_an_import_is_applied_and_raises_nothing(tmp_path, case):
    files, more, gated = CASES[case]
    project = tmp_path / "project"
    project.mkdir()
    (project / "app.py").write_text(APP.format(more=more))
    (project / "gate.py").write_text(GATE)
    for name, text in files.items():
        (project / name).parent.mkdir(exist_ok=True)
        (project / name).write_text(text)
    write_module(project, "mod", mod_text("v1", gated))
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    for name in ("TS_RUN", "PYTHONUNBUFFERED", "TS_FULLRELOADONDESYNC"):
        env.pop(name, None)
    process = subprocess.Popen([sys.executable, "-m", "tessaro", "run", "--file", "app.py"], cwd=project,
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen, lines = [], queue.Queue()

    def read():
        for line in process.stdout:
            seen.append(line.rstrip("\n"))
            lines.put(seen[-1])
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def wait_for(text):
        try:
            while (line := lines.get(timeout=60)) is not None:
                if line == text:
                    return
        except queue.Empty:
            pass
        raise AssertionError(f"no {text!r} in the output: {seen}")

    try:
        wait_for("importing")
        write_module(project, "mod", mod_text("v2", gated))
        wait_for("value v2")
    finally:
        process.kill()
        process.wait()
        reader.join(10)
        process.stdout.close()
    assert not [line for line in seen if "internal error" in line.lower() or "Traceback" in line], seen
