// ModuleUpdate: the action that brings one loaded module up to date with its
// file; ModuleRegistry: the core's table of loaded modules by file.
//
// An update moves three things together onto the sandbox's text at its last
// step: the module's `sym`, its `parsed_module` and the source registry's
// entries for the path (which the sandbox's parse already took). A failure
// before that step puts the registry's entries back before the error leaves;
// undo moves all three back. Otherwise a typo would leave the registry
// describing text that never ran, and later reloads would find the wrong
// users of a name.
#include "core_access.hpp"
#include "errors/neighbours.hpp"
#include "reload_model/module_parts.hpp"
#include "reload_model/node_support.hpp"
#include "reload_model/value_compare.hpp"
#include "source/parsed_module.hpp"
#include "source/registry.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::module_reload {

using objects::is_a;
using objects::optional_attr;
using objects::truthy;

namespace {

constexpr const char* kAnonymiser = "tessaro.reloader.runtime_utils.path_anonymiser";
constexpr const char* kSavedEntries = "_saved_entries";
constexpr const char* kSavedDoc = "_saved_doc";
constexpr const char* kSavedAnnotations = "_saved_annotations";
constexpr const char* kSandbox = "_sandbox";

// --- the source registry's entries of one file ------------------------------------

// (module or None, key or None, path of the name or None, name) as the
// source registry holds them for `path` now.
py::tuple save_entries(py::handle registry, py::handle path, py::handle name) {
    auto get = [&](const char* mapping, py::handle key) {
        return registry.attr(mapping).attr("get")(key);
    };
    return py::make_tuple(get("modules_by_path", path), get("keys_by_path", path),
                          get("paths_by_name", name), name);
}

void restore_entries(py::handle registry, py::handle path, py::tuple saved) {
    py::object modules = registry.attr("modules_by_path");
    if (saved[0].is_none()) {
        modules.attr("pop")(path, py::none());
    } else {
        modules[path] = saved[0];
    }
    if (saved[1].is_none()) {
        py::object dropped = registry.attr("keys_by_path").attr("pop")(path, py::none());
        // The indexes read the path again: it has no key now.
        if (!dropped.is_none()) source::registry_mark_changed(registry, dropped);
    } else if (!py::object(registry.attr("keys_by_path").attr("get")(path)).is(saved[1])) {
        registry.attr("add_key")(saved[1]);
    }
    py::object names = registry.attr("paths_by_name");
    if (saved[2].is_none()) {
        names.attr("pop")(saved[3], py::none());
    } else {
        names[saved[3]] = saved[2];
    }
}

// --- ModuleUpdate ---------------------------------------------------------------------

py::object update_module(py::object self) {
    return self.attr("module_map")[self.attr("module_key")];
}

py::list create_for(py::object cls, py::object path) {
    py::object mapping = running_core().attr("module_registry")[path];
    py::list updates;
    for (auto [name, module] : py::dict(mapping)) {
        updates.append(cls(py::arg("module_map") = mapping, py::arg("module_key") = name,
                           py::arg("obj") = module));
    }
    return updates;
}

py::list sorted_by_order(py::list actions) {
    py::object key = cached_import("operator").attr("attrgetter")("action_order");
    return cached_import("builtins")
        .attr("sorted")(actions, py::arg("key") = key, py::arg("reverse") = true);
}

void execute_steps(py::object self, py::object actions);

// The collector off for an update, as GcDisabled. What the update made and
// kept (the new tree, the new text's functions and classes, the source
// keys) is alive until a later update releases it, and then only a full
// pass frees it (the trees hold cycles): at 10,000 lines it was some 29,000
// objects, which the first young pass after the update walked for 5 ms and
// a middle pass walked again, each finding nothing to free. So when the
// update ends, everything tracked moves to the oldest generation at once
// (freeze and unfreeze: two list splices). Not while the program keeps
// objects frozen itself: unfreezing would hand its frozen heap back to the
// collector.
//
// Moved that way, the objects pass by the collector's count of survivors,
// which alone starts its full passes: the update counts them instead
// (UpdatesAdded), for the passes after saves, as the youngest generation's
// count when it ends (objects made less those freed, the collector off
// meanwhile), read before the freeze clears it.
void move_to_oldest(py::handle gc) {
    gc.attr("freeze")();
    gc.attr("unfreeze")();
}

class UpdateCollectorOff {
public:
    UpdateCollectorOff() : was_enabled_(PyGC_Disable() != 0) {}
    ~UpdateCollectorOff() {
        if (!was_enabled_) return;
        ErrorStash stash;
        Py_ssize_t added = -1;
        try {
            py::module_ gc = cached_import("gc");
            if (gc.attr("get_freeze_count")().cast<Py_ssize_t>() == 0) {
                added = py::tuple(gc.attr("get_count")())[0].cast<Py_ssize_t>();
                move_to_oldest(gc);
            }
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("moving an update's objects to the oldest generation");
        }
        PyGC_Enable();
        if (added > 0) State::get().slot<UpdatesAdded>().count += added;
    }
    UpdateCollectorOff(const UpdateCollectorOff&) = delete;
    UpdateCollectorOff& operator=(const UpdateCollectorOff&) = delete;

private:
    bool was_enabled_;
};

// Trees are built from the kept bytes before the new text is read: the live
// module's, and every registered module's for the search of name users.
// Their key-cache entries wait for the program to be idle. The background
// pass starts no module meanwhile.
void execute(py::object self, py::object actions) {
    // The collector waits for the whole update, as it does while a tree is
    // processed: building the two object trees and running the new text
    // would otherwise trigger full collections of the program's heap.
    UpdateCollectorOff collector_off;
    py::object pass = import_hook_source_pass();
    if (!pass) return execute_steps(self, actions);
    py::object pause = pass.attr("paused")();
    pause.attr("__enter__")();
    auto failure = neighbours::run_catching([&] {
        ensure_tree(self.attr("module"));
        source::build_for_reload(py::none());
        execute_steps(self, actions);
    });
    pause.attr("__exit__")(py::none(), py::none(), py::none());
    if (failure) throw std::move(*failure);
}

// A module's `__annotations__` entry, or an empty tuple when it has none.
py::tuple own_annotations(py::handle globals) {
    py::str name("__annotations__");
    PyObject* found = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found == nullptr ? py::tuple() : py::make_tuple(py::handle(found));
}

void put_annotations(py::handle globals, py::tuple entry) {
    py::str name("__annotations__");
    if (py::len(entry) == 0) {
        if (check(PyDict_Contains(globals.ptr(), name.ptr())) == 1)
            check(PyDict_DelItem(globals.ptr(), name.ptr()));
        return;
    }
    check(PyDict_SetItem(globals.ptr(), name.ptr(), py::object(entry[0]).ptr()));
}

// `X: int = 1` keeps `1` for X's own node: the annotation is the module's
// `__annotations__`, which only this step brings over. A module without one
// counts as an empty one; the entries the edit left keep their live values.
void follow_annotations(py::dict own, py::handle globals, py::handle sandbox_globals) {
    py::tuple before = own_annotations(globals);
    py::tuple after = own_annotations(sandbox_globals);
    py::object old_map = py::len(before) ? py::object(before[0]) : py::dict();
    py::object new_map = py::len(after) ? py::object(after[0]) : py::dict();
    py::object taken = objects::annotations_to_take(old_map, new_map);
    if (!taken) return;
    own[kSavedAnnotations] = before;
    put_annotations(globals, py::len(after) ? py::make_tuple(taken) : py::tuple());
}

void execute_steps(py::object self, py::object actions) {
    self.attr("record_executed")(actions);
    py::object module = self.attr("module");
    module.attr("process_module")();
    self.attr("saved_node") = module.attr("sym");
    py::dict own = self.attr("__dict__");
    own["_saved_parsed_module"] = module.attr("parsed_module");
    py::object registry = module.attr("source_registry");
    py::object path = module.attr("path");
    own[kSavedEntries] = save_entries(registry, path, py::str(module.attr("full_name")));

    py::object sandbox;
    auto failure = neighbours::run_catching([&] {
        sandbox =
            classes().sandbox(py::arg("path") = path, py::arg("obj_name") = module.attr("name"),
                              py::arg("fullname") = py::str(module.attr("full_name")));
        // Kept until release: the child actions' new nodes are the sandbox's.
        own[kSandbox] = sandbox;
        sandbox.attr("load_module")();
        py::list children =
            sorted_by_order(py::list(module.attr("compare")(py::arg("new") = sandbox)));
        py::object update = classes().update;
        for (py::handle child : children) {
            // A module already updated in this reload (a cycle of imports,
            // or a user reached twice) runs its text once.
            if (is_a(child, update) && truthy(child.attr("module").attr("is_in_updates")(actions)))
                continue;
            child.attr("execute")(actions);
            child.attr("after_execute")();
        }
        // The module's docstring and annotations follow the new text (no
        // child tracks them).
        py::object live = module.attr("py_obj");
        py::object old_doc = live.attr("__dict__").attr("get")("__doc__");
        py::object new_doc = sandbox.attr("py_obj").attr("__dict__").attr("get")("__doc__");
        if (!objects::equal(old_doc, new_doc)) {
            own[kSavedDoc] = py::make_tuple(old_doc);
            live.attr("__doc__") = new_doc;
        }
        follow_annotations(own, live.attr("__dict__"), sandbox.attr("py_obj").attr("__dict__"));
    });
    if (failure) {
        restore_entries(registry, path, py::tuple(own[kSavedEntries]));
        throw std::move(*failure);
    }
    py::object parsed = sandbox.attr("parsed_module");
    module.attr("set_node")(sandbox.attr("sym"));
    module.attr("parsed_module") = parsed;
    // The sandbox's parse registered its module; a nested reload may have
    // moved the entries since, so they are set once more here.
    py::object key = optional_attr(parsed, "key");
    py::tuple now = py::make_tuple(parsed, key ? key : py::object(py::none()), path,
                                   py::str(module.attr("full_name")));
    restore_entries(registry, path, now);
}

void undo(py::object self) {
    py::dict own = self.attr("__dict__");
    // An update that failed before it saved anything has nothing to put back.
    if (!own.contains("saved_node")) return;
    py::object module = self.attr("module");
    module.attr("set_node")(own["saved_node"]);
    module.attr("parsed_module") = own["_saved_parsed_module"];
    restore_entries(module.attr("source_registry"), module.attr("path"),
                    py::tuple(own[kSavedEntries]));
    if (own.contains(kSavedDoc))
        module.attr("py_obj").attr("__doc__") = py::tuple(own[kSavedDoc])[0];
    if (own.contains(kSavedAnnotations))
        put_annotations(module.attr("py_obj").attr("__dict__"), own[kSavedAnnotations]);
}

// The sandbox's tree is a web of cycles (children and parents, and the
// module node that is its own `mod`). Its module's namespace and the user's
// objects in it are left alone: a function the new text made may live on
// in the program (a callback in a new value), with that namespace as its
// globals.
void release(py::object self) {
    py::object sandbox = py::dict(self.attr("__dict__")).attr("pop")(kSandbox, py::none());
    if (sandbox.is_none()) return;
    objects::release_tree(sandbox);
    sandbox.attr("mod") = py::none();
}

// The text of an update whose module left the registry (a full reload
// clears it) still names the module it was made for: repr never raises.
py::object update_text(py::object self, bool anonymise) {
    py::object module = self.attr("module_map").attr("get")(self.attr("module_key"));
    if (module.is_none()) module = self.attr("obj");
    py::object name = module.attr("full_name");
    if (anonymise)
        name =
            cached_import(kAnonymiser).attr("path_anonymiser").attr("anonymise_dotted_name")(name);
    return py::str("Update Module: ") + py::str(name);
}

// --- ModuleRegistry -------------------------------------------------------------------

// Keys are absolute paths, as the import hook forms them (not resolved: a
// symlinked folder keeps its own name). A relative path is made absolute
// against the current folder, so every caller meets the same key.
py::object path_key(py::object path) {
    py::module_ pathlib = cached_import("pathlib");
    // The core's own paths (the watcher's, the import hook's) are absolute
    // paths of the concrete class already, and are looked up several times
    // a reload: such a path is its own key, where Path() would copy it.
    // Only the concrete class: Path() turns a subclass into it.
    if (py::type::handle_of(path).is(pathlib.attr("PosixPath"))) {
        // The first character only: a name of undecodable bytes has no
        // UTF-8 form.
        py::str text(path);
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '/')
            return path;
    }
    py::object key = pathlib.attr("Path")(path);
    if (!truthy(key.attr("is_absolute")())) key = key.attr("absolute")();
    return key;
}

