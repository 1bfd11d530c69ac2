// Process services. exit_with_code is on the critical path of every fatal
// error, so it must end the process even when the steps before the end
// fail: it once let an error of the core's exit step (for instance "cannot
// join current thread" when it ran on the core's own worker) propagate, and
// the process went on running after a critical error.
#include "runtime_utils/process.hpp"

#include <string>

#include "support/own_code.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

py::object logger() {
    return py::module_::import("tessaro.reloader.context.logging_facility").attr("logger");
}

// Reports a failed exit step through the logger, or on the initial stderr
// when the logger itself is what failed. Never raises.
void report_exit_step_failure(const char* step, py::error_already_set& error) {
    std::string message = std::string("Exit step failed (") + step + "): ";
    try {
        message += py::str(error.type().attr("__name__")).cast<std::string>() + ": " +
                   py::str(error.value()).cast<std::string>();
    } catch (py::error_already_set&) {
        message += "unprintable error";
    }
    try {
        logger().attr("error")(message);
        return;
    } catch (py::error_already_set&) {
    }
    try {
        py::object stream = py::module_::import("sys").attr("__stderr__");
        if (!stream.is_none()) {
            stream.attr("write")(message + "\n");
            stream.attr("flush")();
        }
    } catch (py::error_already_set&) {
    }
}

void flush_quietly(py::handle stream) {
    try {
        if (!stream.is_none()) stream.attr("flush")();
    } catch (py::error_already_set&) {
    }
}

// Nothing the user printed may be lost on a full reload: os._exit skips the
// interpreter's flushing of buffered streams.
void flush_everything() {
    try {
        py::module_ sys = py::module_::import("sys");
        flush_quietly(sys.attr("stdout"));
        flush_quietly(sys.attr("stderr"));
    } catch (py::error_already_set&) {
    }
    try {
        // Crash reports still queued in the private client go out before the
        // process ends; without a client this does nothing.
        py::module_::import("tessaro.reloader.errors.crash_reporter")
            .attr("flush_crash_reporting")();
    } catch (py::error_already_set&) {
    }
    try {
        py::object facade = logger();
        flush_quietly(facade);
        py::object base = py::getattr(facade, "base_logger", py::none());
        if (!base.is_none()) {
            for (py::handle handler : py::list(base.attr("handlers"))) flush_quietly(handler);
        }
    } catch (py::error_already_set&) {
    }
}

py::object module_name_from_path(py::object path, py::object root) {
    py::object pathlib_path = py::module_::import("pathlib").attr("Path");
    py::object absolute = pathlib_path(path).attr("resolve")().attr("absolute")();
    py::object relative = absolute.attr("relative_to")(pathlib_path(root).attr("resolve")());
    py::list parts(relative.attr("parts"));
    // Only the file's own ".py" suffix goes, and a final "__init__" part only
    // when a package name stands before it; replacing every ".py" and
    // ".__init__" in the text mangled names such as pkg/__init__utils.py and
    // folders such as my.pyramid/.
    Py_ssize_t count = static_cast<Py_ssize_t>(parts.size());
    if (count > 0) {
        std::string last = py::str(parts[count - 1]);
        if (last.size() > 3 && last.compare(last.size() - 3, 3, ".py") == 0) {
            parts[count - 1] = py::str(last.substr(0, last.size() - 3));
        }
        if (count > 1 && std::string(py::str(parts[count - 1])) == "__init__") {
            check(PySequence_DelItem(parts.ptr(), count - 1));
        }
    }
    return py::str(".").attr("join")(parts);
}

py::object import_from_file(py::object path, py::object root, py::object name) {
    if (name.is_none() || !py::bool_(name)) name = module_name_from_path(path, root);
    py::object loader =
        py::module_::import("importlib.machinery").attr("SourceFileLoader")(name, py::str(path));
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_loader")(name, loader);
    if (spec.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object module = util.attr("module_from_spec")(spec);
    {
        // The file is the user's (the configuration file): its output and
        // errors are the user's, whoever asked for the import.
        UserCodeScope user;
        loader.attr("exec_module")(module);
    }
    return module;
}

}  // namespace

