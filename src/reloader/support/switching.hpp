// A shorter switch interval while the reloader's own thread has work.
//
// The interpreter hands the GIL over at most every switch interval (5 ms by
// default). A thread that waits for it (one that slept, read a file or left a
// lock) waits about that long for each thread that is running Python code:
// with 8 threads in tight loops a save took over a second to show, against a
// tenth of a second idle, although the reload itself is short. While a window
// is open the interval is at most kBusyInterval, so each of those waits is
// short too; the user's threads switch more often for that time only.
//
// Windows nest and may end on another thread than the one that opened them
// (the event queue opens one when the first event of a batch arrives and its
// worker closes it). The outermost window keeps the interval it found and
// puts it back when it closes, unless the program set another one while the
// window was open: then the program's own value stays.
//
// The first window of a save used to open only when the observer's thread
// handed the event to the queue. By then the event had passed three of
// watchdog's threads (the inotify reader, the emitter, the observer), each
// of which waited for the GIL at the program's interval: with eight busy
// threads that was most of a save's latency, and the events of the
// project's own cache files queued in front of it. An early window closes
// that gap: a native thread that never takes the GIL waits on the
// observer's inotify descriptors and shortens the interval as soon as one
// of them has events. The queue's window takes it over when the save's
// event arrives; events that lead to no batch (a folder's, the cache's)
// close it after kEarlyHold without another event.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace ts {

// The interval while a window is open, in seconds.
inline constexpr double kBusyInterval = 0.0002;

// How long an early window stays open after its latest event when no
// window takes it over.
inline constexpr std::chrono::milliseconds kEarlyHold{200};

// Watches `fd` (a descriptor that polls readable when events wait, such as
// inotify's; it is never read here) for early windows. The descriptor stays
// watched until it is closed. GIL: held. Runs no Python code; returns false
// when the descriptor cannot be watched (the queue's window then opens as
// before).
bool open_early_on(int fd);

// Opens and closes a window. GIL: held. Run Python code (sys); may raise
// what sys.getswitchinterval or sys.setswitchinterval raise, in which case
// the depth is unchanged (open) or still lowered (close).
void open_busy_window();
void close_busy_window();

// A window for a scope: closed however the scope ends. A failure to close
// goes to the unraisable hook (a destructor cannot raise). GIL: held at
// construction and destruction.
class BusyWindow {
public:
    BusyWindow() { open_busy_window(); }
    ~BusyWindow();
    BusyWindow(const BusyWindow&) = delete;
    BusyWindow& operator=(const BusyWindow&) = delete;
    BusyWindow(BusyWindow&&) = delete;
    BusyWindow& operator=(BusyWindow&&) = delete;
};

// Test-only hooks in tessaro.reloader._testing: open_early_on(fd) and
// in_busy_window(callable). GIL: held.
void bind_switching_testing(pybind11::module_& testing);

}  // namespace ts
