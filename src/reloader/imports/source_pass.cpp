#include "imports/source_pass.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "core_access.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "source/registry.hpp"
#include "support/gil.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::imports {

namespace nb = neighbours;

namespace {

using Clock = std::chrono::steady_clock;

struct PassState {
    PassState() {}
    // Leaf: guards the counters below; never held around Python calls.
    std::mutex mutex;
    std::condition_variable wake;
    int running_imports = 0;
    int pauses = 0;
    bool stopping = false;
    bool busy = false;       // the background thread is building a module
    std::size_t queued = 0;  // mirrors len(pending), for waits without the GIL
    Clock::time_point last_load{};
    double idle_delay = 1.0;

    // GIL: the lists and the thread object are touched with the GIL only.
    py::list pending;  // ParsedModules in load order
    py::list failed;   // those whose build failed in the background
    // Reloads' new trees whose key-cache entry waits, written after the
    // pending trees are built.
    py::list stores;
    py::object thread = py::none();
    bool hooks_installed = false;
    // The object model is made for the first reload, not at start; the
    // first idle moment with nothing queued makes it, so that the first
    // save does not pay for it.
    bool model_warmed = false;
};

PassState& state() { return State::get().slot<PassState>(); }

// What waits for the thread: trees to build and entries to store. GIL: held.
std::size_t waiting(PassState& pass) { return py::len(pass.pending) + py::len(pass.stores); }

void set_queued(PassState& pass) {
    std::size_t count = waiting(pass);
    std::lock_guard<std::mutex> guard(pass.mutex);
    pass.queued = count;
}

// Removes `parsed` from `list` (by identity). GIL: held.
bool remove_from(py::list& list, py::handle parsed) {
    for (size_t i = 0; i < py::len(list); ++i) {
        if (py::handle(list[i]).is(parsed)) {
            check(PySequence_DelItem(list.ptr(), static_cast<Py_ssize_t>(i)));
            return true;
        }
    }
    return false;
}

bool has_tree(py::handle parsed) {
    if (py::getattr(parsed, "key", py::none()).is_none()) return false;
    return nb::truthy(parsed.attr("fully_processed")());
}

// Builds the module's tree from the bytes it kept. GIL: held; raises what
// preprocessing and processing raise.
void build_tree(py::handle parsed) {
    if (!source::still_registered(parsed) || has_tree(parsed)) return;
    parsed.attr("build_tree")();
}

// Waits, without the GIL, until the background thread is not in the middle
// of a module. GIL: held.
void wait_not_busy(PassState& pass) {
    without_gil([&] {
        std::unique_lock<std::mutex> lock(pass.mutex);
        pass.wake.wait(lock, [&] { return !pass.busy; });
        return true;
    });
}

// Makes the running core's class index, and with it the object and member
// kinds. Without a core (a loader used on its own) there is nothing to make;
// a failure here is left for the first reload, which makes the index again
// and reports what fails. GIL: held.
void warm_object_model() {
    ErrorStash stash;
    if (!has_core()) return;
    try {
        // An attribute accessor reads only when converted.
        py::object index = running_core().attr("class_index");
    } catch (py::error_already_set&) {
    }
}

// The next module the background thread may build, or none when it is to
// stop. Blocks without the GIL. GIL: held on entry and return.
py::object next_module(PassState& pass) {
    bool stop = without_gil([&] {
        std::unique_lock<std::mutex> lock(pass.mutex);
        for (;;) {
            if (pass.stopping) return true;
            bool work = pass.queued > 0 || !pass.model_warmed;
            if (work && pass.running_imports == 0 && pass.pauses == 0) {
                auto ready = pass.last_load + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(pass.idle_delay));
                if (Clock::now() >= ready) {
                    pass.busy = true;
                    return false;
                }
                pass.wake.wait_until(lock, ready);
            } else {
                pass.wake.wait(lock);
            }
        }
    });
    if (stop) return py::none();
    if (waiting(pass) == 0 && !pass.model_warmed) {
        pass.model_warmed = true;
        warm_object_model();
        std::lock_guard<std::mutex> guard(pass.mutex);
        pass.busy = false;
        return py::object();
    }
    py::list& from = py::len(pass.pending) != 0 ? pass.pending : pass.stores;
    if (py::len(from) == 0) {
        std::lock_guard<std::mutex> guard(pass.mutex);
        pass.busy = false;
        pass.queued = 0;
        return py::object();  // raced with build_all; look again
    }
    py::object parsed = from[0];
    check(PySequence_DelItem(from.ptr(), 0));
    set_queued(pass);
    return parsed;
}

// A queued tree's waiting key-cache entry, unless a later reload (or a
// rollback) took the module's place in the registry. GIL: held; raises what
// the store raises.
void store_entry(py::handle parsed) {
    if (source::still_registered(parsed)) parsed.attr("store_waiting_entry")();
}

