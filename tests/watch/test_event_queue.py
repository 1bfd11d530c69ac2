"""The event queue over real files: which merged event each batch hands on."""

import os
import threading
import time
from pathlib import Path

import pytest
from watchdog.events import (DirModifiedEvent, FileCreatedEvent, FileDeletedEvent, FileModifiedEvent,
                             FileMovedEvent)

from tessaro.reloader.watch import file_watcher
from tessaro.reloader.watch.file_watcher import EventQueue


@pytest.fixture
def queue(make_core, monkeypatch):
    """A queue of a fresh core whose handed-on events are recorded as
    (class name, path name, flag); a longer merge period, so that the events a
    test enqueues surely fall into one batch."""
    monkeypatch.setattr(EventQueue, "merge_period", 0.3)
    core = make_core()
    handed = []

    def on_event(event, flag):
        handed.append((type(event).__name__, Path(event.src_path).name, flag))
        hooks = queue.hooks
        if event.src_path in hooks:
            hooks[event.src_path]()

    queue = EventQueue(callbacks=EventQueue.Callbacks(on_event=on_event), source_registry=core.source_registry)
    queue.core, queue.handed, queue.hooks = core, handed, {}
    return queue


def run_batch(queue, *events):
    for event in events:
        queue.enqueue(event)
    queue.join_worker()
    return queue.handed


def mod(path):
    return FileModifiedEvent(str(path))


def created(path):
    return FileCreatedEvent(str(path))


def deleted(path):
    return FileDeletedEvent(str(path))


def test_a_burst_of_saves_of_a_module_is_one_event(queue, write, load):
    path = write(queue.core.root / "a.py", "x = 1\n")
    load(queue.core, path, "a")
    for text in ("x = 2\n", "x = 3\n", "x = 4\n"):
        write(path, text)
        queue.enqueue(mod(path))
    queue.join_worker()
    assert queue.handed == [("FileModifiedEvent", "a.py", True)]
    assert queue.worker_thread is None and queue.pending_events == [] and not queue.lock.locked()


def test_a_module_saved_unchanged_hands_on_nothing(queue, write, load, monkeypatch):
    path = write(queue.core.root / "a.py", "x = 1\n")
    load(queue.core, path, "a")
    reads = []
    real_read = Path.read_bytes
    monkeypatch.setattr(Path, "read_bytes", lambda self: reads.append(self) or real_read(self))
    # Same modification time: one stat, no read.
    assert run_batch(queue, mod(path)) == [] and reads == []
    # New modification time, same bytes: read, compared, nothing.
    write(path, "x = 1\n")
    assert run_batch(queue, mod(path)) == [] and reads == [path]
    assert queue.last_texts == {}


def test_other_files_compare_their_stripped_text(queue, write):
    path = write(queue.core.root / "t.html", "")
    steps = [("", []), ("  \n\t", []), ("<p>hi</p>\n", [True]), ("\n <p>hi</p>  \n\n", []),
             ("<p>hi</p>\r\n", []), ("<p>hi</p>\n<p>\n", [True]), ("<p>hi</p>\r<p>", [])]
    for text, expected in steps:
        queue.handed.clear()
        write(path, text)
        assert run_batch(queue, mod(path)) == [("FileModifiedEvent", "t.html", False)] * len(expected), repr(text)
    assert list(queue.last_texts) == [str(path)]


@pytest.mark.parametrize(
    "loaded, name, expected",
    [(False, "n.py", [("FileDeletedEvent", "n.py", False)]),
     (True, "a.py", [("FileDeletedEvent", "a.py", True)])],
    ids=["other file", "loaded module"],
)
def test_created_then_deleted_is_a_deletion(queue, write, load, loaded, name, expected):
    path = write(queue.core.root / name, "x = 1\n")
    if loaded:
        load(queue.core, path, "a")
    os.remove(path)
    assert run_batch(queue, created(path), mod(path), deleted(path)) == expected


@pytest.mark.parametrize("name, flag", [("n.py", True), ("n.PY", False), ("n.txt", False), (".py", False)])
def test_deleted_then_created_other_file_is_a_creation(queue, write, name, flag):
    path = write(queue.core.root / name, "x = 1\n")
    assert run_batch(queue, deleted(path), created(path), mod(path)) == [("FileCreatedEvent", name, flag)]


