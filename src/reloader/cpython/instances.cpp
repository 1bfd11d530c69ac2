/*
 * Answers questions about attribute storage from type and function structs or the interpreter's
 * private lookups, keeping no state of its own; only lookup_attribute hands out a new reference.
 */
#include "cpython/instances.hpp"

namespace ts::cpython {

bool has_managed_dict(PyObject* object) noexcept {
    return (Py_TYPE(object)->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
}

PyObject* type_dict(PyTypeObject* type) noexcept { return type->tp_dict; }

PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

PyObject* function_name(PyObject* function) noexcept {
    return reinterpret_cast<PyFunctionObject*>(function)->func_name;
}

int lookup_attribute(PyObject* object, PyObject* name, PyObject** result) noexcept {
    return _PyObject_LookupAttr(object, name, result);
}

bool reads_own_class(PyTypeObject* type, PyObject* class_name) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    // The MRO normally starts with the type itself, so a class made by a `class` statement fails
    // on the first pass.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base) ||
            !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE))
            return false;
    }
    getattrofunc read = type->tp_getattro;
    if (read != PyObject_GenericGetAttr && read != PyType_Type.tp_getattro &&
        read != PyModule_Type.tp_getattro)
        return false;
    // Compared by identity: a class defining its own `__class__` yields another object. The null
    // test keeps two misses from counting as a match.
    PyObject* found = _PyType_Lookup(type, class_name);
    return found != nullptr && found == _PyType_Lookup(&PyBaseObject_Type, class_name);
}

}  // namespace ts::cpython
