"""The hot reload of one modified file, on the real core with stand-in
module updates."""

import sys
import textwrap

import pytest

from tessaro.reloader import public
from tessaro.reloader.core import core as core_module
from tessaro.reloader.errors.test_hooks import test_hooks
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser

from core_fixtures import write_module
from reload_support import load, messages

GREET = "def greet():\n    return 'hello'\n"
GREET_NEW = "def greet():\n    return 'bonjour'\n"


@pytest.fixture
def loaded(make_core, project, monkeypatch):
    core = make_core()
    module, path = load(project, "greeting", GREET)
    yield core, module, path
    for name in ("greeting", "greeting_alias"):
        sys.modules.pop(name, None)


def test_function_edit_runs_the_new_body(loaded, config, project, records, capsys):
    core, module, path = loaded
    old = module.greet
    count = test_hooks.reload_count
    write_module(project, "greeting", GREET_NEW)
    core.on_file_modified(path)
    assert old() == "bonjour" and module.greet is old
    assert config.names() == ["before_reload", "after_reload"]
    assert config.calls[0][1] == (path,)
    after_path, actions = config.calls[1][1]
    assert after_path == path
    assert all(isinstance(a, public.Update) for a in actions) and len(actions) == 2
    shown = path_anonymiser.anonymise_path(path)
    assert f'File modified "{shown}"' in messages(records)
    hot = [r for r in records if r.getMessage().startswith("Hot reloaded file ")]
    assert len(hot) == 1 and hot[0].data["file"] == shown
    assert hot[0].data["module"] == path_anonymiser.anonymise_dotted_name("greeting")
    assert hot[0].data["actions"] == [a.anonymised_text() for a in core.applied_actions]
    assert test_hooks.reload_count == count + 1
    out = capsys.readouterr().out
    assert out.endswith("\n".join(a.text() for a in core.applied_actions) + "\n\n")


@pytest.mark.parametrize("verbose, printed", [(False, ""), (True, "\n\n")])
def test_verbose_printout_of_an_edit_without_actions(loaded, config, monkeypatch, capsys, verbose, printed):
    core, module, path = loaded
    monkeypatch.setattr(core_module.Core, "settings", type("S", (), {"verbose": verbose, "full_reload_on_desync": False}))
    monkeypatch.setattr(core.patcher_registry, "reload", lambda path, skipped_modules=None: [])
    capsys.readouterr()
    core.on_file_modified(path)
    assert capsys.readouterr().out == printed
    assert config.calls[1][1][1] == []


def test_a_file_loaded_under_two_names_updates_both(make_core, project):
    core = make_core()
    module, path = load(project, "greeting", GREET, alias="greeting_alias")
    try:
        second = sys.modules["greeting_alias"]
        write_module(project, "greeting", GREET_NEW)
        core.on_file_modified(path)
        assert module.greet() == "bonjour" and second.greet() == "bonjour"
    finally:
        sys.modules.pop("greeting", None)
        sys.modules.pop("greeting_alias", None)


def test_an_unloaded_file_is_skipped(make_core, config, project, records):
    core = make_core()
    path = write_module(project, "never_imported", "x = 1\n")
    core.on_file_modified(path)
    assert f'File "{path}" not loaded, skipping' in messages(records)
    assert config.calls == [] and core.applied_actions == []


@pytest.mark.parametrize("failing", ["before_reload", "after_reload"])
def test_a_raising_hook_is_reported_and_the_reload_completes(loaded, config, project, records, failing):
    core, module, path = loaded
    config.fail = {failing}
    write_module(project, "greeting", GREET_NEW)
    core.on_file_modified(path)
    assert module.greet() == "bonjour"
    assert config.names() == ["before_reload", "after_reload"]
    assert "User Error" in messages(records)
    assert any(m.startswith("Hot reloaded file ") for m in messages(records))


class FrameReloader:
    """Re-runs the module body of `body_of` in its frame (one action), as
    the frame engine does for a main script in its loop."""

    def __init__(self, body_of):
        self.body_of = body_of
        self.for_actions = []

    def update_frames(self, module):
        if module.full_name != self.body_of:
            return []
        return [Frame(module)]

    def update_frames_for_actions(self, actions):
        self.for_actions.append(list(actions))
        return []


class Frame:
    def __init__(self, module):
        self.module = module

    def public_kind(self):
        return public.UpdateFrame(obj=self.module.public_kind())

    def text(self):
        return "Update Frame"

    anonymised_text = text


def test_frame_path_patches_the_other_name_of_the_file(make_core, project):
    core = make_core()
    module, path = load(project, "greeting", GREET, alias="greeting_alias")
    try:
        core.frame_reloader = FrameReloader(body_of="greeting_alias")
        write_module(project, "greeting", GREET_NEW)
        core.on_file_modified(path)
        # the body re-run in its frame is not patched again, the other name is
        assert module.greet() == "bonjour"
        assert sys.modules["greeting_alias"].greet() == "hello"
        assert isinstance(core.applied_actions[0], Frame)
        assert [a.module.full_name for a in core.frame_reloader.for_actions[0][:1]] == ["greeting"]
    finally:
        sys.modules.pop("greeting", None)
        sys.modules.pop("greeting_alias", None)


class Bridge:
    """The debugger bridge as the frame engine sees it with no thread
    stopped."""

    breakpoint_files = ()

    def log_initial_breakpoints(self):
        pass


def test_with_the_real_frame_engine_and_no_stopped_frame(make_core, project, monkeypatch, switch_profile):
    monkeypatch.setattr(core_module, "make_debugger_bridge", Bridge)
    switch_profile(force_frame_engine=True)
    core = make_core()
    assert core.frame_reloader is not None
    module, path = load(project, "greeting", GREET)
    try:
        old = module.greet
        write_module(project, "greeting", GREET_NEW)
        core.on_file_modified(path)
        assert old() == "bonjour"
        assert core.applied_actions == core.patcher_registry.applied_actions
    finally:
        sys.modules.pop("greeting", None)


def test_a_reload_with_the_default_hooks_leaves_the_public_module_unbuilt(run_python, tmp_path):
    """The public descriptions of actions serve only a hook of the user's:
    building their module cost a first reload several milliseconds."""
    (tmp_path / "mod.py").write_text("def f():\n    return 'old'\n")
    result = run_python(textwrap.dedent("""\
        import os, sys
        from pathlib import Path
        sys.dont_write_bytecode = True
        sys.path.insert(0, os.getcwd())
        from tessaro.reloader.core.core import Core
        from tessaro.reloader.environ import env
        from tessaro.reloader.imports import import_hook
        env.print_logo = False

        class Target:
            def report_info(self):
                return {"module": "mod", "file": "mod.py"}

            def run_as_main(self):
                pass

        core = Core(Path.cwd(), Target())
        import_hook.install_import_hook()
        import mod
        held = mod.f
        path = (Path.cwd() / "mod.py").absolute()
        path.write_text("def f():\\n    return 'new'\\n")
        os.utime(path, (1, 1))
        core.on_file_modified(path)
        print(held(), "tessaro.reloader.public" in sys.modules)
        """))
    assert result.stdout.splitlines()[-1] == "new False"
