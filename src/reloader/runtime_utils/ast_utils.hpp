// Parsing source to syntax trees and stamping line numbers on them.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// compile(source, filename, mode, PyCF_ONLY_AST, dont_inherit=True).
// GIL: held; compile errors propagate unchanged.
py::object compile_to_ast(py::object source, py::object filename, py::object mode);

// The compiler flags of the `from __future__` imports that open the module
// `tree` (an ast.Module), found as the compiler finds them: after at most a
// docstring, up to the first other statement. A definition of that module
// compiled on its own needs them passed: its one-statement module holds no
// such import, and `from __future__ import annotations` would otherwise be
// lost. 0 for anything else, and for imports the compiler refuses (the
// text's own compile reports them). GIL: held; may raise.
int future_flags(py::handle tree);

// The top-level statements of `source` (a new list). GIL: held.
py::list parse_statements(py::object source);

// Sets lineno and end_lineno of every node of `tree` to `line`, children
// before parents, and clamps end_col_offset to at least col_offset, so that
// 3.11's compile accepts the tree. Returns `tree`. GIL: held.
py::object set_line_numbers(py::object tree, py::object line);

void bind_ast_utils(py::module_ package);

}  // namespace ts
