// The attribute order of the package runtime_utils.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Binds the package's modules again, in the order the package promises
// (ast_utils, code_object_tools, platform_signals, speedup_switch,
// trace_control, source_text_utils, frame_utils, interpreter_glue), so the
// package namespace lists them in that order whichever file registered
// which module first. Modules not registered in this build are skipped.
// Call after every module of the folder is registered. GIL: held.
void order_runtime_utils(py::module_ runtime_utils);

}  // namespace ts
