// The module tessaro.reloader.watch.file_watcher: the watch of the project's
// source folders. Exports EventQueue and SourceWatcher; also holds FileEvent
// and format_file_event, which the two use.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<watch>.file_watcher`. Imports watchdog.events (the watcher's
// base class); the observer module is imported when a watcher is made.
// Starts no thread. GIL: held; may raise.
void register_file_watcher(py::module_& package);

}  // namespace ts
