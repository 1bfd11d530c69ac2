#include "watch/event_queue.hpp"

#include <time.h>

#include <chrono>
#include <new>
#include <optional>

#include "context/logging_facility.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "source/parsed_module.hpp"
#include "support/dataclass.hpp"
#include "support/gil.hpp"
#include "support/pybind_private.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "support/switching.hpp"

namespace ts::watch {

namespace nb = neighbours;
namespace em = event_merge;

const WatchTypes& watch_types() {
    return built_slot("watch.file_watcher", &WatchTypes::event_queue);
}

// The queue's busy window ends with its batch, also when the batch fails or
// is dropped; a failure to put the interval back must not replace the error
// that ends the batch.
void end_busy_window(EventQueue& queue) {
    if (!queue.busy_window) return;
    queue.busy_window = false;
    try {
        close_busy_window();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("putting back the switch interval");
    }
}

void install_exit_hook(WatchTypes& types) {
    if (types.exit_hook) return;
    py::cpp_function shutdown(
        [] {
            const WatchTypes& live = watch_types();
            for (py::handle queue : py::list(live.live_queues)) queue.attr("close")();
            for (py::handle watcher : py::list(live.live_watchers)) {
                py::object observer = watcher.attr("observer");
                if (!nb::truthy(observer.attr("is_alive")())) continue;
                observer.attr("stop")();
                // Bounded: an exit must not hang on a stuck handler.
                observer.attr("join")(5.0);
            }
        },
        py::name("shutdown_file_watching"));
    py::cpp_function after_fork(
        [] {
            for (py::handle item : py::list(watch_types().live_queues)) {
                EventQueue& queue = item.cast<EventQueue&>();
                queue.lock->reset_after_fork();
                queue.closed = true;
                queue.pending.clear();
                queue.arrivals.clear();
                queue.worker_thread = py::none();
                end_busy_window(queue);
            }
        },
        py::name("reset_file_watching_after_fork"));
    cached_import("atexit").attr("register")(shutdown);
    cached_import("os").attr("register_at_fork")(py::arg("after_in_child") = after_fork);
    types.exit_hook = true;
}

// ---------------------------------------------------------------------------
// QueueLock

bool QueueLock::acquire(bool blocking, double timeout) {
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!held_) {
            held_ = true;
            owner_ = me;
            return true;
        }
        if (!blocking) return false;
        if (owner_ == me) {
            PyErr_SetString(
                PyExc_RuntimeError,
                "EventQueue.lock is already held by this thread: a handler of the queue's "
                "batch cannot enqueue or wait for the queue");
            throw py::error_already_set();
        }
    }
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (timeout >= 0) {
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(timeout));
    }
    // Only the main thread wakes up in slices, to let signal handlers run: a
    // daemon thread that takes the GIL back while the interpreter exits is
    // ended there, and the observer's thread should do that as seldom as it
    // can (once the batch it waits for is over).
    py::module_ threading = cached_import("threading");
    const bool main = threading.attr("current_thread")().is(threading.attr("main_thread")());
    for (;;) {
        auto until = main ? clock::now() + std::chrono::milliseconds(50) : clock::time_point::max();
        if (deadline && *deadline < until) until = *deadline;
        bool got = without_gil([&] {
            std::unique_lock<std::mutex> guard(mutex_);
            ++waiting_;
            bool freed = until == clock::time_point::max()
                             ? (freed_.wait(guard, [this] { return !held_; }), true)
                             : freed_.wait_until(guard, until, [this] { return !held_; });
            --waiting_;
            if (freed) {
                held_ = true;
                owner_ = me;
            }
            return freed;
        });
        if (got) return true;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (deadline && clock::now() >= *deadline) return false;
    }
}

void QueueLock::release() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!held_) {
            PyErr_SetString(PyExc_RuntimeError, "release of an EventQueue lock that is not held");
            throw py::error_already_set();
        }
        held_ = false;
        owner_ = std::thread::id();
    }
    freed_.notify_one();
}

void QueueLock::reset_after_fork() {
    // The old mutex may be locked by a thread that is gone: it is made anew
    // in place, not unlocked.
    new (&mutex_) std::mutex();
    new (&freed_) std::condition_variable();
    held_ = false;
    owner_ = std::thread::id();
    waiting_ = 0;
}

bool QueueLock::locked() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_;
}

