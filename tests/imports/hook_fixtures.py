"""A stand-in core for the import hook, of real collaborators: the
SourceRegistry, the ModuleRegistry and the SourceWatcher; recording
callbacks and plug-in manager, no code injector. Also used by
bench/startup.py."""

import builtins
import importlib.util
import sys
from pathlib import Path

from tessaro.reloader import source
from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import constants
from tessaro.reloader.imports import import_hook
from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.class_index import ClassIndex
from tessaro.reloader.watch import file_watcher


# A main module that pickles an instance of its own class and counts the
# runs of its body; the negated main test must not run its block.
PICKLING_APP = '''\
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
    print("runs", builtins.body_runs, type(__name__).__name__)
'''


class RecordingPluginManager:
    """Records every module it is handed; `fail` makes it raise."""

    def __init__(self):
        self.imported = []
        self.fail = None

    def on_module_imported(self, module):
        if self.fail is not None:
            raise self.fail
        self.imported.append(module)

    def collect_object_kinds(self):
        return []


class StandInCore:
    def __init__(self, root, watched=("**/*.py",), ignored=()):
        class Config(BaseConfig):
            watched_paths = list(watched)
            ignored_paths = list(ignored)

        self.root = Path(root)
        self.config = Config()
        self.code_injector = None
        self.debugger_bridge = None
        self.plugin_manager = RecordingPluginManager()
        self.events = []
        self.source_registry = None
        self.module_registry = None
        self.watcher = None

    def setup(self):
        """Builds the collaborators; the core must already be published."""
        self.source_registry = source.SourceRegistry(self)
        self.module_registry = module_reload.ModuleRegistry(self)
        self.class_index = ClassIndex(self)
        names = [field for field in file_watcher.SourceWatcher.Callbacks.__annotations__]
        callbacks = file_watcher.SourceWatcher.Callbacks(
            **{name: (lambda argument, name=name: self.events.append((name, argument))) for name in names})
        self.watcher = file_watcher.SourceWatcher(core=self, callbacks=callbacks)
        return self


def publish(core):
    setattr(builtins, constants.CORE_BUILTIN_NAME, core)
    return core.setup()


def run_as_main(path, name="__main__", as_main=False):
    """Runs a file as the launcher does: a module made from a spec of
    ReloadingSourceLoader, put in sys.modules under its name, then executed."""
    path = str(path)
    loader = import_hook.ReloadingSourceLoader(name, path, as_main=as_main)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module
