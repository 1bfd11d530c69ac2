// The module interpreter_glue: process-level services shared by the whole
// system. This file creates the module, sets its __all__ and fills in the
// error printer and the signal dispatcher; the other services of the module
// (the orderly exit, the pause, the stream proxies, ...) are added by their
// own files.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Writes `message` with a newline, in one write on the interpreter's initial
// error stream (sys.__stderr__), or on the current sys.stderr in a unit-test
// run, red when that stream wants colour (colorize_for); then flushes it. GIL: held; runs Python
// code; raises what the stream raises.
void print_error(py::handle message);

// Creates (or finds) `<package>.interpreter_glue` and adds print_error,
// SignalHandler and SignalHandlerRegistry. GIL: held.
void register_interpreter_glue(py::module_& package);

}  // namespace ts
