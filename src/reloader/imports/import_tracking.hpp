// The import hook proper: `tracked_import`, which takes the place of
// builtins.__import__ and shows every imported module outside the system's
// own package to the core's plug-in manager, and `install_import_hook`,
// which also puts `reloading_path_hook` in the place of the interpreter's
// file-finder path hook, so that finders of the user's folders try
// ReloadingSourceLoader first for ".py" files.
//
// The module variables `saved_import` (builtins.__import__ when the module
// was built) and `hook_installed` are plain attributes of the module, read
// and written there.
//
// A plug-in's failure never breaks an import: the manager is called inside
// an error guard that reports, and the import returns its module. Imports
// made while that call runs on the same thread report nothing (the guard's
// own imports would otherwise call the failing manager again).
#pragma once

#include <pybind11/pybind11.h>

namespace ts::imports {

namespace py = pybind11;

// Creates tracked_import, install_import_hook, restore_import, saved_import
// and hook_installed in `module`, which holds ReloadingSourceLoader already.
// GIL: held; may raise.
void bind_import_tracking(py::module_& module);

}  // namespace ts::imports
