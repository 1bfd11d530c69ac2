// Creation and lifecycle of Core: the creation sequence that builds the
// collaborators and publishes the core, start, run and stop, the SIGINT
// entry, and the class-level access through which any thread finds the core.
#include <chrono>
#include <thread>

#include "context/logging_facility.hpp"
#include "core/core_ops.hpp"
#include "core/core_support.hpp"
#include "core/user_config.hpp"
#include "core_access.hpp"
#include "runtime_utils/colors.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::core {

namespace {

py::object path_of(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

// "**/*.py" first, the configuration's own globs, then one glob per existing
// entry of the package-path setting. The list is the configuration's own
// (often the one BaseConfig holds), changed in place: the watcher copies it.
void complete_watched_paths(py::handle config) {
    // Changed in place, so it must be a list: checked first, with
    // ignored_paths, before anything of the core exists.
    check_config_globs(config);
    py::object watched = config.attr("watched_paths");
    watched.attr("insert")(0, "**/*.py");
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::list entries =
        py::str(nb::settings().attr("tessaro_path")).attr("split")(os.attr("pathsep"));
    if (check(PySequence_Contains(entries.ptr(), py::str("").ptr())) == 1)
        entries.attr("remove")("");
    py::object cwd = os_path.attr("abspath")(os.attr("getcwd")());
    for (py::handle entry : entries) {
        // An empty entry names the current directory, as the platform's
        // path functions read it ("" does not exist for them all).
        py::object name =
            py::len(entry) == 0 ? py::str(".") : py::reinterpret_borrow<py::object>(entry);
        // Said once, when the setting was read.
        if (!nb::truthy(os_path.attr("exists")(name))) continue;
        py::object relative = os_path.attr("relpath")(os_path.attr("abspath")(name), cwd);
        watched.attr("append")(py::str(relative) + py::str("/**/*.py"));
    }
}

py::object optional_debugger_bridge() {
    try {
        return member(kCoreModule, "make_debugger_bridge")();
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ImportError)) return py::none();
        throw;
    }
}

py::object watcher_callbacks(py::object self) {
    return member(kFileWatcher, "SourceWatcher")
        .attr("Callbacks")(
            py::arg("on_file_modified") = self.attr("on_file_modified"),
            py::arg("on_other_file_modified") = self.attr("on_other_file_modified"),
            py::arg("on_file_created") = self.attr("on_file_created"),
            py::arg("on_file_deleted") = self.attr("on_file_deleted"),
            py::arg("on_multiple_files_modified") = self.attr("on_multiple_files_modified"),
            py::arg("on_file_event") = self.attr("on_any_file_event"),
            py::arg("on_file_moved") = self.attr("on_file_moved"));
}

// Whether the frame engine's own test is worth asking: without pydevd in
// sys.modules and without the developer switch it says no, and the engine's
// module need not be loaded at all.
bool frame_engine_may_run() {
    if (nb::truthy(nb::profile().attr("dev").attr("force_frame_engine"))) return true;
    py::object modules = py::module_::import("sys").attr("modules");
    return check(PySequence_Contains(modules.ptr(), py::str("pydevd").ptr())) == 1;
}

// The banner in the brand colour where standard output is a terminal, plain
// in a pipe or a file. BANNER (the coloured text) is kept for its readers,
// but printing it wrote escapes into every redirected log.
void print_banner() {
    py::object stdout_stream = py::module_::import("sys").attr("stdout");
    py::print(colorize_for(stdout_stream, nb::constant("make_banner")(), nb::constant("ORANGE")));
}

