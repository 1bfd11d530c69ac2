// tessaro.reloader.reload_model.object_model: the records of the live-object
// tree and of the changes a reload makes to it.
//
// - ReloadAction: the base of every action (execute records the action
//   before it changes anything; a rollback calls before_undo on every
//   executed action in order, then undo in reverse order).
// - ObjectNode: the base of every node, with the generic Add, Update, Delete
//   and DeepUpdate actions nested in it.
// - ReloadObject: a live object under a name in a container: full names,
//   the generic comparison and actions, re-binding into the live tree and
//   the search for other modules that use a changed name.
// - ObjectContainer: a node with children, their building, lookups, the
//   installing of children into the live object, and the comparison of an
//   old and a new container into actions.
// - ForeignObject: a module-level name that the module's source imports or
//   does not bind at all.
// - SymbolicObject and SymbolicContainer (not exported): nodes that carry
//   the source-model key of their definition.
//
// Every class is a genuine Python dataclass (repr=False: the text form is
// `text`) made with ClassBuilder, because the object kinds, and tests, derive
// their own kinds and actions from them in Python, and every walk here
// honours the Python-level operations of the node or action it holds (a
// subclass's `members`, `is_kind_of`, `compare`, `install_child`, ...). The
// hot ones are called natively while the node's class resolves them to the
// model's own entry, and nodes are made without the generated __init__'s
// frame where that __init__ is the dataclass one (node_support.hpp,
// docs/internals/object_trees.md).
// Nodes and actions are unhashable. A class that declares its own equality
// keeps it (ReloadAction by text; ObjectNode, ReloadObject, ObjectContainer
// and SymbolicContainer by full name); any other compares as a record.
//
// Two operations beyond the records' own, for the kinds to override:
// - `takes_counterpart(new)`: whether the node's `compare` can take that new
//   node for a kept name. A reload object takes any, a container only one of
//   its very class. When the old kind cannot, the container comparison
//   rebinds the name with the generic ReloadObject.Update and searches its
//   users, so a dict that became a list is replaced, never written into.
// - `holds_child(child)` of a container: whether its live object binds the
//   child's object under the child's name now. An add's undo removes only
//   such a binding, so an add that failed before binding undoes quietly.
//
// All operations: GIL held; they run Python code and may raise.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<package>.object_model` (package: tessaro.reloader.reload_model)
// and fills it. Imports only what its class bodies need (abc, dataclasses,
// typing); everything else is imported where it is used. GIL: held.
void register_object_model(py::module_& package);

}  // namespace ts
