// The caller lookup of the system's log records: which code made a record.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Walks the current thread's frames outwards from the innermost one, past
// the frames of the logging library (and of importlib's bootstrap, as the
// library itself does) and the system's own Python files, and returns the
// tuple (file name, line number, function name, stack text or None) of the
// first other frame. With `stack_info`, the stack text is "Stack (most
// recent call last):\n" and traceback.print_stack from that frame, without
// its final line feed. No such frame: ("(unknown file)", 0,
// "(unknown function)", None).
//
// The facade and its views have no Python frames (they are C++), so the
// first frame past the library is the code that called the level operation,
// whether directly or through a PrefixedLogger. GIL: held; runs Python only
// for the stack text and, on first use, to learn the library's file; may
// raise. New reference.
py::tuple find_log_caller(bool stack_info);

}  // namespace ts
