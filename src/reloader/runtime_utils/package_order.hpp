// The package runtime_utils itself.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Fills `<extension>.runtime_utils`: its init imports its eight modules and
// binds them in the order the package promises (ast_utils,
// code_object_tools, platform_signals, speedup_switch, trace_control,
// source_text_utils, frame_utils, interpreter_glue), whatever order their own
// imports built them in. GIL: held; runs Python code, may raise.
void build_runtime_utils_package(py::module_& extension);

}  // namespace ts
