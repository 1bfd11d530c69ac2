/*
 * Keeps parsed modules and their keys by path and by dotted name, and answers which keys use a
 * name or star-import a module. Adding a key only marks its path; the reverse indexes catch up in
 * refresh(), which both queries run first. answer() then tests each candidate against the key as
 * it is now, so a stale index entry yields no wrong key. bind_name() and drop_path() keep the name
 * mapping, its reverse and the indexes in step, and bind_registry() exposes the operations as a
 * Python dataclass.
 */
#include "source/registry.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "source/key_store.hpp"
#include "source/parsed_module.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::source {

namespace {

// A stack of raw pointers for each thread: a recorder adds itself when built and takes itself out
// when destroyed. Only the last one receives notes.
thread_local std::vector<LookupRecorder*> active_recorders;

// dict.get(key) as a new reference, or null.
py::object lookup(py::handle mapping, py::handle key) {
    // An exact dict is read directly. The call returns null both for a missing key and for a
    // failed hash or comparison, so the error state has to be checked to tell them apart. Other
    // mappings, dict subclasses included, go through their own `get`.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_borrow<py::object>(found);
    }
    py::object found = mapping.attr("get")(key);
    return found.is_none() ? py::object() : found;
}

// The default passed to `pop` makes removing an absent key a no-op, which the clean-up functions
// below rely on.
void discard(py::handle mapping, py::handle key) { mapping.attr("pop")(key, py::none()); }

// The registry's private state: reverse indexes and bookkeeping that the
// generated repr and equality of the record must not show. Every member maps
// paths or names with Python semantics (paths are pathlib values, compared
// and hashed as Python compares and hashes them).
struct RegistryIndex {
    py::dict used;      // dotted name -> {path: None}, paths whose key uses the name
    py::dict star;      // module name -> {path: None}, paths whose key star-imports it
    py::dict indexed;   // path -> (used names, star-imported modules) as indexed
    py::dict names_of;  // path -> {name: None}, the names paths_by_name gives it
    py::dict order;     // path -> position of its first add_key (keys_by_path order)
    py::dict changed;   // path -> key, to index again before the next query
    // It only rises, so a path that is dropped and added again sorts last, as it would in a Python
    // dict.
    long long next_position = 0;
};

// Returns null when `_index` is absent or holds something else. The pointer is not owned: it stays
// valid only while the registry keeps its `_index` object.
RegistryIndex* index_of(py::handle registry) {
    py::object held = py::getattr(registry, "_index", py::none());
    if (held.is_none() || !py::isinstance<RegistryIndex>(held)) return nullptr;
    return &held.cast<RegistryIndex&>();
}

// For operations that cannot work without the index; registry_adopt() and registry_mark_changed()
// use index_of() instead and do nothing when it is null.
RegistryIndex& require_index(py::handle registry) {
    RegistryIndex* index = index_of(registry);
    if (index == nullptr) throw py::attribute_error("the registry was not initialised");
    return *index;
}

// A frozen copy lets the index remember the names it was built from, even if the key's own set
// changes later. A missing or None attribute counts as empty.
py::object set_or_empty(py::handle key, const char* name) {
    py::object members = py::getattr(key, name, py::none());
    py::object frozen = py::module_::import("builtins").attr("frozenset");
    return members.is_none() ? frozen() : frozen(members);
}

void remove_holder(py::dict& table, py::handle members, py::handle path) {
    for (py::handle name : members) {
        py::object holders = lookup(table, name);
        if (!holders) continue;
        discard(holders, path);
        // Names without holders are removed, so the table does not grow with every name that was
        // ever used.
        if (PyObject_Length(holders.ptr()) == 0) discard(table, name);
    }
}

void add_holder(py::dict& table, py::handle members, py::handle path) {
    for (py::handle name : members) {
        py::object holders = lookup(table, name);
        if (!holders) {
            holders = py::dict();
            table[name] = holders;
        }
        holders[path] = py::none();
    }
}

// Removes the path by the sets stored at indexing time, not by the key's present ones. If a key
// went from {a, b} to {b, c}, the entry under `a` could not be found from the new set.
void unindex(RegistryIndex& index, py::handle path) {
    py::object previous = lookup(index.indexed, path);
    if (!previous) return;
    py::tuple sets = py::reinterpret_borrow<py::tuple>(previous);
    remove_holder(index.used, sets[0], path);
    remove_holder(index.star, sets[1], path);
    discard(index.indexed, path);
}