void run_background() {
    PassState& pass = state();
    for (;;) {
        py::object parsed = next_module(pass);
        if (parsed && parsed.is_none()) return;
        if (parsed) {
            bool entry_only = nb::truthy(py::getattr(parsed, "entry_waiting", py::bool_(false))) &&
                              has_tree(parsed);
            try {
                run_error_guarded([&] { entry_only ? store_entry(parsed) : build_tree(parsed); });
            } catch (py::error_already_set& error) {
                // Reported by the guard; left for an on-demand build.
                if (!error.matches(error_types().handled)) {
                    std::lock_guard<std::mutex> guard(pass.mutex);
                    pass.busy = false;
                    pass.wake.notify_all();
                    throw;
                }
                if (!entry_only) pass.failed.append(parsed);
            }
        }
        std::lock_guard<std::mutex> guard(pass.mutex);
        pass.busy = false;
        pass.wake.notify_all();
    }
}

// At exit, while the thread can still take the GIL: it is told to stop and
// joined (bounded: it may be inside a long build).
void stop_thread() {
    PassState& pass = state();
    {
        std::lock_guard<std::mutex> guard(pass.mutex);
        pass.stopping = true;
        pass.wake.notify_all();
    }
    if (!pass.thread.is_none()) pass.thread.attr("join")(5.0);
}

// In the child of a fork the thread did not come along, and the mutex may
// have been held when the process forked.
void reset_after_fork() {
    PassState& pass = state();
    pass.mutex.~mutex();
    new (&pass.mutex) std::mutex();
    pass.wake.~condition_variable();
    new (&pass.wake) std::condition_variable();
    pass.busy = false;
    pass.running_imports = 0;
    pass.pauses = 0;
    pass.thread = py::none();
    pass.queued = waiting(pass);
}

void install_hooks(PassState& pass) {
    if (pass.hooks_installed) return;
    cached_import("atexit").attr("register")(
        py::cpp_function(&stop_thread, py::name("stop_source_pass")));
    cached_import("os").attr("register_at_fork")(
        py::arg("after_in_child") =
            py::cpp_function(&reset_after_fork, py::name("reset_source_pass_after_fork")));
    pass.hooks_installed = true;
}

void ensure_thread(PassState& pass) {
    install_hooks(pass);
    if (!pass.thread.is_none() || pass.stopping) return;
    pass.thread = debugger::start_hidden(
        cached_import("threading")
            .attr("Thread")(py::arg("target") = py::cpp_function(&run_background),
                            py::arg("name") = "tessaro-source-pass", py::arg("daemon") = true));
}

void touch_load(PassState& pass) {
    std::lock_guard<std::mutex> guard(pass.mutex);
    pass.last_load = Clock::now();
    pass.wake.notify_all();
}

// While an on-demand build runs the background thread starts no module:
// the two would take turns at the GIL inside the source registry.
class DemandScope {
public:
    explicit DemandScope(PassState& pass) : pass_(pass) {
        {
            std::lock_guard<std::mutex> guard(pass_.mutex);
            ++pass_.pauses;
        }
        wait_not_busy(pass_);
    }
    ~DemandScope() {
        std::lock_guard<std::mutex> guard(pass_.mutex);
        --pass_.pauses;
        pass_.wake.notify_all();
    }
    DemandScope(const DemandScope&) = delete;
    DemandScope& operator=(const DemandScope&) = delete;

private:
    PassState& pass_;
};

// Builds every module still waiting, and those whose background build
// failed, on the calling thread. A failure is reported and raised as
// HandledError after the others are built. GIL: held.
void build_all(PassState& pass) {
    DemandScope demand(pass);
    py::list modules;
    for (py::handle parsed : pass.failed) modules.append(parsed);
    for (py::handle parsed : pass.pending) modules.append(parsed);
    pass.pending = py::list();
    pass.failed = py::list();
    set_queued(pass);
    std::optional<py::error_already_set> first;
    for (py::handle parsed : modules) {
        try {
            run_error_guarded([&] { build_tree(parsed); });
        } catch (py::error_already_set& error) {
            if (!error.matches(error_types().handled)) throw;
            pass.failed.append(parsed);
            if (!first) first = std::move(error);
        }
    }
    if (first) throw std::move(*first);
}

void build_one(PassState& pass, py::handle parsed) {
    DemandScope demand(pass);
    remove_from(pass.pending, parsed);
    remove_from(pass.failed, parsed);
    set_queued(pass);
    try {
        run_error_guarded([&] { build_tree(parsed); });
    } catch (py::error_already_set& error) {
        if (error.matches(error_types().handled)) pass.failed.append(parsed);
        throw;
    }
}

// Waits until nothing is queued and the thread is idle, or the timeout
// passes; true when the pass is done. Wakes every 50 ms for signals.
bool wait_idle(PassState& pass, double timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout));
    for (;;) {
        bool done = without_gil([&] {
            std::unique_lock<std::mutex> lock(pass.mutex);
            auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
            return pass.wake.wait_until(lock, until,
                                        [&] { return pass.queued == 0 && !pass.busy; });
        });
        if (done) return true;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (Clock::now() >= deadline) return false;
    }
}

