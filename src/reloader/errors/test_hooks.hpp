// The test-mode hooks: the object `test_hooks` that the system's parts call
// at fixed points, so that a test harness can make the core fail, count
// reloads, record disk-cache hits and run callbacks after each reload. Its
// fields are live Python objects the harness reads and fills.
//
// Settings come from the run profile's `dev` switches, read afresh for every
// value. No test-injection server is built into the system: `start` imports
// `peekhole` by name, which exists only where a harness provides it.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Adds TestHooks, `test_hooks` and `injection_server` to
// `<errors_package>.test_hooks`, beside TestKind, and sets the module's
// __all__ to TestKind and test_hooks. GIL: held.
void bind_test_hooks(py::module_& errors_package);

}  // namespace ts
