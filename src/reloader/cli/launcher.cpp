// Finding the target of `run`, and the supervising parent.
//
// The parent waits through Python's subprocess: a wait of our own would have
// to release the GIL and run PyErr_CheckSignals() on every EINTR, or no
// signal would be forwarded until the child ended.
#include "cli/launcher.hpp"

#include <string>

#include "cli/cli_support.hpp"
#include "errors/error_guards.hpp"
#include "runtime_utils/interpreter_glue.hpp"
#include "runtime_utils/process.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"

namespace ts::cli {

namespace {

// The status with which a child asks to be started again.
constexpr long kRestartStatus = 3;
// Two restarts of children that lived less than this make the parent pause
// as long before the next one: a program that fails with status 3 at
// start-up must not be restarted in a tight loop.
constexpr double kQuickRestartSeconds = 1.0;
constexpr int kQuickRestartsBeforePause = 2;

// Signals the parent never takes over: a Python handler for a synchronous
// fault would spin on the faulting instruction.
constexpr const char* kFaultSignals[] = {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE"};

py::object os_module() { return nb::module("os"); }

double monotonic() { return nb::module("time").attr("monotonic")().cast<double>(); }

bool is_fault_signal(py::handle signum) {
    py::module_ signal = nb::module("signal");
    for (const char* name : kFaultSignals) {
        py::object value = py::getattr(signal, name, py::none());
        if (!value.is_none() && value.equal(signum)) return true;
    }
    return false;
}

// The handler for one child: it refers to this child only, never to a field
// shared by the cycles. Sending to a child already reaped does nothing.
py::cpp_function forwarder_for(py::object process) {
    return py::cpp_function(
        [process](py::object signum, py::object) {
            try {
                process.attr("send_signal")(signum);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_ValueError)) throw;
            }
        },
        py::name("forward_signal"), py::arg("signum"), py::arg("frame"));
}

void install_forwarder(py::handle handler) {
    py::module_ signal = nb::module("signal");
    py::object handled = nb::module(kPlatformModule).attr("handled_signals");
    for (py::handle signum : handled) {
        if (is_fault_signal(signum)) continue;
        signal.attr("signal")(signum, handler);
    }
}

// Waits for the child. A KeyboardInterrupt (possible before the forwarder is
// in place) does not end the wait: the status returned is always the child's.
py::object wait_for(py::object process) {
    while (true) {
        try {
            process.attr("communicate")();
            return process.attr("returncode");
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        }
    }
}

// Takes the full-reload marker away; true when it was there.
bool take_marker(py::handle marker) {
    py::object path = path_class()(marker);
    if (!nb::truthy(path.attr("exists")())) return false;
    path.attr("unlink")(py::arg("missing_ok") = true);
    return true;
}

py::object run_forwarding_signals(py::object self) {
    // The marker lives in a folder only this user can enter (mkdtemp makes it
    // 0700): a full reload is told apart from a plain status 3 by it.
    py::object folder = nb::module("tempfile").attr("mkdtemp")(py::arg("prefix") = "tessaro-");
    py::object marker = os_module().attr("path").attr("join")(folder, "full-reload");
    self.attr("full_reload_marker") = marker;
    int quick_restarts = 0;
    auto clean_up = [&] {
        nb::module("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
    };
    try {
        while (true) {
            double started = monotonic();
            take_marker(marker);
            py::object process = self.attr("start_process")();
            install_forwarder(forwarder_for(process));
            py::object status = wait_for(process);
            if (status.is_none() || status.cast<long>() != kRestartStatus || !take_marker(marker)) {
                clean_up();
                return status;
            }
            quick_restarts = monotonic() - started < kQuickRestartSeconds ? quick_restarts + 1 : 0;
            if (quick_restarts >= kQuickRestartsBeforePause)
                sleep_for(py::float_(kQuickRestartSeconds));
        }
    } catch (...) {
        clean_up();
        throw;
    }
}

py::object build_signal_forwarder(py::module_& module) {
    py::object cls =
        ClassBuilder(module, "SignalForwarder")
            .doc(
                "Starts a child (`start_process`), passes the process's signals on to it and "
                "starts it\n"
                "again after a full reload; returns the status of the child that ended the run.")
            .annotation("command", nb::module("builtins").attr("object"))
            .attr("full_reload_marker", py::none())
            // Subclasses say how a child starts.
            .method("start_process",
                    [](py::object) -> py::object {
                        PyErr_SetNone(PyExc_NotImplementedError);
                        throw py::error_already_set();
                    })
            .method("run_forwarding_signals",
                    [](py::object self) { return run_forwarding_signals(self); })
            .build();
    return dataclass_maker()(py::arg("kw_only") = true)(cls);
}

// --- ChildProcessLauncher ----------------------------------------------------------

py::object abort_signal(py::handle message) { return error_types().abort(message); }

[[noreturn]] void raise_object(py::object error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object find_path_script_target(py::object, py::object target_args, py::object name) {
    if (py::str(name).attr("endswith")(".exe").cast<bool>()) {
        raise_object(abort_signal(nb::constant("EXE_INTERPRETER_TEXT")));
    }
    py::object file = search_path(name);
    if (file.is_none()) return py::none();
    return cli_module().attr("PathScriptTarget")(py::arg("target_args") = target_args,
                                                 py::arg("file") = file);
}

py::object find_module_target(py::object, py::object target_args, py::object name) {
    py::object spec = locate_module(name);
    if (spec.is_none())
        throw py::value_error(py::str("no module {}").format(name).cast<std::string>());
    py::object file =
        is_package_spec(spec) ? package_main_file(spec) : path_class()(spec.attr("origin"));
    if (file.is_none())
        throw py::value_error(
            py::str("package {} has no __main__.py").format(name).cast<std::string>());
    return cli_module().attr("ModuleTarget")(
        py::arg("module") = name, py::arg("target_args") = target_args, py::arg("file") = file);
}

// "-u" asks for unbuffered output. The variable reaches the children; the
// streams of this process are made write-through as well, since without a
// supervising parent this process is the one that runs the program.
void set_unbuffered() {
    os_module().attr("environ")["PYTHONUNBUFFERED"] = "1";
    py::module_ sys = nb::module("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = py::getattr(sys, name, py::none());
        if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
        stream.attr("reconfigure")(py::arg("write_through") = true);
    }
}

void build_target(py::object self) {
    py::object command = self.attr("command");
    py::list target_args(command.attr("positional_args"));
    target_args = py::list(target_args.attr("copy")());
    py::object flags = command.attr("flags");
    if (contains(flags, "-u")) set_unbuffered();
    py::str word(target_args[0]);
    if (contains(flags, "-m") || contains(flags, "--module")) {
        self.attr("target") =
            self.attr("find_module_target")(target_args, py::arg("module") = word);
        return;
    }
    if (word.attr("endswith")(".exe").cast<bool>())
        raise_object(abort_signal(nb::constant("EXE_INTERPRETER_TEXT")));
    // The file that was checked is the file that runs: a local file of that
    // name first, the search path only when there is none.
    py::object local = path_class()(word);
    if (nb::truthy(local.attr("is_dir")())) {
        // A folder runs its __main__.py, as the interpreter runs one; the
        // program still sees the folder as typed in argv[0].
        py::object main_file = local / py::str("__main__.py");
        if (!nb::truthy(main_file.attr("is_file")())) {
            fail(py::str("can't find '__main__' module in '{}'").format(word));
        }
        local = main_file;
    }
    if (nb::truthy(local.attr("exists")())) {
        self.attr("target") = cli_module().attr("FileTarget")(target_args, local);
        return;
    }
    py::object script = searchable_word(word)
                            ? self.attr("find_path_script_target")(target_args, word)
                            : py::none();
    if (script.is_none()) fail(nb::constant("LAUNCH_FAILURE_TEXT"));
    self.attr("target") = script;
}

void prepare(py::object self) {
    try {
        self.attr("build_target")();
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().abort)) throw;
        fail(error.value().attr("message"));
    }
}

py::object start_process(py::object self) {
    py::object os = os_module();
    py::dict env(nb::module("builtins").attr("dict")(os.attr("environ")));
    env[nb::constant("RUN_ENV_VAR")] = "True";
    py::object marker = self.attr("full_reload_marker");
    if (!marker.is_none()) env[nb::constant("FULL_RELOAD_MARKER_VAR")] = marker;
    py::module_ sys = nb::module("sys");
    py::list argv(sys.attr("argv"));
    py::list words;
    for (const char* word : {"-m", "tessaro", "run"}) words.append(word);
    py::list command;
    command.append(sys.attr("executable"));
    for (py::handle word : words) command.append(word);
    for (size_t i = 2; i < py::len(argv); ++i) command.append(argv[i]);
    return nb::module("subprocess")
        .attr("Popen")(command, py::arg("env") = env, py::arg("cwd") = os.attr("getcwd")());
}

py::object build_launcher(py::module_& module, py::handle forwarder) {
    py::object cls =
        ClassBuilder(module, "ChildProcessLauncher", py::make_tuple(forwarder))
            .doc(
                "Builds the target of `run` and either runs it here under the core (`run`) or "
                "starts\n"
                "the child interpreters that SignalForwarder supervises (`start_process`).")
            .annotation("target", nb::module("builtins").attr("object"))
            .attr("target",
                  dataclass_field()(py::arg("default") = py::none(), py::arg("init") = false))
            .method("prepare", [](py::object self) { prepare(self); })
            .method("build_target", [](py::object self) { build_target(self); })
            .method("find_module_target", &find_module_target, py::arg("target_args"),
                    py::arg("module"))
            .method("find_path_script_target", &find_path_script_target, py::arg("target_args"),
                    py::arg("name"))
            .method("start_process", [](py::object self) { return start_process(self); })
            .method("run",
                    [](py::object self) {
                        cli_module()
                            .attr("CoreRunner")(py::arg("target") = self.attr("target"))
                            .attr("run")();
                    })
            .build();
    return dataclass_maker()(py::arg("kw_only") = true)(cls);
}

py::str path_list_separator(py::handle platform) {
    return py::str(py::str(platform).equal(py::str("windows")) ? ";" : ":");
}

py::list search_path_entries(py::object value, py::object platform) {
    return py::list(py::str(value).attr("split")(path_list_separator(platform)));
}

}  // namespace

