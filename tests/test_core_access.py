"""Reaching the running core through core_access."""

import builtins
import importlib
import sys
import threading
import time
import types

import pytest

from tessaro.reloader.core_access import CoreAccess, core_access

CORE_MODULE = "tessaro.reloader.core.core"


def module_or_stand_in(monkeypatch, name):
    try:
        return importlib.import_module(name)
    except ImportError:
        stand_in = types.ModuleType(name)
        monkeypatch.setitem(sys.modules, name, stand_in)
        return stand_in


@pytest.fixture
def constants(monkeypatch):
    module = module_or_stand_in(monkeypatch, "tessaro.reloader.context.constants")
    if not hasattr(module, "CORE_BUILTIN_NAME"):
        monkeypatch.setattr(module, "CORE_BUILTIN_NAME", "__ts_core__", raising=False)
    assert module.CORE_BUILTIN_NAME == "__ts_core__"
    monkeypatch.delattr(builtins, "__ts_core__", raising=False)
    return module


class RunningCore:
    def __init__(self, truth=True):
        self.truth = truth
        self.started = False
        self.failed = False

    def __bool__(self):
        return self.truth


def stand_in_core_module():
    """What the access point needs of the core's module: Core.current,
    Core.is_started and Core.wait_for_ready, as class operations."""
    module = types.ModuleType(CORE_MODULE)
    calls = []

    class Core:
        @classmethod
        def current(cls):
            calls.append("current")
            return getattr(builtins, "__ts_core__", None)

        @classmethod
        def is_started(cls):
            core = cls.current()
            return bool(core) and core.started

        @classmethod
        def wait_for_ready(cls):
            calls.append("wait_for_ready")
            while not cls.is_started():
                core = cls.current()
                if core is not None and core.failed:
                    return
                time.sleep(0.1)

    module.Core = Core
    module.calls = calls
    return module


@pytest.fixture
def core_module(monkeypatch):
    module = stand_in_core_module()
    monkeypatch.setitem(sys.modules, CORE_MODULE, module)
    return module


@pytest.mark.parametrize("stored", ["absent", None])
def test_without_core(constants, core_module, monkeypatch, stored):
    if stored != "absent":
        monkeypatch.setattr(builtins, "__ts_core__", stored, raising=False)
    with pytest.raises(RuntimeError) as caught:
        core_access.core
    assert caught.value.args == ("Core not ready",)
    assert core_access.has_core() is False
    with pytest.raises(AssertionError) as failed:
        core_access.get_core(False)
    assert failed.value.args == ()
    assert core_module.calls == ["current"]


def test_stored_core_is_returned_by_all_three(constants, core_module, monkeypatch):
    core = RunningCore()
    monkeypatch.setattr(builtins, "__ts_core__", core, raising=False)
    assert core_access.core is core
    assert core_access.core is core_access.core
    assert core_access.has_core() is True
    assert core_access.get_core(False) is core
    # A second accessor sees the same core: nothing is kept per instance.
    assert CoreAccess().core is core


def test_false_core_is_returned_but_not_counted(constants, core_module, monkeypatch):
    core = RunningCore(truth=False)
    monkeypatch.setattr(builtins, "__ts_core__", core, raising=False)
    assert core_access.core is core
    assert core_access.has_core() is False
    with pytest.raises(AssertionError):
        core_access.get_core(False)


def test_name_and_core_class_are_looked_up_per_call(constants, core_module, monkeypatch):
    core, other = RunningCore(), RunningCore()
    monkeypatch.setattr(builtins, "__ts_core__", core, raising=False)
    monkeypatch.setattr(builtins, "__ts_other__", other, raising=False)
    monkeypatch.setattr(constants, "CORE_BUILTIN_NAME", "__ts_other__")
    assert core_access.core is other

    replacement = stand_in_core_module()
    monkeypatch.setitem(sys.modules, CORE_MODULE, replacement)
    core_access.get_core(False)
    assert replacement.calls == ["current"] and core_module.calls == []


def test_get_core_waits_without_holding_the_gil(constants, core_module, monkeypatch):
    core = RunningCore()
    monkeypatch.setattr(builtins, "__ts_core__", core, raising=False)
    ticks = []
    stop = threading.Event()
    marked = {}

    def ticker():
        while not stop.wait(0.01):
            ticks.append(1)

    def marker():
        # Only once the other thread has run while get_core waits.
        while len(ticks) < 5 and not stop.is_set():
            time.sleep(0.01)
        marked["ticks"] = len(ticks)
        marked["at"] = time.monotonic()
        core.started = True

    threads = [threading.Thread(target=ticker), threading.Thread(target=marker)]
    for thread in threads:
        thread.start()
    try:
        assert core_access.get_core(True) is core
        returned = time.monotonic()
        assert core.started
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert marked["ticks"] >= 5
    assert core_module.calls[0] == "wait_for_ready"
    # The stand-in polls every 0.1 s; the bound only guards against a hang.
    assert returned - marked["at"] < 1.0


def test_failed_start_ends_the_wait_with_core_not_ready(constants, core_module, monkeypatch):
    core = RunningCore()
    core.failed = True
    monkeypatch.setattr(builtins, "__ts_core__", core, raising=False)
    with pytest.raises(RuntimeError, match="^Core not ready$"):
        core_access.get_core(True)