void reindex(RegistryIndex& index, py::handle path, py::handle key) {
    unindex(index, path);
    py::object used = set_or_empty(key, "used_names");
    py::object star = set_or_empty(key, "star_imported_modules");
    add_holder(index.used, used, path);
    add_holder(index.star, star, path);
    index.indexed[path] = py::make_tuple(used, star);
}

// Indexes the keys marked since the last query, as they are now.
void refresh(RegistryIndex& index, py::handle registry) {
    if (index.changed.empty()) return;
    // The marks are taken out before the loop, so one made while it runs lands in the new dict and
    // waits for the next query.
    py::dict pending = index.changed;
    index.changed = py::dict();
    py::object keys_by_path = registry.attr("keys_by_path");
    for (auto [path, key] : pending) {
        py::object current = lookup(keys_by_path, path);
        // A mark counts only if its key is still the registered one. A path without a key leaves
        // the indexes, and a mark for a key that has since been replaced by another is passed
        // over.
        if (current && current.is(key)) {
            reindex(index, path, key);
        } else if (!current) {
            unindex(index, path);
        }
    }
}

// Drops every entry of `path`: its module, its key, the names that lead to
// it and its index entries.
void drop_path(py::handle registry, RegistryIndex& index, py::handle path) {
    discard(registry.attr("modules_by_path"), path);
    discard(registry.attr("keys_by_path"), path);
    py::object names = lookup(index.names_of, path);
    if (names) {
        py::object paths_by_name = registry.attr("paths_by_name");
        for (py::handle name : py::list(names)) {
            py::object mapped = lookup(paths_by_name, name);
            // A name that has meanwhile been bound to another path is left alone.
            if (mapped && mapped.equal(path)) discard(paths_by_name, name);
        }
        discard(index.names_of, path);
    }
    unindex(index, path);
    discard(index.order, path);
    discard(index.changed, path);
}

// Records that `name` now leads to `path`; the path it led to before loses
// every entry once no name leads there any more: the module moved, and the
// old file's key must stop answering queries.
void bind_name(py::handle registry, RegistryIndex& index, py::handle name, py::handle path) {
    py::object paths_by_name = registry.attr("paths_by_name");
    // Read before the overwrite, since it is the only record of which path may now have lost its
    // last name.
    py::object previous = lookup(paths_by_name, name);
    paths_by_name[name] = path;
    py::object names = lookup(index.names_of, path);
    if (!names) {
        names = py::dict();
        index.names_of[path] = names;
    }
    names[name] = py::none();
    // Binding a name to the path it already has ends here. If `pkg.mod` moves from a.py to b.py,
    // a.py loses that name below and is dropped, unless another name still leads to it.
    if (!previous || previous.equal(path)) return;
    py::object old_names = lookup(index.names_of, previous);
    if (old_names) {
        discard(old_names, name);
        if (PyObject_Length(old_names.ptr()) != 0) return;
    }
    drop_path(registry, index, previous);
}

bool file_exists(py::handle path) {
    return truthy(py::module_::import("os").attr("path").attr("exists")(path));
}

// The keys of the paths in `holders` that still hold the member, in
// keys_by_path order. Keys of files that are gone are dropped on the way:
// a deleted module uses and imports nothing.
std::vector<py::object> answer(py::handle registry, RegistryIndex& index, const py::object& holders,
                               const char* set_name, py::handle member) {
    std::vector<std::pair<long long, py::object>> found;
    if (!holders) return {};
    py::object keys_by_path = registry.attr("keys_by_path");
    std::vector<py::object> gone;
    // Walks a copy, because the Python calls in the loop, such as the file check, can let other
    // code change the dict.
    for (py::handle path : py::list(holders)) {
        py::object key = lookup(keys_by_path, path);
        if (!key) continue;
        py::object members = py::getattr(key, set_name, py::none());
        // Tested before the file check, so the disk is asked only about keys that would be part of
        // the answer.
        if (members.is_none() || check(PySequence_Contains(members.ptr(), member.ptr())) != 1)
            continue;
        if (!file_exists(path)) {
            gone.push_back(py::reinterpret_borrow<py::object>(path));
            continue;
        }
        py::object position = lookup(index.order, path);
        // A path without a recorded position gets next_position, which is above every assigned
        // one, and so sorts last. The stable sort keeps such paths in the order in which they were
        // found.
        found.emplace_back(position ? position.cast<long long>() : index.next_position, key);
    }
    for (py::object& path : gone) drop_path(registry, index, path);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<py::object> keys;
    for (auto& entry : found) keys.push_back(std::move(entry.second));
    return keys;
}

