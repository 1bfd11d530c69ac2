// The frame reload handlers' declarations, the record they give back to a
// guard, and the wait step of a parked frame.
//
// The handler classes are genuine Python classes (ClassBuilder): a guard
// calls the class, which runs `__new__`, and `__new__` returns a
// FrameReloadResult, never an instance. pybind11's metaclass would check
// after `__new__` that its holder was built, so a py::class_ will not do.
// Until restarting frames is built, every `__new__` raises
// NotImplementedError.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

// Declares FrameReloadResult, ErrorBreakpoints, the four handler classes and
// reload_wait_step in `module`. Touches no builtins. GIL: held; may raise.
void build_handlers(py::module_& module);

// Sleeps 0.1 s with the GIL released, then lets a pending signal raise.
// GIL: held on entry and exit; may raise (KeyboardInterrupt and the like).
void reload_wait_step();

}  // namespace ts::frames
