// The user's environment settings: PubEnv and its one instance `env`, in
// module tessaro.reloader.environ.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates tessaro.reloader.environ and builds `env` from the process
// environment; needs the varbank package. Never fails because of what the
// environment holds: a bad number is logged and its default used.
// GIL: held.
void bind_environ_settings(py::module_& extension);

}  // namespace ts
