"""The import hook: where it puts the reloading loader, and which imports it
shows to the plug-in manager."""

import builtins
import importlib.machinery
import sys
import types

import pytest

from tessaro.reloader.imports import import_hook


def file_finder_index():
    return next(i for i, hook in enumerate(sys.path_hooks) if "FileFinder" in getattr(hook, "__name__", ""))


def wrapper():
    return next(h for h in sys.path_hooks if h.__name__ == "reloading_path_hook")


def test_the_wrapper_takes_the_file_finder_hooks_place_once(hook):
    before = list(sys.path_hooks)
    index = file_finder_index()
    hook.install_import_hook()
    assert builtins.__import__ is hook.tracked_import and hook.hook_installed
    assert sys.path_hooks[index].__name__ == "reloading_path_hook"
    assert sys.path_hooks[:index] == before[:index] and sys.path_hooks[index + 1:] == before[index + 1:]
    assert sys.path_importer_cache == {}

    builtins.__import__ = hook.saved_import
    sys.path_importer_cache["marker"] = None
    hook.install_import_hook()  # only __import__ again
    assert builtins.__import__ is hook.tracked_import
    assert [h.__name__ for h in sys.path_hooks].count("reloading_path_hook") == 1
    assert "marker" in sys.path_importer_cache


def test_no_file_finder_hook_fails_and_changes_nothing_else(hook):
    sys.path_hooks[:] = [h for h in sys.path_hooks if "FileFinder" not in getattr(h, "__name__", "")]
    hooks = list(sys.path_hooks)
    sys.path_importer_cache["marker"] = None
    with pytest.raises(StopIteration):
        hook.install_import_hook()
    assert builtins.__import__ is hook.tracked_import
    assert sys.path_hooks == hooks and "marker" in sys.path_importer_cache and not hook.hook_installed


@pytest.mark.parametrize("folder, reloading", [
    ("proj", True),
    ("proj/python3-tools", False),
    ("venv/lib/site-packages", False),
    ("python3.11", False),
])
def test_finders_outside_the_library_try_the_reloading_loader_first(hook, tmp_path, folder, reloading):
    path = tmp_path / folder
    path.mkdir(parents=True)
    hook.install_import_hook()
    finder = wrapper()(str(path))
    assert isinstance(finder, importlib.machinery.FileFinder)
    first = finder._loaders[0]
    assert (first == (".py", import_hook.ReloadingSourceLoader)) is reloading
    assert [pair for pair in finder._loaders if pair[1] is import_hook.ReloadingSourceLoader] == (
        [first] if reloading else [])


def test_a_path_that_is_no_folder_fails_as_in_the_standard_hook(hook, tmp_path):
    hook.install_import_hook()
    with pytest.raises(ImportError):
        wrapper()(str(tmp_path / "missing.zip"))


def add_module(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    sys.modules[name] = module
    return module


def nameless():
    class NoName:
        def __getattribute__(self, name):
            if name == "__name__":
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    sys.modules["nameless_thing"] = NoName()
    return None


@pytest.mark.parametrize("statement, reported", [
    ("import os.path", ["os"]),
    ("from os import path", ["os"]),
    ("import tessaro.reloader.imports.import_hook", ["tessaro"]),  # the top-level package returned
    ("from tessaro.reloader.imports import import_hook", []),
    ("from tessaro.reloaderish import x", []),  # leading characters, not dotted parts
    ("import nameless_thing", []),
])
def test_imports_are_shown_to_the_plugin_manager(hook, core, statement, reported):
    made = core()
    add_module("tessaro.reloaderish", x=1)
    nameless()
    hook.install_import_hook()
    exec(statement, {})
    assert [getattr(m, "__name__", None) for m in made.plugin_manager.imported] == reported


def test_every_import_hands_its_module_on(hook, core):
    made = core()
    hook.install_import_hook()
    exec("import json\nimport json\nfrom json import decoder", {})
    assert [m.__name__ for m in made.plugin_manager.imported] == ["json", "json", "json"]


def test_a_failing_plugin_manager_leaves_the_import_working(hook, core, reports):
    made = core()
    made.plugin_manager.fail = ValueError("plug-in bug")
    hook.install_import_hook()
    namespace = {}
    exec("import json", namespace)
    assert namespace["json"] is sys.modules["json"]
    assert [type(error) for error in reports] == [ValueError]


def test_import_errors_pass_unchanged_and_report_nothing(hook, core, reports):
    made = core()
    hook.install_import_hook()
    with pytest.raises(ModuleNotFoundError):
        exec("import no_such_module_here", {})
    assert made.plugin_manager.imported == [] and reports == []


def test_after_restore_nothing_is_reported(hook, core):
    made = core()
    hook.install_import_hook()
    hook.restore_import()
    assert builtins.__import__ is hook.saved_import
    exec("import json", {})
    assert made.plugin_manager.imported == []
    assert "reloading_path_hook" in [h.__name__ for h in sys.path_hooks]


def test_without_a_core_imports_report_nothing(hook, core, reports, monkeypatch):
    from tessaro.reloader.context import constants

    # A core that was published and then taken away (as at the end of a
    # run) must not be told of imports any more. monkeypatch only records
    # what to put back here: its setattr imports modules of its own.
    made = core()
    monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, made)
    hook.install_import_hook()
    setattr(builtins, constants.CORE_BUILTIN_NAME, None)
    namespace = {}
    exec("import json", namespace)
    assert namespace["json"] is sys.modules["json"]
    assert made.plugin_manager.imported == [] and reports == []
