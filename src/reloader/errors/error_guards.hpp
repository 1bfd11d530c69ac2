// Error guards: the one way the system meets failures.
//
// Two kinds of failure, told apart by where they happen:
// - an internal error (the system's own work) is reported to the crash-report
//   service (sent only when an endpoint is set), its full traceback appended
//   to the project's `.tessaro/errors.log`, logged as "Reloader Error" or
//   "Critical reloader Error" with its traceback and announced with a notice
//   that names the log and says "reported" only when a report was sent; a
//   critical one ends the process with status 1, any other continues upward
//   as a HandledError;
// - a user error (the user's code) is logged as "User Error", its traceback is
//   printed in red without the system's own frames, and it continues upward as
//   a UserCodeError, which no `except Exception` stops.
//
// The guards exist twice with one behaviour: as Python context managers in
// module tessaro.reloader.errors.error_guards, and here as calls that take the
// guarded work as a callable. Nothing is raised from a destructor: a failure
// of a guard's own step leaves the call as an ordinary exception.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace ts {

namespace py = pybind11;

// The error types, genuine Python exception classes created at registration.
// GIL: held. Borrowed from the module state; valid while the extension lives.
struct ErrorTypes {
    py::object known;      // KnownError(Exception)
    py::object detailed;   // DetailedError(KnownError), field `fields`
    py::object handled;    // HandledError(Exception), field `exception`
    py::object user_code;  // UserCodeError(BaseException), field `exception`
    py::object abort;      // AbortSignal(Exception), field `message`
    py::object stop;       // StopExecution(Exception)
};
const ErrorTypes& error_types();

// Raises DetailedError(fields): a refusal whose fields are logged and shown.
// GIL: held. Runs Python code (the constructor); always raises.
[[noreturn]] void raise_detailed(py::dict fields);

// Runs `work` under the internal-error guard. An Exception raised by it
// (other than StopExecution and AbortSignal, which pass, and HandledError,
// which passes a guard that is not critical) calls `on_error` (when truthy),
// then handle_exception, then raises HandledError holding the failure, with
// the failure as its __context__. With `critical` true the process ends with
// status 1 instead. Anything else passes unchanged. GIL: held. Runs Python
// code; raises as described.
void run_error_guarded(const std::function<void()>& work, bool critical = false,
                       py::handle on_error = py::none());

// Runs `work` under the internal-error guard and ends a failure there: it
// has been reported and logged once, and the caller goes on. Returns whether
// `work` finished. Anything that is not an Exception passes. GIL: held.
bool run_reported(const std::function<void()>& work);

// Runs `work` under the user-code guard: a KnownError passes unchanged; any
// other Exception is logged as "User Error", its cleaned traceback printed,
// and a UserCodeError holding it raised. Anything else passes. GIL: held.
void run_logged_error_guarded(const std::function<void()>& work);

// Runs `work` under the reload core's guard: the user-code guard, after which
// a UserCodeError shows the guarded-error notice and ends here (or ends the
// process with status 1 when `critical`). Anything else passes. GIL: held.
void run_core_error_guarded(const std::function<void()>& work, bool critical);

// The handler of internal errors (see the module). Does not return when
// `critical` is true. A UserCodeError is raised again untouched; a
// HandledError is logged and announced but not reported again. GIL: held.
void handle_exception(py::handle exception, bool critical);

// The traceback text without the system's own frames and the frozen import
// machinery's; the exception lines stay. Text in and out is UTF-8 (lone
// surrogates encoded with surrogatepass). Pure text work apart from looking
// up the package folder. GIL: held.
std::string clean_traceback(const std::string& text);

// Formats the exception's standard traceback, cleans it and prints it red on
// the initial error stream. GIL: held. Runs Python code; may raise.
void print_clean_traceback(py::handle exception);

// Registers tessaro.reloader.errors.error_guards. GIL: held.
void bind_error_guards(py::module_& errors_package);
// Adds the guards' C++ forms to the test-only module. GIL: held.
void bind_error_guards_testing(py::module_& testing);

}  // namespace ts
