"""`python -m tessaro run` with the real core, the real watcher and real files."""

import contextlib
import json
import os
import queue
import signal
import stat
import subprocess
import threading
import time

import pytest

from cli_fixtures import Run, have_core, replace_file
from tessaro.reloader.context import constants

pytestmark = pytest.mark.skipif(not have_core(), reason="this build has no reload core")

APP = """\
import time
import greeting

while True:
    print(greeting.greet(), flush=True)
    time.sleep(0.1)
"""


# Two modules saved at once: each reloaded on its own, or a full reload with
# full_reload_on_desync.
TWO_MODULES = """\
import os, time
import one, two

while True:
    print(os.getpid(), one.a() + two.b(), flush=True)
    time.sleep(0.1)
"""


# A private method, class attribute and property of a class whose instance
# the program made before the edit: the class holds them as `_Counter__...`.
PRIVATE = """\
import time
import counter

held = counter.Counter()
while True:
    print(held.report(), flush=True)
    time.sleep(0.1)
"""

COUNTER = """\
class Counter:
    __step = "s1"

    def __helper(self):
        return "h1"

    @property
    def __label(self):
        return "p1"

    def report(self):
        return self.__helper() + self.__step + self.__label
"""


def wait_for(lines, wanted, seconds):
    """The first line after which `wanted(words of the line)` holds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        if wanted(line.split()):
            return line.split()
    raise AssertionError(f"no line as wanted within {seconds} s")


def start(tessaro, *words, env=None):
    process = tessaro.popen(*words, env=env, standins=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return process, lines


def stop_with_ctrl_c(process):
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=15)
    assert process.returncode == 0
    assert "Traceback" not in err
    return err


@contextlib.contextmanager
def running(tessaro, *words, env=None):
    """The program under `python -m tessaro` and its output lines; when the
    block ends well, it must still run and stop cleanly on Ctrl-C."""
    process, lines = start(tessaro, *words, env=env)
    try:
        yield process, lines
        assert process.poll() is None
        assert "internal error" not in stop_with_ctrl_c(process)
    finally:
        process.kill()
        process.wait()


# A save while a main script's loop runs, at any time after the loop's first
# pass: the save's trial run of the script stops before the statement the
# program is in, so the names only that loop binds are not in the sandbox,
# and the comparison deleted them from the live module ("Delete Foreigner")
# under the loop, which died with a NameError at its next read of them. The
# script's tree is built by the save when the loop is at the top level (a
# script's body is never queued to the background pass), and by the
# background pass before the loop starts when it is in the main block (queued
# once the block is entered): the names were deleted either way.
LOOP = """\
import time


def word():
    return "one"


for step in range(100000):
    held = [step]
    time.sleep(0.1)
    print(word(), held[0] == step, flush=True)
"""

LOOP_IN_MAIN_BLOCK = """\
import time

from tessaro.reloader.imports import import_hook

import_hook.source_pass.idle_delay = 0


def word():
    return "one"


if __name__ == "__main__":
    if not import_hook.source_pass.wait_idle(30):
        raise SystemExit("the background pass did not build the tree")
    for step in range(100000):
        held = [step]
        time.sleep(0.1)
        print(word(), held[0] == step, flush=True)
"""


@pytest.mark.parametrize("text", [LOOP, LOOP_IN_MAIN_BLOCK], ids=["module_level", "main_block_after_pass"])
def test_a_save_keeps_what_the_main_scripts_running_loop_bound(tessaro, text):
    app = tessaro.cwd / "app.py"
    app.write_text(text)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["one", "True"], 30)
        replace_file(app, text.replace('"one"', '"two"'))
        wait_for(lines, lambda words: words == ["two", "True"], 15)
        wait_for(lines, lambda words: words == ["two", "True"], 5)


# Names other modules took with `from m import name` follow a save that
# rebinds them in m. A package switching its re-export to another module's
# function: the importers' copies were looked for under the origin of the
# old function only (pkg.a.impl), not under pkg.run, so they kept it.
REEXPORT = {
    "app.py": """\
import time
import pkg, star, user

while True:
    print(pkg.run(), user.go(), star.go(), flush=True)
    time.sleep(0.1)
