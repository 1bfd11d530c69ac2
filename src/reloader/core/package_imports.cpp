// tessaro.reloader.package_imports: one namespace with the main names of
// every subsystem, for tools and interactive use. No module of the package
// imports it. Its build only imports and binds, in a fixed order; an error
// of one import leaves the hub's own import with that error.
#include <initializer_list>

#include "core/core.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kPackage = "tessaro.reloader.";

py::module_ sub(const char* name) {
    return py::module_::import((std::string(kPackage) + name).c_str());
}

void bind_names(py::handle hub, py::handle module, std::initializer_list<const char*> names) {
    for (const char* name : names) hub.attr(name) = module.attr(name);
}

// Every public name: the export list where there is one, else every name
// that does not begin with an underscore.
void bind_everything(py::handle hub, py::handle module) {
    if (py::hasattr(module, "__all__")) {
        reexport_all(hub, module);
        return;
    }
    for (py::handle name : py::module_::import("builtins").attr("dir")(module)) {
        std::string text = py::str(name);
        if (!text.empty() && text[0] != '_') hub.attr(name) = module.attr(name);
    }
}

}  // namespace

void register_package_imports(py::module_& extension) {
    py::module_ hub =
        make_submodule(extension, "package_imports", "The main names of every subsystem.");
    bind_names(hub, py::module_::import("pathlib"), {"Path"});
    hub.attr("tessaro") = py::module_::import("tessaro");
    hub.attr("reloader") = py::module_::import("tessaro.reloader");

    hub.attr("public") = sub("public");
    hub.attr("crash_reporter") = sub("errors.crash_reporter");
    hub.attr("source") = sub("source");

    bind_everything(hub, sub("errors.test_hooks"));
    bind_everything(hub, sub("debugger_bridge"));
    bind_names(hub, sub("config"), {"BaseConfig"});
    bind_everything(hub, sub("context.constants"));
    bind_everything(hub, sub("watch.file_watcher"));

    hub.attr("watchdog") = py::module_::import("watchdog");
    hub.attr("events") = py::module_::import("watchdog.events");

    bind_names(hub, sub("core.core"), {"Core"});
    bind_names(hub, sub("errors.error_guards"), {"DetailedError"});
    hub.attr("import_hook") = sub("imports.import_hook");
    bind_names(hub, sub("context.logging_facility"), {"logger"});
    hub.attr("runtime_utils") = sub("runtime_utils");

    bind_everything(hub, sub("context.enums"));
    bind_names(hub, sub("cli"),
               {"CoreRunner", "ChildProcessLauncher", "PathScriptTarget", "FileTarget",
                "PythonTarget", "ModuleTarget"});
    bind_names(hub, sub("environ"), {"env"});

    bind_everything(hub, sub("errors.error_guards"));
    bind_everything(hub, sub("frames.frame_reload"));
    bind_names(hub, sub("context.logging_facility"), {"Logger", "logger"});

    bind_names(hub, sub("reload_model"),
               {"ReloadAction", "ClassObject", "FunctionObject", "DecoratedClosureObject",
                "MethodObject", "ModuleObject", "ReloadObject", "VariableObject"});
    hub.attr("module_reload") = sub("reload_model.module_reload");
    bind_names(hub, sub("reload_model.class_index"), {"ClassIndex"});
    bind_everything(hub, sub("reload_model.module_reload"));

    bind_names(hub, sub("core.patcher"), {"PatcherRegistry"});
    bind_everything(hub, sub("runtime_utils.path_anonymiser"));

    py::module_ source = sub("source");
    hub.attr("source") = source;
    bind_names(hub, source,
               {"BaseAstNode", "NamedNode", "SourceRegistry", "ParsedModule", "ModuleKeyCache",
                "diff_source_lines"});

    bind_names(hub, sub("plugins"), {"FrameworkPluginManager", "PandasPlugin"});

    bind_everything(hub, sub("runtime_utils.source_text_utils"));
    bind_everything(hub, sub("runtime_utils.code_object_tools"));
    bind_everything(hub, sub("cli"));

    for (const char* name :
         {"runtime_utils.colors", "runtime_utils.frame_utils", "runtime_utils",
          "runtime_utils.interpreter_glue", "polling", "plugins.page_reloader"}) {
        bind_everything(hub, sub(name));
    }
    bind_names(hub, py::module_::import("tessaro.__version__"), {"version"});
    hub.attr("tessaro") = py::module_::import("tessaro");
}

}  // namespace ts
