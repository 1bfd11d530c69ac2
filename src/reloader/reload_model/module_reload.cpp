#include "reload_model/module_reload.hpp"

#include "reload_model/module_parts.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kModule = "tessaro.reloader.reload_model.module_reload";
constexpr const char* kDiskCache = "tessaro.reloader.runtime_utils.disk_cache";
// Where a snapshot read from disk keeps the code its check restored, so that
// the first load_code does not unmarshal the same bytes again. Never stored.
constexpr const char* kCheckedCode = "_checked_code";

py::object unmarshal(py::handle data) {
    return cached_import("marshal").attr("loads")(
        py::memoryview(py::reinterpret_borrow<py::object>(data)));
}

py::object snapshot(py::object, py::object path, py::object code, py::object source_bytes,
                    py::object source_mtime) {
    // Marshal first: a code object it refuses makes no entry (and no stat).
    py::object data = cached_import("marshal").attr("dumps")(code);
    // Always this class, also when called on a subclass: the cache admits
    // this one class by name.
    py::object entry = py::module_::import(kModule).attr("ModuleBytecode")(
        path, py::arg("source_bytes") = source_bytes, py::arg("source_mtime") = source_mtime);
    entry.attr("data") = data;
    return entry;
}

py::object load_code(py::object self) {
    py::dict fields = self.attr("__dict__");
    if (fields.contains(kCheckedCode)) return fields.attr("pop")(kCheckedCode);
    return unmarshal(self.attr("data"));
}

py::dict entry_state(py::object self) {
    py::dict state(self.attr("__dict__"));
    if (state.contains(kCheckedCode)) PyDict_DelItemString(state.ptr(), kCheckedCode);
    return state;
}

// A snapshot counts only if its code comes back: damaged bytes, or an entry
// without any, are refused like foreign data, which the cache removes and
// answers as a miss (a warning, never an error, also in unit runs).
py::object cache_load_entry(py::object self, py::object data) {
    py::module_ disk_cache = py::module_::import(kDiskCache);
    py::object entry = disk_cache.attr("DiskCache").attr("load_entry")(self, data);
    py::object code;
    try {
        code = unmarshal(entry.attr("data"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object refused = disk_cache.attr("ForeignCacheData")(
            py::str("the snapshot's code cannot be restored: {!r}").format(error.value()));
        refused.attr("__cause__") = error.value();
        PyErr_SetObject(py::type::of(refused).ptr(), refused.ptr());
        throw py::error_already_set();
    }
    if (!py::isinstance(code, cached_import("types").attr("CodeType"))) {
        PyErr_SetString(disk_cache.attr("ForeignCacheData").ptr(),
                        "the snapshot holds no code object");
        throw py::error_already_set();
    }
    entry.attr("__dict__")[kCheckedCode] = code;
    return entry;
}

}  // namespace

void register_module_reload(py::module_& package) {
    py::module_ module =
        make_submodule(package, "module_reload",
                       "Module reload: the module kind, the sandbox that runs a changed file's new "
                       "text, the module "
                       "update, the module registry and the bytecode snapshots of loaded modules.");
    set_all(module, {"ModuleObject", "ModuleKindName", "SandboxModule", "ModuleUpdate",
                     "ModuleRegistry", "ModuleBytecode", "BytecodeCache"});
    py::module_ disk_cache = py::module_::import(kDiskCache);
    py::object field = dataclass_field();
    py::object none = py::none();

    py::object entry =
        ClassBuilder(module, "ModuleBytecode", py::make_tuple(disk_cache.attr("CacheEntry")))
            .doc(
                "The compiled code of one module, marshalled (`data`), valid while its source "
                "file's bytes are unchanged. Make it with `snapshot(path, code)`, passing "
                "`source_bytes=` and `source_mtime=` when the code was compiled from bytes "
                "already read.")
            .annotation("data", cached_import("builtins").attr("bytes"))
            .attr("data", field(py::arg("init") = false, py::arg("repr") = false))
            .classmethod("snapshot", &snapshot, py::arg("path"), py::arg("code"), py::kw_only(),
                         py::arg("source_bytes") = none, py::arg("source_mtime") = none)
            .method("load_code", &load_code)
            .method("__getstate__", &entry_state)
            .build();
    entry = dataclass_maker()(entry);
    module.attr("ModuleBytecode") = entry;

    py::object cache =
        ClassBuilder(module, "BytecodeCache", py::make_tuple(disk_cache.attr("DiskCache")[entry]))
            .doc(
                "The disk cache of module bytecode snapshots: `BytecodeCache(root, "
                "name=\"bytecode\")`.")
            .method("load_entry", &cache_load_entry, py::arg("data"))
            .build();
    module.attr("BytecodeCache") = cache;

    module_reload::build_module_object(module);
    module_reload::build_sandbox_module(module);
    module_reload::build_module_update(module);
    module_reload::build_module_registry(module);
}

}  // namespace ts
