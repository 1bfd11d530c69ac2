"""A stand-in core for the watcher: its root, a BaseConfig subclass, the real
SourceRegistry, recording callbacks; files written as editors write them."""

import builtins
import os
import threading
import time
from pathlib import Path

import pytest

from tessaro.reloader import source
from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import constants
from tessaro.reloader.watch import file_watcher

CALLBACK_NAMES = ["on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
                  "on_multiple_files_modified", "on_file_event", "on_file_moved"]


class Recorder:
    """Every call of the callbacks as (name, argument), with a condition to
    wait on. `fail` maps a callback name to an exception it raises once."""

    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()
        self.fail = {}
        self.hooks = {}

    def make(self, name):
        def callback(argument):
            with self.changed:
                self.calls.append((name, argument))
                self.changed.notify_all()
            if name in self.hooks:
                self.hooks[name](argument)
            if name in self.fail:
                raise self.fail.pop(name)

        return callback

    def callbacks(self, cls):
        return cls(**{name: self.make(name) for name in CALLBACK_NAMES})

    def wait_for(self, predicate, timeout=5.0):
        with self.changed:
            assert self.changed.wait_for(lambda: predicate(self.calls), timeout), self.calls

    def wait_count(self, count, timeout=5.0):
        self.wait_for(lambda calls: len(calls) >= count, timeout)

    def without_events(self):
        return [call for call in self.calls if call[0] != "on_file_event"]


class StandInCore:
    def __init__(self, root, config):
        self.root = root
        self.config = config
        self.source_registry = None


@pytest.fixture
def make_core(tmp_path, monkeypatch):
    """make_core(watched=[...], ignored=[...]) -> a core rooted at <tmp>/proj
    (resolved), published where the source model finds it."""

    def make(watched=("**/*.py",), ignored=()):
        root = (tmp_path / "proj").resolve()
        root.mkdir(exist_ok=True)

        class Config(BaseConfig):
            watched_paths = list(watched)
            ignored_paths = list(ignored)

        core = StandInCore(root, Config())
        monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, core, raising=False)
        core.source_registry = source.SourceRegistry(core)
        return core

    return make


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def make_watcher(make_core, recorder):
    """make_watcher(**config) -> a watcher of a fresh stand-in core, not
    started; stopped at the end of the test."""
    made = []

    def make(**config):
        core = make_core(**config)
        watcher = file_watcher.SourceWatcher(core=core, callbacks=recorder.callbacks(file_watcher.SourceWatcher.Callbacks))
        made.append(watcher)
        return watcher

    yield make
    for watcher in made:
        if watcher.observer.is_alive():
            watcher.stop()
            watcher.observer.join(5)


@pytest.fixture
def write(tmp_path):
    """write(path, text) writes through a temporary file and os.replace, with a
    modification time one second later each time; returns the path."""
    stamp = [time.time() - 1000]

    def write_file(path, text, raw=False):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.parent / f".{path.name}.tmp"
        temporary.write_bytes(text if raw else text.encode("utf-8"))
        os.replace(temporary, path)
        stamp[0] += 1
        os.utime(path, (stamp[0], stamp[0]))
        return path

    return write_file


@pytest.fixture
def load(make_core):
    """load(core, path, name) registers a parsed module for the file, as the
    import hook does when it loads it."""

    def register(core, path, name):
        return core.source_registry.add_module(path=Path(path), dotted_name=name)

    return register
