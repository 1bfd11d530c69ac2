"""Reloads of imported modules through ModuleUpdate: what an edit changes in
the live module, what a failed reload leaves as it was, and how reloads of
modules that use each other run each text once."""

import ast
import builtins
import inspect
import os
import pathlib
import sys

import pytest

from module_reload_fixtures import RecordingInjector
from tessaro.reloader import public
from tessaro.reloader.errors import error_guards
from tessaro.reloader.reload_model.module_reload import ModuleUpdate

COUNTER = "hits = {}\n\n\ndef hit(name):\n    hits[name] = hits.get(name, 0) + 1\n"


def counted(name, text):
    return f"import counter\ncounter.hit({name!r})\n{text}"


@pytest.fixture
def counter(modules):
    modules.load("counter", COUNTER)
    return sys.modules["counter"].hits


# --- edits ------------------------------------------------------------------

def check_body(m, old, held):
    assert m.f is old["f"] and m.f() == 2 and held.call() == 2


def check_added(m, old, held):
    assert m.g() == 5
    assert m.h.__globals__ is m.__dict__
    assert m.h.__code__.co_firstlineno == inspect.getsource(m).splitlines().index("def h():") + 1


def check_docs(m, old, held):
    assert m.__doc__ == "New doc." and m.f.__doc__ == "New f."


def check_all(m, old, held):
    assert m.__all__ == ["f", "g"] and m.__all__ is not old["__all__"]
    assert sys.modules["counter"].hits["star"] == 2  # the star importer ran once more
    assert sys.modules["star"].g is m.g


def check_builtins(m, old, held):
    assert not hasattr(builtins, "ts_added") and builtins.ts_changed == 1 and builtins.ts_removed == 1
    assert m.X == 2


def check_stop(m, old, held):
    assert m.X == 2 and not hasattr(m, "Y")


BASE = '''\
"""Old doc."""
X = 1
__all__ = ["f"]


def f():
    """Old f."""
    return 1


def g():
    return 1
'''

EDITS = {
    "function body": (BASE.replace("return 1\n\n\ndef g", "return 2\n\n\ndef g"), check_body),
    "function added": (BASE.replace("def g():\n    return 1", "def h():\n    return 5\n\n\ndef g():\n    return h()"),
                       check_added),
    "docstrings": (BASE.replace("Old doc.", "New doc.").replace("Old f.", "New f."), check_docs),
    "__all__": (BASE.replace('["f"]', '["f", "g"]'), check_all),
    "builtins": (BASE.replace("X = 1", "import builtins\nbuiltins.ts_added = 1\nbuiltins.ts_changed = 2\n"
                              "del builtins.ts_removed\nX = 2"), check_builtins),
    "stop": (BASE.replace("X = 1", "from tessaro.reloader.errors.error_guards import StopExecution\nX = 2")
             + "\n\nraise StopExecution()\nY = 3\n", check_stop),
}


@pytest.mark.parametrize("edit", list(EDITS))
def test_an_edit_reaches_the_live_module(modules, counter, monkeypatch, edit):
    monkeypatch.setattr(builtins, "ts_changed", 1, raising=False)
    monkeypatch.setattr(builtins, "ts_removed", 1, raising=False)
    node = modules.load("edited", BASE)
    modules.load("held", "from edited import f\n\n\ndef call():\n    return f()\n")
    modules.load("star", counted("star", "from edited import *\n"))
    live = node.py_obj
    old = dict(live.__dict__)
    text, check = EDITS[edit]
    path = modules.write("edited", text)
    actions = modules.reload(path)
    assert isinstance(actions[0], ModuleUpdate) and actions[0].module is node
    check(live, old, sys.modules["held"])
    assert node.sym is node.parsed_module and node.sym.path == path
    assert modules.core.source_registry.modules_by_path[path] is node.sym


# --- failures ---------------------------------------------------------------

class BrokenInjector:
    def inject_module(self, module, tree):
        raise RuntimeError("Injection Error")


FAILURES = {
    "syntax error": ("def f(:\n    pass\n", error_guards.UserCodeError),
    # Only a definition changed: the region's parse fails and the whole text
    # is parsed, for the same user error.
    "syntax error in a body": (BASE.replace("return 1\n\n\ndef g", "return (\n\n\ndef g"),
                               error_guards.UserCodeError),
    "top-level return": ("X = 2\nreturn X\n", error_guards.UserCodeError),
    "top-level raise": ("X = 2\nraise KeyError('top')\n", error_guards.UserCodeError),
    "injection error": ("X = 2\n", error_guards.HandledError),
}


