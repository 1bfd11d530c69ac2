// tessaro.reloader.core_access: the one way to reach the running reload core
// without importing the core's module.
//
// The core stores itself in `builtins` under the name given by the constant
// CORE_BUILTIN_NAME when its creation ends. Everything here reads that
// attribute at the moment of the call; nothing is cached, and nothing here
// ever writes or deletes it. None counts as absent.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Dotted name of the module that defines the `Core` class; get_core imports
// it at call time.
inline constexpr const char* kCoreModuleName = "tessaro.reloader.core.core";

// The stored core, or None when there is none.
// GIL: held. Runs Python (imports the constants); raises only if that fails.
py::object stored_core();

// `core_access.core` for C++ callers: the stored core, unchanged (even a
// false one); RuntimeError("Core not ready") when it is absent or None.
// GIL: held. Raises.
py::object running_core();

// `core_access.has_core()`: the truth of the stored core, false when absent.
// GIL: held. May run the core's __bool__; raises only what that raises.
bool has_core();

// Creates tessaro.reloader.core_access with CoreAccess and its instance
// `core_access`. GIL: held.
void bind_core_access(py::module_& extension);

}  // namespace ts
