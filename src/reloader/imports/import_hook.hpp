// The module tessaro.reloader.imports.import_hook: how user modules are
// loaded under the engine. It holds the main module's names (MainModuleName,
// MainModuleAlias), ReloadingSourceLoader, the import hook (tracked_import,
// install_import_hook, restore_import) and the source pass.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<imports>.import_hook`. Imports only the stdlib; installs no hook
// and starts no thread.
// GIL: held; may raise.
void register_import_hook(py::module_& package);

}  // namespace ts
