"""A value bound inside an if, try, with, for or while block at module or
class level keeps its live object across an edit that left its statement,
and every header and branch on the way to it, as they were; an edit of the
statement or of a header on its way is compared as before. The sentinel
idiom holds for such a value too. A value updated by augmented assignments
(a counter `n = 0`, then `n += 1` in a loop) is kept in the same way when
its statement and every update are as they were."""

import os
import subprocess
import sys

import pytest

BASE = '''\
import os
import threading

PLAIN = {}
if True:
    IN_IF = {}
try:
    IN_TRY = {}
    TOKEN = object()
except Exception:
    pass
with threading.Lock():
    LOCK = threading.Lock()
with open(__file__) as HANDLE:
    pass
if os.environ.get("TS_TEST_NEVER_SET"):
    ENGINE = ["from the environment"]
else:
    ENGINE = ["default"]
for _step in range(1):
    IN_FOR = []
while "IN_WHILE" not in globals():
    IN_WHILE = []
try:
    _MISSING = object()
finally:
    pass


def get(x=_MISSING):
    return x is _MISSING


class Registry:
    if True:
        ENTRIES = {}
    try:
        UNSET = object()
    except Exception:
        pass

    def pick(self, x=UNSET):
        return x is Registry.UNSET


def f():
    return "f-v1"
'''

NAMES = ("PLAIN", "IN_IF", "IN_TRY", "TOKEN", "LOCK", "HANDLE", "ENGINE", "IN_FOR", "IN_WHILE", "_MISSING")


def kept_objects(live):
    return {name: getattr(live, name) for name in NAMES} | {
        "ENTRIES": live.Registry.ENTRIES, "UNSET": live.Registry.UNSET}


def fill(live):
    for mapping in (live.PLAIN, live.IN_IF, live.IN_TRY, live.Registry.ENTRIES):
        mapping["k"] = 1
    for sequence in (live.ENGINE, live.IN_FOR, live.IN_WHILE):
        sequence.append("run")
    return kept_objects(live)


# Edits that leave every binding above, and the blocks around it, alone.
UNRELATED = {
    "a function": ('return "f-v1"', 'return "f-v2"'),
    "lines moved": ("PLAIN = {}\n", "def added():\n    return 0\n\n\nPLAIN = {}\n"),
    "another statement of the block": ("with open(__file__) as HANDLE:\n    pass",
                                       "with open(__file__) as HANDLE:\n    HANDLE.read()"),
    "an except clause": ("except Exception:\n    pass\nwith threading", "except ValueError:\n    pass\nwith threading"),
    "a method": ("return x is Registry.UNSET", "return (x is Registry.UNSET)"),
    "the function using the sentinel": ("    return x is _MISSING", "    return (x is _MISSING)"),
}


@pytest.mark.parametrize("edit", list(UNRELATED))
def test_an_unrelated_edit_keeps_values_bound_in_blocks(modules, edit):
    node = modules.load("nested", BASE)
    live = node.py_obj
    before = fill(live)
    held_get, instance = live.get, live.Registry()
    old, new = UNRELATED[edit]
    assert old in BASE
    modules.write("nested", BASE.replace(old, new, 1))
    texts = [action.text() for action in modules.reload(node.path)]
    assert not [text for text in texts if text.split()[1] in ("Variable", "Foreigner", "DictionaryItem", "ListItem")
                or "Dict" in text or "List" in text], texts
    now = kept_objects(live)
    assert [name for name in before if now[name] is not before[name]] == []
    assert live.IN_IF == live.IN_TRY == live.Registry.ENTRIES == {"k": 1}
    assert live.ENGINE == ["default", "run"] and live.IN_FOR == ["run"] and live.IN_WHILE == ["run"]
    # One sentinel object, not two: defaults built from a kept name are the live object.
    assert live.get() and held_get() and instance.pick() and live.Registry().pick()
    assert live.f() == ("f-v2" if edit == "a function" else "f-v1")


def reset_to_empty(live, before):
    assert live.IN_IF is before["IN_IF"] and live.IN_IF == {}


# Edits of the binding or of a header on its way: compared as before (the
# dictionary and the list are refilled in place).
EDITED = {
    "the statement": (("    IN_IF = {}", '    IN_IF = {"a": 1}'),
                      lambda live, before: live.IN_IF == {"a": 1} and live.IN_IF is before["IN_IF"]),
    "its if test": (("if True:\n    IN_IF", "if 1:\n    IN_IF"), reset_to_empty),
    "its branches swapped": (('    ENGINE = ["from the environment"]\nelse:\n    ENGINE = ["default"]',
                              '    ENGINE = ["default"]\nelse:\n    ENGINE = ["from the environment"]'),
                             lambda live, before: live.ENGINE == ["from the environment"]),
    "the other branch": (('    ENGINE = ["from the environment"]', '    ENGINE = ["from elsewhere"]'),
                         lambda live, before: live.ENGINE == ["default"]),
    "its with header": (("with threading.Lock():", "with threading.RLock():"),
                        lambda live, before: live.LOCK is not before["LOCK"]),
    "a second binding": (("def f():", "IN_IF = {}\n\n\ndef f():"), reset_to_empty),
    "a class attribute": (("        ENTRIES = {}", '        ENTRIES = {"b": 2}'),
                          lambda live, before: live.Registry.ENTRIES == {"b": 2}),
}