""",
    "pkg/__init__.py": "from .a import impl as run\n",
    "pkg/a.py": "def impl():\n    return 'a'\n",
    "pkg/b.py": "def impl():\n    return 'b'\n",
    "user.py": "from pkg import run\n\n\ndef go():\n    return run()\n",
    "star.py": "from pkg import *\n\n\ndef go():\n    return run()\n",
}

@pytest.mark.parametrize("files, edit, before, after", [
    (REEXPORT, ("pkg/__init__.py", "from .b import impl as run\n"), ["a"] * 3, ["b"] * 3),
], ids=["package_re_export"])
def test_a_name_imported_from_a_module_follows_its_rebinding(tessaro, files, edit, before, after):
    for name, text in files.items():
        (tessaro.cwd / name).parent.mkdir(exist_ok=True)
        (tessaro.cwd / name).write_text(text)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == before, 30)
        replace_file(tessaro.cwd / edit[0], edit[1])
        wait_for(lines, lambda words: words == after, 15)


# A merge period too long for a timer used to kill the file-events thread at
# the first save; refused, it leaves the default in place.
@pytest.mark.parametrize("env", [None, {"TS_MERGEEVENTSPERIOD": "1e10"}], ids=["defaults", "refused_period"])
def test_an_edit_shows_in_the_running_process(tessaro, env):
    (tessaro.cwd / "app.py").write_text(APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    with running(tessaro, "run", "--file", "app.py", env=env) as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)


def test_a_full_reload_restarts_the_supervised_child(tessaro):
    (tessaro.cwd / "app.py").write_text(TWO_MODULES)
    one, two = tessaro.cwd / "one.py", tessaro.cwd / "two.py"
    one.write_text("def a():\n    return 'a1'\n")
    two.write_text("def b():\n    return 'b1'\n")
    with running(tessaro, "run", "app.py", env={"TS_FULLRELOADONDESYNC": "True"}) as (process, lines):
        first, _ = wait_for(lines, lambda words: words[1:] == ["a1b1"], 30)
        replace_file(one, "def a():\n    return 'a2'\n")
        replace_file(two, "def b():\n    return 'b2'\n")
        second, _ = wait_for(lines, lambda words: words[1:] == ["a2b2"], 30)
        assert first != second and int(first) != process.pid


def test_an_edit_of_private_members_reaches_a_held_instance(tessaro):
    (tessaro.cwd / "app.py").write_text(PRIVATE)
    counter = tessaro.cwd / "counter.py"
    counter.write_text(COUNTER)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["h1s1p1"], 30)
        replace_file(counter, COUNTER.replace("1", "2"))
        wait_for(lines, lambda words: words == ["h2s2p2"], 15)
        # A rename to another private name: the new method is the one called.
        renamed = COUNTER.replace("1", "2").replace("__helper", "__assist").replace('"h2"', '"h3"')
        replace_file(counter, renamed)
        wait_for(lines, lambda words: words == ["h3s2p2"], 15)


# A held instance whose class's __eq__ comes and goes, and functions
# imported from a module that defines them as the fallback of a failed
# import, or imports them from a project module.
IDENTITY_APP = """\
import time
import shapes
from fallback import f, g

held = shapes.Point()
while True:
    try:
        hash(held)
        state = "hashable"
    except TypeError:
        state = "unhashable"
    print(state, f(), g(), flush=True)
    time.sleep(0.1)
"""

SHAPES = "class Point:\n    def __eq__(self, other):\n        return True\n"

FALLBACK = """\
try:
    from not_installed import f
except ImportError:
    def f():
        return "f1"

try:
    from fast import g
except ImportError:
    def g():
        return "slow1"
