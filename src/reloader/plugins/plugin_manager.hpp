// The module tessaro.reloader.plugins.plugin_manager: FrameworkPluginManager,
// the one place where plug-ins are created and reached, and
// initial_plugin_classes(), the fixed ordered list of the system's plug-in
// classes (no distribution metadata is read).
//
// The manager activates a plug-in class the first time the program imports
// a module of its library (the top-level package name, lower-cased, equals
// the class's `name` lower-cased), tells every active plug-in of each module
// once, relays the core's reload events and gathers the plug-ins' object
// kinds. When a plug-in activates it has the core's class index rebuilt (if
// the plug-in adds kinds) and the code injector's guards refreshed.
//
// One plug-in's failure stops neither the others nor the caller: every call
// into a plug-in runs under the internal-error guard, which reports and logs
// the failure once, and the manager's operation returns normally. A class
// whose creation or `enable` failed stays waiting for the next matching
// import.
//
// `plugins`, `announced_modules` and `plugin_classes` are live Python lists;
// `plugin_classes` is made on its first read (a program that imports no
// framework never loads a plug-in module).
// Beside them the manager keeps, for the import path that runs on every
// import statement, the waiting classes' names lower-cased once (recomputed
// when `plugin_classes` changes) and the ids of the announced modules
// (rebuilt when the length of `announced_modules` no longer matches).
//
// Threads: activation runs on the importing thread. A class being created
// is marked, so a second thread importing the same library meanwhile does
// not create a second plug-in of it (that thread's module is announced to
// the plug-ins already active). The class index swaps in whole lists on
// rebuild, so a tree build in progress on the watcher's thread keeps the
// kinds it started with. All state is touched with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.plugin_manager`. Imports no plug-in module: a manager
// imports the modules of the fixed list (which import no framework) when its
// `plugin_classes` is first read, or when the program first imports one of
// their frameworks; starts nothing. GIL: held; may raise.
void register_plugin_manager(py::module_& plugins_package);

}  // namespace ts
