"""Making, starting and stopping the watcher."""

import threading
import time

import pytest

from tessaro.reloader.watch.file_watcher import SourceWatcher


def test_two_watchers_of_one_core_hash_alike_and_differ(make_core, recorder):
    core = make_core()
    one, two = (SourceWatcher(core=core, callbacks=recorder.callbacks(SourceWatcher.Callbacks)) for _ in range(2))
    assert hash(one) == hash(two) == hash(core.root)
    assert one != two and one == one and len({one, two}) == 2
    assert one.observer.daemon and not one.observer.is_alive()
    assert one.last_event is None and one.event_queue.source_registry is core.source_registry


def test_a_missing_observed_folder_makes_start_fail(make_watcher):
    watcher = make_watcher(watched=["**/*.py", "missing/**/*.py"])
    with pytest.raises(OSError):
        watcher.start()


def test_stop_from_a_handler_while_the_observer_waits(make_watcher, recorder, write, load):
    # A core handler that ends the program stops the watcher on the queue's
    # worker, while the observer's thread waits in enqueue for that worker.
    watcher = make_watcher()
    root = watcher.core.root
    load(watcher.core, write(root / "a.py", "x = 1\n"), "a")
    stopped = threading.Event()

    def end_program(path):
        write(root / "b.py", "x = 2\n")
        deadline = time.monotonic() + 5
        while watcher.event_queue.lock.waiting < 1:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        watcher.stop()
        stopped.set()

    recorder.hooks["on_file_modified"] = end_program
    watcher.start()
    write(root / "a.py", "x = 2\n")
    assert stopped.wait(5)
    watcher.observer.join(5)
    assert not watcher.observer.is_alive()


def test_importing_the_module_starts_nothing(run_python):
    result = run_python(
        "import threading\n"
        "from tessaro.reloader.watch import file_watcher\n"
        "from tessaro.reloader.watch.file_watcher import *\n"
        "assert sorted(name for name in dir() if not name.startswith('_')) == "
        "['EventQueue', 'SourceWatcher', 'file_watcher', 'threading'], dir()\n"
        "assert threading.active_count() == 1\n"
        "import sys; assert 'watchdog.observers' not in sys.modules\n")
    assert result.stdout == "" and result.stderr == ""


EXIT_SCRIPT = """
import threading, time
from watchdog.events import FileModifiedEvent
from tessaro.reloader.watch.file_watcher import EventQueue

class Registry:
    modules_by_path = {{}}

class SlowTeardown:
    # Keeps the interpreter's exit going while the queue's threads wake up.
    def __del__(self, sleep=time.sleep):
        sleep(0.6)

open("t.txt", "w").write("text")
busy = threading.Event()
def on_event(event, flag):
    busy.set()
    time.sleep(0.4)

EventQueue.merge_period = {period}
queue = EventQueue(callbacks=EventQueue.Callbacks(on_event=on_event), source_registry=Registry())
queue.enqueue(FileModifiedEvent("t.txt"))
if {handing_on}:
    assert busy.wait(5)
    threading.Thread(target=queue.enqueue, args=(FileModifiedEvent("u.txt"),), daemon=True).start()
    deadline = time.monotonic() + 5
    while queue.lock.waiting < 1:
        assert time.monotonic() < deadline
        time.sleep(0.01)
# In a module of its own: the queue's callback keeps this module's globals.
import sys, types
sys.modules["slow_teardown"] = types.ModuleType("slow_teardown")
sys.modules["slow_teardown"].teardown = SlowTeardown()
print("exiting")
"""


@pytest.mark.parametrize("period, handing_on", [(0.3, False), (0.05, True)], ids=["collecting", "handing on"])
def test_the_interpreter_exits_cleanly_during_a_batch(run_python, period, handing_on):
    # Daemon threads that wake while the interpreter exits are ended as they
    # take the GIL back; none of ours may do that from a destructor.
    result = run_python(EXIT_SCRIPT.format(period=period, handing_on=handing_on), check=False)
    assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")


def test_a_forked_child_exits_though_the_lock_was_held(run_python):
    # The thread that held the queue's lock did not come along: the child's
    # exit hook must not wait for it.
    run_python(
        "import os, sys, threading\n"
        "from tessaro.reloader.watch.file_watcher import EventQueue\n"
        "queue = EventQueue(callbacks=EventQueue.Callbacks(on_event=print), source_registry=None)\n"
        "taken, done = threading.Event(), threading.Event()\n"
        "def hold():\n"
        "    with queue.lock:\n"
        "        taken.set(); done.wait()\n"
        "threading.Thread(target=hold).start()\n"
        "taken.wait()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    assert not queue.lock.locked()\n"
        "    sys.exit(0)\n"
        "done.set()\n"
        "_, status = os.waitpid(pid, 0)\n"
        "assert os.waitstatus_to_exitcode(status) == 0, status\n",
        timeout=30)
