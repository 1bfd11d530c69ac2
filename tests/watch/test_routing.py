"""Routing merged events to the core: the grace-period rule, the per-kind
handlers, and what a failing handler or dispatch leaves behind."""

import threading
import time
from pathlib import Path

import pytest
from watchdog.events import FileClosedEvent, FileCreatedEvent, FileDeletedEvent, FileModifiedEvent, FileMovedEvent

from tessaro.reloader.errors.error_guards import HandledError
from tessaro.reloader.watch.file_watcher import EventQueue, SourceWatcher

M, D, C = FileModifiedEvent, FileDeletedEvent, FileCreatedEvent


@pytest.fixture
def watcher(make_watcher, monkeypatch):
    # A wide window: every flagged event of these tests falls into it unless
    # a row closes it.
    monkeypatch.setattr(SourceWatcher, "grace_period", 60.0)
    made = make_watcher()
    made.root = made.core.root
    return made


def names(watcher, recorder):
    return [(name, arg if isinstance(arg, list) else Path(arg).name) for name, arg in recorder.without_events()]


def test_two_flagged_files_within_the_grace_period(watcher, recorder):
    a, b = str(watcher.root / "a.py"), str(watcher.root / "b.py")
    watcher.route_event(M(a), True)
    watcher.route_event(M(b), True)
    assert recorder.without_events() == [("on_file_modified", Path(a)), ("on_multiple_files_modified", [Path(a), Path(b)]),
                                         ("on_file_modified", Path(b))]
    assert watcher.last_event.event == M(b)


@pytest.mark.parametrize(
    "routed, expected_multi",
    [
        # The same module twice: a file saved again is no multi-file edit.
        ([(M, "a.py", True), (M, "a.py", True)], []),
        # Events whose flag is false neither open nor close the window.
        ([(M, "a.py", True), (M, "t.html", False), (C, "n.txt", False), (D, "gone.py", False), (M, "b.py", True)],
         [["a.py", "b.py"]]),
        # A created .py file and a deleted module count as edited files.
        ([(C, "n.py", True), (M, "a.py", True), (D, "b.py", True)], [["n.py", "a.py"], ["a.py", "b.py"]]),
        # Three in quick succession: two calls.
        ([(M, "a.py", True), (M, "b.py", True), (M, "c.py", True)], [["a.py", "b.py"], ["b.py", "c.py"]]),
    ],
    ids=["same file", "unflagged between", "created and deleted", "three"],
)
def test_grace_period_rule(watcher, recorder, routed, expected_multi):
    for kind, name, flag in routed:
        watcher.route_event(kind(str(watcher.root / name)), flag)
    multi = [[Path(p).name for p in arg] for name, arg in recorder.calls if name == "on_multiple_files_modified"]
    assert multi == expected_multi


def test_outside_the_grace_period(watcher, recorder, monkeypatch):
    monkeypatch.setattr(SourceWatcher, "grace_period", 0.0)
    watcher.route_event(M(str(watcher.root / "a.py")), True)
    first = watcher.last_event
    deadline = time.monotonic() + 1
    while time.monotonic() <= first.arrival_time:  # the clock moves on
        assert time.monotonic() < deadline
    watcher.route_event(M(str(watcher.root / "b.py")), True)
    assert "on_multiple_files_modified" not in dict(recorder.calls)
    assert watcher.last_event.event == M(str(watcher.root / "b.py"))


def test_handlers_and_paths(watcher, recorder, records, switch_profile, monkeypatch, tmp_path):
    switch_profile(raw_paths=True)
    monkeypatch.chdir(watcher.root)
    for kind, name, flag in [(M, "a.py", True), (M, "t.html", False), (C, "n.txt", False), (D, "gone.py", False)]:
        watcher.route_event(kind(name), flag)
    # on_file_event first, with the path as the event gives it; the handlers
    # with absolute paths.
    assert recorder.calls == [
        ("on_file_event", Path("a.py")), ("on_file_modified", watcher.root / "a.py"),
        ("on_file_event", Path("t.html")), ("on_other_file_modified", watcher.root / "t.html"),
        ("on_file_event", Path("n.txt")), ("on_file_created", watcher.root / "n.txt"),
        ("on_file_event", Path("gone.py")), ("on_file_deleted", watcher.root / "gone.py"),
    ]
    messages = [r.getMessage() for r in records if r.getMessage().startswith("Handling")]
    assert messages == ["Handling modify event for a.py.", "Handling other source modify event for t.html.",
                        "Handling create event for n.txt.", "Handling delete event for gone.py."]


