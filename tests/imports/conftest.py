"""Fixtures of the import hook tests: a stand-in core of real collaborators
(hook_fixtures), the hook installed for one test and taken out again, and
projects written to disk."""

import builtins
import sys
import types

import pytest

from hook_fixtures import StandInCore, publish
from tessaro.reloader.context import constants
from tessaro.reloader.imports import import_hook

sys.dont_write_bytecode = True

# Module names tests put into sys.modules by hand.
ADDED = {"tessaro.reloaderish"}


@pytest.fixture
def core(tmp_path, monkeypatch):
    """core(watched=..., ignored=...) -> a published stand-in core rooted at
    <tmp>/proj (resolved), the working directory."""
    made = []

    def make(**config):
        root = (tmp_path / "proj").resolve()
        root.mkdir(exist_ok=True)
        monkeypatch.chdir(root)
        monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, None, raising=False)
        made.append(publish(StandInCore(root, **config)))
        return made[-1]

    delay = import_hook.source_pass.idle_delay
    yield make
    import_hook.source_pass.clear()
    import_hook.source_pass.idle_delay = delay


@pytest.fixture
def hook(monkeypatch, tmp_path):
    """Installs the import hook for the test; everything it changed is put
    back afterwards: __import__, the path hooks, the finders, the flag."""
    monkeypatch.setattr(builtins, "__import__", builtins.__import__)
    monkeypatch.setattr(import_hook, "hook_installed", False)
    hooks = list(sys.path_hooks)
    caches = dict(sys.path_importer_cache)
    modules = set(sys.modules)
    path = list(sys.path)
    yield import_hook
    builtins.__import__ = import_hook.saved_import
    sys.path_hooks[:] = hooks
    sys.path_importer_cache.clear()
    sys.path_importer_cache.update(caches)
    sys.path[:] = path
    # Only what the test made: the engine's own modules are built once.
    for name in set(sys.modules) - modules:
        module = sys.modules[name]
        file = str(getattr(module, "__file__", None) or "")
        if file.startswith(str(tmp_path)) or not isinstance(module, types.ModuleType) or name in ADDED:
            del sys.modules[name]


@pytest.fixture
def project(core, tmp_path):
    """project({"a.py": text, ...}) writes the files below the core's root,
    puts the root first on sys.path and returns the root."""

    def write(files, **config):
        made = core(**config)
        for name, text in files.items():
            target = made.root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
        sys.path.insert(0, str(made.root))
        return made

    return write
