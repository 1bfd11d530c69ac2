"""Runs a program (a script and its arguments) as `__main__` under a
stand-in core until the real core can: the import hook's tracked_import
shows the core's plug-in manager every module an import statement returns.

Lines on standard input stand for the watcher and the core: "modify PATH"
is a change of a watched file that is not Python source, "reload PATH" a
hot reload of PATH that restarted no frame."""

import builtins
import os
import runpy
import sys
import threading

from tessaro.reloader.context import constants
from tessaro.reloader.plugins import FrameworkPluginManager


class Watcher:
    def __init__(self):
        self.patterns = []

    def add_watched_path(self, pattern):
        self.patterns.append(pattern)


class Core:
    def __init__(self):
        self.watcher = Watcher()
        self.debugger_bridge = None
        self.code_injector = None
        self.class_index = None
        self.plugin_manager = FrameworkPluginManager(self)


def serve_commands(manager):
    for line in sys.stdin:
        command, _, path = line.strip().partition(" ")
        if command == "modify":
            manager.on_other_modify(path)
        elif command == "reload":
            manager.on_after_reload(path, [])


def main():
    core = Core()
    setattr(builtins, constants.CORE_BUILTIN_NAME, core)
    from tessaro.reloader.imports import import_hook

    builtins.__import__ = import_hook.tracked_import
    threading.Thread(target=serve_commands, args=(core.plugin_manager,), daemon=True).start()
    sys.argv = sys.argv[1:]
    sys.path[0] = os.path.dirname(os.path.abspath(sys.argv[0]))
    runpy.run_path(sys.argv[0], run_name="__main__")


if __name__ == "__main__":
    main()