@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failed_reload_leaves_module_and_registry_as_they_were(modules, failure):
    node = modules.load("failing", BASE)
    live = node.py_obj
    bound = dict(live.__dict__)
    registry = modules.core.source_registry
    path = node.path
    before = (node.sym, node.parsed_module, registry.modules_by_path[path], registry.keys_by_path[path],
              registry.paths_by_name["failing"])
    text, error = FAILURES[failure]
    if failure == "injection error":
        modules.core.code_injector = BrokenInjector()
    modules.write("failing", text)
    with pytest.raises(error):
        modules.reload(path)
    assert live.__dict__.keys() == bound.keys()
    assert all(live.__dict__[name] is value for name, value in bound.items())
    after = (node.sym, node.parsed_module, registry.modules_by_path[path], registry.keys_by_path[path],
             registry.paths_by_name["failing"])
    assert all(a is b for a, b in zip(after[:4], before[:4])) and after[4] == before[4]
    assert registry.keys_using("failing.f") == [] or before[3] not in registry.keys_using("failing.f")

    modules.core.code_injector = None
    modules.write("failing", BASE.replace("return 1\n\n\ndef g", "return 7\n\n\ndef g"))
    modules.reload(path)
    assert live.f() == 7 and node.sym is not before[0]


# --- the update itself ------------------------------------------------------

def test_update_text_public_form_and_undo(modules):
    node = modules.load("undone", BASE)
    assert ModuleUpdate.create_for(node.path.with_name("nothing.py")) == []
    update, = ModuleUpdate.create_for(node.path)
    assert (update.module_map, update.module_key, update.obj) == (modules.core.module_registry[node.path],
                                                                   "undone", node)
    assert repr(update) == update.text() == "Update Module: undone" and update.action_order == 50
    stale = ModuleUpdate.create_for(node.path)[0]
    stale.module_map = {}
    assert repr(stale) == "Update Module: undone"  # its module left the registry
    shown = update.public_kind()
    assert isinstance(shown, public.Update) and shown.obj.fullname == "undone"
    with pytest.raises(KeyError):
        ModuleUpdate(obj=node, module_map={}, module_key="undone")
    update.undo()  # nothing saved yet: nothing to put back
    old = node.sym
    modules.write("undone", BASE.replace("Old doc.", "New doc."))
    actions = []
    update.execute(actions)
    assert actions[0] is update and node.sym is not old and node.py_obj.__doc__ == "New doc."
    update.undo()
    assert node.sym is old and not node.processed and node.py_obj.__doc__ == "Old doc."
    assert modules.core.source_registry.modules_by_path[node.path] is old


ANNOTATED = "class K:\n    pass\n\n\nX: int = 1\nY: K = None\n"


# `X: int = 1` -> `X: str = 1` left the module's annotations as they were.
# Entries the edit left keep their live values (the live K).
@pytest.mark.parametrize("text, expected", [
    (ANNOTATED.replace("X: int", "X: str"), {"X": str, "Y": "K"}),
    (ANNOTATED.replace("Y: K = None\n", ""), {"X": int}),
    (ANNOTATED.replace("X: int", "X").replace("Y: K", "Y"), None),
], ids=["changed", "one_removed", "all_removed"])
def test_module_annotations_follow_and_roll_back(modules, text, expected):
    node = modules.load("annotated", ANNOTATED)
    live = node.py_obj
    before = live.__annotations__
    update, = ModuleUpdate.create_for(node.path)
    modules.write("annotated", text)
    update.execute([])
    now = vars(live).get("__annotations__")
    if expected is None:
        assert now is None
    else:
        assert {key: "K" if value is live.K else value for key, value in now.items()} == expected
    update.undo()
    assert vars(live)["__annotations__"] is before


class _OwnPath(type(pathlib.Path())):
    """A path class of the user's: looked up as the path it names."""


@pytest.mark.parametrize("form", [
    pytest.param(lambda path: path, id="absolute"),
    pytest.param(str, id="text"),
    pytest.param(lambda path: _OwnPath(path), id="subclass"),
    pytest.param(lambda path: pathlib.Path(os.path.relpath(path)), id="relative"),
    pytest.param(lambda path: os.path.relpath(path), id="relative-text"),
])
def test_the_registry_finds_a_file_by_any_form_of_its_path(modules, monkeypatch, form):
    node = modules.load("located", BASE)
    monkeypatch.chdir(node.path.parent.parent)
    registry = modules.core.module_registry
    found = registry[form(node.path)]
    assert found == {"located": node} and found is registry[node.path]
    update, = ModuleUpdate.create_for(form(node.path))
    assert update.module_map is found and update.obj is node
    keys = list(registry.modules)
    assert all(type(key) is type(pathlib.Path()) and key.is_absolute() for key in keys)
    assert len(keys) == len(set(keys))


def test_a_tree_built_from_the_old_one_patches_and_undo_restores_the_old(modules):
    node = modules.load("incremental", BASE)
    old, live = node.sym, node.py_obj
    f, old_text = live.f, old.key.find("f").span.full_text
    modules.write("incremental", BASE.replace("return 1\n\n\ndef g", "return 2\n\n\ndef g"))
    update, = ModuleUpdate.create_for(node.path)
    update.execute([])
    assert node.sym.tree_deferred  # only the changed definition was parsed
    assert live.f is f and f() == 2 and node.sym.key.find("g").span.lineno == old.key.find("g").span.lineno
    update.undo()
    assert node.sym is old and modules.core.source_registry.modules_by_path[node.path] is old
    assert old.key.find("f").span.full_text == old_text and old.key.find("f").parent is old.key