py::object locate_module(py::handle name) {
    py::str text(name);
    py::list parts(text.attr("split")("."));
    for (py::handle part : parts) {
        if (py::len(part) == 0) return py::none();
    }
    py::object finder = nb::module("importlib.machinery").attr("PathFinder");
    py::object search = py::none();
    py::object spec = py::none();
    std::string full;
    try {
        for (size_t i = 0; i < py::len(parts); ++i) {
            if (i > 0) full += ".";
            full += py::str(parts[i]).cast<std::string>();
            spec = finder.attr("find_spec")(full, search);
            if (spec.is_none()) return py::none();
            if (i + 1 < py::len(parts)) {
                py::object locations = spec.attr("submodule_search_locations");
                if (locations.is_none()) return py::none();
                search = py::list(locations);
            }
        }
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ImportError) || error.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    return spec;
}

bool is_package_spec(py::handle spec) { return !spec.attr("submodule_search_locations").is_none(); }

py::object package_main_file(py::handle spec) {
    py::object origin = spec.attr("origin");
    py::object folder = origin.is_none() || !nb::truthy(origin)
                            ? path_class()(py::list(spec.attr("submodule_search_locations"))[0])
                            : path_class()(origin).attr("parent");
    py::object main_file = folder / py::str("__main__.py");
    return nb::truthy(main_file.attr("is_file")()) ? main_file : py::none();
}