// Reports a key to the innermost recorder of this thread; without one, or without a key, nothing
// happens.
void note_key(py::handle key) {
    if (!active_recorders.empty() && key && !key.is_none()) active_recorders.back()->note(key);
}

// --- the record's operations ---------------------------------------------------

void registry_post_init(py::object self) {
    py::object core = self.attr("core");
    py::object cache_class = py::module_::import("tessaro.reloader.source").attr("ModuleKeyCache");
    self.attr("disk_cache") =
        cache_class(py::arg("root") = core.attr("root"), py::arg("name") = "sources");
    // Wrapping an existing dict in py::dict refers to that same dict, so this writes to the
    // instance itself. As `_index` is no declared field, the dataclass leaves it out of repr and
    // equality.
    py::dict(self.attr("__dict__"))["_index"] = py::cast(RegistryIndex());
}

// Empties the modules only. Keys, names and index entries stay, so the two queries and
// registry_get_module_key() still answer afterwards.
void registry_clear(py::object self) { self.attr("modules_by_path").attr("clear")(); }

py::set registry_keys_star_importing(py::object self, py::object module) {
    // Comes before refresh(), so that a key marked as changed during this call is indexed in time
    // for the answer.
    build_for_reload(py::none());
    RegistryIndex& index = require_index(self);
    refresh(index, self);
    py::object target = module.attr("dotted_name");
    py::set result;
    for (py::object& key :
         answer(self, index, lookup(index.star, target), "star_imported_modules", target)) {
        result.add(key);
    }
    return result;
}

// Returns a list in the order the paths were first added, where registry_keys_star_importing()
// returns an unordered set.
py::list registry_keys_using(py::object self, py::object name) {
    build_for_reload(py::none());
    RegistryIndex& index = require_index(self);
    refresh(index, self);
    py::list result;
    for (py::object& key : answer(self, index, lookup(index.used, name), "used_names", name))
        result.append(key);
    return result;
}

// An unknown path raises KeyError here, while registry_find() returns None for it.
py::object registry_getitem(py::object self, py::object path) {
    return self.attr("keys_by_path")[path];
}

py::object registry_add_module(py::object self, py::object path, py::object dotted_name) {
    RegistryIndex& index = require_index(self);
    // Built first: a module that cannot be built leaves the mappings alone.
    py::object module = py::module_::import("tessaro.reloader.source")
                            .attr("ParsedModule")(py::arg("path") = path,
                                                  py::arg("module_name") = py::str(dotted_name));
    self.attr("modules_by_path")[path] = module;
    // If the name led to another file before, this can drop that file's module and key.
    bind_name(self, index, dotted_name, path);
    return module;
}

py::object registry_find(py::object self, py::object path) {
    py::object key = lookup(self.attr("keys_by_path"), path);
    return key ? key : py::none();
}

py::object registry_get_module_key(py::object self, py::object dotted_name) {
    py::object path = lookup(self.attr("paths_by_name"), dotted_name);
    if (!path || !truthy(path)) return py::none();
    py::object key = lookup(self.attr("keys_by_path"), path);
    if (!key) return py::none();
    // The key is noted only when it was found; a lookup that fails leaves no trace in the
    // recorder.
    note_key(key);
    return key;
}

py::object registry_get_module(py::object self, py::object dotted_name) {
    py::object path = lookup(self.attr("paths_by_name"), dotted_name);
    if (!path || !truthy(path)) return py::none();
    // Needs the module itself, so after registry_clear() this returns None where
    // registry_get_module_key() still finds the key.
    py::object module = lookup(self.attr("modules_by_path"), path);
    if (!module) return py::none();
    note_key(py::getattr(module, "key", py::none()));
    return module;
}