@pytest.mark.parametrize("edit", list(EDITED))
def test_an_edit_on_the_way_to_a_binding_is_compared_as_before(modules, edit):
    node = modules.load("nested", BASE)
    live = node.py_obj
    before = fill(live)
    (old, new), check = EDITED[edit]
    assert old in BASE
    modules.write("nested", BASE.replace(old, new, 1))
    modules.reload(node.path)
    assert check(live, before) is not False
    # The values whose statements stayed are kept all the same.
    now = kept_objects(live)
    assert now["IN_TRY"] is before["IN_TRY"] and live.IN_TRY == {"k": 1} and now["_MISSING"] is before["_MISSING"]
    assert live.get()


DB = '''\
import os
import sqlite3

if os.environ.get("TS_TEST_NEVER_SET"):
    connection = sqlite3.connect(os.environ["TS_TEST_NEVER_SET"], check_same_thread=False)
else:
    connection = sqlite3.connect(":memory:", check_same_thread=False)
connection.execute("create table t (id integer primary key, name text)")
connection.execute("insert into t (name) values ('a'), ('b'), ('c')")
try:
    SEEN = {}
except Exception:
    SEEN = None


def query():
    SEEN[len(SEEN)] = 1
    count = connection.execute("select count(*) from t").fetchone()[0]
    return f"query-v1 count={count} seen={len(SEEN)}"
'''

APP = '''\
import os
import pathlib
import time

import db


def save(old, new):
    """As an editor saves: a new file moved over the old, its mtime on."""
    path, edited = pathlib.Path("db.py"), pathlib.Path("db.tmp")
    edited.write_text(path.read_text().replace(old, new))
    stamp = path.stat().st_mtime + 1
    os.replace(edited, path)
    os.utime(path, (stamp, stamp))


first = db.connection
print("start", db.query(), db.query(), flush=True)
save("query-v1", "query-v2")
deadline = time.monotonic() + 20
while "query-v2" not in db.query() and time.monotonic() < deadline:
    time.sleep(0.02)
print("edited", db.connection is first, db.query(), flush=True)
'''


