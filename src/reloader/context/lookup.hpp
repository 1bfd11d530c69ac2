// Reaching a module of the system by its dotted name at the moment of use.
//
// Readers of the run profile, the constants and the logger go through the
// module object every time, never through a copy taken at import, so a value
// replaced on the module (a test's stand-in profile, a changed constant) is
// what every later reader sees.
#pragma once

#include <pybind11/pybind11.h>

#include "support/ref.hpp"

namespace ts {

namespace py = pybind11;

// The module registered in sys.modules under `dotted_name`, imported when it
// is not there yet. GIL: held; may run Python (an import); raises what the
// import raises (ModuleNotFoundError for an absent module). New reference;
// sys.modules may hold any object, so the result is not checked to be a module.
py::object loaded_module(const char* dotted_name);

// The module registered in sys.modules under `dotted_name`, or None when it
// is not there: for asking a part of the system that may not be loaded yet
// (what is not loaded cannot be in use). Imports nothing. GIL: held; raises
// only when the lookup fails. New reference.
py::object module_if_loaded(const char* dotted_name);

}  // namespace ts
