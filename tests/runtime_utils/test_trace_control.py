"""Trace suspension and the debugger speed-ups switch."""

import importlib
import io
import sys
import threading
import types

import pytest

from tessaro.reloader.runtime_utils import speedup_switch, trace_control


def tracer(frame, event, arg):
    return None


def other_tracer(frame, event, arg):
    return None


@pytest.fixture
def clean_trace():
    yield
    sys.settrace(None)


def install(monkeypatch, module_name, attribute, value):
    """Sets an attribute of a module of the system, or of a stand-in for it
    when that module is not part of this build."""
    try:
        module = importlib.import_module(module_name)
    except ImportError:
        module = types.ModuleType(module_name)
        monkeypatch.setitem(sys.modules, module_name, module)
    monkeypatch.setattr(module, attribute, value, raising=False)


@pytest.fixture
def switch(monkeypatch):
    """The speed-ups setting and the run profile's test kind, as a test sets them."""
    state = types.SimpleNamespace(debugger_speedups=True, test_kind=None)
    install(monkeypatch, "tessaro.reloader.environ", "env", state)
    install(monkeypatch, "tessaro.reloader.context.run_profile", "current_profile",
            lambda: types.SimpleNamespace(test_kind=state.test_kind))
    return state


def test_trace_swapped_restores_after_exit_and_exception(clean_trace):
    sys.settrace(tracer)
    with trace_control.trace_swapped() as bound:
        assert bound is None and sys.gettrace() is None
        with trace_control.trace_swapped():
            assert sys.gettrace() is None
        assert sys.gettrace() is None
    assert sys.gettrace() is tracer
    error = KeyError("boom")
    with pytest.raises(KeyError) as caught:
        with trace_control.trace_swapped():
            raise error
    assert caught.value is error and sys.gettrace() is tracer


def test_set_trace_quietly_drops_only_its_own_output(clean_trace, monkeypatch):
    users_stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", users_stream)
    real_settrace = sys.settrace

    def noisy_settrace(trace):
        sys.stderr.write("debugger noise\n")
        # Another thread writing meanwhile is not the debugger's noise.
        thread = threading.Thread(target=lambda: sys.stderr.write("other thread\n"))
        thread.start()
        thread.join()
        real_settrace(trace)

    monkeypatch.setattr(sys, "settrace", noisy_settrace)
    trace_control.set_trace_quietly(tracer)
    assert real_settrace is not None and sys.gettrace() is tracer
    assert sys.stderr is users_stream
    assert users_stream.getvalue() == "other thread\n"


def test_set_trace_quietly_restores_stderr_when_settrace_fails(monkeypatch):
    before = sys.stderr

    def failing(trace):
        raise RuntimeError("refused")

    monkeypatch.setattr(sys, "settrace", failing)
    with pytest.raises(RuntimeError, match="refused"):
        trace_control.set_trace_quietly(tracer)
    assert sys.stderr is before


def test_speedups_instance_and_enabled(switch):
    speedups = speedup_switch.speedups
    assert isinstance(speedups, speedup_switch.DebuggerSpeedups)
    assert speedups.enabled is True
    switch.test_kind = "unit"
    assert speedups.enabled is False
    switch.test_kind = None
    switch.debugger_speedups = False
    assert speedups.enabled is False


@pytest.mark.parametrize("setting, test_kind", [(False, None), (True, "unit")])
def test_disabled_switch_touches_nothing(switch, clean_trace, setting, test_kind):
    switch.debugger_speedups, switch.test_kind = setting, test_kind
    speedups = speedup_switch.DebuggerSpeedups()
    speedups.store_trace(other_tracer)
    assert speedups.stored_trace is other_tracer
    sys.settrace(tracer)
    speedups.suspend()
    assert sys.gettrace() is tracer
    with speedups.tracing(False):
        assert sys.gettrace() is tracer
    speedups.restore()
    assert sys.gettrace() is tracer


def test_tracing_keeps_the_stored_trace_and_reinstalls(switch, clean_trace):
    speedups = speedup_switch.DebuggerSpeedups()
    sys.settrace(tracer)
    with speedups.tracing(True):
        assert sys.gettrace() is None  # nothing stored yet
    speedups.store_trace(other_tracer)
    with speedups.tracing(True):
        assert sys.gettrace() is other_tracer
    with pytest.raises(ValueError):
        with speedups.tracing(0):
            assert sys.gettrace() is None
            raise ValueError
    assert sys.gettrace() is tracer
    speedups.suspend()
    assert sys.gettrace() is None
    speedups.restore()
    assert sys.gettrace() is other_tracer


def test_enabled_is_read_again_at_exit(switch, clean_trace):
    speedups = speedup_switch.DebuggerSpeedups()
    sys.settrace(tracer)
    with speedups.tracing(False):
        switch.debugger_speedups = False
    assert sys.gettrace() is None  # the exit reinstalled nothing
    sys.settrace(tracer)
    with speedups.tracing(False):
        assert sys.gettrace() is tracer
        switch.debugger_speedups = True
        sys.settrace(other_tracer)
    assert sys.gettrace() is tracer
