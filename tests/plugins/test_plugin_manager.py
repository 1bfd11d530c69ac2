"""The plug-in manager: activation on import, announcement of modules, the
event fan-outs, the object kinds and the patch scope."""

import dataclasses
import os
import threading
import types

import pytest

from plugin_fixtures import recording_class
from tessaro.reloader.plugins import FrameworkPlugin, FrameworkPluginManager
from tessaro.reloader.plugins.plugin_manager import initial_plugin_classes
from tessaro.reloader.reload_model import member_kinds, object_kinds

NAMES = ["Flask", "Pandas", "Django", "Sqlalchemy"]


@pytest.fixture
def log():
    return []


@pytest.fixture
def waiting(manager, log):
    """Recording classes for the four libraries, waiting in the manager in
    the system's order."""
    classes = [recording_class(name, log) for name in NAMES]
    manager.plugin_classes[:] = classes
    return classes


def imported(manager, *names):
    modules = [types.ModuleType(name) for name in names]
    for module in modules:
        manager.on_module_imported(module)
    return modules


def test_a_new_manager_starts_empty_with_its_own_class_list(core):
    first, second = FrameworkPluginManager(core), FrameworkPluginManager(core)
    assert first.plugins == [] and first.announced_modules == []
    assert first.plugin_classes == initial_plugin_classes()
    assert first.plugin_classes is not second.plugin_classes
    assert first.start() is None


@pytest.mark.parametrize("names, active", [
    (["flask"], ["Flask"]),
    (["flask_sqlalchemy"], []),
    (["sqlalchemy.engine"], ["Sqlalchemy"]),
    (["Django"], ["Django"]),
    (["pandas", "flask"], ["Pandas", "Flask"]),
    (["numpy", "flask.app", "flask"], ["Flask"]),
])
def test_the_first_import_of_a_library_activates_its_plugin(manager, waiting, log, names, active):
    modules = imported(manager, *names)
    assert [plugin.name for plugin in manager.plugins] == active
    assert [cls.name for cls in manager.plugin_classes] == [n for n in NAMES if n not in active]
    assert manager.announced_modules == modules
    # The module that activates a plug-in is the first it hears of.
    for plugin in manager.plugins:
        told = [entry[2] for entry in log if entry[:2] == (plugin.name, "on_module_imported")]
        activating = next(m for m in modules if m.__name__.split(".")[0].lower() == plugin.name.lower())
        assert told[0] is activating
    assert manager.core.code_injector.refreshes == len(active)


def import_from_file(manager, module, file_name, name="importer"):
    """manager.on_module_imported(module) called from code of `file_name`
    (a module named `name`), as the import function reports it."""
    code = compile("manager.on_module_imported(module)", file_name, "exec")
    exec(code, {"__name__": name, "manager": manager, "module": module})


def test_only_the_programs_imports_activate_a_plugin(manager, waiting, log):
    import _pydevd_bundle

    home = os.path.dirname(os.path.dirname(_pydevd_bundle.__file__))
    flask = types.ModuleType("flask")
    # The debugger's own helpers (the variables view, its plug-ins), and the
    # framework importing its own parts from there: nothing activates.
    import_from_file(manager, flask, os.path.join(home, "_pydevd_bundle", "pydevd_xml.py"))
    import_from_file(manager, flask, os.path.join(home, "pydevd_plugins", "extensions", "form_str.py"))
    import_from_file(manager, flask, os.path.join(home, "pydevd.py"))
    assert manager.plugins == []
    # The program's own import of the (by now cached) framework, here from
    # a library of the user's beside pydevd: the plug-in starts.
    import_from_file(manager, flask, os.path.join(home, "pydevd_helpers_of_mine", "x.py"))
    assert [plugin.name for plugin in manager.plugins] == ["Flask"]


