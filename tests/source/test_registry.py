"""The registry of parsed modules."""

import pytest

from source_index_fixtures import core, load, project  # noqa: F401
from tessaro.reloader import source


def test_new_registry(core):
    registry = core.source_registry
    assert (registry.modules_by_path, registry.keys_by_path, registry.paths_by_name) == ({}, {}, {})
    assert type(registry.disk_cache) is source.ModuleKeyCache
    assert registry.disk_cache.name == "sources" and registry.disk_cache.root == core.root
    assert registry.disk_cache.folder.is_dir()


@pytest.mark.parametrize(
    "steps, expected",
    [
        (["add"], dict(module="P module", key=None, find_p=None, item_p=KeyError, find_q=None)),
        (["add", "preprocess"], dict(module="P module", key="P key", find_p="P key", item_p="P key", find_q=None)),
        (["add", "preprocess", "clear"], dict(module=None, key="P key", find_p="P key", item_p="P key", find_q=None)),
        # The name moved to a new path: the old path's entries go with it.
        (["add", "preprocess", "move"],
         dict(module="Q module", key="Q key", find_p=None, item_p=KeyError, find_q="Q key")),
    ],
    ids=["added", "preprocessed", "cleared", "moved"],
)
def test_operations(core, project, steps, expected):
    registry = core.source_registry
    p, q = project("a/b.py", "x = 1\n"), project("new/b.py", "y = 1\n")
    made = {}
    for step in steps:
        if step == "add":
            made["P module"] = registry.add_module(path=p, dotted_name="a.b")
        elif step == "preprocess":
            made["P module"].preprocess_module()
            made["P key"] = made["P module"].key
        elif step == "clear":
            registry.clear()
        else:
            made["Q module"] = load(registry, q, "a.b")
            made["Q key"] = made["Q module"].key
    actual = dict(module=registry.get_module("a.b"), key=registry.get_module_key("a.b"), find_p=registry.find(p),
                  find_q=registry.find(q))
    try:
        actual["item_p"] = registry[p]
    except KeyError:
        actual["item_p"] = KeyError
    for name, value in expected.items():
        assert actual[name] is made.get(value, value), name
    assert registry.get_module("never.added") is None and registry.get_module_key("never.added") is None


def test_module_built_for_a_reload_replaces_the_old_one(core, project):
    registry = core.source_registry
    path = project("mod.py", "x = 1\n")
    old = load(registry, path, "mod")
    project("mod.py", "x = 2\n")
    new = source.ParsedModule(path=path, module_name="mod")
    new.preprocess_module()
    new.process_module()
    assert registry.get_module("mod") is new and registry.modules_by_path[path] is new
    assert registry.get_module_key("mod") is new.key is registry.get_module("mod").key
    assert old.key is not new.key


def test_keys_using_and_star_importers(core, project):
    registry = core.source_registry
    load(registry, project("lib.py", "def f(): pass\n"), "lib")
    users = []
    for name, text in [("one", "import os\nx = os.path.join\n"), ("two", "y = 1\n"),
                       ("three", "import os\nz = os.path.join\nfrom lib import *\n")]:
        users.append(load(registry, project(f"{name}.py", text), name))
        users[-1].process_module()
    one, two, three = (user.key for user in users)
    assert registry.keys_using("os.path.join") == [one, three]
    assert registry.keys_using("os.path") == [one, three]
    assert registry.keys_using("unused.name") == []
    assert registry.keys_star_importing(registry.get_module("lib")) == {three}
    assert registry.keys_star_importing(two) == set()

    # A name used by a key added later, and a key replaced by a new one.
    users[1].add_used_name("os.path.join")
    assert registry.keys_using("os.path.join") == [one, two, three]
    project("one.py", "w = 1\n")
    replaced = source.ParsedModule(path=users[0].path, module_name="one")
    replaced.preprocess_module()
    replaced.process_module()
    assert registry.keys_using("os.path.join") == [two, three]


def test_files_that_are_gone_stop_answering(core, project):
    registry = core.source_registry
    gone = load(registry, project("gone.py", "import os\nx = os.sep\n"), "gone")
    kept = load(registry, project("kept.py", "import os\ny = os.sep\n"), "kept")
    for module in (gone, kept):
        module.process_module()
    gone.path.unlink()
    assert registry.keys_using("os.sep") == [kept.key]
    assert gone.path not in registry.keys_by_path and registry.get_module("gone") is None
    registry.remove_path(kept.path)
    assert registry.keys_using("os.sep") == [] and registry.get_module_key("kept") is None
