// The module tessaro.reloader.core.core, put together from the core's files:
// Core (a genuine Python class with C++ method bodies; plug-ins, the command
// line and rewritten user code reach its fields as plain attributes), its
// class-level configuration and settings, and the collaborator factories.
#include "core/core.hpp"
#include "core/core_ops.hpp"
#include "core/core_support.hpp"
#include "core/user_config.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace core {

// Core is looked up again on each call, so a replaced class or `config` is obeyed. The object
// returned is shared: creating a core inserts its own globs into the `watched_paths` of this very
// configuration.
py::object user_config() { return member(kCoreModule, "Core").attr("config"); }
py::object core_settings() { return member(kCoreModule, "Core").attr("settings"); }

}  // namespace core

// Registration only defines things. The two lazy values run their functions at first read, by
// which time Core and CoreSettings can be found on the module by name.
void register_core_module(py::module_& core_package) {
    using namespace core;
    py::module_ module = make_submodule(core_package, "core", "The reload core of a run.");
    set_all(module, {"Core", "CoreSettings", "load_user_config"});
    bind_user_config(module);
    // make_plugin_manager fetches BarePluginManager from this module by name when the plug-ins
    // package has no FrameworkPluginManager, or has None there.
    bind_plugin_manager_stand_in(module);
    module.def("make_plugin_manager", &make_plugin_manager, py::arg("core"),
               "The plug-in manager the core is created with.");
    // Creation turns an ImportError from this factory into None and goes on without code injector
    // and frame reloader; any other error ends the creation.
    module.def(
        "make_debugger_bridge", &make_debugger_bridge,
        "The debugger bridge, made when the frame engine is on; ImportError when there is none.");

    // The owner argument is ignored. Creating a core reads this value first, inside its guarded
    // part, so a configuration that raises there also sets `creation_failed`.
    py::object config = lazy_class_value(
        module, py::cpp_function([](py::object) { return load_user_config(); }),
        "The user configuration (tessaro_config.py), loaded on first read, once per process.");
    // Reading `settings` first is enough: the function reads `config` from the owner, which loads
    // the configuration if nothing has yet.
    py::object settings =
        lazy_class_value(module, py::cpp_function([](py::object owner) {
                             return member(kCoreModule, "CoreSettings")(owner.attr("config"));
                         }),
                         "The CoreSettings of `config`, made on first read.");

    // `creation_failed` starts false on the class, and a failed __init__ sets it true there, since
    // waiting threads have no instance to ask. wait_for_ready then returns although no core
    // exists, so its return alone does not prove that current() gives one.
    py::object cls =
        ClassBuilder(module, "Core")
            .doc(
                "Holds the reload machinery of a run together: made once per process, just before "
                "the\n"
                "target runs, and published in builtins when its creation ends. Reached from\n"
                "anywhere through Core.current() or tessaro.reloader.core_access.")
            .attr("config", config)
            .attr("settings", settings)
            .attr("creation_failed", py::bool_(false))
            .method("__init__", &create_core, py::arg("root"), py::arg("target"))
            // The object model is loaded for the first reload (or the first
            // reader), not with the core.
            .property("class_index", &class_index_of, &set_class_index)
            .classmethod("current", &current_core)
            .classmethod("is_started", &is_started)
            .classmethod("wait_for_ready", &wait_for_ready)
            .method("start", &start)
            .method("run", &run)
            .method("run_target", &run_target)
            .method("stop", &stop)
            // The orderly exit (exit_with_code) calls the core's stop by this name.
            .method("on_exit",
                    [](py::object self) {
                        // Called through the attribute, so a replaced `stop` is obeyed. It halts
                        // the watcher and flushes the log before the exit steps; if it raises,
                        // they do not run.
                        self.attr("stop")();
                        run_exit_steps();
                    })
            .method("on_sigint", &on_sigint, py::arg("signum"), py::arg("frame"))
            .method("on_any_file_event", &on_any_file_event, py::arg("path"))
            .method("on_file_created", &on_file_created, py::arg("path"))
            .method("on_file_deleted", &on_file_deleted, py::arg("path"))
            .method("on_file_moved", &on_file_moved, py::arg("source"), py::arg("destination"))
            .method("on_multiple_files_modified", &on_multiple_files_modified, py::arg("paths"))
            .method("on_other_file_modified", &on_other_file_modified, py::arg("path"))
            .method("notify_other_file_modified", &notify_other_file_modified, py::arg("path"))
            .method("on_file_modified", &on_file_modified, py::arg("path"))
            .method("handle_desync", &handle_desync, py::arg("paths"), py::arg("log_fields"),
                    py::arg("undo_reload") = false)
            .method("full_reload", &full_reload, py::arg("paths"), py::arg("log_fields"))
            .method("reload_file", &reload_file, py::arg("path"))
            .build();
    // Until this assignment user_config() and core_settings() have no Core to read.
    module.attr("Core") = cls;
}

}  // namespace ts
