// How the debugger bridge reaches pydevd (see the header).
#include "debugger_bridge/pydevd_access.hpp"

#include <vector>

#include "runtime_utils/streams.hpp"
#include "runtime_utils/trace_control.hpp"
#include "support/own_code.hpp"
#include "support/ref.hpp"

namespace ts::debugger {

namespace {

// The attributes by which pydevd knows its own threads.
constexpr const char* kOwnThreadMarks[] = {"pydev_do_not_trace", "is_pydev_daemon_thread"};

bool is_missing_api(py::error_already_set& error) {
    return error.matches(PyExc_ImportError) || error.matches(PyExc_AttributeError);
}

}  // namespace

py::object pydevd_name(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object global_debugger() {
    // Through pydevd_constants, not `pydevd`: under the debugger proxy the
    // `pydevd` entry of sys.modules may be the proxy's own main module.
    return pydevd_name("_pydevd_bundle.pydevd_constants", "get_global_debugger")();
}

bool debugger_attached() {
    py::object modules = py::module_::import("sys").attr("modules");
    return modules.contains("_pydevd_bundle.pydevd_constants") && !global_debugger().is_none();
}

void run_untraced_by_debugger(const std::function<void()>& work) {
    py::object trace = py::module_::import("sys").attr("gettrace")();
    if (trace.is_none() || !debugger_attached()) {
        work();
        return;
    }
    with_trace_swapped([&] {
        // Asked with the trace off: reading the settings raises and handles
        // KeyError for every one left unset.
        py::object speedups =
            py::module_::import("tessaro.reloader.runtime_utils.speedup_switch").attr("speedups");
        if (!truthy(speedups.attr("enabled"))) set_trace_quietly(trace);
        work();
        return py::object(py::none());
    });
}

py::str canonical_path(py::handle path) {
    py::str text(py::module_::import("os").attr("fspath")(path));
    py::object canonical;
    try {
        canonical = pydevd_name("pydevd_file_utils", "canonical_normalized_path");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
        return text;
    }
    return py::str(canonical(text));
}

void send_command(py::handle py_db, const char* command, py::object seq, py::object text,
                  bool quiet) {
    py::object cmd_id = pydevd_name(kCommandsModule, command);
    py::object process =
        pydevd_name("_pydevd_bundle.pydevd_process_net_command", "process_net_command");
    auto call = [&]() -> py::object {
        process(py::arg("py_db") = py_db, py::arg("cmd_id") = cmd_id, py::arg("seq") = seq,
                py::arg("text") = text);
        return py::none();
    };
    if (!quiet) {
        call();
        return;
    }
    // The proxy drops a write only inside the own-code scope, and pydevd
    // writes from its own frames, which are not below our package folder.
    OwnCodeScope own;
    with_stderr_proxied(call);
}

py::object pydevd_thread_id(py::handle thread_id) {
    py::object threads = pydevd_name("_pydevd_bundle.pydevd_utils", "get_non_pydevd_threads")();
    py::object found = py::none();
    for (py::handle thread : threads) {
        py::object ident = py::getattr(thread, "ident", py::none());
        if (check(PyObject_RichCompareBool(ident.ptr(), thread_id.ptr(), Py_EQ)) == 1) {
            found = thread.attr("__pydevd_id__");
            break;
        }
    }
    if (found.is_none() || check(PyObject_IsTrue(found.ptr())) == 0) {
        std::string text = py::str(thread_id);
        PyErr_SetString(PyExc_RuntimeError, ("Can't find thread with id " + text).c_str());
        throw py::error_already_set();
    }
    return found;
}

void hide_from_debugger(py::handle thread) {
    for (const char* mark : kOwnThreadMarks) py::setattr(thread, mark, py::bool_(true));
}

py::object start_hidden(py::object thread) {
    hide_from_debugger(thread);
    thread.attr("start")();
    return thread;
}

void with_watchdog_threads_hidden(const std::function<void()>& work) {
    py::object base;
    try {
        base = py::module_::import("watchdog.utils").attr("BaseThread");
    } catch (py::error_already_set& error) {
        if (!is_missing_api(error)) throw;
        work();
        return;
    }
    // Only the marks this call adds go again: a class that carries one of
    // its own keeps it.
    py::object own = base.attr("__dict__");
    std::vector<const char*> added;
    for (const char* mark : kOwnThreadMarks) {
        if (own.contains(mark)) continue;
        py::setattr(base, mark, py::bool_(true));
        added.push_back(mark);
    }
    auto take_away = [&] {
        for (const char* mark : added) py::delattr(base, mark);
    };
    try {
        work();
    } catch (...) {
        take_away();
        throw;
    }
    take_away();
}

void report_uncaught_exception(py::handle exception) {
    try {
        if (!debugger_attached()) return;
        py::object py_db = global_debugger();
        py::object thread = py::module_::import("threading").attr("current_thread")();
        py::object info = pydevd_name("_pydevd_bundle.pydevd_additional_thread_info",
                                      "set_additional_thread_info")(thread);
        py::tuple arg =
            py::make_tuple(py::type::of(exception), exception, exception.attr("__traceback__"));
        // What pydevd's own top-level tracer calls when an exception leaves
        // a thread; it applies the IDE's exception breakpoints and filters.
        // pydevd makes that call from inside its tracer, where its own code
        // is not traced; called with the trace on, an error that pydevd
        // handles on the way (a path check) was a stop of its own.
        with_trace_swapped([&] {
            py_db.attr("stop_on_unhandled_exception")(py_db, thread, info, arg);
            return py::object(py::none());
        });
    } catch (py::error_already_set& error) {
        if (!is_missing_api(error)) throw;
    }
}

}  // namespace ts::debugger
