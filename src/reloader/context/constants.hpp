// The program constants and the start banner: values several subsystems (and
// the launcher and its child interpreter) must agree on.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kConstantsModule = "tessaro.reloader.context.constants";

// The constant `name`, read from the constants module at this moment. C++
// readers call this at each use and never keep the value in a static, so a
// constant replaced on the module is seen by every later reader. GIL: held;
// may raise AttributeError. New reference.
py::object program_constant(const char* name);

// Creates `<context_package>.constants`: the constants, make_banner and
// BANNER. Needs runtime_utils.colors (utils) to be registered. GIL: held; runs
// Python; may raise.
void register_constants(py::module_& context_package);

}  // namespace ts
