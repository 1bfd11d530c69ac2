// The file event queue: stands between the watchdog observer and the source
// watcher. The watcher passes every event that survived its path filter to
// `enqueue` on the observer's thread; a worker thread, started per batch (a
// threading.Timer of the merge period), lets events collect, reduces each
// path's events to at most one created, deleted or modified event and hands
// it on with a flag, holding the lock while it does.
//
// A group whose merging or handing on fails is reported through an error
// guard and skipped; the batch is cleared and the lock released however the
// batch ends, so the queue always takes the next event.
//
// The queue owns its data in C++ (EventQueue below, bound as a native
// class); its `lock` is a QueueLock, whose waits release the GIL: the
// observer's thread waits in `enqueue` while a batch is handed on, and the
// worker handing it on needs the GIL to run the core's handlers.
//
// Also here: FileEvent (an event and its arrival time) and
// format_file_event (the log data of an event), which the watcher uses.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "watch/pure/event_merge.hpp"

namespace ts::watch {

namespace py = pybind11;

// A non-reentrant lock, as threading.Lock, whose blocking acquire releases
// the GIL while it waits; on the main thread it wakes every 50 ms to let
// signal handlers run (Ctrl-C), other threads take the GIL back only once
// they hold the lock. A thread that acquires it again while holding
// it gets RuntimeError instead of a deadlock: a handler that enqueues on the
// worker's own thread is a programming error. It may be released from
// another thread, as threading.Lock may.
//
// The inner std::mutex is a leaf: held for a few instructions, never around
// Python calls, so it is taken with or without the GIL.
class QueueLock {
public:
    // GIL: held on entry and on return; released while waiting. Raises
    // RuntimeError on a re-entrant blocking acquire, and what a signal handler
    // raises while waiting. `timeout` < 0 waits without limit.
    bool acquire(bool blocking = true, double timeout = -1.0);
    // Raises RuntimeError when the lock is not held. GIL: any.
    void release();
    bool locked();
    // Whether the calling thread is the one that took the lock.
    bool held_by_current_thread();
    // How many threads wait in acquire right now (for tests and diagnostics).
    int waiting();
    // In the child of a fork: the threads that held or waited for the lock
    // do not exist there, and the inner mutex may have been taken when the
    // process forked. Makes the lock free and new. Only one thread runs.
    void reset_after_fork();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
    std::thread::id owner_;
    int waiting_ = 0;
};

// One received event, as the queue keeps it.
struct PendingEvent {
    py::object event;
    event_merge::EventFacts facts;
    double arrival = 0.0;  // time.monotonic() when enqueued
};

// The queue's own data. `callbacks` and `source_registry` live in the
// instance's __dict__, where the cyclic collector sees them (the callback is
// the watcher's bound route_event, and the watcher holds the queue).
struct EventQueue {
    // Guards pending, worker_thread, last_texts and arrivals. Owned by
    // `lock_object`, which the instance holds.
    py::object lock_object;
    QueueLock* lock = nullptr;
    std::vector<PendingEvent> pending;  // oldest first; read newest first
    py::object worker_thread = py::none();
    // For files that are not loaded modules: the digest of the stripped text
    // last handed on, by absolute path. A digest instead of the text: the
    // answer is the same and a project's templates are not kept twice.
    std::unordered_map<std::string, event_merge::Digest> last_texts;
    // While a batch is handed on: the arrival of each path's newest event.
    std::unordered_map<std::string, double> arrivals;
    // Set by close(): events are dropped, no batch is handed on.
    bool closed = false;
    // Whether this queue holds a busy window (support/switching.hpp): from
    // the first event of a batch until the batch is handed on or dropped.
    bool busy_window = false;
};

// The classes and watchdog names the file watcher module uses, filled when
// it is built. GIL: held.
struct WatchTypes {
    py::object file_event;                  // FileEvent
    py::object event_queue;                 // EventQueue
    py::object queue_callbacks;             // EventQueue.Callbacks
    py::object created, deleted, modified;  // watchdog's File*Event classes
    py::object handler_base;                // watchdog's FileSystemEventHandler
    py::object event_types;                 // frozenset of the four handled event types
    py::object moved_type;                  // EVENT_TYPE_MOVED
    // The queues and watchers alive (weakref.WeakSet), closed and stopped
    // at interpreter exit; the exit hook is installed with the first queue.
    py::object live_queues, live_watchers;
    bool exit_hook = false;
};

// Makes sure the exit and fork hooks are installed, once. In the child of a
// fork every live queue gets a new, free lock and is closed: its worker and
// its observer did not come along. At exit, while threads can
// still take the GIL: every live queue is closed (a batch being handed on
// ends first, one still collecting is dropped) and every live watcher's
// observer stopped and joined. A daemon thread that is inside our code when
// the interpreter finalizes is ended by a forced unwind, which frees
// references without the GIL; after the hook none is. GIL: held.
void install_exit_hook(WatchTypes& types);
const WatchTypes& watch_types();

// time.monotonic()'s clock (CLOCK_MONOTONIC), read without a Python call:
// the arrival times of events. No GIL needed.
double monotonic_now();

// format_file_event: {"event_type": ..., "src_path": anonymised}. GIL: held;
// runs Python; may raise.
py::dict format_file_event(py::handle event);

// A file-system path text as raw bytes (os.fsencode), the key under which
// the queue groups and remembers paths. GIL: held.
std::string path_key(py::handle path);

// Creates FileEvent, format_file_event, QueueLock and EventQueue (with its
// Callbacks) in `module`. Needs watchdog.events. GIL: held.
void bind_event_queue(py::module_& module, WatchTypes& types);

}  // namespace ts::watch
