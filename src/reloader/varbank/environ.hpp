// The environment flavour of the settings library: variables read from the
// process environment under a name derived from their place in the tree.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::varbank {

namespace py = pybind11;

struct EnvClasses {
    py::object env_var;
    py::object computed_env_var;
    py::object env_group;
    py::object environ;
};

// GIL: held. Valid once bind_environ has run.
EnvClasses& env_classes();

// Creates and fills `<package>.environ`; needs `<package>.vars`. GIL: held.
py::module_ bind_environ(py::module_& package);

}  // namespace ts::varbank