def run_program(folder, files):
    """Runs app.py of a project made of `files` under the real command line;
    the program saves its own edits and ends by itself."""
    for name, text in files.items():
        (folder / name).write_text(text)
    env = dict(os.environ, HOME=str(folder / "home"), TS_EVENTSGRACEPERIOD="0")
    result = subprocess.run([sys.executable, "-m", "tessaro", "run", "--file", "app.py"],
                            cwd=folder, env=env, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_a_connection_chosen_by_an_if_survives_an_edit_of_a_function(tmp_path):
    """The program's in-memory database, opened in one branch of an if, is the
    one its queries use after an edit of the query function."""
    result = run_program(tmp_path, {"db.py": DB, "app.py": APP})
    lines = [line for line in result.stdout.splitlines() if line.split(" ")[0] in ("start", "edited")]
    assert lines[0] == "start query-v1 count=3 seen=1 query-v1 count=3 seen=2", result.stdout + result.stderr
    assert lines[1].startswith("edited True query-v2 count=3 seen="), result.stdout + result.stderr
    assert "Update Variable" not in result.stdout and "Delete DictionaryItem" not in result.stdout, result.stdout


COUNTERS = '''\
import threading

LOCK = threading.Lock()
COUNT = 0
COUNT += 1
TOTAL = 0
for _n in range(3):
    TOTAL += _n
SEEN = []
SEEN += ["start"]
try:
    TRIES = 0
except Exception:
    pass
while TRIES < 2:
    TRIES += 1
with LOCK:
    HELD = 0
    HELD += 1


class Counter:
    CALLS = 0
    if True:
        CALLS += 1


def f():
    return "f-v1"
'''

# What the program made of the counters as it ran.
RUN = {"COUNT": 50, "TOTAL": 60, "TRIES": 70, "HELD": 80}


def run_counters(live):
    for name, value in RUN.items():
        setattr(live, name, value)
    live.Counter.CALLS = 90
    live.SEEN.append("run")
    return live.SEEN


COUNTERS_UNRELATED = {
    "a function": ('return "f-v1"', 'return "f-v2"'),
    "lines moved": ("COUNT = 0\n", "def added():\n    return 0\n\n\nCOUNT = 0\n"),
    "a statement between": ("TOTAL = 0\n", "TOTAL = 0\nprint(end='')\n"),
}


@pytest.mark.parametrize("cached", [False, True], ids=["parsed", "from the disk cache"])
@pytest.mark.parametrize("edit", list(COUNTERS_UNRELATED))
def test_counters_updated_by_augmented_assignments_keep_their_live_value(modules, edit, cached):
    if cached:
        modules.load("counters", COUNTERS)  # stores the entry the next parse finds
    node = modules.load("counters", COUNTERS)
    assert node.sym.key.from_cache is cached
    live = node.py_obj
    seen = run_counters(live)
    old, new = COUNTERS_UNRELATED[edit]
    assert old in COUNTERS
    modules.write("counters", COUNTERS.replace(old, new, 1))
    texts = [action.text() for action in modules.reload(node.path)]
    assert not [text for text in texts if "Variable" in text or "List" in text], texts
    assert {name: getattr(live, name) for name in RUN} == RUN and live.Counter.CALLS == 90
    assert live.SEEN is seen and seen == ["start", "run"]
    assert live.f() == ("f-v2" if edit == "a function" else "f-v1")


# Edits of a counter's statement, of an update or of the way to one: the
# counter is compared as before, and takes what the new text computes.
COUNTERS_EDITED = {
    "the initial value": (("COUNT = 0", "COUNT = 5"), "COUNT", 6),
    "the update": (("COUNT += 1", "COUNT += 2"), "COUNT", 2),
    "an update added": (("\n\nclass Counter", "COUNT += 10\n\n\nclass Counter"), "COUNT", 11),
    "the loop's header": (("for _n in range(3):", "for _n in range(4):"), "TOTAL", 6),
    "the while test": (("while TRIES < 2:", "while TRIES < 3:"), "TRIES", 3),
    "an update in the same block": (("    HELD += 1", "    HELD += 2"), "HELD", 2),
    "a class attribute's update": (("        CALLS += 1", "        CALLS += 3"), "CALLS", 3),
}


@pytest.mark.parametrize("edit", list(COUNTERS_EDITED))
def test_an_edited_counter_or_update_is_compared_as_before(modules, edit):
    node = modules.load("counters", COUNTERS)
    live = node.py_obj
    run_counters(live)
    (old, new), name, value = COUNTERS_EDITED[edit]
    assert old in COUNTERS
    modules.write("counters", COUNTERS.replace(old, new, 1))
    modules.reload(node.path)
    values = {key: getattr(live, key) for key in RUN} | {"CALLS": live.Counter.CALLS}
    assert values == RUN | {"CALLS": 90} | {name: value}


LOOPING = '''\
import os
import pathlib
import threading
import time

LOCK = threading.Lock()


def tag():
    return "v1"


def save():
    """As an editor saves: a new file moved over the old, its mtime on."""
    path, edited = pathlib.Path("app.py"), pathlib.Path("app.tmp")
    old, new = 'return "v' + '1"', 'return "v' + '2"'
    edited.write_text(path.read_text().replace(old, new))
    stamp = path.stat().st_mtime + 1
    os.replace(edited, path)
    os.utime(path, (stamp, stamp))


COUNT = 0
AFTER = 0
deadline = time.monotonic() + 20
{loop}
print("edited", tag(), COUNT, flush=True)
'''

LOOP = """\
while AFTER < 3 and time.monotonic() < deadline:
    COUNT += 1
    if COUNT == 5:
        save()
    if tag() == "v2":
        AFTER += 1
    time.sleep(0.02)"""

# The same loop where the program's statements leave it: the main script
# runs it at module level, and the engine's trial run of the new text stops
# before it.
LOOPS = {
    "while": LOOP,
    "in a try": "try:\n" + "\n".join("    " + line for line in LOOP.splitlines()) + "\nexcept KeyboardInterrupt:\n    pass",
    "in a with": "with LOCK:\n" + "\n".join("    " + line for line in LOOP.splitlines()),
}


@pytest.mark.parametrize("loop", list(LOOPS))
def test_a_main_script_counting_in_a_module_level_loop_keeps_its_count(tmp_path, loop):
    """Only tag() is edited: the counter goes on from its live value."""
    result = run_program(tmp_path, {"app.py": LOOPING.replace("{loop}", LOOPS[loop])})
    lines = [line for line in result.stdout.splitlines() if line.startswith("edited")]
    assert lines, result.stdout + result.stderr
    _, tag, count = lines[0].split()
    assert tag == "v2" and int(count) >= 5 + 3, result.stdout + result.stderr
    assert "Update Variable" not in result.stdout, result.stdout