"""


def test_class_identity_and_fallback_functions_follow_edits(tessaro):
    (tessaro.cwd / "app.py").write_text(IDENTITY_APP)
    shapes, fallback, fast = (tessaro.cwd / name for name in ("shapes.py", "fallback.py", "fast.py"))
    shapes.write_text(SHAPES)
    fallback.write_text(FALLBACK)
    fast.write_text("def g():\n    return 'fast1'\n")
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["unhashable", "f1", "fast1"], 30)
        replace_file(shapes, "class Point:\n    pass\n")
        wait_for(lines, lambda words: words == ["hashable", "f1", "fast1"], 15)
        # The fallback is patched; the imported function keeps its own code.
        replace_file(fallback, FALLBACK.replace("1", "2"))
        wait_for(lines, lambda words: words == ["hashable", "f2", "fast1"], 15)
        replace_file(shapes, SHAPES)
        wait_for(lines, lambda words: words == ["unhashable", "f2", "fast1"], 15)
        replace_file(fast, "def g():\n    return 'fast2'\n")
        wait_for(lines, lambda words: words == ["unhashable", "f2", "fast2"], 15)


# Held references of async code, and a module under future annotations.
ASYNC_APP = """\
import asyncio, json, time
import m
from m import fetch

held_fetch, held_stream, bound = m.fetch, m.stream, m.Service().get


async def collect():
    return [item async for item in held_stream()]


while True:
    added = getattr(m, "added", None)
    print(json.dumps({
        "fetch": asyncio.run(held_fetch(1)), "imported": asyncio.run(fetch(1)),
        "method": asyncio.run(bound(1)), "stream": asyncio.run(collect()),
        "added": added and [added.__annotations__, added.__code__.co_flags],
    }), flush=True)
    time.sleep(0.1)
"""

ASYNC_MODULE = """\
from __future__ import annotations


async def fetch(x):
    return "old"


async def stream():
    yield "old"


class Service:
    async def get(self, x: Later) -> Later:
        return "old"


class Later:
    pass
"""

ADDED = """

def added(x: LaterStill) -> LaterStill:
    return x


class LaterStill:
    pass
"""


def test_async_code_and_future_annotations_follow_an_edit(tessaro):
    (tessaro.cwd / "app.py").write_text(ASYNC_APP)
    module = tessaro.cwd / "m.py"
    module.write_text(ASYNC_MODULE)
    new_text = ASYNC_MODULE.replace('"old"', '"new"') + ADDED
    fresh = {}
    exec(compile(new_text, str(module), "exec", dont_inherit=True), fresh)
    wanted = {"fetch": "new", "imported": "new", "method": "new", "stream": ["new"],
              "added": [fresh["added"].__annotations__, fresh["added"].__code__.co_flags]}
    with running(tessaro, "run", "--file", "app.py") as (process, lines):
        wait_for(lines, lambda words: words[:2] == ['{"fetch":', '"old",'], 30)
        replace_file(module, new_text)
        seen = []

        def applied(words):
            seen.append(" ".join(words))
            return words[:1] == ['{"fetch":'] and json.loads(seen[-1]) == wanted

        wait_for(lines, applied, 15)
        assert not [line for line in seen if "internal error" in line]


# A decorator that stands in for another function (an async variant of a
# sync one): the wrapper's __wrapped__ is that function, not the decorated one.
VARIANT_APP = """\
import asyncio, time
import m

get, aget = m.get, m.aget
while True:
    print(get(), m.get(), asyncio.run(aget()), m.sync_get(), flush=True)
    time.sleep(0.1)
"""

VARIANT_MODULE = """\
from functools import wraps


def variant(normal):
    def decorator(fn):
        @wraps(normal)
        def wrapper(*args):
            return fn(*args)
        return wrapper
    return decorator


def sync_get():
    return "sync1"


@variant(sync_get)
def get():
    return "get1"


@variant(sync_get)
async def aget():
    return "aget1"
"""


def test_a_function_decorated_with_wraps_of_another_follows_an_edit(tessaro):
    (tessaro.cwd / "app.py").write_text(VARIANT_APP)
    module = tessaro.cwd / "m.py"
    module.write_text(VARIANT_MODULE)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["get1", "get1", "aget1", "sync1"], 30)
        replace_file(module, VARIANT_MODULE.replace('"get1"', '"get2"').replace('"aget1"', '"aget2"'))
        wait_for(lines, lambda words: words == ["get2", "get2", "aget2", "sync1"], 15)
        replace_file(module, VARIANT_MODULE.replace('"get1"', '"get2"').replace('"aget1"', '"aget2"')
                     .replace('"sync1"', '"sync2"'))
        wait_for(lines, lambda words: words == ["get2", "get2", "aget2", "sync2"], 15)


PARTS_APP = """\
import time
import typing