void build_core(py::object self) {
    py::object root = self.attr("root");
    complete_watched_paths(user_config());

    if (nb::truthy(nb::settings().attr("print_logo"))) print_banner();
    py::object home = path_of(root).attr("joinpath")(nb::constant("HOME_DIR_NAME"));
    if (!nb::truthy(home.attr("exists")()) && !nb::truthy(nb::profile().attr("test_kind"))) {
        nb::logger().attr("message")("Building cache. It might take a while...");
    }
    // Made only for a handler: the anonymised paths load the anonymiser's
    // word table, which a run that logs nothing at info never needs.
    if (logs_at(kInfoLevel)) {
        py::dict fields;
        fields["root"] = display_path(root);
        fields["target"] = self.attr("target").attr("report_info")();
        fields["cwd"] = display_path(py::module_::import("os").attr("getcwd")());
        nb::logger().attr("info")("Created Core", py::arg("extra") = fields);
    }

    py::list signals;
    signals.append(py::module_::import("signal").attr("SIGINT"));
    nb::glue("SignalHandlerRegistry")
        .attr("register")(nb::glue("SignalHandler")(py::arg("callback") = self.attr("on_sigint"),
                                                    py::arg("signals") = signals,
                                                    py::arg("priority") = 0));

    // The class index is made on first read (class_index_of): it asks the
    // plug-in manager for the plug-ins' object kinds while it builds itself.
    self.attr("plugin_manager") = member(kCoreModule, "make_plugin_manager")(self);
    self.attr("patcher_registry") = member(kPatcherModule, "PatcherRegistry")(self);

    // The frame engine serves stopped threads only: without a debugger every
    // user function would carry a guard for nothing, and importing pydevd
    // alone costs a fifth of a second. The test looks in sys.modules and
    // never imports it.
    if (frame_engine_may_run() && nb::truthy(member(kFrameReload, "frame_engine_enabled")())) {
        py::object bridge = optional_debugger_bridge();
        self.attr("debugger_bridge") = bridge;
        if (!bridge.is_none()) {
            py::object frames = nb::module(kFrameReload);
            py::object injector =
                frames.attr("CodeInjector")(py::arg("core") = self, py::arg("debugger") = bridge);
            self.attr("code_injector") = injector;
            self.attr("frame_reloader") =
                frames.attr("FrameReloader")(py::arg("core") = self, py::arg("debugger") = bridge,
                                             py::arg("code_injector") = injector);
            bridge.attr("log_initial_breakpoints")();
        }
    }

    py::object callbacks = watcher_callbacks(self);
    self.attr("source_registry") = member(kSourceModule, "SourceRegistry")(self);
    self.attr("module_registry") = member(kModuleReload, "ModuleRegistry")(self);
    // Last of the collaborators: it copies the completed globs and takes the
    // source registry.
    self.attr("watcher") = member(kFileWatcher, "SourceWatcher")(py::arg("core") = self,
                                                                 py::arg("callbacks") = callbacks);

    py::module_::import("builtins").attr(nb::constant("CORE_BUILTIN_NAME")) = self;
}

}  // namespace

void create_core(py::object self, py::object root, py::object target) {
    self.attr("root") = root;
    self.attr("target") = target;
    for (const char* name :
         {"patcher_registry", "frame_reloader", "code_injector", "watcher", "source_registry",
          "module_registry", "plugin_manager", "debugger_bridge"}) {
        self.attr(name) = py::none();
    }
    self.attr("applied_actions") = py::list();
    try {
        build_core(self);
    } catch (...) {
        // Recorded for wait_for_ready: a thread waiting for the core must
        // learn that none is coming.
        py::type::of(self).attr("creation_failed") = true;
        throw;
    }
}

void start(py::object self) {
    run_error_guarded(
        [] {
            nb::constant("HOME_DIR")
                .attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        },
        true, self.attr("stop"));
    run_core_error_guarded(
        [] { user_config().attr("on_start")(py::module_::import("sys").attr("argv")); }, true);
}

void run(py::object self) {
    run_error_guarded(
        [&] {
            // A debugger's trace that the command line held back for the
            // start-up is stored already, and stays.
            py::object speedups = member(kSpeedups, "speedups");
            py::object trace = py::module_::import("sys").attr("gettrace")();
            if (!trace.is_none() || speedups.attr("stored_trace").is_none())
                speedups.attr("store_trace")(trace);
            test_hooks().attr("on_core_start")();
            self.attr("watcher").attr("start")();
        },
        true);
    self.attr("run_target")();
}

