"""The reload object: what counts as unchanged, the generic comparison and
actions, and the search for other modules that use a changed name."""

import functools
import gc
import re

import pytest

from object_model_fixtures import Variable
from tessaro.reloader.reload_model import object_model as om


def make(value):
    def inner():
        return value

    return inner


def f():
    return 1


def g():
    return 2


class Plain:
    def __init__(self):
        self.v = 1


class Other:
    def __init__(self):
        self.v = 1


class RaisingEquality:
    __slots__ = ()

    def __eq__(self, other):
        raise ValueError("no comparison")


def self_containing():
    value = [1]
    value.append(value)
    return value


@pytest.mark.parametrize(
    "old, new, unchanged",
    [
        (lambda: 1, lambda: 1, True),
        (lambda: make(1), lambda: make(1), True),
        (lambda: ([1, (2, {"a": make(3)})], 5), lambda: ([1, (2, {"a": make(3)})], 5), True),
        (lambda: {1, 2}, lambda: {2, 1}, True),
        (lambda: 1, lambda: True, False),
        (lambda: 2, lambda: 2.0, False),
        (lambda: make(1), lambda: make(2), False),
        (lambda: f, lambda: (lambda: 1), False),
        (lambda: Plain(), lambda: Other(), False),
        (lambda: RaisingEquality(), lambda: RaisingEquality(), False),
        (self_containing, self_containing, False),
        (lambda: {"a": 1}, lambda: {"a": 1, "b": 2}, False),
        (lambda: Plain, lambda: Other, False),
        (lambda: gc, lambda: pytest, False),
        # A partial keeps its target and arguments outside its (empty) namespace.
        (lambda: functools.partial(make(1), 1, x=1), lambda: functools.partial(make(1), 1, x=1), True),
        (lambda: functools.partial(f, 1), lambda: functools.partial(f, 5), False),
        (lambda: functools.partial(f, x=1), lambda: functools.partial(f, x=2), False),
        (lambda: functools.partial(f, 1), lambda: functools.partial(g, 1), False),
        (lambda: functools.partial(make(1)), lambda: functools.partial(make(2)), False),
    ],
    ids=["1-1", "make-1-1", "nested", "sets", "1-True", "2-2.0", "make-1-2", "f-g", "equal-attributes",
         "raising-eq", "self-containing", "dict-keys", "classes", "modules", "partial-same",
         "partial-args", "partial-keywords", "partial-target", "partial-target-cells"],
)
def test_is_unchanged(old, new, unchanged):
    one = Variable(mod=None, py_obj=old(), obj_name="x", par=None)
    other = Variable(mod=None, py_obj=new(), obj_name="x", par=None)
    assert one.is_unchanged(new=other) is unchanged


def test_instance_and_its_sandbox_re_creation(tree):
    text = "class C:\n    def __init__(self):\n        self.v = [1, 2]\n\nc = C()\n"
    live = tree("values", text)
    new = tree.sandbox(live, text)
    assert type(live.py_obj.c) is not type(new.py_obj.c)
    assert live.children["c"].is_unchanged(new=new.children["c"])
    changed = tree.sandbox(live, text.replace("[1, 2]", "[1, 3]"))
    assert not live.children["c"].is_unchanged(new=changed.children["c"])


@pytest.fixture
def counted_referrers(monkeypatch):
    calls = []
    real = gc.get_referrers

    def counting(*objects):
        calls.append(objects)
        return real(*objects)

    monkeypatch.setattr(gc, "get_referrers", counting)
    return calls


def test_unchanged_function_is_left_alone(tree, module_updates, messages, counted_referrers):
    text = "def f(a=1):\n    return a\n"
    live = tree("funcs", text)
    new = tree.sandbox(live, text)
    assert live.children["f"].compare(new=new.children["f"]) == []
    assert not any(message.startswith("Looking for use") for _, message, _ in messages)
    assert counted_referrers == [] and module_updates.asked == []


def test_changed_function_gives_update_then_search(tree, module_updates, messages, switch_profile):
    switch_profile(raw_paths=True)
    live = tree("funcs", "def f(a=1):\n    return a\n")
    tree("user", "from funcs import f\n")
    new = tree.sandbox(live, "def f(a=2):\n    return a\n")
    actions = live.children["f"].compare(new=new.children["f"])
    assert [type(action) for action in actions] == [om.ReloadObject.Update, module_updates]
    assert actions[0].obj is live.children["f"] and actions[0].new is new.children["f"]
    assert [action.module_name for action in actions[1:]] == ["user"]
    assert ("INFO", 'Looking for use "funcs.f"', {}) in messages


# --- actions ----------------------------------------------------------------------


def test_update_and_delete_rebind_and_come_back(tree):
    live = tree("mod_u", "x = 1\ny = 2\n")
    new = tree.sandbox(live, "x = 5\n")
    module = live.py_obj
    update = Variable.Update(obj=live.children["x"], new=new.children["x"])
    delete = Variable.Delete(obj=live.children["y"], par=live)
    executed = []
    update.execute(executed)
    delete.execute(executed)
    assert (module.x, hasattr(module, "y"), executed) == (5, False, [update, delete])
    delete.undo()
    update.undo()
    assert (module.x, module.y) == (1, 2)