import parts

while True:
    hints = typing.get_type_hints
    print(parts.part(2), hints(parts.plain)["a"].__name__, hints(parts.Box.get)["return"].__name__,
          hints(parts.Box)["size"].__name__, flush=True)
    time.sleep(0.1)
"""

PARTS = """\
import functools


def f(a, b):
    return f"f-{a}-{b}-{K}"


K = 1
part = functools.partial(f, 1)


def plain(a: int) -> int:
    return a


class Box:
    size: int = 1

    def get(self) -> int:
        return 1
"""


# A partial's arguments and the annotations of a function, a method and a
# class: each edit alone used to leave the program with the old ones. The
# new partial then follows a later edit of the names its function reads.
def test_partials_and_annotations_follow_an_edit(tessaro):
    (tessaro.cwd / "app.py").write_text(PARTS_APP)
    module = tessaro.cwd / "parts.py"
    module.write_text(PARTS)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["f-1-2-1", "int", "int", "int"], 30)
        edited = PARTS.replace("partial(f, 1)", "partial(f, 5)").replace(": int", ": str").replace(
            "-> int:\n        return 1", "-> str:\n        return 1")
        replace_file(module, edited)
        wait_for(lines, lambda words: words == ["f-5-2-1", "str", "str", "str"], 15)
        replace_file(module, edited.replace("K = 1", "K = 2"))
        wait_for(lines, lambda words: words == ["f-5-2-2", "str", "str", "str"], 15)


def test_two_modules_saved_together_are_each_reloaded_in_place(tessaro):
    (tessaro.cwd / "app.py").write_text(TWO_MODULES)
    one, two = tessaro.cwd / "one.py", tessaro.cwd / "two.py"
    one.write_text("def a():\n    return 'a1'\n")
    two.write_text("def b():\n    return 'b1'\n")
    process, lines = start(tessaro, "run", "app.py")
    try:
        first, _ = wait_for(lines, lambda words: words[1:] == ["a1b1"], 30)
        replace_file(one, "def a():\n    return 'a2'\n")
        replace_file(two, "def b():\n    return 'b2'\n")
        second, _ = wait_for(lines, lambda words: words[1:] == ["a2b2"], 30)
        assert first == second == str(process.pid)  # no restart
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    # The notice says what happened; nothing claims the old code stayed.
    assert err.count(constants.MULTI_EDIT_TEXT) == 1
    assert constants.ROLLBACK_TEXT not in err


def test_colour_only_on_a_terminal_without_no_color(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "greeting.py").write_text("def greet():\n    return 'one'\n")
    banner = constants.make_banner()
    process, lines = start(tessaro, "run", "app.py")
    try:
        seen = []
        while not seen or seen[-1] not in ("one\n", None):
            seen.append(lines.get(timeout=30))
        assert seen[-1] == "one\n"
        process.kill()
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    assert "".join(seen).startswith(banner + "\n")  # a pipe: the same text, no escapes
    assert "\x1b[" not in "".join(seen) + err

    orange = b"\x1b[38;2;255;114;0m"
    coloured = tessaro.in_terminal("run", "app.py", standins=False, until=b"one")
    assert coloured.startswith(orange + banner.replace("\n", "\r\n").encode() + b"\x1b[0m\r\n")
    plain = tessaro.in_terminal("run", "app.py", standins=False, until=b"one", env={"NO_COLOR": "1"})
    assert plain.startswith(banner.replace("\n", "\r\n").encode() + b"\r\n") and b"\x1b[" not in plain


# The test hook that fails every reload, switched on from the project's
# configuration file, read at the start of the run.
FAILING_RELOADS = """\
from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import run_profile

real_profile = run_profile.current_profile


def failing_reloads():
    profile = real_profile()
    profile.dev.fail_reload = True
    return profile


run_profile.current_profile = failing_reloads


class Config(BaseConfig):
    pass
