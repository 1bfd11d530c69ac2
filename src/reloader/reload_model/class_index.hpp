// The module tessaro.reloader.reload_model.class_index: ClassIndex, the one
// registry of object kinds, and for each kind the kinds that may stand as
// its children.
//
// `rebuild` makes `kinds` from one ordered list, never from a namespace
// scan: ForeignObject; the concrete kinds of the object kinds' export list,
// then of the member kinds', in order; the module kind ModuleObject, read
// from the reload_model package at call time (the kinds' parent lists name
// it there too); then the plug-in manager's collect_object_kinds(), taken as
// they are. The order matters: a container picks the highest-ranked kind
// that recognises a member, and among equal ranks the one listed last.
//
// A kind is abstract when its own class namespace sets `abstract_kind`
// true; a subclass that does not set it again is concrete. (A flag rather
// than `ABC in __bases__`, which a native class cannot name.)
//
// `rebuild` builds new lists and swaps them in whole, so a reader of
// `class_index.index` sees the old index or the new one, never half of one;
// readers fetch `index` afresh rather than keep the dictionary.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<package>.class_index` (package: tessaro.reloader.reload_model);
// imports the object model by its dotted name. GIL: held; may raise.
void register_class_index(py::module_& package);

}  // namespace ts
