// Small operations on live objects shared by the object model and the
// object kinds. All: GIL held; they raise py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::objects {

namespace py = pybind11;

// pybind11 2.10 maps neither an empty NotImplementedError nor an empty
// AssertionError; the kinds' contract is the bare exception.
[[noreturn]] inline void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

inline void require(bool condition) {
    if (!condition) raise_bare(PyExc_AssertionError);
}

// Runs __bool__.
inline bool truthy(py::handle value) { return check(PyObject_IsTrue(value.ptr())) == 1; }

// Runs __eq__.
inline bool equal(py::handle a, py::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// Exact subclass test on the type, with no __instancecheck__ (no Python
// code): nodes and actions are never registered virtual subclasses.
inline bool is_a(py::handle value, py::handle cls) {
    return PyType_IsSubtype(Py_TYPE(value.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

// Missing attributes of live objects answer null, other errors raise. New
// reference.
inline py::object optional_attr(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

// A parsed module answers lookups through its module key; every other
// symbol is a key already.
inline py::object symbol_key(py::handle symbol) {
    py::object parsed_module = cached_import("tessaro.reloader.source").attr("ParsedModule");
    if (is_a(symbol, parsed_module)) return symbol.attr("key");
    return py::reinterpret_borrow<py::object>(symbol);
}

inline py::object find_symbol(py::handle symbol, py::handle path) {
    return symbol_key(symbol).attr("find")(path);
}

}  // namespace ts::objects
