// How the debugger bridge reaches pydevd (see the header).
#include "debugger_bridge/pydevd_access.hpp"

#include "runtime_utils/streams.hpp"
#include "support/own_code.hpp"
#include "support/ref.hpp"

namespace ts::debugger {

py::object pydevd_name(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object global_debugger() {
    // Through pydevd_constants, not `pydevd`: under the debugger proxy the
    // `pydevd` entry of sys.modules may be the proxy's own main module.
    return pydevd_name("_pydevd_bundle.pydevd_constants", "get_global_debugger")();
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

}  // namespace ts::debugger
