"""The plug-in base: the record and its defaults, PluginMemento, and
caller_has_breakpoint through the code injector's memento factory."""

import builtins
import os
import types

import pytest

from tessaro.reloader import memento_base
from tessaro.reloader.context import logging_facility
from tessaro.reloader.plugins import FrameworkPlugin, PluginMemento


class Flask(FrameworkPlugin):
    name = "Flask"


def test_a_plugin_is_created_with_its_manager_and_a_prefixed_logger(manager, records):
    plugin = Flask(manager)
    assert plugin.manager is manager and FrameworkPlugin.name is NotImplemented
    assert isinstance(plugin.logger, logging_facility.PrefixedLogger)
    assert plugin.logger.name == "Flask" and plugin.logger.parent is logging_facility.logger
    assert [r.getMessage() for r in records] == ["(Flask) Creating plugin"]
    # Identity equality, so list membership and removal find this one only.
    other = Flask(manager)
    assert plugin == plugin and plugin != other and [other].count(plugin) == 0
    assert len({plugin, other}) == 2


def test_the_defaults_do_nothing(manager):
    plugin = Flask(manager)
    assert [plugin.create_function_memento(), plugin.create_class_memento(),
            plugin.create_module_memento()] == [None, None, None]
    for hook, args in [("on_module_imported", (types,)), ("enable", ()), ("on_other_modify", ("/p/x.html",)),
                       ("on_before_reload", ("/p/a.py",)), ("on_after_reload", ("/p/a.py", []))]:
        assert getattr(plugin, hook)(*args) is None
    first, second = plugin.get_object_kinds(), plugin.get_object_kinds()
    assert first == second == [] and first is not second
    with plugin.patch_scope("a", "b") as pair:
        assert pair == ("a", "b")
    with pytest.raises(KeyError), plugin.patch_scope(1, 2):
        raise KeyError("passes out")


@pytest.mark.parametrize("obj, name, expected", [
    (object(), "object", False),
    (types.ModuleType("flask.app"), "flask.app", True),
    (types.ModuleType("flask.app"), "flask", False),
    (types.SimpleNamespace(__name__=3), 3, True),
])
def test_has_name(manager, obj, name, expected):
    assert Flask(manager).has_name(obj, name) is expected


def test_plugin_memento_is_a_memento_of_one_plugin(manager, records):
    plugin = Flask(manager)
    records.clear()
    memento = PluginMemento(plugin)
    assert isinstance(memento, memento_base.Memento) and memento.plugin is plugin
    assert [r.getMessage() for r in records] == ["Creating memento"]
    assert memento == PluginMemento(plugin) and memento != PluginMemento(Flask(manager))
    assert repr(memento).startswith("<") and PluginMemento.__hash__ is None


# caller_has_breakpoint, asked from a memento hook while a guarded function
# of a user file starts, with a stand-in debugger bridge.

USER_FILE = """\
def handler():
    return __create_function_mementos__()


def other():
    pass


def direct(plugin):
    return plugin.caller_has_breakpoint()
"""


class Breakpoint:
    def __init__(self, func_name, line):
        self.func_name, self.line = func_name, line


class Bridge:
    def __init__(self, table, py_db=True):
        self.table, self.py_db = table, py_db

    def breakpoints_copy(self):
        return dict(self.table)


class Probe(FrameworkPlugin):
    """Records the answer of caller_has_breakpoint for each guarded call."""

    name = "Probe"

    def __post_init__(self):
        super().__post_init__()
        self.answers = []

    def create_function_memento(self):
        self.answers.append(self.caller_has_breakpoint())


@pytest.fixture
def project(tmp_path):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "app.py").write_text(USER_FILE)
    (tmp_path / "link").symlink_to(folder, target_is_directory=True)
    return folder


def user_module(filename):
    module = types.ModuleType("app")
    exec(compile(USER_FILE, filename, "exec", dont_inherit=True), module.__dict__)
    return module


@pytest.fixture
def probe(manager, injector):
    manager.plugin_classes[:] = [Probe]
    manager.on_module_imported(types.ModuleType("probe"))
    return manager.plugins[0]


@pytest.mark.parametrize("case, function, filename, py_db, expected", [
    ("no bridge", "handler", "absolute", True, False),
    ("no debugger", "handler", "absolute", None, False),
    ("another function", "other", "absolute", True, False),
    ("the same function", "handler", "absolute", True, True),
    ("a relative file name", "handler", "relative", True, True),
    ("a project behind a link", "handler", "linked", True, True),
])
def test_caller_has_breakpoint(core, probe, project, monkeypatch, case, function, filename, py_db, expected):
    monkeypatch.chdir(project)
    names = {"absolute": str(project / "app.py"), "relative": "app.py",
             "linked": str(project.parent / "link" / "app.py")}
    # pydevd keys its table by the real path; the line is not compared.
    table = {os.path.realpath(project / "app.py"): {40: Breakpoint(function, 40)}}
    core.debugger_bridge = None if case == "no bridge" else Bridge(table, py_db)
    assert user_module(names[filename]).handler() == []
    assert probe.answers == [expected]


def test_the_answer_follows_the_table(core, probe, project):
    key = os.path.realpath(project / "app.py")
    bridge = core.debugger_bridge = Bridge({key: {1: Breakpoint("handler", 1)}})
    module = user_module(str(project / "app.py"))
    module.handler()
    bridge.table[key] = {5: Breakpoint("other", 5)}  # replaced, as pydevd does
    module.handler()
    bridge.table[key][9] = Breakpoint("handler", 9)  # edited in place
    module.handler()
    del bridge.table[key]
    module.handler()
    assert probe.answers == [True, False, True, False]


def test_outside_a_memento_call_the_caller_is_examined(core, probe, project):
    key = os.path.realpath(project / "app.py")
    core.debugger_bridge = Bridge({key: {9: Breakpoint("direct", 9)}})
    module = user_module(str(project / "app.py"))
    assert module.direct(probe) is True
    assert probe.caller_has_breakpoint() is False  # this test's own frame


class Offering(FrameworkPlugin):
    name = "Offering"

    def create_class_memento(self):
        return None


def test_only_a_plugin_that_offers_mementos_arms_the_guards(manager, injector):
    manager.plugin_classes[:] = [Flask, Offering]
    manager.on_module_imported(types.ModuleType("flask"))
    assert builtins.__ts_armed__ is False
    manager.on_module_imported(types.ModuleType("offering"))
    assert builtins.__ts_armed__ is True
