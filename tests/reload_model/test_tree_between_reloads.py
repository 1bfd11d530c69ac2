"""A reload sees the live module as it is now: what the program changed since
the last reload (a global rebound, a class attribute set, a method replaced),
what the last reload's actions added or removed, and what a rollback put back.
Each case saves twice, with the program's change between the saves; a live
tree carried over from the first save without those changes would patch
objects the module no longer holds, or miss names it now holds."""

import pytest

from module_reload_fixtures import undo_all

from tessaro.reloader.errors.error_guards import DetailedError, UserCodeError

BASE = '''\
ITEMS = [1]


def f():
    return 1


def other():
    return 1


class A:
    X = {}

    def m(self):
        return 1
'''


def rebind_global(live):
    live.ITEMS = [7, 8]
    return live.ITEMS


def set_class_attribute(live):
    live.A.X = {"p": 1}
    return live.A.X


def replace_method(live):
    def m(self):
        return 10

    live.A.m = m
    return m


def check_global(live, held):
    assert live.ITEMS == [1, 2] and live.ITEMS is held  # the list the program holds, refilled


def check_class_attribute(live, held):
    assert live.A.X == {"a": 1} and live.A.X is held


def check_method(live, held):
    assert live.A.m is held and live.A().m() == 2  # the method the class holds now, patched


# name: (the program's change, the second edit, what the module holds after it).
CHANGES = {
    "a global rebound": (rebind_global, ("ITEMS = [1]", "ITEMS = [1, 2]"), check_global),
    "a class attribute set": (set_class_attribute, ("X = {}", 'X = {"a": 1}'), check_class_attribute),
    "a method replaced": (replace_method, ("        return 1", "        return 2"), check_method),
}

# The first save changes another function only.
FIRST = BASE.replace("def other():\n    return 1", "def other():\n    return 2")


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_change_the_program_made_between_saves_is_seen(modules, change):
    node = modules.load("between", BASE)
    live = node.py_obj
    modules.write("between", FIRST)
    modules.reload(node.path)
    assert live.other() == 2
    make, (old, new), check = CHANGES[change]
    held = make(live)
    modules.write("between", FIRST.replace(old, new))
    modules.reload(node.path)
    check(live, held)
    assert live.other() == 2 and live.f() == 1


ADDED = BASE + '''

def added():
    return 5


class B:
    def n(self):
        return 6
'''

# An added function and class, then edited, a method of the class swapped
# for another, or the function or the class removed (both refused: the live
# module still binds them): the second save works on what the first added.
SECOND_SAVES = {
    "edited": (ADDED.replace("return 5", "return 50").replace("return 6", "return 60"),
               lambda live: live.added() == 50 and live.B().n() == 60),
    "method swapped": (ADDED.replace("def n(self):\n        return 6", "def k(self):\n        return 7"),
                       lambda live: not hasattr(live.B, "n") and live.B().k() == 7 and live.added() == 5),
    "function removed": (ADDED.replace("def added():\n    return 5\n", ""), "Function deleted"),
    "class removed": (ADDED[:ADDED.index("\n\nclass B")] + "\n", "Class Deleted"),
}


@pytest.mark.parametrize("second", list(SECOND_SAVES))
def test_what_a_save_added_is_there_for_the_next(modules, second):
    node = modules.load("added", BASE)
    live = node.py_obj
    modules.write("added", ADDED)
    modules.reload(node.path)
    held, held_class = live.added, live.B
    assert held() == 5 and live.B().n() == 6
    text, check = SECOND_SAVES[second]
    modules.write("added", text)
    if isinstance(check, str):
        with pytest.raises(DetailedError, match=check):
            modules.reload(node.path)
        assert held() == 5 and live.B().n() == 6
    else:
        modules.reload(node.path)
        assert check(live)
    assert live.added is held and live.B is held_class


def roll_back_a_failed_save(modules, node):
    modules.write("rolled", ADDED.replace("return 1\n\n\ndef other", "return 9\n\n\ndef other") + "\nraise ValueError\n")
    with pytest.raises(UserCodeError):
        modules.reload(node.path)


def undo_a_save(modules, node):
    """As a refused reload's undo does: every action of the run undone."""
    modules.write("rolled", ADDED.replace("return 1\n\n\ndef other", "return 9\n\n\ndef other"))
    actions = modules.reload(node.path)
    assert node.py_obj.f() == 9 and node.py_obj.added() == 5
    undo_all(actions)


@pytest.mark.parametrize("roll_back", [roll_back_a_failed_save, undo_a_save], ids=["failed", "undone"])
def test_a_save_after_a_rollback_starts_from_what_was_put_back(modules, roll_back):
    node = modules.load("rolled", BASE)
    live = node.py_obj
    roll_back(modules, node)
    assert live.f() == 1 and not hasattr(live, "added") and not hasattr(live, "B")
    modules.write("rolled", BASE.replace("return 1\n\n\ndef other", "return 4\n\n\ndef other"))
    modules.reload(node.path)
    assert live.f() == 4 and live.A().m() == 1 and not hasattr(live, "added") and not hasattr(live, "B")
    # And a later save adds what the rolled-back one would have.
    modules.write("rolled", ADDED)
    modules.reload(node.path)
    assert live.added() == 5 and live.f() == 1


@pytest.mark.parametrize("saves", [1, 2])
def test_the_tree_a_reload_leaves_holds_the_live_objects(modules, saves):
    """After each save the nodes of the module name what the live module
    binds, as a tree built then would."""
    node = modules.load("held", BASE)
    live = node.py_obj
    for count in range(saves):
        modules.write("held", ADDED.replace("return 5", f"return {count}"))
        modules.reload(node.path)
    node.process_module()  # what the next reload starts from
    assert {name for name in node.children} == {"ITEMS", "f", "other", "A", "added", "B"}
    for name, child in node.children.items():
        assert child.py_obj is getattr(live, name), name
    for name in ("X", "m"):
        assert node.children["A"].children[name].py_obj is live.A.__dict__[name], name
