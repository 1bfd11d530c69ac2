// The frame reload handlers' declarations, the record they give back to a
// guard, and the wait step of a parked frame.
//
// The handler classes are genuine Python classes (ClassBuilder): a guard
// calls the class, which runs `__new__`, and `__new__` returns a
// FrameReloadResult, never an instance. pybind11's metaclass would check
// after `__new__` that its holder was built, so a py::class_ will not do.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

// Declares FrameReloadResult, ErrorBreakpoints, the four handler classes and
// reload_wait_step in `module`. Touches no builtins. GIL: held; may raise.
void build_handlers(py::module_& module);

}  // namespace ts::frames
