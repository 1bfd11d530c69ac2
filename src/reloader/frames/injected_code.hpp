// InjectedCode: the code record of guarded code. It mirrors the tree of
// nested code objects and rebuilds it bottom-up so that every guarded code
// object carries the frame metadata of its definition.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

// Whether the exact text "__ts_mode__" is one of the code's constants, which
// holds for every guarded function, class body and module body. GIL: held;
// runs no Python code; cannot raise (false for a non-code object).
bool is_injected(py::handle code) noexcept;

// Declares InjectedCode (a dataclass deriving from CodeRecord) in `module`.
// GIL: held; may raise.
py::object build_injected_code(py::module_& module);

}  // namespace ts::frames
