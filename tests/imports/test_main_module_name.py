"""The name a main module carries: it equals "__main__" and its own text,
from either side, and pickling by it finds the running module."""

import pickle
import sys
import textwrap

import pytest

from hook_fixtures import PICKLING_APP
from tessaro.reloader.imports.import_hook import MainModuleName

NAME = MainModuleName("app")


@pytest.mark.parametrize("other, equal", [
    ("__main__", True),
    ("app", True),
    (MainModuleName("__main__"), True),
    ("apps", False),
    ("", False),
    (MainModuleName("app"), True),
    (MainModuleName("other"), False),
    (1, False),
    (None, False),
])
def test_compares_with_text_from_both_sides(other, equal):
    assert (NAME == other) is equal
    assert (other == NAME) is equal
    assert (NAME != other) is not equal
    assert (other != NAME) is not equal


def test_hashes_and_reports_as_its_text():
    assert hash(NAME) == hash("app")
    assert {"app": 1}[NAME] == 1 and NAME in {"app"}
    assert NAME.__class__ is str and isinstance(NAME, str) and type(NAME) is MainModuleName
    assert str(NAME) == "app" and type(str(NAME)) is str
    copy = pickle.loads(pickle.dumps(NAME))
    assert copy == "app" and type(copy) is str




def test_main_module_pickles_its_class_and_runs_once(tmp_path, run_python):
    (tmp_path / "app.py").write_text(PICKLING_APP)
    result = run_python(textwrap.dedent("""\
        import runpy, sys
        sys.path.insert(0, ".")
        sys.dont_write_bytecode = True
        from tessaro.reloader.imports.import_hook import MainModuleName
        runpy.run_module("app", run_name=MainModuleName("app"), alter_sys=True)
        """))
    assert result.stdout.split() == ["runs", "1", "MainModuleName"]


class Node:
    path = "/somewhere/app.py"
    parsed_module = None


@pytest.mark.parametrize("other, equal", [
    ("app", True),
    ("apps", False),
    (MainModuleName("__main__"), True),
    (1, False),
])
def test_an_alias_compares_as_a_name_and_enters_only_on_main(records, other, equal):
    from tessaro.reloader.imports.import_hook import MainModuleAlias

    alias = MainModuleAlias("app", Node())
    assert (alias == other) is equal and (other == alias) is equal and (alias != other) is not equal
    assert hash(alias) == hash("app") and alias.__class__ is str and isinstance(alias, MainModuleName)
    assert {"app": 1}[alias] == 1 and pickle.loads(pickle.dumps(alias)) == "app"
    fresh = MainModuleAlias("app", Node())
    assert fresh == "apps" or fresh == MainModuleAlias("__main__", Node()) and not fresh.entered
    assert "__main__" == fresh and fresh == "__main__" and fresh.entered
    assert [r.getMessage() for r in records].count("Entering __main__") == (2 if other == "__main__" else 1)
