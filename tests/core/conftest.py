"""The real Core in this process, on a project in a temporary folder."""

import builtins
import os
import sys
import subprocess
from pathlib import Path

import pytest

from tessaro.reloader.config import BaseConfig
from tessaro.reloader.context import constants
from tessaro.reloader.core import core as core_module
from tessaro.reloader.environ import env
from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandlerRegistry

sys.path.insert(0, os.path.dirname(__file__))
import core_fixtures  # noqa: E402

HERE = core_fixtures.HERE


class RecordingConfig(BaseConfig):
    """Records every hook call as (name, arguments); `fail` names hooks
    that raise."""

    def __init__(self):
        self.watched_paths = []
        self.ignored_paths = []
        self.calls = []
        self.fail = set()

    def _record(self, name, *args):
        self.calls.append((name, args))
        if name in self.fail:
            raise ValueError(f"{name} failed")

    def on_start(self, argv):
        self._record("on_start", argv)

    def before_reload(self, path):
        self._record("before_reload", path)

    def after_reload(self, path, actions):
        self._record("after_reload", path, actions)

    def before_rollback(self, path, actions):
        self._record("before_rollback", path, actions)

    def after_rollback(self, path, actions):
        self._record("after_rollback", path, actions)

    def before_full_reload(self, path):
        self._record("before_full_reload", path)

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project folder, the working directory of the test."""
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.chdir(root)
    monkeypatch.syspath_prepend(str(root))
    return root


@pytest.fixture
def config(monkeypatch):
    made = RecordingConfig()
    monkeypatch.setattr(core_module.Core, "config", made)
    monkeypatch.setattr(core_module.Core, "settings", core_module.CoreSettings(made))
    return made


@pytest.fixture
def make_core(project, config, monkeypatch):
    """`make_core(**fields)` creates the real Core on the project; the
    publication, the SIGINT entry and the watcher are undone afterwards."""
    monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, None, raising=False)
    monkeypatch.delattr(builtins, constants.CORE_BUILTIN_NAME)
    monkeypatch.setattr(SignalHandlerRegistry, "handlers", list(SignalHandlerRegistry.handlers))
    monkeypatch.setattr(core_module.Core, "creation_failed", False)
    monkeypatch.setattr(env, "print_logo", False)
    made = []

    def make(target=None):
        core = core_module.Core(project, target or core_fixtures.Target(main=lambda: None))
        made.append(core)
        return core

    yield make
    for core in made:
        core.watcher.observer.stop()


@pytest.fixture
def run_program(tmp_path):
    """Runs the real core in a fresh interpreter with `program` as target,
    from the project folder; returns the finished process."""

    def run(folder, program="app.py", env_extra=None, timeout=30, script=None):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join([HERE, full_env.get("PYTHONPATH", "")])
        full_env["HOME"] = str(tmp_path / "home")
        full_env.update(env_extra or {})
        code = script or f"import core_fixtures; core_fixtures.run_program({program!r})"
        return subprocess.run([sys.executable, "-c", code], cwd=folder, env=full_env, capture_output=True,
                              text=True, timeout=timeout)

    return run



@pytest.fixture
def leak_check():
    """leak_check(one_round): runs `one_round()` until the first rounds have
    built what later ones reuse (the objects the collector tracks stop
    growing), then `rounds` times more, collecting after each. Fails when the
    tracked objects grew in every one of those rounds or by one a round in
    all, or when the interpreter's allocated blocks (objects the collector
    does not track, such as code, strings and bytes) grew by more than
    `blocks` a round: what a round leaves behind adds up with the rounds,
    while caches that are still filling grow less and less."""
    import gc

    def measure():
        gc.collect()
        return len(gc.get_objects()), sys.getallocatedblocks()

    def check(one_round, rounds=10, warm_up=20, blocks=20):
        previous = None
        for done in range(2 * warm_up):
            one_round()
            now = measure()
            if done >= warm_up and now[0] <= previous[0]:
                break
            previous = now
        counts = []
        for _ in range(rounds):
            one_round()
            counts.append(measure())
        tracked = [count[0] for count in counts]
        assert not all(later > earlier for earlier, later in zip(tracked, tracked[1:])) \
            and tracked[-1] - tracked[0] < rounds, f"tracked objects grow with the rounds: {tracked}"
        allocated = [count[1] for count in counts]
        assert allocated[-1] - allocated[0] <= blocks * rounds, f"allocated blocks grow with the rounds: {allocated}"
        return counts

    return check
