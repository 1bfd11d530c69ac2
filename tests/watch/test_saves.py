"""Saves end to end: inotify on a temporary folder, the watcher started, one
row per way of saving, each expected callback awaited."""

import os
import sys
import time

import pytest


def in_place(root, write):
    with open(root / "a.py", "w") as file:
        file.write("x = 2\n")


def temporary_renamed(name):
    def save(root, write):
        temporary = root / name
        temporary.write_text("x = 2\n")
        os.replace(temporary, root / "a.py")

    return save


def backup_then_write(root, write):
    # An editor's default save: the old file becomes the backup.
    os.rename(root / "a.py", root / "a.py~")
    (root / "a.py").write_text("x = 2\n")


def delete_and_create(root, write):
    os.remove(root / "a.py")
    (root / "a.py").write_text("x = 2\n")


def moved_away(root, write):
    os.rename(root / "a.py", root.parent / "a.py")


def new_folder(root, write):
    (root / "pkg").mkdir()
    (root / "pkg/m.py").write_text("y = 1\n")


SAVES = [
    (in_place, [("on_file_modified", "a.py")]),
    (temporary_renamed(".a.py.swp"), [("on_file_modified", "a.py")]),
    (temporary_renamed("a.py.tmp"), [("on_file_modified", "a.py")]),
    (backup_then_write, [("on_file_modified", "a.py")]),
    (delete_and_create, [("on_file_modified", "a.py")]),
    (moved_away, [("on_file_deleted", "a.py")]),
    (new_folder, [("on_file_created", "pkg/m.py")]),
]


@pytest.fixture
def started(make_watcher, write, load):
    watcher = make_watcher()
    root = watcher.core.root
    for name in ("a.py", "b.py"):
        load(watcher.core, write(root / name, "x = 1\n"), name[:-3])
    watcher.start()
    return watcher


def relative(watcher, calls):
    def text(path):
        if isinstance(path, list):
            return [text(one) for one in path]
        return str(path.relative_to(watcher.core.root))

    return [(name, text(path)) for name, path in calls]


@pytest.mark.parametrize("save, expected", SAVES, ids=[
    "in place", "hidden temporary renamed", "temporary renamed", "backup then write", "delete and create",
    "moved away", "new folder"])
def test_save(started, recorder, write, save, expected):
    save(started.core.root, write)
    recorder.wait_for(lambda calls: len([c for c in calls if c[0] != "on_file_event"]) >= len(expected))
    # A later save proves nothing else was waiting behind the expected calls.
    write(started.core.root / "b.py", "x = 3\n")
    recorder.wait_for(lambda calls: ("on_file_modified", started.core.root / "b.py") in calls)
    handled = relative(started, recorder.without_events())
    assert handled[:len(expected)] == expected
    assert [name for name, _ in handled[len(expected):]] in (["on_file_modified"],
                                                             ["on_multiple_files_modified", "on_file_modified"])


def test_two_modules_saved_close_together(started, recorder, write):
    root = started.core.root
    write(root / "a.py", "x = 2\n")
    saved = time.monotonic()
    recorder.wait_for(lambda calls: ("on_file_modified", root / "a.py") in calls)
    while time.monotonic() < saved + 0.3:  # B is saved 0.3 s after A, in a batch of its own
        time.sleep(0.01)
    write(root / "b.py", "x = 2\n")
    recorder.wait_for(lambda calls: ("on_file_modified", root / "b.py") in calls)
    assert recorder.without_events() == [("on_file_modified", root / "a.py"),
                                         ("on_multiple_files_modified", [root / "a.py", root / "b.py"]),
                                         ("on_file_modified", root / "b.py")]


def test_closed_events_and_ignored_files_give_nothing(started, recorder, write):
    root = started.core.root
    for name in ("notes.txt", ".hidden.py", "tessaro_config.py", "venv/lib/site/x.py", "__pycache__/a.cpython-311.pyc"):
        write(root / name, "z = 1\n")
    with open(root / "a.py") as file:  # a read: opened and closed, nothing written
        file.read()
    write(root / "b.py", "x = 2\n")
    recorder.wait_for(lambda calls: ("on_file_modified", root / "b.py") in calls)
    assert recorder.calls == [("on_file_event", root / "b.py"), ("on_file_modified", root / "b.py")]


@pytest.mark.parametrize("watched", [["**/*.py", "**/*.py"], ["**/*.py", "src/**/*.py"]], ids=["twice", "nested"])
def test_a_folder_observed_twice_delivers_one_change(make_watcher, recorder, write, load, watched):
    watcher = make_watcher(watched=watched)
    path = write(watcher.core.root / "src/m.py", "x = 1\n")
    load(watcher.core, path, "src.m")
    watcher.start()
    write(path, "x = 2\n")
    recorder.wait_for(lambda calls: ("on_file_modified", path) in calls)
    write(watcher.core.root / "src/n.py", "sentinel = 1\n")
    recorder.wait_for(lambda calls: ("on_other_file_modified", watcher.core.root / "src/n.py") in calls)
    assert [name for name, _ in recorder.without_events()] == ["on_file_modified", "on_other_file_modified"]


def test_an_event_of_the_watched_folder_shortens_the_switch_interval_at_once(started):
    # Before the observer's thread has the event: a file no rule watches
    # reaches no queue, and the interval still comes back by itself.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.004)
    try:
        # Written again now and then: on a loaded machine the observer may
        # still be adding its watches when the first write lands.
        notes = started.core.root / "notes.txt"
        deadline = time.monotonic() + 5
        written = 0.0
        while sys.getswitchinterval() >= 0.001:
            assert time.monotonic() < deadline, "the interval was not shortened"
            if time.monotonic() - written > 0.5:
                notes.write_text("x\n")
                written = time.monotonic()
            time.sleep(0.001)
        while sys.getswitchinterval() != pytest.approx(0.004):
            assert time.monotonic() < deadline, "the interval was not put back"
            time.sleep(0.001)
    finally:
        sys.setswitchinterval(previous)
