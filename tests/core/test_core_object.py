"""Creating the core: the watched paths, the messages, the SIGINT entry, the
collaborators, and publication as the last step."""

import builtins
import signal
import sys
import threading

import pytest

from tessaro.reloader import core_access as access_module
from tessaro.reloader.context import constants
from tessaro.reloader.core import core as core_module
from tessaro.reloader.core.patcher import PatcherRegistry
from tessaro.reloader.environ import env
from tessaro.reloader.errors.error_guards import AbortSignal
from tessaro.reloader.frames import frame_reload
from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandlerRegistry

import core_fixtures


@pytest.mark.parametrize(
    "package_path, folders, own, expected",
    [
        ("", [], [], ["**/*.py"]),
        ("lib:../shared", ["lib", "../shared"], ["own/*.py"], ["**/*.py", "own/*.py", "lib/**/*.py", "../shared/**/*.py"]),
        ("lib::", ["lib"], [], ["**/*.py", "lib/**/*.py", "./**/*.py"]),
        ("lib:missing", ["lib"], [], ["**/*.py", "lib/**/*.py"]),
        ("", [], ["**/*.py"], ["**/*.py", "**/*.py"]),
    ],
)
def test_watched_paths(make_core, config, project, monkeypatch, package_path, folders, own, expected):
    for folder in folders:
        (project / folder).mkdir(parents=True, exist_ok=True)
    config.watched_paths.extend(own)
    monkeypatch.setattr(env, "tessaro_path", package_path)
    make_core()
    assert config.watched_paths == expected


def test_watched_paths_must_be_a_list(make_core, config):
    config.watched_paths = ("src/*.py",)
    with pytest.raises(AbortSignal, match=r"Config.watched_paths\" in tessaro_config.py holds \('src/\*.py',\), "
                       "which is not a list of glob texts"):
        make_core()
    assert core_module.Core.current() is None


def test_messages_and_publication(make_core, project, monkeypatch, capsys, records):
    monkeypatch.setattr(env, "print_logo", True)
    seen_during_creation = []
    real_registry = PatcherRegistry

    def spying_registry(core):
        seen_during_creation.append((core_module.Core.current(), access_module.core_access.has_core()))
        return real_registry(core)

    monkeypatch.setattr(sys.modules["tessaro.reloader.core.patcher"], "PatcherRegistry", spying_registry)
    assert core_module.Core.current() is None and not core_module.Core.is_started()
    core = make_core()
    out = capsys.readouterr().out
    # Captured output is no terminal: the banner without its colour.
    assert out.index(constants.make_banner()) < out.index("Building cache. It might take a while...")
    assert "\x1b[" not in out
    assert seen_during_creation == [(None, False)]
    assert core_module.Core.current() is core and core_module.Core.is_started()
    assert getattr(builtins, constants.CORE_BUILTIN_NAME) is core
    created = [r for r in records if r.getMessage() == "Created Core"]
    assert len(created) == 1
    entries = [h for h in SignalHandlerRegistry.handlers if getattr(h.callback, "__self__", None) is core]
    assert [(e.signals, e.priority) for e in entries] == [([signal.SIGINT], 0)]
    assert core.watcher.core is core and not core.watcher.observer.is_alive()
    assert core.applied_actions == [] and core.patcher_registry.core is core
    assert core.plugin_manager.collect_object_kinds() == []


def test_the_class_index_is_made_on_first_read(make_core, monkeypatch):
    from tessaro.reloader.reload_model import object_kinds
    from tessaro.reloader.reload_model.class_index import ClassIndex

    core = make_core()
    assert "class_index" not in vars(core)

    class LateKind(object_kinds.FunctionObject):
        pass

    # A plug-in that became active after the core was made: its kinds count.
    monkeypatch.setattr(core.plugin_manager, "collect_object_kinds", lambda: [LateKind])
    index = core.class_index
    assert isinstance(index, ClassIndex) and index.kinds[-1] is LateKind and core.class_index is index
    core.class_index = replaced = ClassIndex(core)
    assert core.class_index is replaced