def test_each_module_is_announced_once_and_only_to_plugins_active_then(manager, waiting, log):
    early, flask = imported(manager, "json", "flask")
    log.clear()
    manager.on_module_imported(early)
    manager.on_module_imported(flask)
    assert log == []
    later, = imported(manager, "flask.views")
    assert log == [("Flask", "on_module_imported", later)]
    assert manager.announced_modules == [early, flask, later]


def test_an_edited_announced_list_is_followed(manager, waiting, log):
    flask, = imported(manager, "flask")
    manager.announced_modules.clear()
    log.clear()
    manager.on_module_imported(flask)
    assert log == [("Flask", "on_module_imported", flask)]


@pytest.mark.parametrize("hook", ["create", "enable"])
def test_a_plugin_that_fails_to_start_is_reported_and_waits(manager, log, crash_reports, records, hook):
    flask = recording_class("Flask", log, **{hook: RuntimeError("no plugin")})
    manager.plugin_classes[:] = [flask]
    module, = imported(manager, "flask")
    assert crash_reports.exception_types() == ["RuntimeError"]
    assert [r.getMessage() for r in records].count("Reloader Error") == 1
    assert manager.plugins == [] and manager.plugin_classes == [flask]
    assert manager.announced_modules == [module]
    # The next matching import tries again, with a new plug-in.
    log.clear()
    imported(manager, "flask.app")
    assert log[0] == ("Flask", "create") and len(crash_reports.events) == 2


def test_a_plugin_whose_module_hook_fails_leaves_the_others_told(manager, log, crash_reports):
    manager.plugin_classes[:] = [recording_class("Flask", log, on_module_imported=RuntimeError("no")),
                                 recording_class("Django", log)]
    imported(manager, "flask", "django")
    log.clear()
    crash_reports.events.clear()
    module, = imported(manager, "json")
    assert log == [("Flask", "on_module_imported", module), ("Django", "on_module_imported", module)]
    assert crash_reports.exception_types() == ["RuntimeError"]
    assert manager.announced_modules[-1] is module
    # Recorded, so no plug-in hears of it twice.
    log.clear()
    manager.on_module_imported(module)
    assert log == []


def test_a_class_without_a_name_is_skipped_and_reported_once(manager, log, crash_reports):
    nameless = type("Nameless", (FrameworkPlugin,), {})
    manager.plugin_classes[:] = [nameless, recording_class("Flask", log)]
    imported(manager, "flask", "notimplemented", "flask.app")
    assert [p.name for p in manager.plugins] == ["Flask"]
    assert manager.plugin_classes == [nameless]
    assert crash_reports.exception_types() == ["TypeError"]


def test_a_module_without_a_name_is_reported_and_still_announced(manager, waiting, log, crash_reports):
    imported(manager, "flask")
    nameless = types.ModuleType("x")
    del nameless.__name__
    manager.on_module_imported(nameless)
    assert crash_reports.exception_types() == ["AssertionError"]
    assert manager.announced_modules[-1] is nameless


FAN_OUTS = [
    ("on_before_reload", ("/p/a.py",)),
    ("on_other_modify", ("/p/page.html",)),
    ("on_after_reload", ("/p/a.py", [])),
    ("get_object_kinds", ()),
]


@pytest.mark.parametrize("hook, args", FAN_OUTS)
def test_a_raising_plugin_stops_neither_the_others_nor_the_caller(manager, log, crash_reports, hook, args):
    manager.plugin_classes[:] = [recording_class("Flask", log, **{hook: ValueError("hook")}),
                                 recording_class("Pandas", log)]
    imported(manager, "flask", "pandas")
    log.clear()
    crash_reports.events.clear()
    if hook == "get_object_kinds":
        assert manager.collect_object_kinds() == []
    else:
        assert getattr(manager, hook)(*args) is None
    assert log == [("Flask", hook, *args), ("Pandas", hook, *args)]
    assert crash_reports.exception_types() == ["ValueError"]


