"""Real packages, saved early and late: copies of packages installed from Debian
run in a project under `python -m tessaro run`, and edits of their function and
method bodies saved while the program holds references to all of them.

The program (real_packages_driver.py) holds every top-level function and every
function of every top-level class of a few modules of three packages: jinja2 (a
package whose `__init__.py` imports its submodules, async functions, decorated
filters), attrs (a large module of classes) and PyJWT (modules written with
`from __future__ import annotations`). Each save puts a new first statement into
every body of one module (and, in a module with postponed annotations, adds a
function); the first save comes right after the program says it is ready, while
the system is still building its trees, the others later. After each reload the
program compares each held function, each function the module shows now and each
added one with a fresh compile of the file on disk, and checks that names which
showed one function still do and that the modules' other objects (a cache, a
sentinel) are the ones the program started with. A fresh import of the new text
gives all of that; so must a reload, with no internal error.
"""

import ast
import importlib.util
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from core_fixtures import write_module

HERE = Path(__file__).parent
PACKAGES = ("jinja2", "attr", "jwt")
MODULES = (
    "jinja2.utils", "jinja2.filters", "jinja2.async_utils", "attr.validators", "attr._make",
    "jwt.api_jwt", "jwt.api_jws",
)
# The first save is made as soon as the program is ready; a file saved twice
# is edited anew from its original text with another mark.
SAVES = (
    "jinja2/utils.py", "jwt/api_jwt.py", "attr/validators.py", "jinja2/filters.py",
    "jinja2/async_utils.py", "attr/_make.py", "jwt/api_jws.py", "jinja2/utils.py",
)
# Two files saved within the events grace period (0.7 s by default) are one
# edit of two files to the watcher: the later saves keep clear of it.
GRACE_PERIOD = 0.7
ANSI = re.compile(r"\x1b\[[0-9;]*m")

CONFIG = """\
from tessaro.reloader.config import BaseConfig


class Config(BaseConfig):
    def before_reload(self, path):
        print("HOOK before_reload", path, flush=True)

    def after_reload(self, path, actions):
        print("HOOK after_reload", path, flush=True)

    def after_rollback(self, path, actions):
        print("HOOK after_rollback", path, flush=True)
"""

# --- the edits --------------------------------------------------------------------

DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef)
SIMPLE = (ast.Expr, ast.Assign, ast.AugAssign, ast.AnnAssign, ast.Return, ast.Delete, ast.Pass, ast.Break,
          ast.Continue, ast.Raise, ast.Global, ast.Nonlocal, ast.Import, ast.ImportFrom, ast.Assert)


def statements(block):
    """The statements of a block and of the compound statements in it, in the
    order of the text, without entering definitions."""
    for statement in block:
        yield statement
        if isinstance(statement, DEFINITIONS + (ast.ClassDef,)):
            continue
        for field in ("body", "orelse", "finalbody"):
            yield from statements(getattr(statement, field, []))
        for part in getattr(statement, "handlers", []) + getattr(statement, "cases", []):
            yield from statements(part.body)


def held_definitions(tree):
    """The definitions the program holds: module-level functions and the
    functions of module-level classes."""
    for statement in statements(tree.body):
        if isinstance(statement, DEFINITIONS):
            yield statement
        elif isinstance(statement, ast.ClassDef):
            yield from (inner for inner in statements(statement.body) if isinstance(inner, DEFINITIONS))


def is_docstring(statement):
    return (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant)
            and isinstance(statement.value.value, str))


def edited(text, mark, added=None):
    """`text` with `_ts_edit = '<mark>'` run first in every held body (after its
    docstring), written on the line of the statement it precedes so that no
    line moves, and the function named `added` appended when one is given.
    Returns the text and the number of bodies edited."""
    inserts = []
    for function in held_definitions(ast.parse(text)):
        body = function.body
        docstring = is_docstring(body[0])
        rest = body[1:] if docstring else body
        target = next((s for s in statements(rest) if isinstance(s, SIMPLE)), None)
        if target is not None:
            inserts.append((target.lineno, target.col_offset, f"_ts_edit = {mark!r}; "))
        elif docstring:
            inserts.append((body[0].end_lineno, body[0].end_col_offset, f"; _ts_edit = {mark!r}"))
    # Split as the compiler counts lines; offsets are in UTF-8 bytes.
    lines = text.split("\n")
    for line, column, snippet in sorted(inserts, reverse=True):
        raw = lines[line - 1].encode()
        lines[line - 1] = (raw[:column] + snippet.encode() + raw[column:]).decode()
    new = "\n".join(lines)
    if added:
        new = new.rstrip("\n") + f"\n\n\ndef {added}(value: int) -> int:\n    return value\n"
    compile(new, "<edit>", "exec", dont_inherit=True)
    return new, len(inserts)


# --- the program ------------------------------------------------------------------


