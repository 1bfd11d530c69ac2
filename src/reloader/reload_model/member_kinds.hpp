// tessaro.reloader.reload_model.member_kinds: the kinds of live objects a
// class holds, and how a reload brings each up to date.
//
// - A class keeps its identity: its members are compared one by one, and a
//   change the live class cannot take (its bases, its kind, a fixed layout
//   of slots or named-tuple fields, a module-level class removed) refuses
//   the reload with a DetailedError.
// - Methods are functions patched in place. A method that is new, or whose
//   free variables changed (a first super() call), is taken from a scratch
//   run of the outermost module-level class holding it, compiled from the
//   new module's syntax tree against the live module's globals, with its
//   `__class__` cell set to the live class. The scratch class is built once
//   per class per reload.
// - Class and static methods, decorated and cached forms patch the function
//   behind the descriptor or wrapper; caches are cleared after a patch.
// - Enum members keep their identity; a changed value of a plain Enum is
//   written into the member and its value table.
//
// All operations: GIL held; they run Python code and may raise.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<package>.member_kinds` (package: tessaro.reloader.reload_model)
// and fills it; imports the object model and the object kinds by their
// dotted names. GIL: held.
void register_member_kinds(py::module_& package);

}  // namespace ts
