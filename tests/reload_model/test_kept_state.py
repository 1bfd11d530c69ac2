"""An edit keeps the live value of every assignment whose statement it left
unchanged (a lock, a cache filled at run time, a value computed by a function
the edit changed), while an edited statement is compared as before; and one
live object is never split into two (the sentinel idiom)."""

import sys

import pytest

BASE = '''\
import dataclasses
import enum
import threading

LOCK = threading.Lock()
CACHE = {}
ITEMS = []
PAIR = ("pair", [])
LIMIT = 1
CALLS = 0


def compute():
    global CALLS
    CALLS += 1
    return [CALLS]


X = compute()


class Registry:
    ENTRIES = {}
    __hidden = []

    class Meta:
        TAGS = []

    def size(self):
        return len(self.ENTRIES)


class Color(enum.Enum):
    RED = 1

    def label(self):
        return "red"


@dataclasses.dataclass
class Point:
    x: int = 0
    SEEN = []

    def norm(self):
        return self.x


def f():
    return 1
'''

# Edits that leave every assignment above as it is.
UNRELATED = {
    "function body": ("return 1\n", "return 2\n"),
    "the function computing X": ("return [CALLS]", "return [CALLS * 10]"),
    "a method": ("return len(self.ENTRIES)", "return len(self.ENTRIES) + 0"),
    "an enum method": ('return "red"', 'return "RED"'),
    "a dataclass method": ("return self.x", "return -self.x"),
    "another constant": ("LIMIT = 1", "LIMIT = 2"),
    "lines moved": ("LOCK = ", "def added():\n    return 0\n\n\nLOCK = "),
}


def kept_objects(live):
    return {name: getattr(live, name) for name in ("LOCK", "CACHE", "ITEMS", "PAIR", "X")} | {
        "ENTRIES": live.Registry.ENTRIES, "TAGS": live.Registry.Meta.TAGS, "HIDDEN": live.Registry._Registry__hidden,
        "SEEN": live.Point.SEEN, "RED": live.Color.RED}


def fill(live):
    """Fills the containers at run time; the objects to keep."""
    live.CACHE["k"] = 1
    live.ITEMS.append(3)
    live.PAIR[1].append(4)
    live.Registry.ENTRIES["a"] = 1
    live.Registry.Meta.TAGS.append("t")
    live.Registry._Registry__hidden.append("h")
    live.Point.SEEN.append(1)
    return kept_objects(live)


def check_kept(live, before):
    now = kept_objects(live)
    assert all(now[name] is before[name] for name in before), [name for name in before if now[name] is not before[name]]
    assert live.CACHE == {"k": 1} and live.ITEMS == [3] and live.PAIR == ("pair", [4]) and live.X == [1]
    assert live.Registry.ENTRIES == {"a": 1} and live.Registry.Meta.TAGS == ["t"] and live.Point.SEEN == [1]
    assert live.Registry._Registry__hidden == ["h"]


@pytest.mark.parametrize("edit", list(UNRELATED))
def test_an_unrelated_edit_keeps_module_and_class_state(modules, edit):
    node = modules.load("kept", BASE)
    live = node.py_obj
    before = fill(live)
    old, new = UNRELATED[edit]
    modules.write("kept", BASE.replace(old, new, 1))
    actions = modules.reload(node.path)
    texts = [action.text() for action in actions]
    assert not [text for text in texts
                if ("Variable" in text or "Dictionary" in text or "List" in text or "Tuple" in text)
                and "LIMIT" not in text], texts
    check_kept(live, before)
    assert live.f() == (2 if edit == "function body" else 1)
    assert live.LIMIT == (2 if edit == "another constant" else 1)
    assert live.compute() == ([live.CALLS * 10] if edit == "the function computing X" else [live.CALLS])


@pytest.mark.parametrize("edited", [True, False], ids=["edited", "unchanged"])
def test_a_tree_read_from_the_disk_cache_keeps_state_too(modules, edited):
    """A live tree read from the disk cache records no statements. A module
    reloaded with its text unchanged (as a user of a name that another
    module's edit changed is) gets its sandbox's tree from the cache too."""
    modules.load("cached", BASE)  # stores the entry the next parses find
    node = modules.load("cached", BASE)
    assert node.sym.key.from_cache is True
    live = node.py_obj
    before = fill(live)
    modules.write("cached", BASE.replace("LOCK = ", "def added():\n    return 0\n\n\nLOCK = ") if edited else BASE)
    texts = [action.text() for action in modules.reload(node.path)]
    check_kept(live, before)
    if edited:
        assert live.added() == 0
    else:
        assert node.sym.key.from_cache is True and texts == ["Update Module: cached"]