void registry_post_init(py::object self) {
    py::object cache =
        cached_import("tessaro.reloader.reload_model.module_reload").attr("BytecodeCache");
    self.attr("bytecode_cache") =
        cache(self.attr("core").attr("root"), py::arg("name") = "bytecode");
}

py::object registry_create_for(py::object self, py::object py_obj, py::object path) {
    py::object parts = cached_import("tessaro.reloader.runtime_utils.interpreter_glue")
                           .attr("split_name")(py::str(py_obj.attr("__name__")));
    py::object name = parts[py::int_(py::len(parts) - 1)];
    py::object module = classes().module_object(
        py::arg("py_obj") = py_obj, py::arg("path") = path_key(path), py::arg("obj_name") = name);
    self.attr("add")(module);
    return module;
}

}  // namespace

py::object import_hook_source_pass() {
    py::object hook =
        cached_import("sys").attr("modules").attr("get")("tessaro.reloader.imports.import_hook");
    if (hook.is_none()) return py::object();
    return hook.attr("source_pass");
}

void build_module_update(py::module_& module) {
    py::object field = dataclass_field();
    py::object any = cached_import("typing").attr("Any");
    py::object action = import_submodule("reload_model.object_model").attr("ReloadAction");
    py::object cls =
        ClassBuilder(module, "ModuleUpdate", py::make_tuple(action))
            .doc(
                "Brings one loaded module up to date with its changed file: runs the new text in a "
                "sandbox, compares and patches. Make them with ModuleUpdate.create_for(path).")
            .annotation("module_map", any)
            .annotation("module_key", any)
            .annotation("saved_node", any)
            .attr("saved_node", field(py::arg("init") = false, py::arg("repr") = false))
            .attr("action_order", py::int_(50))
            .attr("name", py::str("UpdateModule"))
            .method("__post_init__", [](py::object self) { py::object(self.attr("module")); })
            .property("module", &update_module)
            .classmethod("create_for", &create_for, py::arg("path"))
            .method("execute", &execute, py::arg("executed"))
            .method("undo", &undo)
            .method("before_undo", [](py::object) {})
            .method("release", &release)
            .method("text", [](py::object self) { return update_text(self, false); })
            .method("anonymised_text", [](py::object self) { return update_text(self, true); })
            .method("public_kind",
                    [](py::object self) {
                        return self.attr("public_wrap")(
                            cached_import("tessaro.reloader.public").attr("Update"));
                    })
            .build();
    cls = dataclass_maker()(py::arg("repr") = false, py::arg("eq") = false)(cls);
    classes().update = cls;
    module.attr("ModuleUpdate") = cls;
}

