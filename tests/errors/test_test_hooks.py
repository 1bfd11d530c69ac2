"""The test-mode hooks, driven through the run profile's dev switches; the
test-injection package and the debugger are stand-in modules."""

import collections
import sys
import textwrap
import types

import pytest

from tessaro.reloader.context import logging_facility
from tessaro.reloader.errors import test_hooks as module
from tessaro.reloader.runtime_utils import interpreter_glue


@pytest.fixture
def hooks(monkeypatch):
    """A fresh hook object in place of the shared one."""
    fresh = module.TestHooks()
    monkeypatch.setattr(module, "test_hooks", fresh)
    monkeypatch.setattr(module, "injection_server", None)
    return fresh


@pytest.fixture
def stand_ins(tmp_path, monkeypatch):
    """`peekhole` and `pydevd` stand-ins on sys.path; both log their calls."""
    (tmp_path / "peekhole.py").write_text(textwrap.dedent("""
        calls = []
        class Server:
            def __init__(self, **options):
                calls.append(("Server", options))
            def start(self):
                calls.append(("start",))
    """))
    (tmp_path / "pydevd.py").write_text(textwrap.dedent("""
        calls = []
        class Debugger:
            _set_breakpoints_with_id = True
            def prepare_to_run(self):
                calls.append(("prepare_to_run",))
        debugger = Debugger()
        def settrace(**options):
            calls.append(("settrace", options))
        def get_global_debugger():
            return debugger
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("peekhole", "pydevd"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield
    for name in ("peekhole", "pydevd"):
        sys.modules.pop(name, None)


def test_module_surface():
    assert module.__all__ == ["TestKind", "test_hooks"]
    assert module.injection_server is None
    hooks = module.TestHooks()
    assert (hooks.reload_count, hooks.page_reload_count, hooks.reload_callbacks) == (0, 0, [])
    assert isinstance(hooks.events, collections.defaultdict) and hooks.events["new"] == []


def test_on_reload_counts_then_runs_callbacks_in_order(hooks):
    order = []
    hooks.reload_callbacks.extend([lambda: order.append("first"), lambda: order.append("second")])
    hooks.on_reload()
    hooks.on_reload()
    assert hooks.reload_count == 2 and order == ["first", "second"] * 2


def test_failing_reloads_are_counted_and_run_no_callback(hooks, switch_profile):
    switch_profile(fail_reload=True)
    hooks.reload_callbacks.append(lambda: pytest.fail("callback after a failed reload"))
    for expected in (1, 2):
        with pytest.raises(RuntimeError, match="^Reload error$"):
            hooks.on_reload()
        assert hooks.reload_count == expected


def test_core_start_fails_only_when_asked(hooks, switch_profile):
    hooks.on_core_start()
    switch_profile(fail_startup=True)
    with pytest.raises(RuntimeError, match="^Startup error$"):
        hooks.on_core_start()


def test_counters_events_and_exit_delay(hooks, switch_profile, monkeypatch):
    slept = []
    monkeypatch.setattr(interpreter_glue, "sleep_for", slept.append)
    hooks.on_page_reload()
    hooks.record_event("sources", "a.py")
    hooks.record_event("sources", "a.py")
    hooks.before_full_reload_exit()
    switch_profile(full_reload_delay=0.25)
    hooks.before_full_reload_exit()
    assert hooks.page_reload_count == 1
    assert hooks.events == {"sources": ["a.py", "a.py"]}
    assert slept == [0.25]


def test_start_runs_the_injection_server_then_attaches_the_debugger(hooks, switch_profile, stand_ins,
                                                                    monkeypatch, tmp_path):
    debug_lines = []
    monkeypatch.setattr(logging_facility, "logger", types.SimpleNamespace(debug=debug_lines.append))
    switch_profile(start_peekhole=True, peekhole_root=tmp_path, peekhole_port=7001, peekhole_timeout=3.0,
                   attach_debugger=True, debugger_port=5678)
    hooks.start()
    import peekhole
    import pydevd

    assert debug_lines == ["Starting Peekhole"]
    assert peekhole.calls == [("Server", {"project_root": tmp_path, "port": 7001, "timeout": 3.0}), ("start",)]
    assert isinstance(module.injection_server, peekhole.Server)
    assert pydevd.calls == [("settrace", {"host": "127.0.0.1", "port": 5678, "suspend": False}),
                            ("prepare_to_run",)]
    assert pydevd.debugger._set_breakpoints_with_id is False


def test_attach_without_a_port_fails_before_settrace(hooks, switch_profile, stand_ins):
    switch_profile(start_peekhole=True, attach_debugger=True)
    with pytest.raises(AssertionError) as caught:
        hooks.start()
    assert caught.value.args == ()
    import peekhole

    assert peekhole.calls[-1] == ("start",)  # the server asked for in the same call is up
    assert "pydevd" not in sys.modules or sys.modules["pydevd"].calls == []


def test_start_does_nothing_with_every_switch_off(hooks, stand_ins):
    hooks.start()
    assert "peekhole" not in sys.modules and "pydevd" not in sys.modules


def test_test_message_goes_through_the_private_client(hooks, reports, user_client, monkeypatch):
    hooks.send_test_message()
    assert [e["message"] for e in reports.events] == ["Sentry test message"]
    assert user_client.events == []
    from tessaro.reloader.context import constants

    monkeypatch.setattr(constants, "CRASH_REPORT_DSN", "")
    hooks.send_test_message()
    assert len(reports.events) == 1
