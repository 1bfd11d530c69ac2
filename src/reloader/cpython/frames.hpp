// Frame access for the frame utilities and the stream filter. Everything here
// is the public frame API of 3.11 (Include/cpython/pyframe.h and
// Include/cpython/frameobject.h) except where a comment says otherwise.
#pragma once

#include <pybind11/pybind11.h>

#include "cpython/version.hpp"
#include "support/ref.hpp"

namespace ts::cpython {

// The innermost Python frame of the calling thread, or none. 3.11 creates
// frame objects lazily; PyEval_GetFrame materialises one and returns it
// borrowed, so the result is taken as a new reference here. GIL: held;
// runs no Python code; cannot raise.
Ref<PyFrameObject> current_frame() noexcept;

// The calling frame (PyFrame_GetBack: a new reference, or none at the
// outermost frame). GIL: held; cannot raise.
Ref<PyFrameObject> frame_back(PyFrameObject* frame) noexcept;

// f_globals (PyFrame_GetGlobals, new in 3.11; a new reference). GIL: held.
py::object frame_globals(PyFrameObject* frame);

// co_filename of the frame's code (PyFrame_GetCode, then the struct member
// of Include/cpython/code.h). GIL: held; cannot raise; new reference.
py::object frame_filename(PyFrameObject* frame);

// Writes the frame's locals mapping back into its fast locals and cells,
// with clear=1: a name missing from the mapping is unbound.
// PyFrame_LocalsToFast (Include/cpython/frameobject.h, gone in 3.13) acts
// only when a read of f_locals (PyFrame_FastToLocalsWithError) set the
// frame's f_fast_as_locals flag, and clears the flag; a second write-back
// with the same dict therefore does nothing. It keeps a pending error as it
// found it. GIL: held; cannot raise.
void locals_to_fast(PyFrameObject* frame) noexcept;

// The frame's locals mapping, refreshed from its fast locals and cells
// (PyFrame_GetLocals, new in 3.11; it runs PyFrame_FastToLocalsWithError,
// which sets the flag locals_to_fast needs). Builds the mapping with plain
// dict stores of the code's own names, so no Python code runs. Usually a
// dict; for module and class bodies it is their namespace. GIL: held;
// raises; new reference.
py::object frame_locals(PyFrameObject* frame);

}  // namespace ts::cpython

namespace ts::cpython {

// The line of the first instruction after the code's RESUME: for guarded
// code the guard's own line (the line of the body's first statement), where
// a parked frame loops and where a jump lands on the guard's first
// instruction. co_firstlineno
// when the code has no RESUME or the line is unknown. Reads co_code
// (PyCode_GetCode, new in 3.11: the unquickened bytes) and the line table
// (PyCode_Addr2Line). GIL: held; runs no Python code; cannot raise.
int code_guard_line(PyCodeObject* code) noexcept;

// code_guard_line of the code the frame runs (PyFrame_GetCode). GIL: held;
// runs no Python code; cannot raise.
int frame_guard_line(PyFrameObject* frame) noexcept;

// Whether the instruction the frame stands at is covered by an exception
// handler other than the guard's own try/finally (whose handler first loads
// the local `guard_local`): the frame is inside a `with` or `try` body or an
// `except` clause that a jump would leave without its clean-up. Reads the
// 3.11 exception table (co_exceptiontable, the varint format of
// Objects/exception_handling_notes.txt; 3.11 entries do not overlap, each
// instruction maps to its innermost handler), the unquickened code
// (PyCode_GetCode) and PyFrame_GetLasti (new in 3.11). GIL: held; runs no
// Python code; cannot raise (false when the frame has not started).
bool frame_in_handled_block(PyFrameObject* frame, const char* guard_local) noexcept;

}  // namespace ts::cpython
