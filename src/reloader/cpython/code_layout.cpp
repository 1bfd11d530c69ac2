#include "cpython/code_layout.hpp"

#include "support/ref.hpp"

namespace ts::cpython {

PyObject* code_filename(PyCodeObject* code) noexcept { return code->co_filename; }

PyObject* code_name(PyCodeObject* code) noexcept { return code->co_name; }

PyObject* code_qualname(PyCodeObject* code) noexcept { return code->co_qualname; }

int code_flags(PyCodeObject* code) noexcept { return code->co_flags; }

int code_first_line(PyObject* code) noexcept {
    return reinterpret_cast<PyCodeObject*>(code)->co_firstlineno;
}

PyObject* code_constants(PyObject* code) noexcept {
    return reinterpret_cast<PyCodeObject*>(code)->co_consts;
}

py::object moved_code(py::handle code, long long lines) {
    PyObject* constants = code_constants(code.ptr());
    Py_ssize_t count = PyTuple_GET_SIZE(constants);
    py::tuple moved(count);
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        moved[index] = PyCode_Check(constant) ? moved_code(constant, lines)
                                              : py::reinterpret_borrow<py::object>(constant);
    }
    return code.attr("replace")(py::arg("co_firstlineno") = code_first_line(code.ptr()) + lines,
                                py::arg("co_consts") = moved);
}

bool dict_next_with_hash(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value,
                         Py_hash_t* hash) noexcept {
    return _PyDict_Next(dict, pos, key, value, hash) != 0;
}

void dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    check(_PyDict_SetItem_KnownHash(dict, key, value, hash));
}

}  // namespace ts::cpython