// Queues a reload's new tree for its waiting key-cache entry. By identity:
// parsed modules of one name compare equal, and an older tree of the module
// may still be queued (it is then skipped, being no longer registered).
// Trees that left the registry are dropped at once rather than when the
// thread reaches them: saves in quick succession (the thread waits for the
// program to be idle) would otherwise keep every tree of a long session.
void store_later(PassState& pass, py::handle parsed) {
    remove_from(pass.stores, parsed);
    py::list kept;
    for (py::handle queued : pass.stores) {
        if (source::still_registered(queued)) kept.append(queued);
    }
    pass.stores = kept;
    pass.stores.append(parsed);
    set_queued(pass);
    {
        std::lock_guard<std::mutex> guard(pass.mutex);
        pass.wake.notify_all();
    }
    ensure_thread(pass);
}

struct PassHandle {};

// `with source_pass.paused():` keeps the background thread from starting a
// module while the block runs (a reload); waits for one in progress. The
// end of the block counts as a load: the thread waits for the program to be
// idle after it, so saves in quick succession do not each begin by waiting
// for the key-cache entry of the one before (which the next save replaces
// anyway).
struct Pause {
    std::unique_ptr<DemandScope> scope;
    void enter() { scope = std::make_unique<DemandScope>(state()); }
    void exit() {
        scope.reset();
        touch_load(state());
    }
};

}  // namespace

void pass_begin_import() {
    PassState& pass = state();
    std::lock_guard<std::mutex> guard(pass.mutex);
    ++pass.running_imports;
    pass.last_load = Clock::now();
}

void pass_end_import() {
    PassState& pass = state();
    std::lock_guard<std::mutex> guard(pass.mutex);
    if (pass.running_imports > 0) --pass.running_imports;
    pass.last_load = Clock::now();
    pass.wake.notify_all();
}

void pass_note_loaded(py::handle parsed_module) {
    if (parsed_module.is_none()) return;
    PassState& pass = state();
    // The main module may be queued already, from its main block.
    if (!check(PySequence_Contains(pass.pending.ptr(), parsed_module.ptr())))
        pass.pending.append(parsed_module);
    set_queued(pass);
    touch_load(pass);
    ensure_thread(pass);
}

void pass_move_to_front(py::handle parsed_module) {
    if (parsed_module.is_none()) return;
    PassState& pass = state();
    remove_from(pass.pending, parsed_module);
    check(PyList_Insert(pass.pending.ptr(), 0, parsed_module.ptr()));
    set_queued(pass);
    ensure_thread(pass);
}

void bind_source_pass(py::module_& module) {
    py::class_<Pause>(module, "_SourcePassPause")
        .def("__enter__", [](Pause& pause) { pause.enter(); })
        .def("__exit__", [](Pause& pause, py::args) {
            pause.exit();
            return false;
        });
    py::class_<PassHandle>(
        module, "SourcePass",
        "The builder of the source trees of modules loaded at import (one instance, "
        "`source_pass`): in the background once imports are idle, or on demand.")
        .def_property_readonly("pending", [](PassHandle&) { return py::list(state().pending); })
        .def_property_readonly("failed", [](PassHandle&) { return py::list(state().failed); })
        .def_property_readonly("running",
                               [](PassHandle&) {
                                   py::object thread = state().thread;
                                   return !thread.is_none() &&
                                          nb::truthy(thread.attr("is_alive")());
                               })
        .def_property(
            "idle_delay", [](PassHandle&) { return state().idle_delay; },
            [](PassHandle&, double delay) {
                PassState& pass = state();
                std::lock_guard<std::mutex> guard(pass.mutex);
                pass.idle_delay = delay;
                pass.wake.notify_all();
            })
        .def(
            "store_later", [](PassHandle&, py::object parsed) { store_later(state(), parsed); },
            py::arg("parsed_module"),
            "Queues a module whose key-cache entry waits (a reload's new tree): written when "
            "imports are "
            "idle, and not when a later reload replaced the module in the registry meanwhile.")
        .def(
            "build", [](PassHandle&, py::object parsed) { build_one(state(), parsed); },
            py::arg("parsed_module"), "Builds one module's tree now (a reload's changed module).")
        .def(
            "build_all", [](PassHandle&) { build_all(state()); },
            "Builds every tree still waiting now; raises HandledError when one failed.")
        .def(
            "clear",
            [](PassHandle&) {
                PassState& pass = state();
                wait_not_busy(pass);
                pass.pending = py::list();
                pass.failed = py::list();
                pass.stores = py::list();
                set_queued(pass);
            },
            "Forgets every module still waiting (the registry they belong to is gone).")
        .def(
            "paused", [](PassHandle&) { return Pause(); },
            "A context manager during which the background pass starts no module.")
        .def(
            "wait_idle", [](PassHandle&, double timeout) { return wait_idle(state(), timeout); },
            py::arg("timeout"), "Waits until every queued tree is built; false on timeout.");
    module.attr("source_pass") = py::cast(PassHandle());
}

}  // namespace ts::imports