def test_a_raising_callback_is_reported_and_the_next_event_routed(watcher, recorder, reports):
    a, b = str(watcher.root / "a.py"), str(watcher.root / "b.py")
    watcher.route_event(M(a), True)
    before = watcher.last_event
    recorder.fail["on_file_modified"] = ValueError("core handler")
    with pytest.raises(HandledError):
        watcher.route_event(M(b), True)
    assert watcher.last_event is before
    assert [str(error) for error in reports] == ["core handler"]
    watcher.route_event(M(a), True)
    assert recorder.calls[-1] == ("on_file_modified", Path(a))


def test_dispatch_filters_types_and_paths(watcher, recorder, monkeypatch):
    enqueued = []
    monkeypatch.setattr(watcher, "on_any_event", enqueued.append)
    root = watcher.root
    tmp_name, backup = str(root / ".a.py.swp"), str(root / "a.py~")
    for event in [FileClosedEvent(str(root / "a.py")), M(str(root / "notes.txt")), M(str(root / "a.py")),
                  FileMovedEvent(tmp_name, str(root / "a.py")), FileMovedEvent(str(root / "b.py"), backup),
                  FileMovedEvent(str(root / "c.py"), str(root / "d.py"))]:
        watcher.dispatch(event)
    # A move enqueues the move for a watched source and a modification for a
    # watched destination.
    assert enqueued == [M(str(root / "a.py")), M(str(root / "a.py")), FileMovedEvent(str(root / "b.py"), backup),
                        FileMovedEvent(str(root / "c.py"), str(root / "d.py")), M(str(root / "d.py"))]


def test_a_dispatch_error_is_reported_and_dispatching_goes_on(watcher, recorder, reports, write):
    write(watcher.root / "a.py", "x = 1\n")
    failures = [RuntimeError("enqueue failed")]
    real = watcher.on_any_event

    def on_any_event(event):
        if failures:
            raise failures.pop()
        real(event)

    watcher.on_any_event = on_any_event
    watcher.start()
    write(watcher.root / "a.py", "x = 2\n")
    recorder.wait_for(lambda calls: ("on_other_file_modified", watcher.root / "a.py") in calls)
    assert [str(error) for error in reports] == ["enqueue failed"]
    assert watcher.observer.is_alive()


@pytest.mark.parametrize("late, multi", [(0.6, False), (0.2, True)], ids=["saved after", "saved during"])
def test_a_save_during_a_long_reload_counts_from_its_arrival(watcher, recorder, write, load, monkeypatch, late, multi):
    # The grace period measures how far apart two files were saved, not how
    # long the first one's reload kept the second waiting.
    monkeypatch.setattr(SourceWatcher, "grace_period", 0.4)
    a, b = (write(watcher.root / name, "x = 1\n") for name in ("a.py", "b.py"))
    load(watcher.core, a, "a")
    load(watcher.core, b, "b")
    write(a, "x = 2\n")
    write(b, "x = 2\n")
    queue = watcher.event_queue
    saver = threading.Thread(target=queue.enqueue, args=(M(str(b)),))

    def long_reload(path):
        if path != a:
            return
        arrived = queue.arrival_time(str(a))
        deadline = time.monotonic() + 5
        while time.monotonic() < arrived + late:  # B is saved this long after A
            assert time.monotonic() < deadline
            time.sleep(0.005)
        saver.start()
        while queue.lock.waiting < 1:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        while time.monotonic() < arrived + 1.0:  # the reload goes on
            assert time.monotonic() < deadline
            time.sleep(0.005)

    recorder.hooks["on_file_modified"] = long_reload
    queue.enqueue(M(str(a)))
    recorder.wait_for(lambda calls: ("on_file_modified", b) in calls)
    expected = [("on_file_modified", a)] + ([("on_multiple_files_modified", [a, b])] if multi else []) + [
        ("on_file_modified", b)]
    assert recorder.without_events() == expected
