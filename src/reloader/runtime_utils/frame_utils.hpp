// Operations on live frames: walking caller chains, finding the main
// thread's frame, recognising the IDE debugger's frames and writing a
// frame's locals back.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Whether `frame` belongs to pydevd or to the system's debugger bridge.
// GIL: held; runs Python code only on the first call (locating pydevd);
// raises AttributeError for objects without f_code.co_filename.
bool is_debugger_frame(py::handle frame);

// The frame the main thread runs now, passing over debugger frames at its
// innermost end. GIL: held; raises RuntimeError "Could not retrieve main
// frame" when there is none. New reference.
py::object get_main_frame();

// PyFrame_LocalsToFast with clear=1; the caller reads f_locals, changes it,
// then calls this. GIL: held; raises TypeError for a non-frame.
void write_back_locals(py::handle frame);

void bind_frame_utils(py::module_ package);

}  // namespace ts
