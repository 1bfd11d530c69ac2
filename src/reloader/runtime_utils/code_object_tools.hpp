// Code records (the tree of a code object and every code object nested in
// its constants) and guarded compiling and executing of source.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// code.replace(**changes) after checking every key against the code fields;
// an unknown key raises ValueError before anything is built. GIL: held.
py::object replace_code_fields(py::handle code, py::dict changes);

// compile(source, filename, mode, flags, dont_inherit=True) inside the
// own-code scope with sys.stderr proxied, so the compiler's warnings are
// dropped. `flags` are future features (ast_utils' future_flags) of a text
// compiled in parts; the interpreter's own never leak in. Errors of compile
// propagate unchanged (3.11 refuses a tree with bad positions with
// ValueError, not SyntaxError). GIL: held.
py::object compile_silently(py::object source, py::object filename, py::object mode, int flags = 0);

// exec(source, globals, locals) as user code with tracing suspended; the
// user's code writes to the sys.stderr that was in place before the call.
// Text source is compiled first as "<string>". GIL: held.
void load_module(py::object source, py::object globals, py::object locals);

void bind_code_object_tools(py::module_ package);

}  // namespace ts
