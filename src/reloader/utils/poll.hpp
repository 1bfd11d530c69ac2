// The package polling and its module poll: `wait_until`, a bounded poll of a
// condition with a fixed pause between attempts.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<extension>.polling` and `<extension>.polling.poll`; the package
// re-exports the module's __all__. GIL: held.
void register_polling(py::module_& extension);

}  // namespace ts
