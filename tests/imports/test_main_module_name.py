"""The name a main module carries: it equals "__main__" and its own text,
from either side, and pickling by it finds the running module."""

import pickle
import sys
import textwrap

import pytest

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


APP = '''\
import builtins
import pickle
import sys

builtins.body_runs = getattr(builtins, "body_runs", 0) + 1


class Point:
    def __init__(self, x):
        self.x = x


if __name__ != "__main__":
    raise SystemExit("the main guard's negation ran")

if __name__ == "__main__":
    assert sys.modules[__name__].Point is Point
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(Point(protocol), protocol=protocol))
        assert type(back) is Point and back.x == protocol, protocol
    print("runs", builtins.body_runs)
'''


def test_main_module_pickles_its_class_and_runs_once(tmp_path, run_python):
    (tmp_path / "app.py").write_text(APP)
    result = run_python(textwrap.dedent("""\
        import runpy, sys
        sys.path.insert(0, ".")
        sys.dont_write_bytecode = True
        from tessaro.reloader.imports.import_hook import MainModuleName
        runpy.run_module("app", run_name=MainModuleName("app"), alter_sys=True)
        """))
    assert result.stdout.split() == ["runs", "1"]
