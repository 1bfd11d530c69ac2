"""The run profile: one accessor, every switch off, `dev` shared and reset."""

import pytest

from tessaro.reloader.context import run_profile

PROFILE_FIELDS = ["test_kind", "console_log", "debug", "raw_paths", "debug_logging", "exit_delay", "dev"]
DEV_FIELDS = [
    "attach_debugger", "debugger_port", "peekhole_root", "start_peekhole", "peekhole_port",
    "peekhole_timeout", "log_file", "fail_source_processing", "fail_injection", "fail_startup",
    "fail_reload", "fail_frame_reload", "full_reload_delay", "force_frame_engine",
]


def test_profiles_are_distinct_and_share_dev_that_is_reset():
    first = run_profile.current_profile()
    second = run_profile.current_profile()
    assert first is not second
    assert first.dev is second.dev is run_profile.RunProfile.dev
    first.dev.fail_reload = True
    first.debug = True
    assert second.debug is None  # direct fields live on each record
    third = run_profile.current_profile()
    assert third.dev.fail_reload is None
    assert first.dev.fail_reload is None  # the same shared record, written back


def test_every_switch_is_off():
    profile = run_profile.current_profile()
    assert list(run_profile.RunProfile.__annotations__) == PROFILE_FIELDS
    assert list(run_profile.DevSwitches.__annotations__) == DEV_FIELDS
    assert profile.debug_logging is False
    for name in PROFILE_FIELDS:
        if name not in ("debug_logging", "dev"):
            assert getattr(profile, name) is None, name
    for name in DEV_FIELDS:
        assert getattr(profile.dev, name) is None, name


def test_fields_exist_only_on_records_from_the_accessor():
    bare = run_profile.RunProfile()
    with pytest.raises(AttributeError):
        bare.test_kind
    with pytest.raises(AttributeError):
        run_profile.DevSwitches().log_file
    assert bare.dev is run_profile.RunProfile.dev
    assert run_profile.__all__ == ["current_profile"]
