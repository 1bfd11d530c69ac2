// Build functions of the registration list in module.cpp that are not a
// module file's own: packages and modules put together from several files.
// Each folder's bind.cpp defines its part. GIL: held by all; they may run
// Python code and raise.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// errors/
void build_test_hooks(py::module_& errors);

// utils/
void build_interpreter_glue(py::module_& runtime_utils);

// context/
void build_context_package(py::module_& extension);

// varbank/
void build_varbank_package(py::module_& extension);

// source/
void bind_source(py::module_& extension);

// objects/
void build_reload_model_package(py::module_& extension);

// frames/
void register_frame_reload(py::module_& frames_package);

// debugger/
void register_debugger_bridge(py::module_& extension);

// plugins/
void build_plugins_package(py::module_& extension);

}  // namespace ts
