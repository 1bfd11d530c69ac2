// Small questions about Python source text: bracket depth, the indentation
// of a text's first line, prefixing lines outside strings and splitting
// multi-line strings into one-line pieces.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// The leading whitespace of the first line of `text` that holds anything
// besides whitespace ("" when there is none). GIL: held.
py::str first_line_indent(py::str text);

void bind_source_text_utils(py::module_ package);

}  // namespace ts
