// The module tessaro.reloader.imports.import_hook: how user modules are
// loaded under the engine. For now it holds MainModuleName, the name a
// module standing for the program's main module carries as its __name__.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<imports>.import_hook`. Imports only the stdlib; installs no hook.
// GIL: held; may raise.
void register_import_hook(py::module_& package);

}  // namespace ts