@pytest.mark.parametrize("text, expected", [("x = 1\n", []), ("x = 2\n", [("FileModifiedEvent", "a.py", True)])],
                         ids=["same bytes", "new bytes"])
def test_a_loaded_module_created_again_is_a_modification(queue, write, load, text, expected):
    # An editor that renames the file to a backup and writes a new one.
    path = write(queue.core.root / "a.py", "x = 1\n")
    load(queue.core, path, "a")
    write(path, text)
    backup = queue.core.root / "a.py~"
    assert run_batch(queue, FileMovedEvent(str(path), str(backup)), created(path), mod(path)) == expected


def test_paths_come_newest_first(queue, write):
    a, b = (write(queue.core.root / name, name) for name in ("a.txt", "b.txt"))
    assert run_batch(queue, mod(a), mod(b), mod(a)) == [("FileModifiedEvent", "a.txt", False),
                                                      ("FileModifiedEvent", "b.txt", False)]


def test_a_vanished_file_is_a_deletion_and_a_folder_gives_nothing(queue, write):
    gone = queue.core.root / "gone.txt"
    folder = queue.core.root / "pkg"
    folder.mkdir()
    assert run_batch(queue, mod(gone), DirModifiedEvent(str(folder))) == [("FileDeletedEvent", "gone.txt", False)]


def test_a_failing_group_is_reported_and_the_rest_handed_on(queue, write, reports):
    bad = write(queue.core.root / "bad.txt", b"\xff\xfe not text", raw=True)
    raising = write(queue.core.root / "raising.txt", "text")
    good = write(queue.core.root / "good.txt", "text")

    def fail():
        raise KeyError("handler")

    queue.hooks[str(raising)] = fail
    # Newest first: bad fails as it is read, raising fails in its handler.
    assert run_batch(queue, mod(good), mod(raising), mod(bad)) == [("FileModifiedEvent", "raising.txt", False),
                                                                 ("FileModifiedEvent", "good.txt", False)]
    assert sorted(type(error).__name__ for error in reports) == ["KeyError", "UnicodeDecodeError"]
    # The queue goes on: the next event starts a new worker.
    queue.handed.clear()
    write(good, "other text")
    assert run_batch(queue, mod(good)) == [("FileModifiedEvent", "good.txt", False)]


def test_events_during_a_batch_form_the_next(queue, write):
    a, b = write(queue.core.root / "a.txt", "a"), write(queue.core.root / "b.txt", "b")
    workers = []
    late = threading.Thread(target=queue.enqueue, args=(mod(b),))

    def during_first_batch():
        workers.append(threading.current_thread())
        late.start()
        deadline = time.monotonic() + 5
        while queue.lock.waiting < 1:  # the late event waits for this batch
            assert time.monotonic() < deadline
            time.sleep(0.005)

    queue.hooks[str(a)] = during_first_batch
    queue.hooks[str(b)] = lambda: workers.append(threading.current_thread())
    run_batch(queue, mod(a))
    late.join(5)
    queue.join_worker()
    assert queue.handed == [("FileModifiedEvent", "a.txt", False), ("FileModifiedEvent", "b.txt", False)]
    assert workers[0] is not workers[1]


def test_misuse_gets_clear_errors(queue, write, reports):
    with pytest.raises(AssertionError, match="no worker"):
        queue.join_worker()
    with pytest.raises(RuntimeError, match="start_worker needs EventQueue.lock"):
        queue.start_worker()
    # A handler that enqueues on the worker's own thread would wait for
    # itself: it fails, and the failure is reported.
    a = write(queue.core.root / "a.txt", "a")
    queue.hooks[str(a)] = lambda: queue.enqueue(mod(a))
    run_batch(queue, mod(a))
    assert [str(error) for error in reports] == [
        "EventQueue.lock is already held by this thread: a handler of the queue's batch cannot enqueue or "
        "wait for the queue"]
    assert not queue.lock.locked()


def test_enqueue_logs_each_event(queue, records, write, switch_profile):
    switch_profile(raw_paths=True)
    path = write(queue.core.root / "a.txt", "a")
    run_batch(queue, mod(path))
    [record] = [r for r in records if r.getMessage().startswith("Enqueuing")]
    assert record.getMessage() == 'Enqueuing "FileModifiedEvent" event' and record.levelname == "INFO"
    assert record.data == {"event_type": "modified", "src_path": str(path)}
    assert file_watcher.format_file_event(mod(path)) == {"event_type": "modified", "src_path": str(path)}
