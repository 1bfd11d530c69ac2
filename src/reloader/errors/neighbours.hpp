// The neighbours that the failure road and the disk cache call: the program
// logger, the run profile, the program constants, the process utilities, the
// path anonymiser and the settings object. Each is looked up by its dotted
// module name at the moment of use, never kept in a static, so that a test can
// replace a module attribute (`current_profile`, `logger`, a constant) and be
// seen by the next call, and so that these modules may be registered after the
// errors folder.
//
// Also here: the small pieces of exception plumbing that the guards and the
// disk cache share (the "exception being handled" scope, the count of errors
// that a guard has handled, and turning a C++ failure into a Python error).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>

#include "support/ref.hpp"

namespace ts::neighbours {

namespace py = pybind11;

inline constexpr const char* kLoggingModule = "tessaro.reloader.context.logging_facility";
inline constexpr const char* kRunProfileModule = "tessaro.reloader.context.run_profile";
inline constexpr const char* kConstantsModule = "tessaro.reloader.context.constants";
inline constexpr const char* kGlueModule = "tessaro.reloader.runtime_utils.interpreter_glue";
inline constexpr const char* kAnonymiserModule = "tessaro.reloader.runtime_utils.path_anonymiser";
inline constexpr const char* kEnvironModule = "tessaro.reloader.environ";
inline constexpr const char* kTestHooksModule = "tessaro.reloader.errors.test_hooks";
inline constexpr const char* kCrashReporterModule = "tessaro.reloader.errors.crash_reporter";

// All of these: GIL held; may run Python code (an import); raise what the
// import or the attribute lookup raises; return new references.
inline py::module_ module(const char* name) { return py::module_::import(name); }

// Truth value by Python's rules (one definition, in support/ref.hpp).
using ts::truthy;

inline py::object logger() { return module(kLoggingModule).attr("logger"); }

// A fresh run-profile record, built by the accessor on every call.
inline py::object profile() { return module(kRunProfileModule).attr("current_profile")(); }

inline py::object constant(const char* name) { return module(kConstantsModule).attr(name); }

inline py::object glue(const char* name) { return module(kGlueModule).attr(name); }

// The shared path anonymiser instance.
inline py::object anonymiser() { return module(kAnonymiserModule).attr("path_anonymiser"); }

// The environment settings object `env`.
inline py::object settings() { return module(kEnvironModule).attr("env"); }

// A reload refused before it began, or stopped by the new text itself: one
// line saying why and that the program keeps its code, in colour on the
// initial error stream, logged at the message level with the display path.
// GIL: held; runs Python code; raises what the logger raises.
inline void show_refused_reload(py::handle path, py::handle reason) {
    py::str text =
        py::str("Tessaro did not reload \"{}\": {}; the program keeps the code it had before.")
            .format(py::str(path), py::str(reason));
    py::dict fields;
    fields["path"] = anonymiser().attr("anonymise_path")(path);
    fields["reason"] = reason;
    logger().attr("message")(text, py::arg("extra") = fields, py::arg("print_error") = true);
}

// Makes an exception "the one being handled" (what sys.exc_info() returns,
// what traceback.format_exc() and the logger's traceback attachment read) for
// a scope, and puts the previous one back afterwards. C++ handlers need it:
// pybind11 fetches the error out of the interpreter, so inside a C++ catch
// nothing is being handled as far as Python code can see. Relies on
// PyErr_GetExcInfo/PyErr_SetExcInfo, which on 3.11 read and write the thread
// state's exc_info->exc_value. Never touches the error indicator, so it may
// end during unwinding. GIL: held.
class ExceptionBeingHandled {
public:
    explicit ExceptionBeingHandled(py::handle exception) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        PyObject* tb = PyException_GetTraceback(exception.ptr());  // new reference or NULL
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))),
                         Py_NewRef(exception.ptr()), tb);
    }
    ~ExceptionBeingHandled() { PyErr_SetExcInfo(type_, value_, traceback_); }
    ExceptionBeingHandled(const ExceptionBeingHandled&) = delete;
    ExceptionBeingHandled& operator=(const ExceptionBeingHandled&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// How many failures the guards have handled (internal errors reported and
// user errors logged) since the process started. The disk cache compares it
// across the building of an entry: a result built while a guard swallowed an
// error is incomplete and must not be stored. A plain counter, no Python.
inline std::atomic<std::uint64_t>& handled_error_count() noexcept {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// The normalized exception object of a caught error, with its traceback
// attached as __traceback__ (pybind11 keeps the traceback apart, and on 3.11
// an exception that left Python code for C has no __traceback__ yet).
inline py::object exception_object(const py::error_already_set& error) {
    py::object value = error.value();
    if (error.trace() && value) {
        PyException_SetTraceback(value.ptr(), error.trace().ptr());
    }
    return value;
}

// Runs `work`; a failure comes back as a Python error instead of a C++
// exception, so that a guard decides about it outside the catch block. C++
// errors of the system's own code become the Python errors pybind11 would
// give them at its boundary (builtin_exception) or a RuntimeError.
template <class Work>
std::optional<py::error_already_set> run_catching(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (py::error_already_set& error) {
        return std::move(error);
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return py::error_already_set();
}

// Raises `error` with `context` as its __context__ and nothing as its
// __cause__ (pybind11's raise_from would set both). The new error has no
// traceback of its own yet; the frames it passes through add theirs.
[[noreturn]] inline void raise_with_context(py::object error, py::handle context) {
    PyException_SetContext(error.ptr(), Py_NewRef(context.ptr()));  // steals the context
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    PyErr_Restore(type, error.release().ptr(), nullptr);
    throw py::error_already_set();
}

// Raises the exception object again with its own traceback.
[[noreturn]] inline void reraise(py::handle exception) {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())));
    PyErr_Restore(type, Py_NewRef(exception.ptr()), PyException_GetTraceback(exception.ptr()));
    throw py::error_already_set();
}

}  // namespace ts::neighbours
