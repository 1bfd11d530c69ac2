// The shared enumerations of the program context: LogLevel.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kEnumsModule = "tessaro.reloader.context.enums";

// Creates `<context_package>.enums` with LogLevel, an (int, Enum) class:
// DEBUG, INFO, MSG (25), WARNING, ERROR, CRITICAL. GIL: held; runs Python;
// may raise.
void register_enums(py::module_& context_package);

}  // namespace ts
