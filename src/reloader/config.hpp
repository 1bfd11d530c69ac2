// tessaro.reloader.config: BaseConfig, the base of the user's `Config` class
// in tessaro_config.py.
//
// BaseConfig is a genuine Python class (users subclass it and may write
// their own __init__). It holds the defaults of every attribute and hook the
// reload core and the file watcher read. It does not combine its values with
// the environment settings: for `verbose` and `full_reload_on_desync` the
// core prefers the configuration's value unless it is None, else `env`'s.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates and fills tessaro.reloader.config. Needs tessaro.reloader.public
// registered first (the hooks' annotations name Action).
// GIL: held. Runs Python (typing, inspect); raises on failure.
void bind_config(py::module_& extension);

}  // namespace ts