@dataclasses.dataclass
class FrameValueObject(object_kinds.FrameworkValueObject):
    """A plug-in's kind: any value named "frame"."""

    @classmethod
    def is_kind_of(cls, name, py_obj, parent=None):
        return name == "frame"


def test_the_kinds_of_an_activated_plugin_become_candidates(manager, log, core):
    assert manager.collect_object_kinds() == []
    manager.plugin_classes[:] = [recording_class("Pandas", log, kinds=[FrameValueObject])]
    candidates = core.class_index.index
    imported(manager, "pandas")
    # Activation rebuilt the index: new lists, with the kind among a
    # container's candidates, stamped with the plug-in's name.
    assert core.class_index.index is not candidates
    assert FrameValueObject in core.class_index.index[member_kinds.ClassObject]
    assert FrameValueObject.namespace == "Pandas"
    assert FrameValueObject.__dict__["namespace"] == "Pandas"
    assert manager.collect_object_kinds() == [FrameValueObject]


def test_a_plugin_without_kinds_leaves_the_index_alone(manager, waiting, core):
    index = core.class_index.index
    imported(manager, "flask")
    assert core.class_index.index is index


class Patching(FrameworkPlugin):
    """Sets `target.value` to its own mark while its scope is entered."""

    name = "Patching"

    def __init__(self, manager, target, mark, log):
        super().__init__(manager)
        self.target, self.mark, self.log = target, mark, log

    def patch_scope(self, first, second):
        plugin = self

        class Scope:
            def __enter__(self):
                self.saved = plugin.target.value
                plugin.target.value = plugin.mark
                plugin.log.append(("enter", plugin.mark, first, second))
                return first + plugin.mark, second

            def __exit__(self, *exc):
                plugin.log.append(("leave", plugin.mark, exc[0]))
                plugin.target.value = self.saved

        return Scope()


def test_patch_scope_without_plugins_yields_the_pair(manager):
    with manager.patch_scope("a", "b") as pair:
        assert pair == ("a", "b")


def test_patch_scopes_are_left_in_reverse_order(manager):
    target, log = types.SimpleNamespace(value="original"), []
    manager.plugins[:] = [Patching(manager, target, "1", log), Patching(manager, target, "2", log)]
    with pytest.raises(KeyError):
        with manager.patch_scope("a", "b") as pair:
            # Each scope saw the manager's pair; the latest result wins.
            assert pair == ("a2", "b") and target.value == "2"
            raise KeyError("block")
    assert target.value == "original"
    assert log == [("enter", "1", "a", "b"), ("enter", "2", "a", "b"),
                   ("leave", "2", KeyError), ("leave", "1", KeyError)]


def test_a_scope_that_gives_no_pair_is_left_with_the_others(manager):
    target, log = types.SimpleNamespace(value="original"), []
    bad = Patching(manager, target, "2", log)
    bad.patch_scope = lambda first, second: type(
        "Three", (), {"__enter__": lambda s: (1, 2, 3), "__exit__": lambda s, *e: log.append("left bad")})()
    manager.plugins[:] = [Patching(manager, target, "1", log), bad]
    with pytest.raises(ValueError, match="two values"):
        with manager.patch_scope("a", "b"):
            pass
    assert target.value == "original" and log[-2:] == ["left bad", ("leave", "1", ValueError)]


def test_an_import_on_another_thread_during_creation_makes_no_second_plugin(manager, log):
    other = types.ModuleType("flask.app")

    class Flask(recording_class("Flask", log)):
        def __post_init__(self):
            super().__post_init__()
            importer = threading.Thread(target=manager.on_module_imported, args=(other,))
            importer.start()
            importer.join(timeout=10)
            assert not importer.is_alive()

    manager.plugin_classes[:] = [Flask]
    flask, = imported(manager, "flask")
    assert [entry[:2] for entry in log].count(("Flask", "create")) == 1
    assert len(manager.plugins) == 1 and manager.plugin_classes == []
    assert manager.announced_modules == [other, flask]
