// The module colors: `colorize`, the one way the system colours console text
// (a 24-bit ANSI foreground colour, written unconditionally).
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// "\x1b[38;2;R;G;Bm" + text + "\x1b[0m", each value in its default format.
// `color` is indexed at 0, 1 and 2. GIL: held; runs Python code (__getitem__,
// __format__); raises what they raise. New reference.
py::str colorize(py::handle text, py::handle color);

// Creates `<package>.colors`. GIL: held.
void register_colors(py::module_& package);

}  // namespace ts
