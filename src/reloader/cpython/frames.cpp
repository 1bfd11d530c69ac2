#include "cpython/frames.hpp"

#include <frameobject.h>

namespace ts::cpython {

Ref<PyFrameObject> current_frame() noexcept { return Ref<PyFrameObject>::create(PyEval_GetFrame()); }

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
