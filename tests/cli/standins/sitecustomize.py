"""Test-only stand-ins, loaded at interpreter start when TS_TEST_STANDINS is set.

Puts a stand-in reload core where the command line looks for the core
(`tessaro.reloader.core.core`) and, while the import hook has none, a plain
`ReloadingSourceLoader`. The stand-in core records what it saw in the file
named by TS_TEST_RECORD (one JSON object a line) and runs the target as the
real core does: status 0 when it returns, 1 after a user error, 3 with the
full-reload marker from `full_reload()`.
"""

import os

if os.environ.get("TS_TEST_STANDINS"):
    import builtins
    import importlib.machinery
    import json
    import logging
    import signal
    import sys
    import types

    def record(event, **fields):
        path = os.environ.get("TS_TEST_RECORD")
        if path:
            with open(path, "a") as stream:
                stream.write(json.dumps(dict(fields, event=event, pid=os.getpid())) + "\n")

    class StandInLoader(importlib.machinery.SourceFileLoader):
        def __init__(self, fullname, path, *, as_main=False):
            super().__init__(fullname, path)
            self.as_main = as_main

        def exec_module(self, module):
            from tessaro.reloader.imports import import_hook

            if self.as_main:
                module.__name__ = import_hook.MainModuleName(module.__name__)
            super().exec_module(module)

    class Settings:
        full_reload_on_desync = os.environ.get("TS_FULLRELOADONDESYNC", "").lower() in ("1", "true", "yes")

    class Core:
        settings = Settings()

        def __init__(self, root, target):
            from tessaro.reloader.context import constants
            from tessaro.reloader.runtime_utils import interpreter_glue as glue

            self.root = root
            self.target = target
            record("core", root=str(root), info=target.report_info(), file=str(target.file), kind=type(target).__name__,
                   child=os.environ.get("TS_RUN"), unbuffered=os.environ.get("PYTHONUNBUFFERED"))
            glue.SignalHandlerRegistry.register(
                glue.SignalHandler(callback=self.on_sigint, signals=[signal.SIGINT], priority=0))
            setattr(builtins, constants.CORE_BUILTIN_NAME, self)
            from tessaro.reloader.context import logging_facility

            class Record(logging.Handler):
                def emit(self, entry):
                    record("log", message=entry.getMessage())

            logging_facility.logger.base_logger.addHandler(Record())

        def start(self):
            pass

        def run(self):
            from tessaro.reloader.errors.error_guards import UserCodeError
            from tessaro.reloader.runtime_utils.interpreter_glue import exit_with_code

            from tessaro.reloader.imports import import_hook

            # The real loader registers modules with the real core.
            import_hook.ReloadingSourceLoader = StandInLoader
            try:
                self.target.run_as_main()
            except UserCodeError:
                exit_with_code(1)
            except KeyboardInterrupt:
                return
            exit_with_code(0)

        def on_sigint(self, signum, frame):
            os._exit(0)

        def on_exit(self):
            pass

        def full_reload(self):
            from tessaro.reloader.context import constants
            from tessaro.reloader.runtime_utils.interpreter_glue import exit_with_code

            marker = os.environ.get(constants.FULL_RELOAD_MARKER_VAR)
            if marker:
                open(marker, "w").close()
            exit_with_code(3)

    package = types.ModuleType("tessaro.reloader.core")
    package.__path__ = []
    module = types.ModuleType("tessaro.reloader.core.core")
    module.Core = Core
    package.core = module
    sys.modules[package.__name__] = package
    sys.modules[module.__name__] = module

