#include "plugins/plugin_base.hpp"

#include <array>

#include "context/logging_facility.hpp"
#include "context/lookup.hpp"
#include "cpython/frames.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr std::array<const char*, 3> kMementoHooks = {
    "create_function_memento", "create_class_memento", "create_module_memento"};

constexpr const char* kFrameReloadModule = "tessaro.reloader.frames.frame_reload";

// The map from breakpoint files (pydevd's canonical form) to the names of
// the functions that hold their breakpoints, with what it was built from:
// the bridge, the current folder, and a copy of the table down to the
// per-file dictionaries. pydevd replaces a file's dictionary on every
// change, but the copy also catches one edited in place; the breakpoint
// objects themselves are compared by identity, as pydevd never edits them.
struct BreakpointCache {
    py::object bridge;
    py::object folder;
    py::object table;
    py::dict functions;
};

// The frame a memento hook is asked for: the guarded frame of the factory
// call in progress (none while the frame module is not loaded, as then no
// factory can run), else the innermost Python frame, which is the caller of
// this (native) check.
py::object examined_frame() {
    py::object frame_reload = module_if_loaded(kFrameReloadModule);
    if (!frame_reload.is_none()) {
        py::object guarded = py::getattr(frame_reload, "guarded_frame", py::none());
        if (!guarded.is_none()) {
            py::object frame = guarded.attr("get")();
            if (!frame.is_none()) return frame;
        }
    }
    Ref<PyFrameObject> current = cpython::current_frame();
    if (!current) return py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current.get()));
}

// pydevd's form of a file name: made absolute against `folder` first, since
// pydevd resolves a relative name through sys.path instead.
py::object canonical_path(py::handle name, py::handle folder) {
    py::module_ os_path = cached_import("os.path");
    py::object absolute = truthy(os_path.attr("isabs")(name))
                              ? py::reinterpret_borrow<py::object>(name)
                              : os_path.attr("join")(folder, name);
    return cached_import("pydevd_file_utils").attr("canonical_normalized_path")(absolute);
}

py::dict breakpoint_functions(py::handle bridge, py::handle folder) {
    py::dict table = bridge.attr("breakpoints_copy")();
    BreakpointCache& cache = State::get().slot<BreakpointCache>();
    if (cache.bridge && cache.bridge.is(bridge) && cache.folder.equal(folder) &&
        cache.table.equal(table)) {
        return cache.functions;
    }
    py::dict copy;
    py::dict functions;
    for (auto [file, breakpoints] : table) {
        auto by_line = py::reinterpret_steal<py::dict>(check(PyDict_Copy(breakpoints.ptr())));
        copy[file] = by_line;
        py::set names;
        for (auto entry : by_line) names.add(entry.second.attr("func_name"));
        // Two names of one file: the later one in the table wins.
        functions[canonical_path(file, folder)] = names;
    }
    cache.bridge = py::reinterpret_borrow<py::object>(bridge);
    cache.folder = py::reinterpret_borrow<py::object>(folder);
    cache.table = copy;
    cache.functions = functions;
    return functions;
}

bool caller_has_breakpoint(py::object self) {
    py::object core = self.attr("manager").attr("core");
    py::object bridge = py::getattr(core, "debugger_bridge", py::none());
    if (bridge.is_none() || !truthy(bridge.attr("py_db"))) return false;
    py::object frame = examined_frame();
    if (frame.is_none()) return false;
    py::object code = frame.attr("f_code");
    py::object folder = cached_import("os").attr("getcwd")();
    py::dict functions = breakpoint_functions(bridge, folder);
    if (py::len(functions) == 0) return false;
    py::object names = functions.attr("get")(canonical_path(code.attr("co_filename"), folder));
    return !names.is_none() &&
           check(PySequence_Contains(names.ptr(), code.attr("co_name").ptr())) == 1;
}

void post_init(py::object self) {
    py::object logger = shared_logger().attr("prefixed")(self.attr("name"));
    self.attr("logger") = logger;
    logger.attr("info")("Creating plugin");
}