def test_add_undo_removes_only_what_it_bound(tree):
    live = tree("mod_add", "x = 1\n")
    new = tree.sandbox(live, "x = 1\nz = 3\n")
    module = live.py_obj
    add = Variable.Add(obj=new.children["z"], par=live)
    add.execute([])
    assert module.z == 3
    module.z = "set since"
    add.undo()
    assert module.z == "set since"
    del module.z
    add.undo()  # nothing bound: no error
    add.execute([])
    add.undo()
    assert not hasattr(module, "z")


def test_add_that_failed_before_binding_does_not_stop_the_rollback(tree):
    live = tree("mod_fail", "x = 1\n")
    new = tree.sandbox(live, "x = 1\nz = 3\nw = 4\n")

    failing = Variable.Add(obj=new.children["w"], par=live)
    first = Variable.Add(obj=new.children["z"], par=live)
    executed = []
    first.execute(executed)
    new.children["w"].name = 7  # not an attribute name: setattr refuses it
    with pytest.raises(TypeError):
        failing.execute(executed)
    assert executed == [first, failing]
    for action in reversed(executed):
        action.undo()
    assert not hasattr(live.py_obj, "z")


def test_state_hooks():
    parent = Variable(mod=None, py_obj=None, obj_name="pkg", par=None)
    node = Variable(mod=parent, py_obj=object(), obj_name="x", par=parent)
    state = node.__getstate__()
    assert state["name"] == state["obj_name"] == "x"
    for name in ("py_obj", "sym", "mod", "par", "_abc_cache", "_abc_registry"):
        assert state[name] is None
    assert node.py_obj is not None  # a copy
    other = Variable(mod=None, py_obj=1, obj_name="y", par=None)
    other.extra = True
    other.__setstate__(state)
    assert other.__dict__ is state and not hasattr(other, "extra")


# --- search of name users ------------------------------------------------------------


@pytest.fixture
def library(tree):
    lib = tree("lib", "def f():\n    pass\n\nx = 1\n_hidden = 2\n")
    users = {
        "one": tree("one", "from lib import f\n"),
        "two": tree("two", "import lib\n\ny = lib.f\n"),
        "three": tree("three", "from lib import *\n"),
    }
    return lib, users


def test_users_in_registry_order_and_exact_lines(library, module_updates, messages, switch_profile):
    switch_profile(raw_paths=True)
    lib, users = library
    updates = lib.children["f"].find_modules_using_name()
    # The star importer uses every name it copied.
    assert [update.module_name for update in updates] == ["one", "two", "three"]
    assert [message for _, message, _ in messages] == [
        'Looking for use "lib.f"', "Modules with use \"['one', 'two', 'three']\""]
    messages.clear()
    assert lib.children["_hidden"].find_modules_using_name() == []
    assert [message for _, message, _ in messages] == ['Looking for use "lib._hidden"', "No modules with use"]


def test_own_module_is_dropped(tree, module_updates, messages, switch_profile):
    switch_profile(raw_paths=True)
    own = tree("selfish", "import selfish\n\nv = 1\nw = selfish.v\n")
    assert "selfish.v" in own.sym.key.used_names
    assert own.children["v"].find_modules_using_name() == []
    assert messages[-1][1] == "No modules with use"


def test_names_are_anonymised(library, module_updates, messages):
    lib, _ = library
    lib.children["f"].find_modules_using_name()
    text = " ".join(message for _, message, _ in messages)
    # Whole words: a stand-in word may contain "one" ("lonely").
    words = set(re.findall(r"\w+", text))
    assert "lib" not in words and "one" not in words and text.startswith('Looking for use "')


def test_a_file_under_two_names_gets_both_updates(library, module_updates):
    lib, users = library
    module_updates.names_by_path[users["one"].path] = ["one", "__main__"]
    updates = lib.children["f"].find_modules_using_name()
    assert [update.module_name for update in updates] == ["one", "__main__", "two", "three"]
    assert module_updates.asked == [users[name].path for name in ("one", "two", "three")]


def test_only_star_importers_get_updates_for_added_names(library, module_updates, tree):
    lib, users = library
    new = tree.sandbox(lib, "def f():\n    pass\n\nx = 1\n_hidden = 2\ng = 2\n_h = 3\n")
    added = new.children["g"].add_actions(par=lib)
    assert type(added[0]) is Variable.Add and [update.module_name for update in added[1:]] == ["three"]
    assert [type(action) for action in new.children["_h"].add_actions(par=lib)] == [Variable.Add]


@pytest.mark.parametrize(
    "all_names, name, exported",
    [
        (None, "x", True),
        (None, "_x", False),
        (["f"], "f", True),
        (["f"], "g", False),
        (["f"], "__all__", True),
    ],
)
def test_is_exported(tree, all_names, name, exported):
    text = "" if all_names is None else f"__all__ = {all_names!r}\n"
    live = tree("exports", text)
    node = Variable(mod=live, py_obj=1, obj_name=name, par=live)
    assert node.is_exported() is exported


def test_delete_of_an_exported_name_reaches_users_and_star_importers(library, module_updates):
    lib, users = library
    actions = lib.children["f"].delete_actions()
    assert type(actions[0]) is om.ReloadObject.Delete
    # Users of the name, then the star importers (run once each by the
    # module update).
    assert [update.module_name for update in actions[1:]] == ["one", "two", "three", "three"]
