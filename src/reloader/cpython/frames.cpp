#include "cpython/frames.hpp"

#include <frameobject.h>
#include <opcode.h>

namespace ts::cpython {

Ref<PyFrameObject> current_frame() noexcept {
    return Ref<PyFrameObject>::create(PyEval_GetFrame());
}

Ref<PyFrameObject> frame_back(PyFrameObject* frame) noexcept {
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (back == nullptr) return Ref<PyFrameObject>();
    return Ref<PyFrameObject>::steal(back);
}

py::object frame_globals(PyFrameObject* frame) {
    return py::reinterpret_steal<py::object>(check(PyFrame_GetGlobals(frame)));
}

py::object frame_filename(PyFrameObject* frame) {
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(PyFrame_GetCode(frame));
    return py::reinterpret_borrow<py::object>(code->co_filename);
}

void locals_to_fast(PyFrameObject* frame) noexcept { PyFrame_LocalsToFast(frame, 1); }

py::object frame_locals(PyFrameObject* frame) {
    return py::reinterpret_steal<py::object>(check(PyFrame_GetLocals(frame)));
}

}  // namespace ts::cpython

namespace ts::cpython {

int code_guard_line(PyCodeObject* code) noexcept {
    int fallback = code->co_firstlineno;
    PyObject* bytes = PyCode_GetCode(code);
    if (bytes == nullptr) {
        PyErr_Clear();
        return fallback;
    }
    Ref<> owned = Ref<>::steal(bytes);
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
    Py_ssize_t size = PyBytes_GET_SIZE(bytes);
    // Only MAKE_CELL, COPY_FREE_VARS, RETURN_GENERATOR and POP_TOP come
    // before RESUME, none with inline caches: a plain walk of code units.
    for (Py_ssize_t offset = 0; offset + 3 < size; offset += 2) {
        if (units[offset] != RESUME) continue;
        int line = PyCode_Addr2Line(code, static_cast<int>(offset + 2));
        return line > 0 ? line : fallback;
    }
    return fallback;
}

namespace {

// One varint of the exception table: six bits a byte, bit 6 says more
// follow; bit 7 marks the first byte of an entry.
bool read_varint(const unsigned char*& at, const unsigned char* end, long& value) {
    if (at >= end) return false;
    unsigned char byte = *at++;
    value = byte & 63;
    while (byte & 64) {
        if (at >= end) return false;
        byte = *at++;
        value = (value << 6) | (byte & 63);
    }
    return true;
}

}  // namespace

int frame_guard_line(PyFrameObject* frame) noexcept {
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(PyFrame_GetCode(frame));
    return code_guard_line(code.get());
}

bool frame_in_handled_block(PyFrameObject* frame, const char* guard_local) noexcept {
    int lasti = PyFrame_GetLasti(frame);
    if (lasti < 0) return false;
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(PyFrame_GetCode(frame));
    PyObject* table = code->co_exceptiontable;
    if (table == nullptr || !PyBytes_Check(table)) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(table));
    const unsigned char* end = at + PyBytes_GET_SIZE(table);
    long unit = lasti / 2;
    for (;;) {
        long start = 0, length = 0, target = 0, depth = 0;
        if (!read_varint(at, end, start) || !read_varint(at, end, length) ||
            !read_varint(at, end, target) || !read_varint(at, end, depth)) {
            return false;
        }
        if (unit < start || unit >= start + length) continue;
        // A handler starts with PUSH_EXC_INFO; the instruction after it is
        // the handler's first own one. The guard's `finally` carries no
        // line (nor do the compiler's clean-ups of an `except` clause), so
        // it is told by what it does first: it reads the mementos local.
        int at_target = static_cast<int>(target * 2);
        PyObject* bytes = PyCode_GetCode(code.get());
        if (bytes == nullptr) {
            PyErr_Clear();
            return true;
        }
        Ref<> owned = Ref<>::steal(bytes);
        const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
        Py_ssize_t size = PyBytes_GET_SIZE(bytes);
        if (at_target + 3 < size && units[at_target] == PUSH_EXC_INFO) at_target += 2;
        if (at_target + 1 >= size || units[at_target] != LOAD_FAST) return true;
        // co_localsplusnames (Include/cpython/code.h) holds every local's
        // name by LOAD_FAST index.
        PyObject* names = code->co_localsplusnames;
        int index = units[at_target + 1];
        if (names == nullptr || index >= PyTuple_GET_SIZE(names)) return true;
        return PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, index), guard_local) != 0;
    }
}

}  // namespace ts::cpython