"""


def test_an_internal_error_is_kept_in_the_project_and_named(tessaro):
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "tessaro_config.py").write_text(FAILING_RELOADS)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    log = tessaro.cwd / ".tessaro" / "errors.log"
    process, lines = start(tessaro, "run", "app.py", env={"TS_CRASHREPORTDSN": ""})
    try:
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        deadline = time.monotonic() + 30
        while not (log.exists() and "RuntimeError: Reload error" in log.read_text()):
            assert time.monotonic() < deadline, "no entry in the error log"
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
    finally:
        process.kill()
        process.wait()
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert log.read_text().startswith("==== ")
    # Nothing was sent (no endpoint), so the notice claims no report.
    notice = f"{constants.INTERNAL_ERROR_TEXT} {constants.ERROR_LOG_TEXT.format(log)}"
    assert notice in err.splitlines() and "reported" not in err


# Ten modules whose package imports from them and which import each other
# and the package in every form, with a cycle (a -> b -> c -> e -> m -> p -> a).
LINKED_PACKAGE = {
    "__init__.py": "from .a import f\nfrom .b import g\n",
    "a.py": "from pkg.b import g\nfrom . import c\n\n\ndef f():\n    return 'old'\n",
    "b.py": "from . import c\nfrom .d import dd\n\n\ndef g():\n    return c.cc() + dd()\n",
    "c.py": "from pkg.e import ee\n\n\ndef cc():\n    return ee()\n",
    "d.py": "import pkg.k\n\n\ndef dd():\n    return pkg.k.kk()\n",
    "e.py": "from .m import mm\n\n\ndef ee():\n    return mm()\n",
    "k.py": "from pkg import n\n\n\ndef kk():\n    return n.nn()\n",
    "m.py": "from .p import pp\n\n\ndef mm():\n    return pp()\n",
    "n.py": "from pkg.p import *\n\n\ndef nn():\n    return pp()\n",
    "p.py": "import pkg\nfrom . import a as _a\n\n\ndef pp():\n    return 1\n",
}

HOLDING_APP = """\
import os, time
import pkg, pkg.a

if os.environ.get("HOLD_SOURCE_PASS"):
    from tessaro.reloader.imports import import_hook
    import_hook.source_pass.idle_delay = 3600
held = pkg.a.f
print("ready", flush=True)
while True:
    print("state", held(), pkg.a.f(), pkg.f(), pkg.g(), flush=True)
    time.sleep(0.05)
"""


@pytest.mark.parametrize("hold", [False, True], ids=["saved-at-once", "source-pass-held-back"])
def test_a_save_right_after_start_is_applied(tessaro, hold):
    """Trees are built lazily, by a background pass once imports are idle: a
    reload that comes first builds what it needs itself. Saved the moment the
    program is ready, or with the background pass held back, the edit is
    applied to the held function and the module, with no internal error."""
    package = tessaro.cwd / "pkg"
    package.mkdir()
    for name, text in LINKED_PACKAGE.items():
        (package / name).write_text(text)
    (tessaro.cwd / "app.py").write_text(HOLDING_APP)
    env = {"HOLD_SOURCE_PASS": "1"} if hold else {}
    process = tessaro.popen("run", "--file", "app.py", env=env, standins=False, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    seen = []
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            seen.append(line)
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for(lines, lambda words: words == ["ready"], 30)
        replace_file(package / "a.py", LINKED_PACKAGE["a.py"].replace("'old'", "'new'"))
        wait_for(lines, lambda words: words == ["state", "new", "new", "new", "2"], 30)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=15)
        assert process.returncode == 0
    finally:
        process.kill()
        process.wait()
        reader.join(15)
        process.stdout.close()
    output = "".join(seen)
    assert "internal error" not in output.lower() and "Traceback" not in output


def read_lines(stream, readers):
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put(None)
        stream.close()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    readers.append(reader)
    return lines


def wait_for_text(lines, text, seconds):
    wait_for(lines, lambda words: text in " ".join(words), seconds)


# Run as root, chmod 000 does not stop a read: the program then makes the
# module's file unreadable to the reloader's access test while a marker
# file beside it exists.
UNREADABLE_AS_ROOT = """\
import os
_access = os.access
os.access = lambda path, mode, **kw: not (mode == os.R_OK and os.path.exists(str(path) + ".unreadable")) and \\
    _access(path, mode, **kw)