bool searchable_word(py::handle word) {
    py::str text(word);
    if (text.attr("endswith")(".py").cast<bool>()) return false;
    py::object os_path = os_module().attr("path");
    if (!nb::truthy(text.attr("__contains__")(os_path.attr("sep")))) {
        py::object altsep = os_path.attr("altsep");
        return altsep.is_none() || !nb::truthy(text.attr("__contains__")(altsep));
    }
    return false;
}

py::object search_path(py::handle name) {
    py::object value = os_module().attr("environ").attr("get")("PATH", os_module().attr("defpath"));
    py::object platform = nb::module(kPlatformModule).attr("detect_platform_name")();
    py::object entries = cli_module().attr("search_path_entries")(value, platform);
    for (py::handle entry : entries) {
        // An empty entry stands for the working folder, as the shell has it.
        py::object folder = path_class()(
            nb::truthy(entry) ? py::reinterpret_borrow<py::object>(entry) : py::str("."));
        py::object candidate = folder / py::reinterpret_borrow<py::object>(name);
        if (nb::truthy(candidate.attr("is_file")())) return candidate;
    }
    return py::none();
}

void bind_launcher(py::module_& module) {
    py::object forwarder = build_signal_forwarder(module);
    module.attr("SignalForwarder") = forwarder;
    module.attr("ChildProcessLauncher") = build_launcher(module, forwarder);
    module.def("search_path_entries", &search_path_entries, py::arg("value"), py::arg("platform"),
               "The entries of a PATH value as the named platform splits it.");
}

}  // namespace ts::cli
