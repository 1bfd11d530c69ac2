// TestKind, the kinds of automated test run, on the module test_hooks.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates (or reuses) `<errors_package>.test_hooks` and defines TestKind on
// it, a (str, Enum) class: unit, integr, e2e, cluster. The module's __all__
// holds the names defined so far. GIL: held; runs Python (the enum
// metaclass); may raise.
void register_test_kinds(py::module_& errors_package);

}  // namespace ts