def test_a_reload_builds_the_live_tree_from_the_bytes_kept(modules):
    node = modules.load("lazy", BASE, build=False)
    kept = node.sym
    assert kept.key is None
    modules.write("lazy", BASE.replace("return 1\n\n\ndef g", "return 2\n\n\ndef g"))
    update, = ModuleUpdate.create_for(node.path)
    actions = []
    update.execute(actions)
    assert node.py_obj.f() == 2 and kept.key is not None and update.saved_node is kept


def test_an_unchanged_module_moves_onto_the_new_parse(modules):
    node = modules.load("same", BASE)
    old = node.sym
    actions = modules.reload(node.path)
    assert actions == [actions[0]] and node.sym is not old and node.sym.path == node.path


# --- modules that use each other --------------------------------------------

def test_two_modules_saved_together(modules, counter):
    a = modules.load("a", counted("a", "X = 1\n\n\ndef g():\n    return 1\n"))
    b = modules.load("b", counted("b", "import a\nfrom a import X\n\n\ndef use():\n    return X, a.g()\n"))
    modules.write("a", counted("a", "X = 2\n\n\ndef g():\n    return 2\n"))
    modules.write("b", counted("b", "import a\nfrom a import X\n\n\ndef use():\n    return X, a.g(), 'new'\n"))
    modules.reload(a.path)
    assert counter == {"a": 2, "b": 2}  # each text ran once in this reload
    modules.reload(b.path)
    assert counter == {"a": 2, "b": 3}
    assert b.py_obj.use() == (2, 2, "new")


def test_a_user_of_a_name_not_added_yet_fails_cleanly(modules, counter):
    a = modules.load("a", "X = 1\n")
    b = modules.load("b", "from a import X\n")
    bound = dict(b.py_obj.__dict__)
    modules.write("a", "X = 1\nNEW = 5\n")
    modules.write("b", "from a import X, NEW\n")
    with pytest.raises(error_guards.UserCodeError):
        modules.reload(b.path)
    assert b.py_obj.__dict__ == bound
    modules.reload(a.path)
    modules.reload(b.path)
    assert b.py_obj.NEW == 5


def test_circular_imports_reload_each_text_once(modules, counter):
    a_text = counted("a", "import b\n\n\ndef fa():\n    return 'a1'\n\n\ndef call():\n    return b.fb()\n")
    b_text = counted("b", "import a\n\n\ndef fb():\n    return 'b1'\n\n\ndef call():\n    return a.fa()\n")
    modules.write("a", a_text)
    modules.write("b", b_text)
    sys.modules.pop("a", None)
    sys.modules.pop("b", None)
    import a  # noqa: F401  (imports b, which imports a)
    a_node, b_node = modules.register(sys.modules["a"]), modules.register(sys.modules["b"])
    for node in (a_node, b_node):
        node.sym.process_module()
    modules.write("a", a_text.replace("'a1'", "'a2'"))
    modules.write("b", b_text.replace("'b1'", "'b2'"))
    before = dict(counter)
    modules.reload(a_node.path)
    assert all(counter[name] - before[name] <= 1 for name in "ab")
    modules.reload(b_node.path)
    assert a_node.py_obj.call() == "b2" and b_node.py_obj.call() == "a2"


def test_an_added_function_is_guarded_like_its_module(modules):
    node = modules.load("guarded", BASE)
    injector = modules.core.code_injector = RecordingInjector()
    modules.write("guarded", EDITS["function added"][0])
    modules.reload(node.path)
    whole = injector.calls[0][1]
    added = [tree for tree in injector.guarded if isinstance(tree.body[0], ast.FunctionDef)
             and tree.body[0].name == "h"]
    assert added and added[0].body[0] not in whole.body  # a copy: the shared tree stays as parsed
    assert node.py_obj.g() == 5


# --- cost ------------------------------------------------------------------

@pytest.mark.parametrize("shape", ["definitions only", "with a constant"])
def test_added_functions_are_found_in_one_walk_of_the_new_tree(modules, monkeypatch, shape):
    """Every added function is compiled from its definition in the new tree:
    looking each one up by a walk of the whole tree made a save that adds
    many functions quadratic in the module. The walks of whole module trees
    a reload makes do not grow with the functions it adds."""
    walked = []
    real_walk = ast.walk

    def counting_walk(node):
        if isinstance(node, ast.Module):
            walked.append(node)
        return real_walk(node)

    monkeypatch.setattr(ast, "walk", counting_walk)
    counts = {}
    for added in (2, 20):
        name = f"grown_{added}"
        node = modules.load(name, "X = 1\n\n\ndef f():\n    return X\n")
        head = "X = 2\n" if shape == "with a constant" else "X = 1\n"
        text = head + "\n\ndef f():\n    return X\n" + "".join(
            f"\n\ndef g{i}():\n    return {i}\n" for i in range(added))
        path = modules.write(name, text)
        walked.clear()
        modules.reload(path)
        assert getattr(node.py_obj, f"g{added - 1}")() == added - 1
        assert getattr(node.py_obj, f"g{added - 1}").__globals__ is node.py_obj.__dict__
        counts[added] = len(walked)
    assert counts[2] == counts[20], counts
