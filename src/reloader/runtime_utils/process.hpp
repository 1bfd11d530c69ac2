// Process-level services of the interpreter glue: the orderly exit, the
// pause, importing a file as a module, dotted names and small tests.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Ends the process with `code` after the exit delay, the core's exit step
// and a log line; flushes the std streams and the logger's handlers before
// os._exit. Failures of those steps are logged and do not stop the exit.
// GIL: held; runs Python code; returns only if os._exit was replaced, and
// then raises SystemExit.
[[noreturn]] void exit_with_code(int code);

// time.sleep(seconds), the GIL released by time.sleep itself.
void sleep_for(py::object seconds);

// Path(tessaro.reloader.__file__).parent, imported at call time.
py::object package_folder();

// Adds the process services to `glue` (interpreter_glue).
void bind_glue_process(py::module_ glue);

}  // namespace ts
