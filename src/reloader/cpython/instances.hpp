// Where 3.11 keeps the attributes of instances and classes, for the deep
// update, which writes into them directly.
#pragma once

#include <pybind11/pybind11.h>

#include "cpython/version.hpp"

namespace ts::cpython {

// Whether instances of the object's type keep their attributes in a managed
// dict (Py_TPFLAGS_MANAGED_DICT, new in 3.11: the values live in the object
// until something asks for __dict__, and the collector reports the object
// itself, not a dict, as the referrer of those values). GIL: held; cannot
// raise.
bool has_managed_dict(PyObject* object) noexcept;

// The class's own namespace (tp_dict, Include/cpython/object.h; 3.12 hides
// it behind PyType_GetDict). A store into it must be followed by
// PyType_Modified before any Python code runs. GIL: held; cannot raise;
// borrowed reference, or null for a class not yet readied.
PyObject* type_dict(PyTypeObject* type) noexcept;

// What the class resolves `name` to along its MRO, descriptors not run
// (_PyType_Lookup, Objects/typeobject.c, through the type attribute cache):
// the walks ask it for every member of every container. GIL: held; cannot
// raise (no error is set on a miss); borrowed reference or null.
PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept;

// A function object's name, read from its struct (func_name,
// Include/cpython/funcobject.h) without the attribute machinery: always a
// str, the setter of __name__ refuses anything else. GIL: held; cannot
// raise; borrowed reference. `function` must pass PyFunction_Check.
PyObject* function_name(PyObject* function) noexcept;

// An attribute, or null without an exception when it is missing
// (_PyObject_LookupAttr, Objects/object.c; 3.13 names it
// PyObject_GetOptionalAttr): the walks ask every new node for attributes it
// does not have yet, and making an AttributeError each time cost more than
// the lookup. GIL: held; may run Python; returns -1 with an error set on
// another failure, 0 (and null) on a miss, 1 and a new reference otherwise.
int lookup_attribute(PyObject* object, PyObject* name, PyObject** result) noexcept;

// Whether reading `__class__` (the interned `class_name`) of any instance of
// `type` answers `type` itself without running Python code, now and for as
// long as the type lives: every class of its MRO is immutable
// (Py_TPFLAGS_IMMUTABLETYPE: no attribute of theirs can be set or deleted,
// so neither the namespaces nor the slots below change), the type reads
// attributes the generic way, or as classes and modules do (all three find
// a data descriptor of the MRO before anything else: Objects/object.c
// _PyObject_GenericGetAttrWithDict, Objects/typeobject.c type_getattro,
// Objects/moduleobject.c module_getattro), and its MRO resolves the name to
// object's own descriptor. isinstance reads `__class__` of an object whose
// type fails the test (Objects/abstract.c object_isinstance). GIL: held;
// cannot raise.
bool reads_own_class(PyTypeObject* type, PyObject* class_name) noexcept;

}  // namespace ts::cpython
