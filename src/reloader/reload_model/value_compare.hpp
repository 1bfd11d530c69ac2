// Whether a live value and its counterpart built from the new source have the
// same content, the test behind a reload object's `is_unchanged`.
//
// The test looks at kinds of value, because plain equality is both too loose
// and too strict for a reload: `1 == True` and `2 == 2.0` hold though the
// source changed, and a function or an instance made by the sandbox never
// equals the live one though nothing changed. The rules:
// - the same object is unchanged; a class and its sandbox re-creation (same
//   __module__ and __qualname__) count as one class, other classes, modules
//   and built-in callables compare by identity;
// - values of different types (after that class rule) are changed;
// - plain functions: code (==), defaults, keyword defaults and cell contents,
//   each by these rules;
// - lists and tuples element by element, dicts key by key, by these rules;
//   sets and frozensets by ==;
// - functools.partial objects: target, positional and keyword arguments and
//   attribute namespace, by these rules (their namespace alone is empty);
// - anything else by its attribute namespace (by these rules), or by == and
//   truth when it has none.
// A value that contains itself is changed, and any error derived from
// Exception counts as a change.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::objects {

namespace py = pybind11;

// GIL: held. Runs Python code (__eq__, __bool__, __dict__ lookups); raises
// only errors not derived from Exception (KeyboardInterrupt, SystemExit).
bool values_unchanged(py::handle old_value, py::handle new_value);

// The annotations a live function or class takes from its counterpart built
// from the new source: null when the two mappings count as unchanged, so
// that a body edit leaves the live mapping alone; else a new dict of the new
// entries in their order, where an entry unchanged from the live one keeps
// the live value (a class it names stays the live class, never the
// sandbox's re-creation). When either side is not a dict, the new value
// itself. GIL: held; runs Python code; raises as values_unchanged does.
// New reference.
py::object annotations_to_take(py::handle live, py::handle fresh);

// Whether `value` is a functools.partial (or of a subclass). GIL: held;
// imports functools on first use, and may raise what that raises.
bool is_partial(py::handle value);

// Whether two classes count as one for a reload: the same object, or the
// same __module__ and __qualname__. GIL: held; errors count as "not one".
bool same_class(py::handle first, py::handle second);

}  // namespace ts::objects
