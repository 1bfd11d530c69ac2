"""Reload with rollback, desync and full reload, on the real core with
stand-in module updates. Every row checks the module dicts that the run
touched: the same names bound to the same objects."""

import sys

import pytest

from tessaro.reloader.context import constants
from tessaro.reloader.core import core as core_module
from tessaro.reloader.errors.error_guards import DetailedError, HandledError
from tessaro.reloader.runtime_utils import interpreter_glue

import core_fixtures
from core_fixtures import write_module
from reload_support import load, messages, snapshot

A = "LIMIT = 1\n\ndef f():\n    return 'old f'\n"
A_GOOD = "LIMIT = 2\n\ndef f():\n    return 'new f'\n\ndef added():\n    return 'added'\n"
A_RAISES = A_GOOD + "\nraise RuntimeError('top level')\n"
B = "def g():\n    return 'old g'\n"
B_GOOD = "def g():\n    return 'new g'\n"


@pytest.fixture
def two_modules(make_core, project):
    core = make_core()
    a, a_path = load(project, "mod_a", A)
    b, b_path = load(project, "mod_b", B)
    yield core, (a, a_path), (b, b_path)
    for name in ("mod_a", "mod_b"):
        sys.modules.pop(name, None)


class Exit(Exception):
    pass


@pytest.fixture
def exits(monkeypatch):
    """exit_with_code raises Exit(code) instead of ending the process."""

    def exit_with_code(code):
        raise Exit(code)

    monkeypatch.setattr(interpreter_glue, "exit_with_code", exit_with_code)


def test_user_error_in_new_code_rolls_back_without_notice(two_modules, config, project, capfd, records):
    core, (a, a_path), _ = two_modules
    before = snapshot(a)
    write_module(project, "mod_a", A_RAISES)
    core.on_file_modified(a_path)
    assert snapshot(a) == before and a.f() == "old f"
    assert config.names() == ["before_reload", "before_rollback", "after_rollback"]
    (_, (path, listed)), (_, (path_after, listed_after)) = config.calls[1:]
    assert path == path_after == a_path and listed is listed_after
    assert "User Error" in messages(records)
    assert constants.ROLLBACK_TEXT not in capfd.readouterr().err


@pytest.mark.parametrize("failure", ["fail_reload", "plugin"])
def test_error_after_actions_ran_is_reported_and_undone(two_modules, config, project, capfd, records, switch_profile,
                                                        monkeypatch, failure):
    core, (a, a_path), _ = two_modules
    before = snapshot(a)
    if failure == "fail_reload":
        switch_profile(fail_reload=True)
    else:
        def raising(path, actions):
            raise RuntimeError("plug-in failed")

        monkeypatch.setattr(core.plugin_manager, "on_after_reload", raising)
    write_module(project, "mod_a", A_GOOD)
    core.on_file_modified(a_path)
    assert snapshot(a) == before and a.f() == "old f" and not hasattr(a, "added")
    assert "Reloader Error" in messages(records)
    notice = [r for r in records if r.getMessage() == constants.ROLLBACK_TEXT]
    assert [r.data for r in notice] == [{"reason": "Unexepected error"}]
    assert constants.ROLLBACK_TEXT in capfd.readouterr().err


def test_a_raising_undo_still_undoes_the_rest(two_modules, config, project, capfd, records, monkeypatch):
    core, (a, a_path), _ = two_modules

    def break_one_undo_then_fail(path, actions):
        (added,) = [x for x in core.patcher_registry.applied_actions if "added" in x.text()]
        real_undo = added.undo

        def undo():
            real_undo()
            raise ValueError("undo failed")

        added.undo = undo
        raise RuntimeError("after the actions ran")

    monkeypatch.setattr(core.plugin_manager, "on_after_reload", break_one_undo_then_fail)
    before = snapshot(a)
    write_module(project, "mod_a", A_GOOD)
    core.on_file_modified(a_path)
    assert snapshot(a) == before and a.f() == "old f"
    assert messages(records).count("Reloader Error") == 2  # the reload's failure, then the undo's, once


