"""The package entry starts nothing; the import hub gathers the main names
of the subsystems."""


def test_import_hub_binds_the_subsystems(run_python):
    code = (
        "import tessaro.reloader.package_imports as hub\n"
        "from tessaro.reloader.core.core import Core\n"
        "from tessaro.reloader.core.patcher import PatcherRegistry\n"
        "from tessaro.reloader.errors.error_guards import DetailedError\n"
        "assert hub.Core is Core and hub.PatcherRegistry is PatcherRegistry\n"
        "assert hub.DetailedError is DetailedError and hub.BaseConfig.__name__ == 'BaseConfig'\n"
        "for name in ('SourceWatcher', 'EventQueue', 'ClassIndex', 'ParsedModule', 'diff_source_lines',\n"
        "             'ROLLBACK_TEXT', 'path_anonymiser', 'logger', 'Logger', 'env', 'version', 'watchdog',\n"
        "             'events', 'import_hook', 'module_reload', 'runtime_utils', 'wait_until', 'Path',\n"
        "             'ModuleObject', 'ModuleUpdate', 'FrameworkPluginManager', 'FrameReloader', 'UpdateFrameAction'):\n"
        "    assert hasattr(hub, name), name\n"
        "import builtins\n"
        "assert not hasattr(builtins, '__ts_core__')\n"
    )
    run_python(code)