void registry_add_key(py::object self, py::object key) {
    RegistryIndex& index = require_index(self);
    py::object path = key.attr("path");
    py::object keys_by_path = self.attr("keys_by_path");
    // The position is assigned once: a key that replaces another under the same path keeps its
    // place, as in a Python dict.
    if (!lookup(index.order, path)) index.order[path] = py::int_(index.next_position++);
    keys_by_path[path] = key;
    // Indexing waits for the next query, so a path whose key is replaced several times in between
    // is indexed once, with the last key.
    index.changed[path] = key;
}

void registry_remove_path(py::object self, py::object path) {
    drop_path(self, require_index(self), path);
}

py::object base_cache() {
    return py::module_::import("tessaro.reloader.runtime_utils.disk_cache").attr("DiskCache");
}

// Entries go to disk in the key store's own form (key_store.hpp); a tree it
// cannot describe goes as the generic pickle, which loading still reads.
py::object key_cache_dump(py::object self, py::object entry) {
    py::object data = encode_key_tree(entry);
    if (data) return data;
    // Called on the base class with `self` passed in; a call through `self` would lead straight
    // back to this override.
    return base_cache().attr("dump_entry")(self, entry);
}

py::object key_cache_load(py::object self, py::object data) {
    // The data itself tells which form it has, so entries written by either branch of
    // key_cache_dump() can be read.
    if (!is_key_tree_data(data)) return base_cache().attr("load_entry")(self, data);
    py::object entry = decode_key_tree(data);
    py::object entry_type =
        py::module_::import("tessaro.reloader.source").attr("ParsedModule").attr("NodeKey");
    // A tree can decode well and still be something other than a module key. That is reported as
    // ForeignCacheData instead of being returned to the caller.
    if (!py::isinstance(entry, entry_type)) {
        py::object foreign = py::module_::import("tessaro.reloader.runtime_utils.disk_cache")
                                 .attr("ForeignCacheData");
        PyErr_SetString(foreign.ptr(), "the file holds no module key");
        throw py::error_already_set();
    }
    return entry;
}

// The classes a stored module key may hold: the key and span classes of the
// model, found by their nested names.
py::tuple stored_classes(py::module_& module) {
    py::list classes;
    py::object type_type = py::module_::import("builtins").attr("type");
    // restore_state is what a stored key or span names to be rebuilt by.
    for (const char* name : {"NamedNode", "PicklableMixin", "restore_state"}) {
        if (py::hasattr(module, name)) classes.append(module.attr(name));
    }
    for (auto item : py::dict(module.attr("__dict__"))) {
        if (!py::isinstance(item.second, type_type)) continue;
        // Holds only what the class itself defines, so a subclass that merely inherits a NodeKey
        // or SourceSpan does not list it a second time.
        py::dict own(item.second.attr("__dict__"));
        for (const char* nested : {"NodeKey", "SourceSpan"}) {
            if (own.contains(nested) && py::isinstance(own[nested], type_type))
                classes.append(own[nested]);
        }
    }
    return py::tuple(classes);
}

}  // namespace

LookupRecorder::LookupRecorder() { active_recorders.push_back(this); }

LookupRecorder::~LookupRecorder() {
    // Searches from the end, where a recorder that ends in nesting order is found at once. It must
    // run on the thread that built the recorder, because the stack belongs to that thread.
    auto found = std::find(active_recorders.rbegin(), active_recorders.rend(), this);
    // A reverse iterator's base() points one element further on, so it is advanced first. With [A,
    // B] and B found, found.base() would be the end, while next(found).base() is B.
    if (found != active_recorders.rend()) active_recorders.erase(std::next(found).base());
}

// Keeps each key object once, compared by identity and not by equality, in the order of first
// lookup. The reference held here keeps the key alive as long as the recorder.
void LookupRecorder::note(py::handle key) {
    for (const py::object& known : keys_) {
        if (known.is(key)) return;
    }
    keys_.push_back(py::reinterpret_borrow<py::object>(key));
}

// Registers a module that was built elsewhere. It adds the module and its name but no key, and
// does nothing if the registry has no index yet or already holds this very object.
void registry_adopt(py::handle registry, py::handle module) {
    RegistryIndex* index = index_of(registry);
    if (index == nullptr) return;
    py::object path = module.attr("path");
    py::object modules_by_path = registry.attr("modules_by_path");
    py::object current = lookup(modules_by_path, path);
    if (current && current.is(module)) return;
    modules_by_path[path] = module;
    bind_name(registry, *index, module.attr("module_name"), path);
}

