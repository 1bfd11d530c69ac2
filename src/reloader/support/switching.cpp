#include "support/switching.hpp"

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cpython/switch_interval.hpp"
#include "support/state.hpp"

namespace ts {

namespace py = pybind11;

namespace {

struct Switching {
    int depth = 0;
    // The interval found by the outermost window, and the one it set.
    py::object found;
    py::object applied;
};

py::object sys_attr(const char* name) { return cached_import("sys").attr(name); }

using Clock = std::chrono::steady_clock;

// What the early-window thread shares with the windows. Process-wide, not
// in State: the thread outlives no interpreter state it could touch (it
// never touches Python) and must not be reached through a State that is
// torn down while it waits. A leaf mutex: held for a few loads and stores,
// never around Python calls, so it is taken with the GIL held.
struct Early {
    std::mutex mutex;
    int epoll = -1;
    bool thread_started = false;
    bool window_open = false;    // a window (not an early one) is open
    bool open = false;           // an early window is open
    unsigned long saved_us = 0;  // the interval it found
    Clock::time_point deadline{};
};

Early& early() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Early* shared = new Early();
    return *shared;
}

unsigned long busy_us() { return static_cast<unsigned long>(kBusyInterval * 1e6 + 0.5); }

// Ends an early window nothing took over, unless the program has set an
// interval of its own since. Under the mutex.
void close_early(Early& state) {
    if (cpython::switch_interval_us() == busy_us()) cpython::set_switch_interval_us(state.saved_us);
    state.open = false;
}

// Runs without the GIL for the life of the process (or until a fork, whose
// child has no such thread). Edge-triggered: each new batch of events wakes
// it once; the descriptors are read by watchdog's own thread.
void early_thread(int epoll) {
    Early& state = early();
    epoll_event events[16];
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            if (state.open) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.deadline -
                                                                                  Clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
        }
        int ready = epoll_wait(epoll, events, 16, timeout);
        const int error = ready < 0 ? errno : 0;
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.epoll != epoll) return;  // reset after a fork
        if (error == EINTR) continue;
        if (error != 0) {
            // The descriptor is no longer our epoll instance: something of
            // the program closed it (a sweep of inherited descriptors, say).
            // The next watcher that starts makes a new one and a new thread;
            // the number is not closed again, it may be someone else's now.
            if (state.open) close_early(state);
            state.epoll = -1;
            state.thread_started = false;
            return;
        }
        if (ready > 0 && !state.window_open) {
            unsigned long now = cpython::switch_interval_us();
            // Another value than ours is the program's own (also while an
            // early window is open: it then replaces the one the window
            // found). A program that switches as fast already needs nothing.
            if (now != busy_us()) {
                state.open = now > busy_us();
                if (state.open) {
                    state.saved_us = now;
                    cpython::set_switch_interval_us(busy_us());
                }
            }
            if (state.open) state.deadline = Clock::now() + kEarlyHold;
        } else if (state.open && Clock::now() >= state.deadline) {
            close_early(state);
        }
    }
}

void reset_early_after_fork() {
    Early& state = early();
    new (&state.mutex) std::mutex();
    if (state.epoll >= 0) close(state.epoll);
    state.epoll = -1;
    state.thread_started = false;
    state.window_open = false;
    state.open = false;
}

// Takes over an open early window: the interval it found, or 0 when none
// is open or the program set another interval meanwhile.
unsigned long adopt_early() {
    Early& state = early();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.window_open = true;
    if (!state.open) return 0;
    state.open = false;
    return cpython::switch_interval_us() == busy_us() ? state.saved_us : 0;
}

void set_window_open(bool open) {
    Early& state = early();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.window_open = open;
}

}  // namespace

bool open_early_on(int fd) {
    Early& state = early();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.epoll < 0) {
        state.epoll = epoll_create1(EPOLL_CLOEXEC);
        if (state.epoll < 0) return false;
        static bool fork_hook = false;
        if (!fork_hook) {
            pthread_atfork(nullptr, nullptr, &reset_early_after_fork);
            fork_hook = true;
        }
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) return false;
    if (!state.thread_started) {
        try {
            std::thread(early_thread, state.epoll).detach();
        } catch (const std::system_error&) {
            return false;
        }
        state.thread_started = true;
    }
    return true;
}

void open_busy_window() {
    Switching& state = State::get().slot<Switching>();
    if (state.depth > 0) {
        ++state.depth;
        return;
    }
    const unsigned long adopted = adopt_early();
    py::object found;
    try {
        found = adopted != 0 ? py::float_(static_cast<double>(adopted) / 1e6)
                             : sys_attr("getswitchinterval")();
        // A program that switches faster already keeps its own interval.
        if (found.cast<double>() > kBusyInterval) sys_attr("setswitchinterval")(kBusyInterval);
        state.applied = sys_attr("getswitchinterval")();
    } catch (py::error_already_set&) {
        // As if this window had not opened: the interval the early one found.
        if (adopted != 0 && cpython::switch_interval_us() == busy_us())
            cpython::set_switch_interval_us(adopted);
        set_window_open(false);
        throw;
    }
    state.found = found;
    state.depth = 1;
}

void close_busy_window() {
    Switching& state = State::get().slot<Switching>();
    if (state.depth == 0) return;
    if (--state.depth > 0) return;
    py::object found = std::move(state.found);
    py::object applied = std::move(state.applied);
    // Marked closed however the restore ends, so that early windows open again.
    struct Closed {
        ~Closed() { set_window_open(false); }
    } closed;
    // Compared as the interpreter reports it (whole microseconds), not as
    // it was asked for.
    if (sys_attr("getswitchinterval")().equal(applied)) sys_attr("setswitchinterval")(found);
}

void bind_switching_testing(py::module_& testing) {
    testing.def("open_early_on", &open_early_on, py::arg("fd"),
                "Lets events on `fd` open early windows of the switch interval.");
    testing.def(
        "in_busy_window",
        [](py::object work) {
            BusyWindow window;
            return work();
        },
        py::arg("work"), "Calls `work()` inside a BusyWindow and returns its result.");
}

BusyWindow::~BusyWindow() {
    try {
        close_busy_window();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("closing the reloader's busy window");
    }
}

}  // namespace ts
