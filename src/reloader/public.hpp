// tessaro.reloader.public: the descriptions of live objects (kinds) and of
// changes (actions) that the user's configuration hooks receive.
//
// Every class is a genuine dataclass made with repr=False, so the kinds share
// Object's text form and the actions Action's; instances compare by class and
// fields and are unhashable. User code imports these names, so they are part
// of the product's public surface.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates and fills tessaro.reloader.public. Must run before the config
// module is made: BaseConfig's annotations name Action.
// GIL: held. Runs Python (typing, dataclasses); raises on failure.
void bind_public(py::module_& extension);

}  // namespace ts