def check_cache_edited(live, before, texts):
    assert live.CACHE is before["CACHE"] and live.CACHE == {"a": 1}
    assert 'Delete DictionaryItem: kept.CACHE."k"' in texts


def check_lock_edited(live, before, texts):
    assert live.LOCK is not before["LOCK"] and type(live.LOCK).__name__ == "RLock"
    assert "Update Variable: kept.LOCK" in texts


def check_x_edited(live, before, texts):
    assert live.X == [1, 1] and live.X is before["X"]  # a list is refilled in place


def check_class_attribute_edited(live, before, texts):
    assert live.Registry.ENTRIES is before["ENTRIES"] and live.Registry.ENTRIES == {"b": 2}


# Edits of the statements themselves: compared as before.
EDITED = {
    "dictionary": (("CACHE = {}", 'CACHE = {"a": 1}'), check_cache_edited),
    "lock": (("LOCK = threading.Lock()", "LOCK = threading.RLock()"), check_lock_edited),
    "computed value": (("X = compute()", "X = compute() * 2"), check_x_edited),
    "class attribute": (("ENTRIES = {}", 'ENTRIES = {"b": 2}'), check_class_attribute_edited),
}


@pytest.mark.parametrize("edit", list(EDITED))
def test_an_edited_statement_is_compared_as_before(modules, edit):
    node = modules.load("kept", BASE)
    live = node.py_obj
    before = fill(live)
    (old, new), check = EDITED[edit]
    modules.write("kept", BASE.replace(old, new, 1))
    texts = [action.text() for action in modules.reload(node.path)]
    check(live, before, texts)
    # Every other object is kept (a dictionary or list edited is patched in place).
    now = kept_objects(live)
    assert all(now[name] is before[name] for name in before if not (edit == "lock" and name == "LOCK"))


def test_a_name_bound_twice_is_compared_as_before(modules):
    text = BASE + "\n\nCACHE = {}\n"
    node = modules.load("twice", text)
    live = node.py_obj
    live.CACHE["k"] = 1
    modules.write("twice", text.replace("return 1\n", "return 2\n"))
    modules.reload(node.path)
    assert live.CACHE == {}  # what the new text makes of it: not one statement to keep


SENTINEL = '''\
_MISSING = object()
LIMIT = 1
DEFAULTS = {"x": _MISSING}


def get(x=_MISSING):
    return x is _MISSING


def get_keyword(*, x=_MISSING):
    return x is _MISSING


def make_check(sentinel):
    def inner(x):
        return x is sentinel
    return inner


is_missing = make_check(_MISSING)


def other():
    return 1


class A:
    UNSET = object()
    OTHER = 1

    def get(self, x=UNSET):
        return x is A.UNSET

    def other(self):
        return 1
'''

SENTINEL_EDITS = {
    "unrelated function": ("    return 1\n\n\nclass", "    return 2\n\n\nclass"),
    "the function itself": ("    return x is _MISSING\n\n\ndef get_keyword", "    return (x is _MISSING)\n\n\ndef get_keyword"),
    "the keyword function": ("    return x is _MISSING\n\n\ndef make", "    return (x is _MISSING)\n\n\ndef make"),
    "a constant": ("LIMIT = 1", "LIMIT = 2"),
    "a dictionary holding it": ('DEFAULTS = {"x": _MISSING}', 'DEFAULTS = {"x": _MISSING, "y": 1}'),
    "a closure over it": ("is_missing = make_check(_MISSING)", "is_missing = make_check(_MISSING)  # again"),
    "a class attribute": ("OTHER = 1", "OTHER = 2"),
    "an unrelated method": ("    def other(self):\n        return 1", "    def other(self):\n        return 2"),
    "the method itself": ("return x is A.UNSET", "return (x is A.UNSET)"),
}


@pytest.mark.parametrize("edit", list(SENTINEL_EDITS))
def test_the_sentinel_idiom_survives_an_edit(modules, edit):
    node = modules.load("sentinel", SENTINEL)
    live = node.py_obj
    missing, unset, instance = live._MISSING, live.A.UNSET, live.A()
    held_get = live.get
    old, new = SENTINEL_EDITS[edit]
    assert old in SENTINEL
    modules.write("sentinel", SENTINEL.replace(old, new, 1))
    modules.reload(node.path)
    assert live._MISSING is missing and live.A.UNSET is unset
    assert live.get() and held_get() and live.get_keyword() and live.is_missing(missing)
    assert live.DEFAULTS["x"] is missing
    assert instance.get() and live.A().get()
    assert live.get.__defaults__[0] is missing and live.get_keyword.__kwdefaults__["x"] is missing