"""


def make_unreadable(greeting):
    if os.geteuid() == 0:
        greeting.with_name("greeting.py.unreadable").touch()
        replace_file(greeting, "def greet():\n    return 'one'\n")
    else:
        greeting.chmod(0)


def make_folder(greeting):
    greeting.unlink()
    greeting.mkdir()


def undo_change(greeting):
    greeting.with_name("greeting.py.unreadable").unlink(missing_ok=True)
    if greeting.is_dir():
        greeting.rmdir()
        greeting.write_text("def greet():\n    return 'one'\n")
    greeting.chmod(0o644)


# (the change made to the loaded module's file, the reason its one line gives)
REFUSALS = [
    (lambda greeting: replace_file(greeting, "raise SystemExit\n\ndef greet():\n    return 'two'\n"),
     "its new text raised SystemExit while it ran"),
    (lambda greeting: replace_file(greeting, "import sys\nsys.exit(3)\n"), "its new text raised SystemExit while it ran"),
    (make_folder, "it is now a folder, not a file"),
    (make_unreadable, "it cannot be read (permission denied)"),
]


@pytest.mark.parametrize("change, reason", REFUSALS, ids=["raise_system_exit", "sys_exit", "folder", "unreadable"])
def test_a_refused_reload_says_why_and_keeps_the_code(tessaro, change, reason):
    (tessaro.cwd / "app.py").write_text(UNREADABLE_AS_ROOT + APP)
    greeting = tessaro.cwd / "greeting.py"
    greeting.write_text("def greet():\n    return 'one'\n")
    process = tessaro.popen("run", "--file", "app.py", standins=False, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    readers = []
    try:
        lines, errors = read_lines(process.stdout, readers), read_lines(process.stderr, readers)
        wait_for(lines, lambda words: words == ["one"], 30)
        change(greeting)
        wait_for_text(errors, f'Tessaro did not reload "{greeting}": {reason}; the program keeps the code it had '
                              'before.', 15)
        wait_for(lines, lambda words: words == ["one"], 5)
        # The next good save is applied as ever.
        undo_change(greeting)
        replace_file(greeting, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
        assert process.poll() is None
    finally:
        process.kill()
        process.wait()
        for reader in readers:
            reader.join(10)


def test_a_linked_module_reloads_when_its_target_changes(tessaro, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "greeting_text.py"
    target.write_text("def greet():\n    return 'one'\n")
    (tessaro.cwd / "app.py").write_text(APP)
    (tessaro.cwd / "greeting.py").symlink_to(target)
    with running(tessaro, "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(target, "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)
        target.write_text("def greet():\n    return 'three'\n")
        wait_for(lines, lambda words: words == ["three"], 15)


def test_a_linked_project_folder_still_reloads(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "app.py").write_text(APP)
    (real / "greeting.py").write_text("def greet():\n    return 'one'\n")
    linked = tmp_path / "linked"
    linked.symlink_to(real)
    with running(Run(linked), "run", "--file", "app.py") as (_, lines):
        wait_for(lines, lambda words: words == ["one"], 30)
        replace_file(linked / "greeting.py", "def greet():\n    return 'two'\n")
        wait_for(lines, lambda words: words == ["two"], 15)


# What a run does not load before the program's first line: the object and
# member kinds and the class index wait for the first reload, and the
# ctypes.util that watchdog imports without using it (with the subprocess,
# shutil and tempfile it pulls in) waits for the program's own first use, and
# the password prompt of the settings (with the terminal module) for a secret
# asked. dataclasses and inspect wait for a first read of what only they make
# (a dataclass's fields or signature, CacheEntry's InitVar annotations, a
# configuration hook's signature).
NOT_LOADED_AT_START = [
    "tessaro.reloader.reload_model.object_kinds",
    "tessaro.reloader.reload_model.member_kinds",
    "tessaro.reloader.reload_model.class_index",
    "subprocess",
    "shutil",
    "tempfile",
    "getpass",
    "termios",
    "dataclasses",
    "inspect",
]

STARTUP_PROBE = """\
import sys
print("loaded", *[name for name in sys.argv[1:] if name in sys.modules], flush=True)
from ctypes.util import find_library
import ctypes.util
print("found", find_library("c") is not None, ctypes.util.find_library is find_library,
      "__getattr__" in vars(ctypes.util), sys.modules["ctypes.util"] is ctypes.util, flush=True)
