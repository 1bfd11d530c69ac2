// tessaro.reloader.memento_base: Memento, the base of the records that keep a
// piece of live state so that it can be restored later and then cleaned up.
//
// Memento is a genuine dataclass (repr=False, no fields) so that the frame
// reload engine and framework plug-ins, in C++ or Python, derive their own
// dataclasses from it and override restore and cleanup. The base only logs
// the three moments of a memento's life.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates tessaro.reloader.memento_base with Memento. GIL: held.
void bind_memento_base(py::module_& extension);

}  // namespace ts