bool QueueLock::held_by_current_thread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_ && owner_ == std::this_thread::get_id();
}

int QueueLock::waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
}

double monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

py::object path_class() { return cached_import("pathlib").attr("Path"); }

EventQueue& native(py::handle self) { return self.cast<EventQueue&>(); }

// Holds the queue's lock for a scope; the GIL is released while waiting.
class HeldLock {
public:
    explicit HeldLock(QueueLock& lock) : lock_(lock) { lock_.acquire(); }
    ~HeldLock() {
        // Cannot fail: the lock is held by this scope.
        try {
            lock_.release();
        } catch (...) {
            PyErr_Clear();
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    QueueLock& lock_;
};

py::object registered_module(py::handle self, py::handle path) {
    py::object absolute = path_class()(path).attr("absolute")();
    return self.attr("source_registry").attr("modules_by_path").attr("get")(absolute);
}

void hand_on(py::handle self, py::handle event_class, py::handle path, bool flag) {
    py::object event = event_class(path);
    self.attr("callbacks").attr("on_event")(event, py::bool_(flag));
}

bool exists(py::handle path) { return truthy(path_class()(path).attr("exists")()); }

py::list as_list(py::handle events) { return py::list(py::reinterpret_borrow<py::object>(events)); }

// The modified test of a loaded module: against the bytes and modification
// time the module kept when it was read (the exact source it runs from), by
// CacheEntry.is_stale's rule: an unchanged modification time costs one stat
// and no read. A registry entry that is not a native parsed module answers
// through its own is_stale.
bool module_changed(py::handle module, py::handle path) {
    source::ParsedModule* parsed = source::native_parsed_module(module);
    if (parsed == nullptr || parsed->source_mtime.is_none() || parsed->source_bytes.is_none()) {
        return truthy(module.attr("is_stale"));
    }
    py::object mtime = cached_import("os").attr("stat")(path).attr("st_mtime");
    if (mtime.equal(parsed->source_mtime)) return false;
    py::object data = path_class()(path).attr("read_bytes")();
    return !data.equal(parsed->source_bytes);
}

// The digest of a file's stripped text; a file that is no UTF-8 text fails
// with UnicodeDecodeError, as reading it as text would.
em::Digest text_digest(py::handle path) {
    py::bytes data = path_class()(path).attr("read_bytes")();
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(data.ptr(), &buffer, &size));
    py::object validated =
        py::reinterpret_steal<py::object>(check(PyUnicode_DecodeUTF8(buffer, size, "strict")));
    return em::stripped_text_digest(std::string_view(buffer, static_cast<std::size_t>(size)));
}

// ---------------------------------------------------------------------------
// The three rules. Each takes the events of one path, newest first.

bool merge_created(py::handle self, py::handle events) {
    const WatchTypes& types = watch_types();
    py::object created;
    for (py::handle event : as_list(events)) {
        if (py::isinstance(event, types.created)) {
            created = py::reinterpret_borrow<py::object>(event);
            break;
        }
    }
    if (!created) return false;
    py::object path = created.attr("src_path");
    // A loaded module's file that comes back (an editor that renames the
    // old file away and writes a new one) is a modification of the module:
    // the modified rule decides.
    if (!registered_module(self, path).is_none()) return false;
    if (!exists(path)) return false;
    hand_on(self, types.created, path, em::has_py_suffix(path_key(path)));
    return true;
}

bool merge_deleted(py::handle self, py::handle events) {
    py::list list = as_list(events);
    if (list.empty()) return false;
    py::object path = list[0].attr("src_path");
    bool loaded = !registered_module(self, path).is_none();
    if (exists(path)) return false;
    hand_on(self, watch_types().deleted, path, loaded);
    return true;
}

// Why a loaded module's file cannot be reloaded now, or None. A folder put
// in its place used to fail the read as an internal error, and a file made
// unreadable (its modification time unchanged) was passed over in silence.
py::object unreadable_reason(py::handle path) {
    py::object file = path_class()(path);
    if (truthy(file.attr("is_dir")())) return py::str("it is now a folder, not a file");
    py::module_ os = cached_import("os");
    if (!truthy(os.attr("access")(path, os.attr("R_OK"))))
        return py::str("it cannot be read (permission denied)");
    return py::none();
}

bool merge_modified(py::handle self, py::handle events) {
    py::list list = as_list(events);
    if (list.empty()) return false;
    py::object path = list[0].attr("src_path");
    py::object module = registered_module(self, path);
    if (!module.is_none()) {
        py::object reason = unreadable_reason(path);
        bool changed = false;
        if (reason.is_none()) {
            try {
                changed = module_changed(module, path);
            } catch (py::error_already_set& error) {
                // Gone or changed between the tests and the read.
                if (!error.matches(PyExc_OSError)) throw;
                reason = py::str("it cannot be read ({})").format(error.value().attr("strerror"));
            }
        }
        if (!reason.is_none()) {
            nb::show_refused_reload(path_class()(path).attr("absolute")(), reason);
            return true;
        }
        if (!changed) return false;
        hand_on(self, watch_types().modified, path, true);
        return true;
    }
    // A folder has no text: the folder events that a watched glob happens to
    // match (a glob for every file below a folder matches its subfolders)
    // are no failure.
    py::object file = path_class()(path);
    if (truthy(file.attr("is_dir")())) return false;
    em::Digest digest = text_digest(path);
    std::string key = path_key(file.attr("absolute")());
    EventQueue& queue = native(self);
    auto [entry, added] = queue.last_texts.try_emplace(key, em::stripped_text_digest(""));
    if (entry->second == digest) return false;
    entry->second = digest;
    hand_on(self, watch_types().modified, path, false);
    return true;
}

void merge_group(py::handle self, py::handle events) {
    if (merge_created(self, events)) return;
    if (merge_deleted(self, events)) return;
    merge_modified(self, events);
}

// Runs one group's rules under an error guard: a failure is reported there
// and the group skipped, so that one vanished file or failing handler does
// not cost the batch's other paths. A handler's own guard may have reported
// already (HandledError), which passes the guard and ends here too.
void merge_guarded(py::handle self, py::handle events) {
    try {
        run_error_guarded([&] { merge_group(self, events); });
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

// One batch, once the merge period has passed: take the lock, hand on at
// most one event per path, clear the batch.
void hand_on_batch(py::object self) {
    EventQueue& queue = native(self);
    HeldLock held(*queue.lock);
    if (queue.closed) {
        queue.pending.clear();
        queue.worker_thread = py::none();
        end_busy_window(queue);
        return;
    }
    // Cleared however the batch ends (an interrupt passes every guard), so
    // that the next event starts a new worker and finds the lock free.
    auto clear = [&] {
        queue.pending.clear();
        queue.arrivals.clear();
        queue.worker_thread = py::none();
        end_busy_window(queue);
    };
    try {
        std::vector<em::EventFacts> facts;
        std::vector<PendingEvent> batch(queue.pending.rbegin(), queue.pending.rend());
        facts.reserve(batch.size());
        for (const PendingEvent& pending : batch) facts.push_back(pending.facts);
        std::vector<em::Group> groups = em::group_by_path(facts);
        for (const em::Group& group : groups)
            queue.arrivals[group.path] = batch[group.members.front()].arrival;
        for (const em::Group& group : groups) {
            py::list events;
            for (std::size_t member : group.members) events.append(batch[member].event);
            merge_guarded(self, events);
        }
    } catch (const std::exception&) {
        clear();
        throw;
    }
    clear();
}

double merge_period(py::handle self) {
    return py::float_(py::type::of(self).attr("merge_period")).cast<double>();
}

// The body of a worker when called directly: the merge period, then the batch.
void run_worker(py::object self) {
    cached_import("time").attr("sleep")(merge_period(self));
    hand_on_batch(self);
}

void start_worker(py::object self) {
    EventQueue& queue = native(self);
    if (!queue.lock->held_by_current_thread()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "start_worker needs EventQueue.lock, held by the calling thread");
        throw py::error_already_set();
    }
    if (!queue.worker_thread.is_none()) return;
    // A timer thread: it waits for the merge period in the interpreter's own
    // code, with no frame of ours on its stack, so that a batch still
    // collecting when the interpreter exits is dropped as a plain daemon
    // thread's work is.
    py::cpp_function batch([self] { hand_on_batch(self); }, py::name("hand_on_batch"));
    py::object thread = cached_import("threading").attr("Timer")(merge_period(self), batch);
    thread.attr("name") = "tessaro-file-events";
    thread.attr("daemon") = true;
    // The reload runs here: a debugger that held it with the program's
    // threads would apply no edit made while the program is paused.
    debugger::hide_from_debugger(thread);
    queue.worker_thread = thread;
    // From the first event on: the observer's, this timer's and the reload's
    // every wait for the GIL is short while the user's threads are busy.
    open_busy_window();
    queue.busy_window = true;
    try {
        thread.attr("start")();
    } catch (const std::exception&) {
        queue.worker_thread = py::none();
        end_busy_window(queue);
        throw;
    }
}

void enqueue(py::object self, py::object event) {
    EventQueue& queue = native(self);
    // Stamped before waiting: while a batch is handed on (a reload, maybe a
    // long one) the observer waits here, and the time a file was saved is
    // when its event came, not when the queue was free to take it.
    double arrival = monotonic_now();
    HeldLock held(*queue.lock);
    if (queue.closed) return;
    py::str message =
        py::str("Enqueuing \"{}\" event").format(py::type::of(event).attr("__name__"));
    shared_logger().attr("info")(message, py::arg("extra") = format_file_event(event));
    PendingEvent pending{event, {path_key(event.attr("src_path"))}, arrival};
    queue.pending.push_back(std::move(pending));
    start_worker(self);
}

// Drops events from now on. A batch being handed on ends first (its lock is
// waited for); a worker still collecting is cancelled and joined.
void close(py::object self) {
    EventQueue& queue = native(self);
    py::object thread;
    {
        HeldLock held(*queue.lock);
        queue.closed = true;
        queue.pending.clear();
        thread = queue.worker_thread;
        queue.worker_thread = py::none();
    }
    if (thread.is_none()) return;
    thread.attr("cancel")();
    // A cancelled timer hands on no batch, so its window ends here; a batch
    // that had begun has ended it already (the flag says so, under the lock).
    {
        HeldLock held(*queue.lock);
        end_busy_window(queue);
    }
    if (!thread.is(cached_import("threading").attr("current_thread")())) thread.attr("join")();
}

void join_worker(py::object self) {
    EventQueue& queue = native(self);
    py::object thread;
    {
        HeldLock held(*queue.lock);
        thread = queue.worker_thread;
    }
    if (thread.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "join_worker: no worker is running");
        throw py::error_already_set();
    }
    // Thread.join waits with the GIL released.
    thread.attr("join")();
}

py::object build_callbacks(py::module_& module) {
    py::module_ typing = cached_import("typing");
    py::object cls = ClassBuilder(module, "Callbacks")
                         .qualname("EventQueue.Callbacks")
                         .doc("Where the queue hands merged events: `on_event(event, flag)`.")
                         .annotation("on_event", typing.attr("Callable"))
                         .build();
    return dataclass_maker()(cls);
}

py::object build_file_event(py::module_& module) {
    py::object cls =
        ClassBuilder(module, "FileEvent")
            .doc(
                "A watchdog event and its arrival time, read from time.monotonic(): when the\n"
                "event was enqueued, or when the record was made if no time is given.")
            .annotation("event", cached_import("typing").attr("Any"))
            .annotation("arrival_time", cached_import("builtins").attr("float"))
            .attr("arrival_time", dataclass_field()(py::arg("default_factory") =
                                                        cached_import("time").attr("monotonic"),
                                                    py::arg("kw_only") = true))
            .build();
    return dataclass_maker()(cls);
}

}  // namespace