void build_module_registry(py::module_& module) {
    py::object field = dataclass_field();
    py::object any = cached_import("typing").attr("Any");
    py::object defaultdict = cached_import("collections").attr("defaultdict");
    py::object dict_type = cached_import("builtins").attr("dict");
    py::cpp_function new_modules([defaultdict, dict_type] { return defaultdict(dict_type); },
                                 py::name("new_modules"));
    py::object cls =
        ClassBuilder(module, "ModuleRegistry")
            .doc(
                "The loaded user modules by file (absolute path -> full name -> ModuleObject) and "
                "the bytecode cache of their snapshots.")
            .annotation("core", any)
            .annotation("modules", any)
            .attr("modules",
                  field(py::arg("init") = false, py::arg("default_factory") = new_modules,
                        py::arg("repr") = false))
            .annotation("bytecode_cache", any)
            .attr("bytecode_cache", field(py::arg("init") = false, py::arg("default") = py::none(),
                                          py::arg("repr") = false))
            .method("__post_init__", &registry_post_init)
            .method(
                "__getitem__",
                [](py::object self, py::object path) {
                    return self.attr("modules")[path_key(path)];
                },
                py::arg("path"))
            .method(
                "add",
                [](py::object self, py::object module) {
                    self.attr("modules")[path_key(module.attr("path"))][module.attr("full_name")] =
                        module;
                },
                py::arg("module"))
            .method("create_for", &registry_create_for, py::arg("py_obj"), py::arg("path"))
            .method("clear", [](py::object self) { self.attr("modules").attr("clear")(); })
            .build();
    cls = dataclass_maker()(cls);
    classes().registry = cls;
    module.attr("ModuleRegistry") = cls;
}

}  // namespace ts::module_reload
