// Reload guards and the passes that place them in a module's syntax tree.
//
// Every pass works on the tree in place and returns the node it was given.
// The guard texts are parsed once per process and deep-copied per use.
//
// Which bodies get a guard: the module body; every class that no other
// class encloses (also inside functions); every `def` reached from the
// module or from such a class without passing through another `def`
// (`async def`, lambdas and comprehensions get nothing, but a `def` inside an
// `async def` is reached). Methods of guarded classes, nested classes'
// included, also get a super anchor so that they all have a `__class__`
// cell.
//
// All functions here: GIL held; run Python code (the ast module); raise what
// it raises, leaving the tree partly rewritten.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

py::object inject_function_guard(py::object node);
py::object inject_class_guard(py::object node);
py::object inject_module_guard(py::object node);
py::object add_super_references(py::object tree);
// add_super_references only: comprehensions stay as written (on 3.11 an
// `eval` of a comprehension cannot see the function's locals).
py::object prepare_tree(py::object tree);
py::object inject_guards(py::object tree);

}  // namespace ts::frames
