"""The core's handlers of file events other than a tracked modification,
called as the watcher calls them."""

import sys

import pytest

from tessaro.reloader.context import constants
from tessaro.reloader.errors.error_guards import HandledError
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser

from core_fixtures import write_module
from reload_support import load, messages


@pytest.fixture
def edited(make_core, project):
    """A core whose module has a good edit applied."""
    core = make_core()
    module, path = load(project, "mod_e", "def f():\n    return 1\n")
    write_module(project, "mod_e", "def f():\n    return 2\n")
    core.on_file_modified(path)
    assert module.f() == 2
    yield core, module
    sys.modules.pop("mod_e", None)


def notices(records):
    return [r.data for r in records if r.getMessage() == constants.ROLLBACK_TEXT]


def test_deleting_an_unrelated_file_keeps_the_earlier_edit(edited, project, records, capfd):
    core, module = edited
    gone = project / "never_imported.py"
    core.on_file_deleted(gone)
    assert module.f() == 2
    assert notices(records) == [{"reason": "File Deleted"}]
    assert [r.data for r in records if r.getMessage() == "File delete"] == [
        {"path": path_anonymiser.anonymise_path(gone)}]
    assert constants.ROLLBACK_TEXT in capfd.readouterr().err


def test_a_refused_edit_says_why(edited, project, records, capfd):
    core, module = edited
    path = write_module(project, "mod_e", "def g():\n    return 3\n")
    core.on_file_modified(path)
    # The deletion is refused, the earlier edit stays, and the user is told
    # which change of which file it was (the logged fields stay anonymised).
    assert module.f() == 2
    assert [fields["reason"] for fields in notices(records)] == ["Function deleted"]
    err = capfd.readouterr().err
    assert f'{constants.ROLLBACK_TEXT}\nWhy: Function deleted (in "{path}")' in err


def test_a_move_is_one_desync_of_both_paths(edited, project, records, monkeypatch):
    core, module = edited
    desyncs = []
    monkeypatch.setattr(core, "handle_desync", lambda paths, fields: desyncs.append((paths, fields)))
    core.on_file_moved(project / "a.py", project / "b.py")
    assert desyncs == [([project / "a.py", project / "b.py"], {"reason": "File Moved"})]
    assert "Multiple files edited at once" in messages(records)


@pytest.mark.parametrize("full_reload", [False, True], ids=["in-place", "full_reload_on_desync"])
def test_two_files_at_once_name_both_display_paths(edited, project, records, capfd, monkeypatch, full_reload):
    core, module = edited
    monkeypatch.setattr(core.settings, "full_reload_on_desync", full_reload)
    desyncs = []
    monkeypatch.setattr(core, "handle_desync", lambda paths, fields: desyncs.append((paths, fields)))
    paths = [project / "a.py", project / "b.py"]
    core.on_multiple_files_modified(paths)
    assert module.f() == 2
    fields = {"reason": "Multiple files edited at once",
              "paths": [path_anonymiser.anonymise_path(p) for p in paths]}
    if full_reload:
        # The restart stays as it was.
        assert desyncs == [(paths, fields)]
        return
    # Each file is reloaded on its own: nothing is rolled back, and the
    # notice says so instead of claiming the old code stays.
    assert desyncs == [] and notices(records) == []
    assert [r.data for r in records if r.getMessage() == constants.MULTI_EDIT_TEXT] == [fields]
    err = capfd.readouterr().err
    assert constants.MULTI_EDIT_TEXT in err and constants.ROLLBACK_TEXT not in err


def test_a_created_file_only_logs(edited, project, records, config):
    core, module = edited
    calls = list(config.calls)
    core.on_file_created(project / "new.py")
    assert [r.getMessage() for r in records][-1] == "File created"
    assert config.calls == calls and notices(records) == []


def test_other_files_go_to_the_plug_ins(make_core, project, monkeypatch):
    core = make_core()
    told = []
    monkeypatch.setattr(core.plugin_manager, "on_other_modify", told.append)
    core.on_other_file_modified(project / "page.html")
    assert told == [project / "page.html"]

    def handled(path):
        raise HandledError(ValueError("reported"))

    monkeypatch.setattr(core.plugin_manager, "on_other_modify", handled)
    core.on_other_file_modified(project / "page.html")

    def failing(path):
        raise ValueError("not reported yet")

    monkeypatch.setattr(core.plugin_manager, "on_other_modify", failing)
    with pytest.raises(ValueError):
        core.on_other_file_modified(project / "page.html")
    assert core.on_any_file_event(project / "x.py") is None
