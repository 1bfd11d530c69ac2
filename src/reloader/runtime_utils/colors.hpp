// The module colors: `colorize`, the one way the system colours console text
// (a 24-bit ANSI foreground colour), and `colorize_for`, the one place that
// decides whether text written to a stream is coloured at all.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// "\x1b[38;2;R;G;Bm" + text + "\x1b[0m", each value in its default format.
// `color` is indexed at 0, 1 and 2. GIL: held; runs Python code (__getitem__,
// __format__); raises what they raise. New reference.
py::str colorize(py::handle text, py::handle color);

// Whether text written to `stream` may carry colour: only when the stream is
// a terminal (its isatty() says so) and NO_COLOR is unset or empty. A stream
// without isatty, or whose isatty fails (a closed file), is not a terminal.
// GIL: held; runs Python code (isatty, os.environ); never raises an
// Exception.
bool wants_color(py::handle stream);

// colorize(text, color) when wants_color(stream), else str(text): every
// writer of coloured text asks here, at the moment it writes. GIL: held; runs
// Python code; raises what colorize and str raise. New reference.
py::str colorize_for(py::handle stream, py::handle text, py::handle color);

// Creates `<package>.colors`. GIL: held.
void register_colors(py::module_& package);

}  // namespace ts
