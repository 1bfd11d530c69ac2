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
#pragma once

namespace ts {

// The interval while a window is open, in seconds.
inline constexpr double kBusyInterval = 0.0002;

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

}  // namespace ts
