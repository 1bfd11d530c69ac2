// The package polling and its module poll: `wait_until`, a bounded poll of a
// condition with a fixed pause between attempts.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Fills `<extension>.polling`, which re-exports its module's __all__, and
// `polling.poll`. GIL: held.
void build_polling_package(py::module_& extension);
void register_poll(py::module_& package);

}  // namespace ts