"""


def test_a_run_loads_only_what_its_start_needs(tessaro):
    (tessaro.cwd / "app.py").write_text(STARTUP_PROBE)
    result = tessaro("run", "--file", "app.py", *NOT_LOADED_AT_START, standins=False)
    assert result.returncode == 0, result.stderr
    lines = [line.split() for line in result.stdout.splitlines()]
    assert ["loaded"] in lines and ["found", "True", "True", "False", "True"] in lines, result.stdout


# The kinds that a start leaves out are made once the program is idle, so
# that the first save does not wait for them.
IDLE_PROBE = """\
import time
from tessaro.reloader.core_access import core_access


def main():
    deadline = time.monotonic() + 20
    while "class_index" not in vars(core_access.core) and time.monotonic() < deadline:
        time.sleep(0.05)
    print("made", "class_index" in vars(core_access.core), flush=True)


if __name__ == "__main__":
    main()
"""


def test_an_idle_program_has_the_class_index_made_before_its_first_save(tessaro):
    (tessaro.cwd / "app.py").write_text(IDLE_PROBE)
    result = tessaro("run", "--file", "app.py", standins=False)
    assert result.returncode == 0, result.stderr
    assert "made True" in result.stdout, result.stdout


# A long session of saves of a small module, as a user makes them. Each
# save leaves what the reload made (two trees, the new text's module, its
# functions) as cycles once the next one has replaced it; none of it was
# ever freed, since the saves were too small to reach the engine's spaced
# passes and the collector's own rule never counted what an update moved to
# the oldest generation: the heap grew by about 60 objects and 20 kB a save
# for as long as the program ran. The program counts what it holds and what
# a full pass would free (the collection it forces is its own, the engine's
# rule sees the tracked objects it leaves).
SESSION_SAVES = 500
SESSION_APP = """\
import gc, os, time
import counted


def heap():
    held = len(gc.get_objects())
    gc.collect()
    with open("/proc/self/statm") as statm:
        resident = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return held, len(gc.get_objects()), resident


shown = None
while True:
    if counted.K != shown:
        shown = counted.K
        if shown in (50, %d):
            print("heap", shown, *heap(), flush=True)
        print("value", shown, flush=True)
    time.sleep(0.005)
""" % SESSION_SAVES


def counted_text(value):
    return f"K = {value}\n\n\ndef value():\n    return (K, 'body-{value}')\n"


def test_a_long_session_of_saves_frees_what_each_save_left(tessaro):
    (tessaro.cwd / "app.py").write_text(SESSION_APP)
    counted = tessaro.cwd / "counted.py"
    counted.write_text(counted_text(0))
    heaps = {}
    with running(tessaro, "run", "--file", "app.py", env={"TS_MERGEEVENTSPERIOD": "0.01"}) as (_, lines):
        wait_for(lines, lambda words: words == ["value", "0"], 30)
        for value in range(1, SESSION_SAVES + 1):
            replace_file(counted, counted_text(value))
            words = wait_for(lines, lambda words: words[:2] in (["value", str(value)], ["heap", str(value)]), 15)
            if words[0] == "heap":
                heaps[value] = [int(word) for word in words[2:]]
                wait_for(lines, lambda words: words == ["value", str(value)], 15)
    (_, base, resident_50), (held, collectable, resident_end) = heaps[50], heaps[SESSION_SAVES]
    # The engine's rule lets what saves leave reach half the heap before a
    # pass; twice that is the bound. Unfreed, 450 saves left more than that.
    assert held - collectable <= base, (
        f"after {SESSION_SAVES} saves {held - collectable} objects waited for a full pass "
        f"(heap {base} objects after 50 saves; resident {resident_50} -> {resident_end} kB)")
