// The secrets flavour of the settings library: variables asked of the user,
// without echo, when their tree is built.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::varbank {

namespace py = pybind11;

struct SecretClasses {
    py::object secret_var;
    py::object computed_secret_var;
    py::object secrets_group;
    py::object secrets;
};

// GIL: held. Valid once bind_secrets has run.
SecretClasses& secret_classes();

// Creates and fills `<package>.secrets`; needs `<package>.vars`. GIL: held.
py::module_ bind_secrets(py::module_& package);

}  // namespace ts::varbank