py::dict format_file_event(py::handle event) {
    py::dict data;
    data["event_type"] = event.attr("event_type");
    data["src_path"] = nb::anonymiser().attr("anonymise_path")(event.attr("src_path"));
    return data;
}

std::string path_key(py::handle path) {
    py::object text = cached_import("os").attr("fsencode")(path);
    return text.cast<std::string>();
}

void bind_event_queue(py::module_& module, WatchTypes& types) {
    py::module_ events = py::module_::import("watchdog.events");
    types.created = events.attr("FileCreatedEvent");
    types.deleted = events.attr("FileDeletedEvent");
    types.modified = events.attr("FileModifiedEvent");
    types.handler_base = events.attr("FileSystemEventHandler");
    types.moved_type = events.attr("EVENT_TYPE_MOVED");
    types.event_types = py::frozenset(
        py::make_tuple(events.attr("EVENT_TYPE_MODIFIED"), events.attr("EVENT_TYPE_DELETED"),
                       types.moved_type, events.attr("EVENT_TYPE_CREATED")));

    module.def(
        "format_file_event", [](py::object event) { return format_file_event(event); },
        py::arg("event"), "The log data of an event: its type and its anonymised source path.");
    types.file_event = build_file_event(module);
    module.attr("FileEvent") = types.file_event;

    py::class_<QueueLock>(module, "QueueLock",
                          "The event queue's lock; waiting for it releases the GIL.")
        .def(py::init<>())
        .def("acquire", &QueueLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &QueueLock::release)
        .def("locked", &QueueLock::locked)
        .def_property_readonly("waiting", &QueueLock::waiting)
        .def("__enter__", [](QueueLock& lock) { return lock.acquire(); })
        .def("__exit__", [](QueueLock& lock, py::args) {
            lock.release();
            return false;
        });

    py::class_<EventQueue> cls(
        module, "EventQueue", py::dynamic_attr(),
        "Collects file events for the merge period and hands on at most one created, "
        "deleted or modified event per path, with a flag.");
    cls.def(
           "__init__",
           [](pybind_private::value_and_holder& v_h, py::object callbacks,
              py::object source_registry) {
               auto* queue = new EventQueue();
               v_h.value_ptr() = queue;
               v_h.type->init_instance(v_h.inst, nullptr);
               queue->lock_object = py::type::of<QueueLock>()();
               queue->lock = &queue->lock_object.cast<QueueLock&>();
               py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
               py::setattr(self, "callbacks", callbacks);
               py::setattr(self, "source_registry", source_registry);
               WatchTypes& types = State::get().slot<WatchTypes>();
               types.live_queues.attr("add")(self);
               install_exit_hook(types);
           },
           pybind_private::is_new_style_constructor(), py::arg("callbacks"),
           py::arg("source_registry"))
        .def_property_readonly("lock", [](const EventQueue& queue) { return queue.lock_object; })
        .def_property_readonly("worker_thread",
                               [](const EventQueue& queue) { return queue.worker_thread; })
        .def_property_readonly(
            "pending_events",
            [](const EventQueue& queue) {
                py::list events;
                for (auto it = queue.pending.rbegin(); it != queue.pending.rend(); ++it)
                    events.append(it->event);
                return events;
            },
            "The events received and not yet handled, newest first (a copy).")
        .def_property_readonly(
            "last_texts",
            [](const EventQueue& queue) {
                py::dict texts;
                for (const auto& [key, digest] : queue.last_texts) {
                    texts[cached_import("os").attr("fsdecode")(py::bytes(key))] =
                        py::str(digest.hex());
                }
                return texts;
            },
            "For files that are not loaded modules: the digest of the stripped text last handed "
            "on, by "
            "absolute path (a copy).")
        .def("enqueue", &enqueue, py::arg("event"))
        .def("start_worker", &start_worker)
        .def("run_worker", &run_worker)
        .def(
            "merge_created",
            [](py::object self, py::object events) { return merge_created(self, events); },
            py::arg("events"))
        .def(
            "merge_deleted",
            [](py::object self, py::object events) { return merge_deleted(self, events); },
            py::arg("events"))
        .def(
            "merge_modified",
            [](py::object self, py::object events) { return merge_modified(self, events); },
            py::arg("events"))
        .def("join_worker", &join_worker)
        .def("close", &close,
             "Drops every later event: for the interpreter's exit. Waits for a batch being handed "
             "on "
             "and cancels one still collecting.")
        .def(
            "arrival_time",
            [](py::object self, py::object path) -> py::object {
                EventQueue& queue = native(self);
                auto found = queue.arrivals.find(path_key(path));
                if (found == queue.arrivals.end()) return py::none();
                return py::float_(found->second);
            },
            py::arg("path"),
            "While a batch is handed on: when the newest event of `path` in it was enqueued "
            "(time.monotonic()); None otherwise.");
    types.queue_callbacks = build_callbacks(module);
    py::setattr(cls, "Callbacks", types.queue_callbacks);
    py::setattr(cls, "merge_period", py::float_(nb::settings().attr("merge_events_period")));
    types.event_queue = cls;
    types.live_queues = cached_import("weakref").attr("WeakSet")();
    types.live_watchers = cached_import("weakref").attr("WeakSet")();
}

}  // namespace ts::watch
