// The context flavour of the settings library: variables whose values come
// from their declarations and from assignments in code only.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::varbank {

namespace py = pybind11;

struct CtxClasses {
    py::object ctx_var;
    py::object computed_ctx_var;
    py::object ctx_group;
    py::object ctx;
};

// GIL: held. Valid once bind_ctx has run.
CtxClasses& ctx_classes();

// Creates and fills `<package>.ctx`; needs `<package>.vars`. GIL: held.
py::module_ bind_ctx(py::module_& package);

}  // namespace ts::varbank
