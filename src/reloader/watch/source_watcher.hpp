// The source watcher: a genuine subclass of watchdog's
// FileSystemEventHandler (the observer keeps its handlers in a set and calls
// their dispatch), made with the class builder, with C++ method bodies.
//
// One change travels: the observer's thread calls `dispatch`, which drops
// events of other types and of unwatched paths and enqueues the rest; the
// queue's worker hands each merged event to `route_event`, which tells the
// core of the event, applies the grace-period rule and calls the core's
// handler for the event's kind.
//
// Two guards keep watching alive: `dispatch` runs wholly under an error
// guard and lets nothing out (an error leaving a handler ends the observer's
// thread), and the queue skips a group whose routing failed.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::watch {

namespace py = pybind11;

// Creates SourceWatcher (with its Callbacks) in `module`; needs FileEvent and
// EventQueue made first. GIL: held.
void bind_source_watcher(py::module_& module);

}  // namespace ts::watch
