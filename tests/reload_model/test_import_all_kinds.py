"""Imports and `__all__` are rebound; only what changed reaches other
modules."""

import json
import sys

import pytest

from object_kinds_fixtures import names


def test_an_added_import_is_bound_for_an_edited_function(kinds):
    node = kinds.load("m", "def f():\n    return 1\n")
    live = sys.modules["m"]
    f = live.f
    actions = kinds.reload(node, "import json\n\ndef f():\n    return json.dumps(1)\n")
    assert "ImportObject.Add" in names(actions)
    assert live.json is json and f() == "1"
    kinds.undo()
    assert not hasattr(live, "json") and f() == 1


def test_an_import_of_a_module_not_loaded_before_is_loaded_and_bound(kinds):
    kinds.project("shapes", "SIDES = 4\n")
    sys.modules.pop("shapes", None)
    node = kinds.load("m", "X = 1\n")
    kinds.reload(node, "import shapes\nX = 1\n")
    assert sys.modules["m"].shapes is sys.modules["shapes"]
    assert sys.modules["m"].shapes.SIDES == 4


def test_a_submodule_named_like_a_loaded_module_binds_the_submodule(kinds):
    kinds.project("pkg/__init__", "")
    kinds.project("pkg/json", "WHOSE = 'pkg'\n")
    node = kinds.load("m", "X = 1\n")
    kinds.reload(node, "from pkg import json\nX = 1\n")
    assert sys.modules["m"].json is sys.modules["pkg.json"]
    assert sys.modules["m"].json.WHOSE == "pkg"
    sys.modules.pop("pkg.json", None)
    sys.modules.pop("pkg", None)


def test_an_import_of_another_module_under_a_name_is_rebound(kinds):
    import csv

    node = kinds.load("m", "import json as j\n")
    kinds.importer("user", "import m\nm.j.dumps(1)\n")
    kinds.parsed("user", kinds.project.folder / "user.py")
    live = sys.modules["m"]
    actions = kinds.reload(node, "import csv as j\n")
    assert names(actions)[0] == "ReloadObject.Update"
    assert [action.module_name for action in actions[1:]] == ["user"]
    assert live.j is csv
    kinds.undo()
    assert live.j is json


@pytest.mark.parametrize("after", ["import json\nX = 1\n", "X = 1\n"], ids=["unchanged", "removed"])
def test_an_unchanged_or_removed_import_gives_nothing(kinds, after):
    node = kinds.load("m", "import json\nX = 1\n")
    assert kinds.compare(node, after) == []
    assert sys.modules["m"].json is json


def test_an_import_add_is_recorded_before_it_binds(kinds, monkeypatch):
    node = kinds.load("m", "X = 1\n")
    (add,) = [action for action in kinds.compare(node, "import json\nX = 1\n") if action.obj.name == "json"]

    def failing(container):
        raise TypeError("refused")

    monkeypatch.setattr(add.obj, "rebind", failing)
    with pytest.raises(TypeError):
        kinds.run([add])
    assert kinds.executed == [add]
    kinds.undo()
    assert not hasattr(sys.modules["m"], "json")


ALL = '__all__ = ["f", "g"]\n\ndef f():\n    pass\n\ndef g():\n    pass\n'


@pytest.mark.parametrize("new_all", ['("f", "g")', '["g", "f"]', '["f", "g", "h"]'],
                         ids=["a tuple", "reordered", "grown"])
def test_a_changed_all_is_rebound_and_star_importers_reload(kinds, new_all):
    node = kinds.load("m", ALL)
    for user, text in (("star", "from m import *\n"), ("plain", "from m import f\n")):
        kinds.importer(user, text)
        kinds.parsed(user, kinds.project.folder / f"{user}.py")
    live = sys.modules["m"]
    old = live.__all__
    text = ALL.replace('["f", "g"]', new_all)
    actions = kinds.reload(node, text)
    assert names(actions)[0] == "ReloadObject.Update"
    assert [action.module_name for action in actions[1:]] == ["star"]
    assert live.__all__ == eval(new_all) and live.__all__ is not old
    kinds.undo()
    assert live.__all__ is old


def test_an_unchanged_all_gives_nothing(kinds):
    node = kinds.load("m", ALL)
    assert type(node.children["__all__"]).__name__ == "AllListObject"
    assert kinds.compare(node, ALL) == []
    assert kinds.updates.asked == []