bool has_name(py::object, py::object obj, py::object name) {
    if (!py::hasattr(obj, "__name__")) return false;
    return py::getattr(obj, "__name__").equal(name);
}

// The scope a plug-in's default patch_scope gives: entering yields the pair
// unchanged, leaving changes nothing and lets any error pass.
py::object build_pair_scope(py::module_& module) {
    return ClassBuilder(module, "PatchScope")
        .doc("The default patch scope: yields (first, second) unchanged and changes nothing.")
        .method(
            "__init__",
            [](py::object self, py::object first, py::object second) {
                self.attr("pair") = py::make_tuple(first, second);
            },
            py::arg("first"), py::arg("second"))
        .method("__enter__", [](py::object self) { return self.attr("pair"); })
        .method("__exit__", [](py::object, py::args) { return false; })
        .build();
}

py::object build_framework_plugin(py::module_& module, py::object pair_scope) {
    py::object any = cached_import("typing").attr("Any");
    py::object field = dataclass_field();
    py::object not_implemented = py::reinterpret_borrow<py::object>(Py_NotImplemented);
    auto nothing = [](py::object, py::args) {};
    auto no_memento = [](py::object) { return py::none(); };
    py::object cls =
        ClassBuilder(module, "FrameworkPlugin")
            .doc(
                "The base of the framework plug-ins: `cls(manager)` sets `logger`, prefixed with\n"
                "the class's `name`, and logs \"Creating plugin\". Every hook does nothing until\n"
                "a plug-in overrides it. Plug-ins compare by identity.")
            .annotation("manager", any)
            .annotation("logger", any)
            .attr("logger", field(py::arg("init") = false, py::arg("repr") = false))
            .attr("name", not_implemented)
            .method("__post_init__", &post_init)
            .method("__repr__",
                    [](py::object self) {
                        return py::str("{}(name={!r})")
                            .format(py::type::of(self).attr("__qualname__"), self.attr("name"));
                    })
            .method("on_module_imported", nothing)
            .method("caller_has_breakpoint", &caller_has_breakpoint)
            .method(
                "patch_scope",
                [pair_scope](py::object, py::object first, py::object second) {
                    return pair_scope(first, second);
                },
                py::arg("first"), py::arg("second"))
            .method("enable", [](py::object) {})
            .method(kMementoHooks[0], no_memento)
            .method(kMementoHooks[1], no_memento)
            .method(kMementoHooks[2], no_memento)
            .method("on_other_modify", nothing)
            .method("on_before_reload", nothing)
            .method("on_after_reload", nothing)
            .method("get_object_kinds", [](py::object) { return py::list(); })
            .method("has_name", &has_name, py::arg("obj"), py::arg("name"))
            .build();
    cls = dataclass_maker()(py::arg("eq") = false, py::arg("repr") = false)(cls);
    py::dict defaults;
    for (const char* hook : kMementoHooks) defaults[hook] = cls.attr(hook);
    cls.attr("__ts_default_hooks__") = defaults;
    return cls;
}

py::object build_plugin_memento(py::module_& module) {
    py::object memento = import_submodule("memento_base").attr("Memento");
    py::object cls = ClassBuilder(module, "PluginMemento", py::make_tuple(memento))
                         .doc(
                             "A memento made by a plug-in (`plugin`). Subclasses give restore()\n"
                             "and cleanup() their meaning, calling the base first.")
                         .annotation("plugin", cached_import("typing").attr("Any"))
                         .build();
    return dataclass_maker()(py::arg("repr") = false)(cls);
}

}  // namespace

void register_plugin_base(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "plugin_base",
                       "The base of the framework plug-ins and of their mementos.");
    py::object pair_scope = build_pair_scope(module);
    module.attr("PatchScope") = pair_scope;
    module.attr("FrameworkPlugin") = build_framework_plugin(module, pair_scope);
    module.attr("PluginMemento") = build_plugin_memento(module);
    set_all(module, {"FrameworkPlugin", "PluginMemento"});
}

}  // namespace ts
