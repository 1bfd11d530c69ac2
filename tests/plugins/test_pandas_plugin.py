"""The pandas plug-in: loading the plug-ins imports no pandas, and under the
real object model its kinds compare DataFrame and Series values with
pandas' own equality."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "objects"))
from module_reload_fixtures import Modules  # noqa: E402
from object_model_fixtures import project  # noqa: E402,F401

from framework_fixtures import announce, plugin_named, system_manager  # noqa: E402,F401
from tessaro.reloader.plugins import PandasDataFrameComparer, PandasSeriesComparer  # noqa: E402
from tessaro.reloader.reload_model import module_reload  # noqa: E402


def test_loading_the_plugins_imports_no_pandas(run_python):
    result = run_python(
        "import sys\n"
        "from tessaro.reloader.plugins import plugin_manager, PandasPlugin\n"
        "plugin_manager.initial_plugin_classes()\n"
        "print('pandas' in sys.modules, PandasPlugin.get_object_kinds is not None)\n")
    assert result.stdout.split() == ["False", "True"]


SOURCE = """\
import pandas as pd


class Frame(pd.DataFrame):
    pass


frame = pd.DataFrame({{"a": [1.0, float("nan")], "b": ["x", "y"]}})
series = pd.Series({series})
sub = Frame({{"a": [1]}})
plain = 1
"""


@pytest.fixture
def modules(core, project):  # noqa: F811
    core.module_registry = module_reload.ModuleRegistry(core)
    core.code_injector = None  # user code compiled plainly
    return Modules(core, project)


def test_pandas_values_compare_with_pandas_equality(core, system_manager, modules):
    pandas = pytest.importorskip("pandas")
    announce(system_manager, "pandas")
    plugin = plugin_named(system_manager, "Pandas")
    first, second = plugin.get_object_kinds(), plugin.get_object_kinds()
    assert first == second == [PandasDataFrameComparer, PandasSeriesComparer] and first is not second
    assert [kind.namespace for kind in first] == ["Pandas", "Pandas"]
    node = modules.load("tables", SOURCE.format(series="[1, 2]"))
    node.process_module()
    kinds = {name: type(child).__name__ for name, child in node.children.items()}
    assert kinds["frame"] == "PandasDataFrameComparer" and kinds["series"] == "PandasSeriesComparer"
    assert kinds["sub"] != "PandasDataFrameComparer" and kinds["plain"] == "VariableObject"
    assert node.children["frame"].text() == "Pandas.Dataframe: tables.frame"
    live = sys.modules["tables"]
    frame = live.frame
    actions = modules.reload(modules.write("tables", SOURCE.format(series="[1, 3]")))
    assert live.frame is frame
    assert live.series.tolist() == [1, 3] and isinstance(live.series, pandas.Series)
    changed = [str(action) for action in actions if "tables." in str(action)]
    assert any("tables.series" in text for text in changed)
    assert not any("tables.frame" in text for text in changed)


@pytest.mark.parametrize("value", [1, "text", [1, 2], None])
def test_other_values_are_not_pandas_kinds(value):
    for kind in (PandasDataFrameComparer, PandasSeriesComparer):
        assert kind.is_kind_of(obj_name="x", py_obj=value) is False


def test_a_frame_filled_at_run_time_is_kept_by_an_unrelated_edit(core, system_manager, modules):
    pytest.importorskip("pandas")
    announce(system_manager, "pandas")
    text = SOURCE.format(series="[1, 2]") + "\n\ndef f():\n    return 1\n"
    modules.load("filled", text)
    live = sys.modules["filled"]
    frame = live.frame
    frame.loc[2] = [3.0, "z"]
    actions = modules.reload(modules.write("filled", text.replace("return 1", "return 2")))
    assert live.frame is frame and len(live.frame) == 3 and live.f() == 2
    assert not any("filled.frame" in str(action) for action in actions)