void run_target(py::object self) {
    run_error_guarded([] { member(kImportHook, "install_import_hook")(); }, true);
    try {
        self.attr("target").attr("run_as_main")();
    } catch (py::error_already_set& error) {
        if (error.matches(error_types().user_code)) {
            nb::glue("exit_with_code")(1);
            throw;  // only a replaced os._exit gets here
        }
        if (error.matches(PyExc_KeyboardInterrupt)) return;
        throw;
    }
    nb::glue("exit_with_code")(0);
}

void stop(py::object self) {
    nb::logger().attr("info")("On exit");
    py::object watcher = py::getattr(self, "watcher", py::none());
    if (!watcher.is_none()) watcher.attr("stop")();
    nb::logger().attr("flush")(py::arg("wait") = true);
}

void on_sigint(py::object self, py::object, py::object) {
    self.attr("stop")();
    // os._exit writes nothing of the streams' buffers: flush what the
    // program printed, quietly, as the orderly exit does.
    py::module_ sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        nb::run_catching([&] {
            py::object s = sys.attr(stream);
            if (!s.is_none()) s.attr("flush")();
        });
        PyErr_Clear();
    }
    py::module_::import("os").attr("_exit")(0);
    // Only a replaced os._exit returns.
    PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
    throw py::error_already_set();
}

py::object class_index_of(py::object self) {
    py::dict fields = self.attr("__dict__");
    if (PyObject* made = PyDict_GetItemString(fields.ptr(), "class_index"))
        return py::reinterpret_borrow<py::object>(made);
    py::object index = member(kClassIndexModule, "ClassIndex")(self);
    // Two threads that both made one keep the first.
    return py::reinterpret_borrow<py::object>(
        check(PyDict_SetDefault(fields.ptr(), py::str("class_index").ptr(), index.ptr())));
}

void set_class_index(py::object self, py::object index) {
    self.attr("__dict__")["class_index"] = index;
}

py::object current_core(py::object) { return stored_core(); }

bool is_started(py::object cls) { return !current_core(cls).is_none(); }

void wait_for_ready(py::object cls) {
    using namespace std::chrono_literals;
    while (!is_started(cls)) {
        if (nb::truthy(py::getattr(cls, "creation_failed", py::bool_(false)))) return;
        {
            py::gil_scoped_release release;
            std::this_thread::sleep_for(100ms);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

py::object make_debugger_bridge() {
    return py::module_::import("tessaro.reloader.debugger_bridge").attr("DebuggerBridge")();
}

py::object make_plugin_manager(py::object core) {
    py::object plugins = py::module_::import("tessaro.reloader.plugins");
    py::object manager_class = py::getattr(plugins, "FrameworkPluginManager", py::none());
    if (manager_class.is_none()) manager_class = member(kCoreModule, "BarePluginManager");
    return manager_class(core);
}

// Until the plug-in manager exists: one without plug-in classes, which
// answers every call as a manager with no active plug-in would.
void bind_plugin_manager_stand_in(py::module_& module) {
    auto nothing = [](py::args) {};
    module.attr("BarePluginManager") =
        ClassBuilder(module, "BarePluginManager")
            .doc("A plug-in manager without plug-in classes: no plug-in ever becomes active.")
            .method(
                "__init__",
                [](py::object self, py::object core) {
                    self.attr("core") = core;
                    self.attr("plugins") = py::list();
                    self.attr("plugin_classes") = py::list();
                    self.attr("announced_modules") = py::list();
                },
                py::arg("core"))
            // Recorded, so that the import hook's seen test skips the call
            // for the module's later imports.
            .method(
                "on_module_imported",
                [](py::object self, py::object module) {
                    self.attr("announced_modules").attr("append")(module);
                },
                py::arg("module"))
            .method("on_before_reload", [nothing](py::object, py::args a) { nothing(a); })
            .method("on_after_reload", [nothing](py::object, py::args a) { nothing(a); })
            .method("on_other_modify", [nothing](py::object, py::args a) { nothing(a); })
            .method("collect_object_kinds", [](py::object) { return py::list(); })
            .build();
}

}  // namespace ts::core