def test_no_cache_message_with_home_folder(make_core, project, capsys):
    (project / constants.HOME_DIR_NAME).mkdir()
    make_core()
    assert "Building cache" not in capsys.readouterr().out


def test_no_frame_engine_without_debugger(make_core, monkeypatch):
    monkeypatch.delitem(sys.modules, "pydevd", raising=False)
    core = make_core()
    assert (core.debugger_bridge, core.code_injector, core.frame_reloader) == (None, None, None)
    assert "pydevd" not in sys.modules


def test_no_frame_engine_module_loaded_without_debugger(run_python):
    code = ("import sys\n"
            "sys.path.insert(0, %r)\n"
            "import core_fixtures\n"
            "from pathlib import Path\n"
            "from tessaro.reloader.core.core import Core\n"
            "core = Core(Path.cwd(), core_fixtures.Target(main=lambda: None))\n"
            "assert core.frame_reloader is None\n"
            "assert 'tessaro.reloader.frames.frame_reload' not in sys.modules\n"
            "assert 'pydevd' not in sys.modules\n") % core_fixtures.HERE
    run_python(code)


class StandInBridge:
    def __init__(self):
        self.calls = []

    def log_initial_breakpoints(self):
        self.calls.append("log_initial_breakpoints")


def test_frame_engine_with_dev_switch(make_core, monkeypatch, switch_profile):
    bridge = StandInBridge()
    monkeypatch.setattr(core_module, "make_debugger_bridge", lambda: bridge)
    switch_profile(force_frame_engine=True)
    core = make_core()
    assert core.debugger_bridge is bridge and bridge.calls == ["log_initial_breakpoints"]
    assert isinstance(core.code_injector, frame_reload.CodeInjector)
    reloader = core.frame_reloader
    assert isinstance(reloader, frame_reload.FrameReloader)
    assert (reloader.core, reloader.debugger, reloader.code_injector) == (core, bridge, core.code_injector)


def test_missing_bridge_switches_the_engine_off(make_core, monkeypatch, switch_profile):
    def no_bridge():
        raise ImportError("no debugger bridge")

    monkeypatch.setattr(core_module, "make_debugger_bridge", no_bridge)
    switch_profile(force_frame_engine=True)
    core = make_core()
    assert (core.debugger_bridge, core.code_injector, core.frame_reloader) == (None, None, None)


def test_failing_collaborator_publishes_nothing(make_core, monkeypatch):
    def broken(core):
        raise OSError("disk full")

    monkeypatch.setattr(sys.modules["tessaro.reloader.source"], "SourceRegistry", broken)
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(_get_core_waiting()))
    waiter.start()
    with pytest.raises(OSError, match="disk full"):
        make_core()
    waiter.join(5)
    assert not waiter.is_alive()
    assert answers == ["Core not ready"]
    assert core_module.Core.current() is None


def _get_core_waiting():
    try:
        return access_module.core_access.get_core(True)
    except RuntimeError as error:
        return str(error)


def test_get_core_waits_for_publication(make_core):
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(access_module.core_access.get_core(True)))
    waiter.start()
    core = make_core()
    waiter.join(5)
    assert answers == [core]


@pytest.mark.parametrize(
    "config_value, env_value, expected",
    [(False, True, False), (None, True, True), (True, False, True), (None, False, False)],
)
def test_settings_prefer_the_configuration(monkeypatch, config_value, env_value, expected):
    class Config:
        verbose = config_value
        full_reload_on_desync = config_value

    monkeypatch.setattr(env, "verbose", env_value)
    monkeypatch.setattr(env, "full_reload_on_desync", env_value)
    settings = core_module.CoreSettings(Config())
    assert (settings.verbose, settings.full_reload_on_desync) == (expected, expected)