class Program:
    """The driver under `python -m tessaro run`, its output read line by line."""

    def __init__(self, project, home):
        env = dict(os.environ)
        for name in ("TS_RUN", "PYTHONUNBUFFERED", "TS_FULLRELOADONDESYNC"):
            env.pop(name, None)
        env["HOME"] = str(home)
        self.project = project
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tessaro", "run", "--file", "driver.py", *MODULES], cwd=project, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.transcript = []
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = ANSI.sub("", line.rstrip("\n"))
            self.transcript.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait(self, wanted, seconds):
        """The first line from now on for which `wanted(line)` holds, or None
        when the time is up or the program has ended."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            if wanted(line):
                return line

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.reader.join(timeout=30)
            self.process.stdout.close()


def reload_outcome(program, path):
    """How the reload of a save of `path` (relative to the project) ended, as
    the program's output shows it."""
    shown = "/" + path
    began = program.wait(lambda line: line.startswith("HOOK before_reload") and line.endswith(shown), 20)
    if began is None:
        return "no reload began"
    # The program checks once the reload's thread is done; a notice here
    # only tells how the reload went.
    ended = program.wait(lambda line: (line.startswith(("HOOK after_reload", "HOOK after_rollback"))
                                       and line.endswith(shown)) or "could not follow" in line
                         or "internal error" in line.lower(), 20)
    if ended is None:
        return "no end of the reload shown"
    return ended.split()[1] if ended.startswith("HOOK") else "notice: " + ended


def check(program, save_number):
    program.send(f"check {save_number}")
    line = program.wait(lambda line: line.startswith("CHECK "), 60)
    assert line is not None, "the program gave no check:\n" + "\n".join(program.transcript[-40:])
    return json.loads(line[len("CHECK "):])


def internal_errors(program):
    return [line for line in program.transcript if "internal error" in line.lower() and not line.startswith("TRACE")]


def grouped(entries):
    """One line per module, kind and fields, with a few of the references."""
    groups = {}
    for entry in entries:
        module, _, name = entry["ref"].partition(":")
        groups.setdefault((module, entry["kind"], "/".join(entry["fields"])), []).append(name)
    return [f"    {module} {kind} {fields}: {len(names)} ({', '.join(names[:4])}{', ...' if len(names) > 4 else ''})"
            for (module, kind, fields), names in sorted(groups.items())]


def summary(results, program, early_delay):
    """What went wrong, for the failure message: per save what became stale and
    how many were mended, then what is stale at the end."""
    out = [f"first save {early_delay * 1000:.0f} ms after the program was ready"]
    before = set()
    for result in results:
        now = {json.dumps(entry, sort_keys=True) for entry in result["stale"]}
        out.append(f"save {result['save']} {result['file']} ({result['edited']} bodies): {result['outcome']}; "
                   f"{len(now)} stale of {result['checked']}, {len(now - before)} new, {len(before - now)} mended")
        out.extend(grouped([json.loads(entry) for entry in sorted(now - before)]))
        before = now
    out.append(f"stale at the end: {len(before)}")
    out.extend(grouped([json.loads(entry) for entry in sorted(before)]))
    out.append(f"{len(internal_errors(program))} internal error notices")
    traces = {}
    for line in program.transcript:
        if line.startswith("TRACE "):
            traces[line] = traces.get(line, 0) + 1
    out.extend(f"    {count} x {line}" for line, count in traces.items())
    log = program.project / ".tessaro" / "errors.log"
    if log.exists():
        out.append(f"{log.name}, last lines:")
        out.extend("    " + line for line in log.read_text(errors="replace").splitlines()[-60:])
    return "\n".join(out)


@pytest.fixture
def project(tmp_path):
    """The packages copied into a project folder whose path names no installed
    packages' folder (those are never reloaded)."""
    root = tmp_path / "project"
    root.mkdir()
    for name in PACKAGES:
        spec = importlib.util.find_spec(name)
        if spec is None:
            pytest.skip(f"the Debian package of {name} is not installed")
        shutil.copytree(spec.submodule_search_locations[0], root / name,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    shutil.copy(HERE / "real_packages_driver.py", root / "driver.py")
    (root / "tessaro_config.py").write_text(CONFIG)
    return root


def test_saves_reach_every_held_function_of_real_packages(project, tmp_path):
    originals = {name: (project / name).read_text(encoding="utf-8") for name in set(SAVES)}
    edits = []
    for number, name in enumerate(SAVES, 1):
        # In a module written with postponed annotations, a function added by
        # a save must be compiled with them too.
        postponed = "from __future__ import annotations" in originals[name]
        text, count = edited(originals[name], f"save {number}", f"_ts_added_{number}" if postponed else None)
        assert count > 0
        edits.append((number, project / name, text, count))

    program = Program(project, tmp_path / "home")
    results = []
    try:
        ready = program.wait(lambda line: line.startswith("READY "), 60)
        ready_at = time.monotonic()
        assert ready is not None, "the program did not start:\n" + "\n".join(program.transcript[-40:])
        start = json.loads(ready[len("READY "):])
        assert set(start["held"]) == set(MODULES)
        assert start["stale"] == [], "held functions differ from their text before any save"

        last_save = None
        for number, path, text, count in edits:
            if last_save is not None:
                while time.monotonic() < last_save + GRACE_PERIOD + 0.3:
                    time.sleep(0.05)
            write_module(project, path.relative_to(project).with_suffix("").as_posix(), text)
            last_save = time.monotonic()
            if number == 1:
                early_delay = last_save - ready_at
            outcome = reload_outcome(program, path.relative_to(project).as_posix())
            result = check(program, number)
            result.update(file=str(path.relative_to(project)), edited=count, outcome=outcome)
            results.append(result)
    finally:
        program.stop()

    report = summary(results, program, early_delay)
    print(report)
    stale = [entry for result in results for entry in result["stale"]]
    assert not internal_errors(program) and not stale and all(r["outcome"] == "after_reload" for r in results), report