def test_the_next_good_save_re_applies_the_undone_module(two_modules, config, project, switch_profile):
    core, (a, a_path), (b, b_path) = two_modules
    switch_profile(fail_reload=True)
    write_module(project, "mod_a", A_GOOD)
    core.on_file_modified(a_path)
    assert a.f() == "old f"
    switch_profile()
    write_module(project, "mod_b", B_GOOD)
    core.on_file_modified(b_path)
    assert (a.f(), a.added(), b.g()) == ("new f", "added", "new g")


def test_detailed_error_undoes_this_reload_with_its_fields(two_modules, config, project, capfd, records, monkeypatch):
    core, (a, a_path), _ = two_modules
    before = snapshot(a)

    def raising(path, actions):
        raise DetailedError({"reason": "Changed base class", "class": "Shop"})

    monkeypatch.setattr(core.plugin_manager, "on_after_reload", raising)
    write_module(project, "mod_a", A_GOOD)
    core.on_file_modified(a_path)
    assert snapshot(a) == before
    assert "before_rollback" not in config.names()
    notice = [r for r in records if r.getMessage() == constants.ROLLBACK_TEXT]
    assert [r.data for r in notice] == [{"reason": "Changed base class", "class": "Shop"}]
    assert constants.ROLLBACK_TEXT in capfd.readouterr().err


@pytest.mark.parametrize("hook_fails", [False, True])
def test_full_reload_on_desync(two_modules, config, project, capfd, monkeypatch, exits, hook_fails, tmp_path):
    core, (a, a_path), _ = two_modules
    monkeypatch.setattr(core_module.Core, "settings", type("S", (), {"full_reload_on_desync": True, "verbose": False}))
    marker = tmp_path / "marker"
    monkeypatch.setenv("TS_FULLRELOAD", str(marker))
    if hook_fails:
        config.fail = {"before_full_reload"}

    def raising(path, actions):
        raise DetailedError({"reason": "Changed base class"})

    monkeypatch.setattr(core.plugin_manager, "on_after_reload", raising)
    write_module(project, "mod_a", A_GOOD)
    with pytest.raises(Exit) as ended:
        core.on_file_modified(a_path)
    assert ended.value.args == (3,)
    assert ("before_full_reload", ([a_path],)) in config.calls
    assert constants.FULL_RELOAD_TEXT in capfd.readouterr().err
    assert marker.exists()


def test_handled_error_does_nothing_more_and_interrupts_pass(two_modules, config, records, monkeypatch):
    core, (a, a_path), _ = two_modules

    def handled(path):
        raise HandledError(ValueError("reported"))

    monkeypatch.setattr(core, "reload_file", handled)
    core.on_file_modified(a_path)
    assert constants.ROLLBACK_TEXT not in messages(records) and config.calls == []

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(core, "reload_file", interrupted)
    with pytest.raises(KeyboardInterrupt):
        core.on_file_modified(a_path)


@pytest.fixture
def program_interval():
    """The program's own switch interval for the test, put back after it."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.004)
    yield 0.004
    sys.setswitchinterval(previous)


# (the new text, the interval the program's hook sets while the reload runs)
@pytest.mark.parametrize("text, set_by_hook", [(A_GOOD, None), (A_RAISES, None), (A_GOOD, 0.003)],
                         ids=["reload", "failed_reload", "set_by_the_program"])
def test_a_reload_switches_faster_and_puts_the_interval_back(two_modules, config, project, program_interval,
                                                               text, set_by_hook):
    core, (a, a_path), _ = two_modules
    seen = []

    def before_reload(path):
        seen.append(sys.getswitchinterval())
        if set_by_hook is not None:
            sys.setswitchinterval(set_by_hook)

    config.before_reload = before_reload
    write_module(project, "mod_a", text)
    core.on_file_modified(a_path)
    assert seen and seen[0] < 0.001
    assert sys.getswitchinterval() == pytest.approx(set_by_hook or program_interval)
