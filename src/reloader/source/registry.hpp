// SourceRegistry: the index of every source file the running core has
// parsed, by path and by dotted module name, and the owner of the disk cache
// of module keys.
//
// The registry is a genuine dataclass (its fields are what other subsystems
// read: the file watcher reads `keys_by_path` from its own thread, under the
// GIL). Beside its fields it keeps reverse indexes, in a private attribute,
// so that `keys_using` and `keys_star_importing` cost the size of their answer
// instead of a scan of every key: the object model asks them once per changed
// name. The indexes follow the keys added with `add_key` and the sets that
// parsing fills (`mark_changed` below); a key's sets changed behind the
// registry's back are seen once the key is marked or added again. Both
// queries first build the trees that the import hook's source pass has not
// built yet (build_for_reload): a module without a tree names no users.
//
// All functions: GIL held; may run Python code and raise.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace ts::source {

namespace py = pybind11;

// Makes `module` (a ParsedModule that was built without `add_module`, as the
// module reload builds them) the registered module of its path and name, so
// that the three mappings describe the same file. Does nothing for a registry
// that is not a SourceRegistry.
void registry_adopt(py::handle registry, py::handle module);

// Whether the parsed module is still its registry's module of its path (or
// has no registry): a reload or a rollback may have put a newer one there,
// and a late write or build for the older one would bring it back.
bool still_registered(py::handle parsed);

// The key's `used_names` or `star_imported_modules` may have grown: the
// indexes read them again before the next query.
void registry_mark_changed(py::handle registry, py::handle key);

// Records, while it lives, the module keys that the registry hands out on
// this thread (through get_module and get_module_key): the keys of the other
// modules a module's tree is built from. Scopes nest; only the innermost one
// records, as a module processed on demand records for itself.
class LookupRecorder {
public:
    LookupRecorder();
    ~LookupRecorder();
    LookupRecorder(const LookupRecorder&) = delete;
    LookupRecorder& operator=(const LookupRecorder&) = delete;

    // The keys handed out, without repeats, in order.
    const std::vector<py::object>& keys() const { return keys_; }
    void note(py::handle key);

private:
    std::vector<py::object> keys_;
};

// Creates ModuleKeyCache and SourceRegistry in the source model module.
// ModuleKeyCache needs `ParsedModule.NodeKey` and the classes of the key and
// span families to exist already. GIL: held.
void bind_registry(py::module_& module);

}  // namespace ts::source
