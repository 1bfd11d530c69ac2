"""What a statement binds is read once per syntax node and carried to the
next text that keeps the statement: over a run of saves the kept objects
stay, moved lines are followed, and a statement edited (or a name bound a
second time) after several saves is compared as before."""

import threading

TEXT = '''\
import threading

LOCK = threading.Lock()
CACHE = {}


class Registry:
    ENTRIES = {}

    class Meta:
        TAGS = []

    def size(self):
        return "size 0"


def f():
    return "f 0"
'''


def kept(live):
    return {"LOCK": live.LOCK, "CACHE": live.CACHE, "ENTRIES": live.Registry.ENTRIES, "TAGS": live.Registry.Meta.TAGS}


def test_kept_statements_over_a_run_of_saves(modules):
    node = modules.load("carried", TEXT)
    live = node.py_obj
    live.CACHE["k"] = 1
    live.Registry.ENTRIES["a"] = 1
    live.Registry.Meta.TAGS.append("t")
    before = kept(live)
    text = TEXT

    def save(old, new):
        nonlocal text
        assert old in text
        text = text.replace(old, new, 1)
        modules.write("carried", text)
        return [action.text() for action in modules.reload(node.path)]

    # Unrelated edits, then lines moved above and inside the class: every
    # kept statement is one an older save already read.
    for old, new in [
        ('return "f 0"', 'return "f 1"'),
        ("LOCK = ", "def added():\n    return 0\n\n\nLOCK = "),
        ('return "size 0"', 'return "size 1"'),
        ("    ENTRIES = {}\n", "    def first(self):\n        return 2\n\n    ENTRIES = {}\n"),
        ('return "f 1"', 'return "f 2"'),
    ]:
        save(old, new)
        now = kept(live)
        assert all(now[name] is before[name] for name in before), [n for n in before if now[name] is not before[name]]
        assert live.CACHE == {"k": 1} and live.Registry.ENTRIES == {"a": 1} and live.Registry.Meta.TAGS == ["t"]
    assert live.f() == "f 2" and live.added() == 0
    assert live.Registry().first() == 2 and live.Registry().size() == "size 1"

    # Statements kept over those saves, now edited: compared as before.
    texts = save("LOCK = threading.Lock()", "LOCK = threading.RLock()")
    assert live.LOCK is not before["LOCK"] and type(live.LOCK) is type(threading.RLock())
    assert "Update Variable: carried.LOCK" in texts
    save("        TAGS = []", '        TAGS = ["u"]')
    assert live.Registry.Meta.TAGS is before["TAGS"] and live.Registry.Meta.TAGS == ["u"]
    assert live.CACHE == {"k": 1} and live.Registry.ENTRIES == {"a": 1}

    # A second binding of a kept name: nothing left to keep it by.
    save("def f():", "CACHE = {}\n\n\ndef f():")
    assert live.CACHE == {}
    assert live.Registry.ENTRIES is before["ENTRIES"] and live.Registry.ENTRIES == {"a": 1}