void sleep_for(py::object seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object package_folder() {
    py::object file = py::module_::import("tessaro.reloader").attr("__file__");
    return py::module_::import("pathlib").attr("Path")(file).attr("parent");
}

void exit_with_code(int code) {
    py::module_ glue = py::module_::import("tessaro.reloader.runtime_utils.interpreter_glue");
    try {
        py::object profile =
            py::module_::import("tessaro.reloader.context.run_profile").attr("current_profile")();
        py::object delay = profile.attr("exit_delay");
        // Tested against None, not truth: a delay of 0 still sleeps.
        if (!delay.is_none()) glue.attr("sleep_for")(delay);
    } catch (py::error_already_set& error) {
        report_exit_step_failure("delay", error);
    }
    try {
        // Through the core access point, which owns where the core is kept;
        // it never imports the core's module.
        py::object access = py::module_::import("tessaro.reloader.core_access").attr("core_access");
        if (py::bool_(access.attr("has_core")())) access.attr("core").attr("on_exit")();
    } catch (py::error_already_set& error) {
        report_exit_step_failure("core", error);
    }
    try {
        logger().attr("info")("Exiting with code " + std::to_string(code));
    } catch (py::error_already_set& error) {
        report_exit_step_failure("log", error);
    }
    flush_everything();
    py::module_ os = py::module_::import("os");
    os.attr("_exit")(code);
    // Only a replaced os._exit returns (tests do that).
    py::object quit = py::getattr(py::module_::import("builtins"), "quit", py::none());
    if (!quit.is_none()) quit(code);
    PyErr_SetObject(PyExc_SystemExit, py::int_(code).ptr());
    throw py::error_already_set();
}

void bind_glue_process(py::module_ glue) {
    glue.def(
        "exit_with_code", [](int code) { exit_with_code(code); }, py::arg("code"),
        "Ends the process with `code` after an orderly stop of the reload core.");
    glue.def("sleep_for", &sleep_for, py::arg("seconds"), "Pauses the calling thread.");
    glue.def("import_from_file", &import_from_file, py::arg("path"), py::arg("root"),
             py::arg("name") = py::none(),
             "Executes a Python source file as a new module (not entered in sys.modules).");
    glue.def("module_name_from_path", &module_name_from_path, py::arg("path"), py::arg("root"),
             "The dotted module name of `path` relative to `root`.");
    glue.def(
        "split_name", [](py::str name) { return name.attr("split")("."); }, py::arg("name"),
        "The parts of a dotted name.");
    glue.def(
        "join_name", [](py::iterable parts) { return py::str(".").attr("join")(parts); },
        py::arg("parts"), "The parts joined into a dotted name.");
    glue.def(
        "has_static_attribute",
        [](py::object obj, py::object name) {
            try {
                py::module_::import("inspect").attr("getattr_static")(obj, name);
                return true;
            } catch (py::error_already_set& error) {
                if (error.matches(PyExc_AttributeError)) return false;
                throw;
            }
        },
        py::arg("obj"), py::arg("name"),
        "Whether the attribute exists without running descriptors or __getattr__.");
    glue.def(
        "is_launched_child",
        []() {
            py::object marker =
                py::module_::import("tessaro.reloader.context.constants").attr("RUN_ENV_VAR");
            return py::module_::import("os").attr("environ").contains(marker);
        },
        "Whether the launcher started this process.");
    glue.def("package_folder", &package_folder, "The folder of the top package.");
    glue.def(
        "is_dunder_name",
        [](py::str name) {
            std::string text = name;
            return text.size() >= 2 && text.compare(0, 2, "__") == 0 &&
                   text.compare(text.size() - 2, 2, "__") == 0;
        },
        py::arg("name"), "Whether the name starts and ends with two underscores.");
}

}  // namespace ts