// True for a module without a registry. Otherwise the path must still lead to this same object: a
// newer module for the file, or none at all, gives false.
bool still_registered(py::handle parsed) {
    py::object registry = py::getattr(parsed, "registry", py::none());
    if (registry.is_none()) return true;
    return registry.attr("modules_by_path").attr("get")(parsed.attr("path")).is(parsed);
}

// For a key whose content changed while it stayed registered: without the mark, the next query
// would search by the names it had when last indexed.
void registry_mark_changed(py::handle registry, py::handle key) {
    RegistryIndex* index = index_of(registry);
    if (index == nullptr || key.is_none()) return;
    index->changed[key.attr("path")] = key;
}

void bind_registry(py::module_& module) {
    // Must be registered before a SourceRegistry is created, because registry_post_init() casts a
    // RegistryIndex to Python and that fails for an unknown type.
    py::class_<RegistryIndex>(module, "_RegistryIndex");

    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object field = dataclass_field();
    // ParsedModule and its NodeKey must already be on the module when this runs; both classes
    // built below refer to them.
    py::object parsed_module = module.attr("ParsedModule");
    py::object module_key = parsed_module.attr("NodeKey");
    py::object disk_cache =
        py::module_::import("tessaro.reloader.runtime_utils.disk_cache").attr("DiskCache");

    py::object key_cache =
        ClassBuilder(module, "ModuleKeyCache", py::make_tuple(disk_cache[module_key]))
            .doc("The disk cache of module keys, one entry per parsed source file.")
            .attr("admitted_classes", stored_classes(module))
            .method("dump_entry", &key_cache_dump, py::arg("entry"))
            .method("load_entry", &key_cache_load, py::arg("data"))
            .build();
    module.attr("ModuleKeyCache") = key_cache;

    py::object dict_type = builtins.attr("dict");
    // Makes a new field object for each attribute, since a dataclass writes the attribute's name
    // into it. The factory gives each registry its own dicts, and `init=False` keeps them out of
    // the constructor, which takes only `core`.
    auto mapping = [&] {
        return field(py::arg("init") = false, py::arg("default_factory") = dict_type);
    };
    py::object registry =
        ClassBuilder(module, "SourceRegistry")
            .doc("Every parsed source file of the running core, by path and by dotted module name.")
            .annotation("core", typing.attr("Any"))
            .annotation("disk_cache", typing.attr("Optional")[key_cache])
            .attr("disk_cache", field(py::arg("init") = false, py::arg("default") = py::none()))
            .annotation("modules_by_path",
                        typing.attr("Dict")[py::make_tuple(
                            py::module_::import("pathlib").attr("Path"), parsed_module)])
            .attr("modules_by_path", mapping())
            .annotation("keys_by_path",
                        typing.attr("Dict")[py::make_tuple(
                            py::module_::import("pathlib").attr("Path"), module_key)])
            .attr("keys_by_path", mapping())
            .annotation("paths_by_name",
                        typing.attr("Dict")[py::make_tuple(
                            builtins.attr("str"), py::module_::import("pathlib").attr("Path"))])
            .attr("paths_by_name", mapping())
            .method("__post_init__", &registry_post_init)
            .method("clear", &registry_clear)
            .method("keys_star_importing", &registry_keys_star_importing, py::arg("module"))
            .method("keys_using", &registry_keys_using, py::arg("name"))
            .method("__getitem__", &registry_getitem, py::arg("path"))
            .method("add_module", &registry_add_module, py::arg("path"), py::arg("dotted_name"))
            .method("find", &registry_find, py::arg("path"))
            .method("get_module_key", &registry_get_module_key, py::arg("dotted_name"))
            .method("get_module", &registry_get_module, py::arg("dotted_name"))
            .method("add_key", &registry_add_key, py::arg("key"))
            .method("remove_path", &registry_remove_path, py::arg("path"))
            .build();
    // Applied last, when annotations, defaults and `__post_init__` are in place: the decorator
    // reads them to generate the constructor, which fills the dicts and then calls
    // `__post_init__`.
    module.attr("SourceRegistry") = dataclass_maker()(registry);
}

}  // namespace ts::source
