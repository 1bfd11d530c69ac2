#include "reload_model/object_model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/logging_facility.hpp"
#include "core_access.hpp"
#include "cpython/instances.hpp"
#include "reload_model/deep_update.hpp"
#include "reload_model/kept_bindings.hpp"
#include "reload_model/node_support.hpp"
#include "reload_model/value_compare.hpp"
#include "source/keys.hpp"
#include "source/parsed_module.hpp"
#include "source/pure/private_names.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

using objects::binding_for;
using objects::equal;
using objects::find_patchable_referrers;
using objects::find_symbol;
using objects::is_a;
using objects::optional_attr;
using objects::patch_referrers;
using objects::raise_bare;
using objects::require;
using objects::restore_slot;
using objects::symbol_key;
using objects::truthy;

namespace {

// The classes of the module, for the checks the walks make (is this a
// container, a foreign node, ...), and the generation of live objects that
// the identity index of find_by_object trusts.
struct ModelState {
    py::object action;
    py::object node;
    py::object referrer_patcher;
    py::object reload_object;
    py::object reload_update;
    py::object container;
    py::object foreign;
    py::object symbolic_container;
    // ObjectContainer's own make_child and find_by_object, as its namespace
    // holds them.
    py::object make_child, find_by_object, add_child, build_children, child_kinds;
    // ObjectNode's own is_primitive, as its namespace holds it.
    py::object is_primitive;
    // ReloadObject's and SymbolicObject's own create: a kind that keeps
    // one is made without the interpreter's call of it.
    py::object reload_create, symbolic_create;
    // ObjectNode's own relative_name and ReloadObject's own full_name.
    py::object relative_name, full_name;
    // The key base's own `children` property, fetched on first use.
    py::object key_children;
    // Bumped whenever this module moves live objects between nodes (a deep
    // update, its undo, a rebind, a child replaced): an index built before
    // is rebuilt on its next use.
    std::uint64_t generation = 0;
};

ModelState& model() { return objects::kept_slot<ModelState>(); }

constexpr const char* kPublic = "tessaro.reloader.public";
constexpr const char* kAnonymiser = "tessaro.reloader.runtime_utils.path_anonymiser";
constexpr const char* kPackage = "tessaro.reloader.reload_model";

py::object anonymised(py::handle name) {
    return cached_import(kAnonymiser).attr("path_anonymiser").attr("anonymise_dotted_name")(name);
}

py::object public_class(const char* name) { return cached_import(kPublic).attr(name); }

void log_info(py::handle message) { shared_logger().attr("info")(message); }

// Whether a lookup's answer makes the name foreign: nothing
// found, or a name bound by an import.
bool foreign_symbol(py::handle found) {
    if (found.is_none() || !truthy(found)) return true;
    if (source::NamedNode* key = source::native_key(found)) return key->is_foreigner();
    return truthy(found.attr("is_foreigner")());
}

py::list sorted_by_order(py::list actions) {
    // Most containers of a reload compare equal: nothing to order.
    if (py::len(actions) == 0) return actions;
    // sorted(reverse=True) keeps equal keys in their order: a stable sort,
    // highest order first.
    py::object key = cached_import("operator").attr("attrgetter")("action_order");
    return cached_import("builtins")
        .attr("sorted")(actions, py::arg("key") = key, py::arg("reverse") = true);
}

void extend(py::list& target, py::handle actions) {
    for (py::handle action : actions) target.append(action);
}

py::object module_updates_for(py::handle path) {
    py::module_ package = cached_import(kPackage);
    py::object update = optional_attr(package, "ModuleUpdate");
    if (!update) {
        throw py::attribute_error(std::string(kPackage) +
                                  " has no ModuleUpdate: module reload is not registered");
    }
    return update.attr("create_for")(path);
}

// --- ReloadAction --------------------------------------------------------------

py::object action_text(py::object self, bool anonymise) {
    py::object node = self.attr("obj");
    py::object text = anonymise ? node.attr("anonymised_text")() : node.attr("text")();
    return py::str("{} {}").format(objects::get(self, objects::node_names().name), text);
}

py::object action_public_wrap(py::object self, py::object cls) {
    return cls(py::arg("obj") = self.attr("obj").attr("public_kind")());
}

void record_executed(py::object self, py::object executed) { executed.attr("append")(self); }

// The `applies` of an action kind that leaves the test to the kinds derived
// from it: a class operation failing with a bare NotImplementedError.
py::object unsupplied_applies() {
    py::cpp_function body(
        [](py::object, py::object, py::object) -> bool { raise_bare(PyExc_NotImplementedError); },
        py::name("applies"), py::arg("cls"), py::arg("old"), py::arg("new"));
    return cached_import("builtins").attr("classmethod")(body);
}

// execute of the add and delete of reload objects: record, then ask the
// parent to install or uninstall the node.
py::cpp_function execute_through_parent(const char* operation) {
    return py::cpp_function(
        [operation](py::object self, py::object executed) {
            self.attr("record_executed")(executed);
            objects::get(self, objects::node_names().par).attr(operation)(self.attr("obj"));
        },
        py::name("execute"), py::arg("self"), py::arg("executed"));
}

py::object build_action(py::module_& module) {
    py::object abc = cached_import("abc").attr("ABC");
    py::object any = cached_import("typing").attr("Any");
    return ClassBuilder(module, "ReloadAction", py::make_tuple(abc))
        .doc(
            "The base of every change a reload makes: it records itself, applies the change, and "
            "can undo it.")
        .annotation("obj", any)
        .attr("name", py::str("Action"))
        .attr("action_order", py::int_(100))
        .method("__post_init__", [](py::object) {})
        .method(
            "execute", [](py::object, py::object) { raise_bare(PyExc_NotImplementedError); },
            py::arg("executed"))
        .method("record_executed", &record_executed, py::arg("executed"))
        .method("after_execute", [](py::object) {})
        .method("before_undo", [](py::object) {})
        .method("undo", [](py::object) {})
        // Called once the action can no longer be undone (the next reload
        // began): it lets go of what it alone holds.
        .method("release", [](py::object) {})
        .attr("applies", unsupplied_applies())
        .method(
            "equals", [](py::object, py::object) -> bool { raise_bare(PyExc_NotImplementedError); },
            py::arg("other"))
        .method("text", [](py::object self) { return action_text(self, false); })
        .method("anonymised_text", [](py::object self) { return action_text(self, true); })
        // The log carries the anonymised text, as every log line does: the
        // plain text would put the user's module names into the log.
        .method("log",
                [](py::object self) {
                    // Every action of a reload logs: its anonymised text is
                    // made only for a handler that takes the record.
                    if (logs_at(kInfoLevel)) log_info(self.attr("anonymised_text")());
                })
        .method("public_wrap", &action_public_wrap, py::arg("public_class"))
        .method("public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Action")); })
        .method("__repr__", [](py::object self) { return self.attr("text")(); })
        .method(
            "__eq__",
            [](py::object self, py::object other) -> bool {
                if (!is_a(other, model().action)) return false;
                return equal(self.attr("text")(), other.attr("text")());
            },
            py::arg("other"))
        .build();
}

// --- ObjectNode ------------------------------------------------------------------

py::object describe(py::object self, py::object value) {
    py::object namespace_ = self.attr("namespace");
    py::object prefix = truthy(namespace_) ? py::object(py::str("{}.").format(namespace_))
                                           : py::object(py::str(""));
    return py::str("{}{}: {}").format(prefix, self.attr("type_name"), value);
}

py::object node_public_wrap(py::object self, py::object cls, py::kwargs extra) {
    py::dict arguments;
    arguments["py_obj"] = objects::get(self, objects::node_names().py_obj);
    arguments["module"] = objects::get(self, objects::node_names().mod).attr("public_kind")();
    arguments["name"] = objects::get(self, objects::node_names().name);
    arguments["fullname"] = self.attr("full_name");
    arguments["namespace"] = self.attr("namespace");
    for (auto [key, value] : extra) {
        if (arguments.contains(key)) {
            throw py::type_error(
                py::str("public_wrap() got multiple values for keyword argument '{}'")
                    .format(key)
                    .cast<std::string>());
        }
        arguments[key] = value;
    }
    return cls(**arguments);
}

bool node_equal(py::object self, py::object other) {
    if (!is_a(other, model().node)) return false;
    return equal(self.attr("full_name"), other.attr("full_name"));
}

py::object relative_name(py::object self) {
    py::str full = py::str(self.attr("full_name"));
    py::object module_name = objects::get(self, objects::node_names().mod).attr("full_name");
    Py_ssize_t cut = py::len(module_name);
    // The names of a reload's every class and member: cut and stripped of
    // their leading dots without str's own methods.
    if (PyUnicode_CheckExact(full.ptr()) && cut >= 0) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(full.ptr());
        Py_ssize_t start = std::min(cut, length);
        while (start < length && PyUnicode_READ_CHAR(full.ptr(), start) == '.') ++start;
        return py::reinterpret_steal<py::object>(
            check(PyUnicode_Substring(full.ptr(), start, length)));
    }
    py::object rest = full[py::slice(py::int_(cut), py::none(), py::none())];
    return rest.attr("lstrip")(".");
}

bool is_primitive(py::handle obj) {
    if (obj.is_none()) return true;
    for (PyTypeObject* type : {&PyUnicode_Type, &PyBool_Type, &PyLong_Type, &PyFloat_Type}) {
        if (Py_TYPE(obj.ptr()) == type || obj.ptr() == reinterpret_cast<PyObject*>(type))
            return true;
    }
    return false;
}

struct GenericActions {
    py::object add, update, remove, deep_update;
};

GenericActions build_generic_actions(py::module_& module, py::object action, py::object dataclass,
                                     py::object field) {
    py::object any = cached_import("typing").attr("Any");
    GenericActions made;
    made.add = dataclass(
        ClassBuilder(module, "ObjectAdd", py::make_tuple(action))
            .qualname("ObjectNode.Add")
            .doc("Adds a node's object to the live tree; the kinds' adds do the work.")
            .attr("name", py::str("Add"))
            .method("execute", &record_executed, py::arg("executed"))
            .method("after_execute", [](py::object) {})
            .method("public_kind",
                    [](py::object self) { return self.attr("public_wrap")(public_class("Add")); })
            .build());

    made.update = dataclass(
        ClassBuilder(module, "ObjectUpdate", py::make_tuple(action))
            .qualname("ObjectNode.Update")
            .doc("Replaces an old node's object by the new node's; undo puts the old one back.")
            .annotation("new", any)
            .attr("name", py::str("Update"))
            .method("__post_init__", [](py::object) {})
            .method("execute", &record_executed, py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        py::object old = self.attr("obj");
                        py::object parent = objects::get(old, objects::node_names().par);
                        require(!parent.is_none());
                        parent.attr("install_child")(old);
                    })
            .attr("applies", unsupplied_applies())
            .method(
                "public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Update")); })
            .build());

    made.remove = dataclass(
        ClassBuilder(module, "ObjectDelete", py::make_tuple(action))
            .qualname("ObjectNode.Delete")
            .doc("Removes a node's object from the live tree; the kinds' deletes do the work.")
            .attr("name", py::str("Delete"))
            .method("execute", &record_executed, py::arg("executed"))
            .attr("applies", unsupplied_applies())
            .method(
                "public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Delete")); })
            .build());

    // One replaced slot. `action` and `new_value` take no part in equality:
    // the action holds its records, so comparing it would recurse.
    py::object patcher = dataclass(
        ClassBuilder(module, "ReferrerPatcher")
            .qualname("ObjectNode.DeepUpdate.ReferrerPatcher")
            .doc("One slot a deep update replaced: its holder, mapping, key and old value.")
            .annotation("referrer", any)
            .annotation("mapping", any)
            .annotation("key", any)
            .annotation("old_value", any)
            .annotation("action", any)
            .attr("action", field(py::arg("compare") = false, py::arg("repr") = false))
            .annotation("new_value", any)
            .attr("new_value", field(py::arg("default") = py::none(), py::arg("compare") = false,
                                     py::arg("repr") = false))
            .method("execute",
                    [](py::object self) {
                        restore_slot(self.attr("referrer"), self.attr("mapping"), self.attr("key"),
                                     self.attr("old_value"), self.attr("new_value"));
                        ++model().generation;
                    })
            .build(),
        py::arg("repr") = true);
    model().referrer_patcher = patcher;

    py::object list_type = cached_import("builtins").attr("list");
    made.deep_update = dataclass(
        ClassBuilder(module, "ObjectDeepUpdate", py::make_tuple(action))
            .qualname("ObjectNode.DeepUpdate")
            .doc("Redirects every holder of the old node's object to the new node's object.")
            .attr("ReferrerPatcher", patcher)
            .annotation("new", any)
            .annotation("patches", any)
            .attr("patches", field(py::arg("init") = false, py::arg("default_factory") = list_type))
            .attr("name", py::str("DeepUpdate"))
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    self.attr("patch_frame_locals")(self.attr("obj").attr("py_obj"),
                                                    self.attr("new").attr("py_obj"));
                },
                py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        for (py::handle patch : py::list(self.attr("patches")))
                            patch.attr("execute")();
                    })
            // Each patch refers back to this action and holds the frames and
            // holders it patched.
            .method("release", [](py::object self) { self.attr("patches") = py::list(); })
            .method(
                "find_referrer_frames",
                [](py::object, py::object target) {
                    ModelState& state = model();
                    return find_patchable_referrers(
                        target, py::make_tuple(state.referrer_patcher, state.action));
                },
                py::arg("obj"))
            .method(
                "patch_frame_locals",
                [](py::object self, py::object old_value, py::object new_value) {
                    // The same object on both sides replaces nothing: no
                    // search of the heap either.
                    if (old_value.is(new_value)) return;
                    py::object referrers = self.attr("find_referrer_frames")(old_value);
                    py::object patches = self.attr("patches");
                    py::object patcher_class = model().referrer_patcher;
                    ++model().generation;
                    patch_referrers(referrers, old_value, new_value,
                                    [&](py::handle referrer, py::handle mapping, py::handle key) {
                                        patches.attr("append")(
                                            patcher_class(referrer, mapping, key, old_value, self,
                                                          py::arg("new_value") = new_value));
                                    });
                },
                py::arg("old"), py::arg("new"))
            .method("public_kind",
                    [](py::object self) {
                        return self.attr("public_wrap")(public_class("DeepUpdate"));
                    })
            .build());
    return made;
}

py::object build_node(py::module_& module, const GenericActions& actions, py::object field) {
    py::object abc = cached_import("abc").attr("ABC");
    py::object any = cached_import("typing").attr("Any");
    py::object builtins = cached_import("builtins");
    return ClassBuilder(module, "ObjectNode", py::make_tuple(abc))
        .doc("The base of every node of the live-object tree.")
        .attr("Add", actions.add)
        .attr("Update", actions.update)
        .attr("Delete", actions.remove)
        .attr("DeepUpdate", actions.deep_update)
        .annotation("mod", any)
        .annotation("py_obj", any)
        .annotation("name", any)
        .attr("name", field(py::arg("init") = false))
        .attr("type_name", py::str("BaseObject"))
        .attr("namespace", py::str(""))
        .method("__post_init__", [](py::object) {})
        .attr("full_name",
              builtins.attr("property")(py::cpp_function(
                  [](py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
                  py::name("full_name"))))
        .property("relative_name", &relative_name)
        .method("describe", &describe, py::arg("value"))
        .method("text",
                [](py::object self) { return self.attr("describe")(self.attr("full_name")); })
        .method("anonymised_text",
                [](py::object self) {
                    return self.attr("describe")(anonymised(self.attr("full_name")));
                })
        .method("public_wrap", &node_public_wrap, py::arg("public_class"))
        .method("public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Object")); })
        .method("__repr__", [](py::object self) { return self.attr("text")(); })
        .method("__eq__", &node_equal, py::arg("other"))
        .classmethod(
            "is_kind_of",
            [](py::object, py::object, py::object, py::object) -> bool {
                raise_bare(PyExc_NotImplementedError);
            },
            py::arg("obj_name"), py::arg("py_obj"), py::arg("parent") = py::none())
        .classmethod("parent_kind",
                     [](py::object) -> py::list { raise_bare(PyExc_NotImplementedError); })
        .classmethod("instantiate", [](py::object cls, py::args args,
                                       py::kwargs kwargs) { return cls(*args, **kwargs); })
        .classmethod(
            "is_primitive", [](py::object, py::object obj) { return is_primitive(obj); },
            py::arg("obj"))
        .build();
}

// --- ReloadObject ----------------------------------------------------------------

py::object full_name(py::object self) {
    py::object name = objects::get(self, objects::node_names().name);
    py::object parent = objects::get(self, objects::node_names().par);
    if (parent.is_none()) return name;
    py::object parent_name = parent.attr("full_name");
    if (!truthy(parent_name)) return name;
    if (PyUnicode_CheckExact(parent_name.ptr()) && PyUnicode_CheckExact(name.ptr()))
        return py::reinterpret_steal<py::object>(
            check(PyUnicode_FromFormat("%U.%U", parent_name.ptr(), name.ptr())));
    return py::str("{}.{}").format(parent_name, name);
}

py::object qualified_name(py::object self) {
    return py::str("{}.{}").format(objects::get(self, objects::node_names().mod).attr("full_name"),
                                   self.attr("relative_name"));
}

py::list find_modules_using_name(py::object self) {
    py::object name = self.attr("qualified_name")();
    const bool logging = logs_at(kInfoLevel);
    if (logging) log_info(py::str("Looking for use \"{}\"").format(anonymised(name)));
    py::object module_node = objects::get(self, objects::node_names().mod);
    py::object keys = module_node.attr("source_registry").attr("keys_using")(name);

    // The module's own key never makes it a user of its own names. Keys are
    // matched by identity or by file: a reload may have replaced the key.
    py::object own = objects::get(module_node, objects::node_names().sym);
    py::object own_key = own.is_none() ? py::object(py::none()) : optional_attr(own, "key");
    py::object own_path = own.is_none() ? py::object() : optional_attr(own, "path");
    py::list users;
    py::list names;
    for (py::handle key : keys) {
        if (own_key && key.is(own_key)) continue;
        if (own_path && equal(key.attr("path"), own_path)) continue;
        users.append(key);
        if (logging) names.append(anonymised(key.attr("dotted_name")));
    }
    if (logging) {
        log_info(py::len(names) != 0 ? py::str("Modules with use \"{}\"").format(py::repr(names))
                                     : py::str("No modules with use"));
    }
    py::list result;
    for (py::handle user : users) extend(result, module_updates_for(user.attr("path")));
    return result;
}

py::list importer_updates(py::object self) {
    py::object registry = running_core().attr("source_registry");
    py::object importers = registry.attr("keys_star_importing")(
        objects::get(self, objects::node_names().mod).attr("sym"));
    // A set: sorted by path so that a reload's list of actions is the same
    // from one run to the next.
    py::object by_path =
        cached_import("builtins")
            .attr("sorted")(importers, py::arg("key") = py::cpp_function([](py::object key) {
                                           return py::str(key.attr("path"));
                                       }));
    py::list result;
    for (py::handle importer : by_path) extend(result, module_updates_for(importer.attr("path")));
    return result;
}

bool is_exported(py::object self) {
    py::object name = objects::get(self, objects::node_names().name);
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "__all__") == 0)
        return true;
    py::object exported =
        optional_attr(objects::get(self, objects::node_names().mod).attr("py_obj"), "__all__");
    if (!exported) {
        // What a star import copies without __all__: no name with a
        // leading underscore.
        if (!PyUnicode_Check(name.ptr())) return true;
        return !truthy(name.attr("startswith")("_"));
    }
    return check(PySequence_Contains(exported.ptr(), name.ptr())) == 1;
}

// The sandbox module's own class named like `cls`: instances made by the new
// source are switched to the live class of that name, and nothing else is
// (an instance of another module's class of the same name keeps its class).
bool is_sandbox_class(py::handle cls, py::handle sandbox) {
    if (!PyType_Check(cls.ptr()) || sandbox.is_none()) return false;
    py::object module_name = optional_attr(cls, "__module__");
    py::object sandbox_name = optional_attr(sandbox, "__name__");
    if (!module_name || !sandbox_name || !equal(module_name, sandbox_name)) return false;
    py::object holder = py::reinterpret_borrow<py::object>(sandbox);
    // A class nested as `__Inner` is held by its outer class as `_Outer__Inner`.
    py::object outer;
    for (py::handle part : py::str(cls.attr("__qualname__")).attr("split")(".")) {
        py::object stored =
            outer ? objects::mangled_name(outer, part) : py::reinterpret_borrow<py::object>(part);
        holder = optional_attr(holder, py::str(stored).cast<std::string>().c_str());
        if (!holder) return false;
        outer = py::reinterpret_borrow<py::object>(part);
    }
    return holder.is(cls);
}

// A partial the new text made calls the sandbox's copy of its function,
// which reads the sandbox's globals: installed as it is, it would go on
// running that copy's code and names whatever later saves patch. It is made
// to call the live function of that name instead, when the live tree holds
// one (the function the comparison patches in place). Functions nested in
// another, and any other target, stay as the new text made them.
void retarget_partial(py::handle partial, py::object container, py::handle sandbox) {
    py::object target = partial.attr("func");
    if (PyFunction_Check(target.ptr()) == 0 || sandbox.is_none()) return;
    py::object sandbox_globals = optional_attr(sandbox, "__dict__");
    if (!sandbox_globals || !py::object(target.attr("__globals__")).is(sandbox_globals)) return;
    py::object name = target.attr("__name__");
    if (!equal(name, target.attr("__qualname__"))) return;
    py::object node = container.attr("resolve_name")(name);
    if (node.is_none()) return;
    py::object live = objects::get(node, objects::node_names().py_obj);
    py::object live_globals = objects::get(objects::get(container, objects::node_names().mod),
                                           objects::node_names().py_obj)
                                  .attr("__dict__");
    if (live.is(target) || PyFunction_Check(live.ptr()) == 0 ||
        !equal(live.attr("__qualname__"), name) ||
        !py::object(live.attr("__globals__")).is(live_globals))
        return;
    // (function, args, keywords, namespace), as __reduce__ gives it.
    py::tuple state = py::tuple(partial.attr("__reduce__")())[2];
    partial.attr("__setstate__")(py::make_tuple(live, state[1], state[2], state[3]));
}

void rebind(py::object self, py::object container) {
    py::object live = objects::get(self, objects::node_names().py_obj);
    if (objects::is_partial(live))
        retarget_partial(live, container,
                         objects::get(self, objects::node_names().mod).attr("py_obj"));
    py::object cls = optional_attr(live, "__class__");
    if (!cls) {
        py::object node =
            container.attr("resolve_name")(objects::get(self, objects::node_names().name));
        require(!node.is_none());
        self.attr("py_obj") = objects::get(node, objects::node_names().py_obj);
        ++model().generation;
        return;
    }
    try {
        py::object node = container.attr("resolve_name")(py::str(cls.attr("__name__")));
        if (node.is_none()) return;
        py::object live_class = objects::get(node, objects::node_names().py_obj);
        if (live_class.is(cls) ||
            !is_sandbox_class(cls, objects::get(self, objects::node_names().mod).attr("py_obj")))
            return;
        check(PyObject_SetAttrString(live.ptr(), "__class__", live_class.ptr()));
    } catch (py::error_already_set& error) {
        // The interpreter refuses a class it cannot lay over the instance:
        // the object keeps its class.
        if (!error.matches(PyExc_AttributeError) && !error.matches(PyExc_TypeError)) throw;
    }
}

py::dict get_state(py::object self) {
    py::dict state =
        py::reinterpret_steal<py::dict>(check(PyDict_Copy(self.attr("__dict__").ptr())));
    for (const char* name : {"py_obj", "sym", "mod", "par", "_abc_cache", "_abc_negative_cache",
                             "_abc_negative_cache_version", "_abc_registry"}) {
        state[name] = py::none();
    }
    // A cache of live objects, rebuilt on demand.
    if (state.contains("_object_index")) state.attr("pop")("_object_index");
    return state;
}

struct ReloadActions {
    py::object add, update, remove, deep_update;
};

ReloadActions build_reload_actions(py::module_& module, const GenericActions& generic,
                                   py::object dataclass) {
    py::object any = cached_import("typing").attr("Any");
    ReloadActions made;
    made.add =
        dataclass(ClassBuilder(module, "Add", py::make_tuple(generic.add))
                      .qualname("ReloadObject.Add")
                      .doc("Binds the new node's object under its name in the live container.")
                      .annotation("par", any)
                      .attr("execute", as_instance_method(execute_through_parent("install_child")))
                      .method("after_execute", [](py::object) {})
                      // Removes only what the execute bound: an add that failed
                      // before binding leaves nothing to remove, and the rollback
                      // must go on to the other actions.
                      .method("undo",
                              [](py::object self) {
                                  py::object parent = objects::get(self, objects::node_names().par);
                                  py::object node = self.attr("obj");
                                  if (truthy(parent.attr("holds_child")(node)))
                                      parent.attr("uninstall_child")(node);
                              })
                      .build());

    py::object generic_update = generic.update;
    made.update = dataclass(
        ClassBuilder(module, "Update", py::make_tuple(generic.update))
            .qualname("ReloadObject.Update")
            .doc("Binds the new node's object in place of the old one in the live container.")
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object parent = self.attr("obj").attr("par");
                    require(!parent.is_none());
                    parent.attr("install_child")(self.attr("new"));
                },
                py::arg("executed"))
            .method("undo",
                    [generic_update](py::object self) {
                        generic_update.attr("undo")(self);
                        py::object old = self.attr("obj");
                        py::object parent = objects::get(old, objects::node_names().par);
                        require(!parent.is_none());
                        parent.attr("install_child")(old);
                    })
            .attr("applies", unsupplied_applies())
            .build());
    model().reload_update = made.update;

    made.remove = dataclass(
        ClassBuilder(module, "Delete", py::make_tuple(generic.remove))
            .qualname("ReloadObject.Delete")
            .doc("Deletes the node's binding from the live container.")
            .annotation("par", any)
            .attr("execute", as_instance_method(execute_through_parent("uninstall_child")))
            .method("undo",
                    [](py::object self) {
                        objects::get(self, objects::node_names().par)
                            .attr("install_child")(self.attr("obj"));
                    })
            .attr("applies", unsupplied_applies())
            .build());

    made.deep_update =
        dataclass(ClassBuilder(module, "DeepUpdate", py::make_tuple(generic.deep_update))
                      .qualname("ReloadObject.DeepUpdate")
                      .doc("The deep update of reload objects, for kinds to derive from.")
                      .build());
    return made;
}

// `abstract_kind`, set in the own namespace of a kind that is only a base,
// keeps it out of the kind index (reload_model.class_index); subclasses that
// do not set it again are concrete.
// --- making nodes ------------------------------------------------------------------
//
// Every node is a dataclass instance, and a tree has thousands: the
// generated __init__ runs a Python frame per node. For a class whose
// __init__ is the one `dataclasses` generated, that frame's work is replayed
// here from the class's fields: object.__new__, each field set as the
// generated code sets it (a given value, else its default factory; a plain
// default and init=False fields are left to the class attribute, as the
// generated code leaves them), then __post_init__. The replay is decided
// once per __init__ entry: anything it does not replay exactly (a hand-written
// __init__, a frozen class, InitVar fields, slots, a metaclass with its own
// __call__, a field without default that the caller does not give) goes
// through the class call as before.

struct InitPlan {
    // given: the caller's value, else `fallback()` (a default factory) or
    // `fallback` itself (a plain default); factory: always `fallback()`.
    enum class Source { given, factory };
    struct Field {
        py::object name;
        Source source;
        py::object fallback;
        bool call_fallback;
    };
    bool replayable = false;
    std::vector<Field> fields;
    // init=True fields without a default, which every call must give.
    std::vector<py::object> required;
    // Every field name is an interned str, as make_node's names are: a name
    // is then found by identity alone.
    bool interned = true;
};

struct InitPlans {
    // By the __init__ entry the plan replays (held, so that its address is
    // never reused).
    std::unordered_map<PyObject*, std::pair<py::object, InitPlan>> by_init;
    // make_node's field names (a handful of string literals of this
    // system), interned, found by the literal's address.
    std::vector<std::pair<const char*, py::object>> names;
};

InitPlans& init_plans() { return objects::kept_slot<InitPlans>(); }

// Whether `init` is the __init__ `dataclasses` generated for the class
// `cls` resolves it from: that class's own dataclass parameters hold init,
// and the function is its own namespace's entry, made from generated text.
InitPlan plan_for(py::handle cls, py::handle init) {
    InitPlan plan;
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return plan;
    if (!PyFunction_Check(init.ptr())) return plan;
    py::object code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(init.ptr()));
    if (!equal(code.attr("co_filename"), py::str("<string>"))) return plan;
    py::object owner;
    for (py::handle base :
         py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro)) {
        PyObject* own = reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict;
        PyObject* entry = PyDict_GetItemWithError(own, objects::node_names().init.ptr());
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (entry == init.ptr()) {
            owner = py::reinterpret_borrow<py::object>(base);
            break;
        }
    }
    if (!owner) return plan;
    py::dict own =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict);
    if (!own.contains("__dataclass_fields__") || !own.contains("__dataclass_params__")) return plan;
    if (own.contains("__slots__")) return plan;
    py::object params = own["__dataclass_params__"];
    if (!truthy(params.attr("init")) || truthy(params.attr("frozen"))) return plan;
    py::module_ dataclasses = cached_import("dataclasses");
    py::object plain_field = dataclasses.attr("_FIELD");
    py::object missing = dataclasses.attr("MISSING");
    py::object has_post_init = objects::maybe_get(owner, objects::node_names().post_init);
    if (!has_post_init) return plan;
    for (auto [name, field] : py::reinterpret_borrow<py::dict>(own["__dataclass_fields__"])) {
        py::object kind = field.attr("_field_type");
        if (kind.is(dataclasses.attr("_FIELD_CLASSVAR"))) continue;
        if (!kind.is(plain_field)) return plan;  // an InitVar
        py::object factory = field.attr("default_factory");
        bool init_field = truthy(field.attr("init"));
        py::object key = py::reinterpret_borrow<py::object>(name);
        if (PyUnicode_CheckExact(key.ptr())) {
            PyObject* text = key.release().ptr();
            PyUnicode_InternInPlace(&text);
            key = py::reinterpret_steal<py::object>(text);
        } else {
            plan.interned = false;
        }
        if (!factory.is(missing)) {
            plan.fields.push_back({key,
                                   init_field ? InitPlan::Source::given : InitPlan::Source::factory,
                                   factory, true});
            continue;
        }
        if (!init_field) continue;
        // A plain default is the class attribute too, but the generated
        // code sets it on the instance all the same.
        py::object fallback = field.attr("default");
        if (fallback.is(missing)) {
            plan.required.push_back(key);
            fallback = py::object();
        }
        plan.fields.push_back({key, InitPlan::Source::given, fallback, false});
    }
    plan.replayable = true;
    return plan;
}

// The plan of `cls`'s __init__ as it resolves now, or null when none.
const InitPlan* init_plan(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return nullptr;
    PyObject* init = cpython::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                          objects::node_names().init.ptr());
    if (init == nullptr) return nullptr;
    auto& plans = init_plans().by_init;
    auto found = plans.find(init);
    if (found == plans.end()) {
        py::object entry = py::reinterpret_borrow<py::object>(init);
        InitPlan plan = plan_for(cls, entry);
        found = plans.emplace(init, std::make_pair(entry, std::move(plan))).first;
    }
    return found->second.second.replayable ? &found->second.second : nullptr;
}

// `cls(**given)`: the generated __init__ replayed where init_plan allows,
// else the class call.
}  // namespace

namespace objects {

py::object make_node(py::object cls,
                     std::initializer_list<std::pair<const char*, py::handle>> given) {
    // The given names, interned once: a field's name (an identifier of the
    // class body, interned by the compiler) is then found by identity.
    // On the stack for the model's own calls (at most five names).
    constexpr std::size_t kLocal = 8;
    const std::size_t count = given.size();
    PyObject* local[2 * kLocal];
    std::vector<PyObject*> spilled;
    if (count > kLocal) spilled.resize(2 * count);
    PyObject** names = count > kLocal ? spilled.data() : local;
    PyObject** arguments = names + (count > kLocal ? count : kLocal);
    auto& interned = init_plans().names;
    std::size_t at = 0;
    for (const auto& [name, value] : given) {
        PyObject* text = nullptr;
        for (const auto& [literal, held] : interned) {
            if (literal == name) {
                text = held.ptr();
                break;
            }
        }
        if (text == nullptr) {
            interned.emplace_back(
                name, py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name))));
            text = interned.back().second.ptr();
        }
        names[at] = text;
        arguments[at] = value.ptr();
        ++at;
    }
    // Our own classes have the native __init__: it takes the values as the
    // class call would pass them, without the argument dict.
    if (count <= kLocal) {
        bool post_init = false;
        py::object made = construct_natively(cls, names, arguments, count, &post_init);
        // The node's __post_init__ is an operation: natively where noted.
        if (made && post_init) objects::get_by(made, objects::node_names().post_init);
        if (made) return made;
    }
    // A Python dataclass subclass: its generated __init__ replayed.
    const InitPlan* found = init_plan(cls);
    auto slow = [&] {
        py::dict values;
        for (const auto& [name, value] : given) values[name] = value;
        return cls(**values);
    };
    if (found == nullptr) return slow();
    const InitPlan& plan = *found;
    auto value_of = [&](PyObject* field) -> PyObject* {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == field) return arguments[i];
        }
        if (plan.interned) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            if (PyUnicode_Compare(names[i], field) == 0) return arguments[i];
        }
        return nullptr;
    };
    for (const py::object& name : plan.required) {
        if (value_of(name.ptr()) == nullptr) return slow();
    }
    // Fields the plan does not know (the caller's mistake) get the class
    // call's own error.
    if (count > plan.fields.size()) return slow();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple no_args;
    py::object self =
        py::reinterpret_steal<py::object>(check(type->tp_new(type, no_args.ptr(), nullptr)));
    if (!PyObject_TypeCheck(self.ptr(), type)) return self;
    std::size_t used = 0;
    for (const InitPlan::Field& field : plan.fields) {
        PyObject* value =
            field.source == InitPlan::Source::given ? value_of(field.name.ptr()) : nullptr;
        if (value != nullptr) {
            ++used;
            check(PyObject_SetAttr(self.ptr(), field.name.ptr(), value));
        } else if (field.fallback) {
            py::object made = field.call_fallback ? field.fallback() : field.fallback;
            check(PyObject_SetAttr(self.ptr(), field.name.ptr(), made.ptr()));
        } else {
            return slow();
        }
    }
    if (used != count) return slow();
    objects::get_by(self, objects::node_names().post_init);
    return self;
}

py::object key_children(py::handle key) {
    ModelState& state = model();
    if (!state.key_children) {
        state.key_children = cached_import("tessaro.reloader.source")
                                 .attr("NamedNode")
                                 .attr("__dict__")[node_names().children];
    }
    if (resolves_to(key, node_names().children, state.key_children)) {
        if (source::NamedNode* native = source::native_key(key)) return native->children();
    }
    return key.attr("children");
}

}  // namespace objects

namespace {

py::object reload_create(py::object cls, py::object obj_name, py::object py_obj,
                         py::object parent) {
    py::object mod = objects::get(parent, objects::node_names().mod);
    return objects::make_node(
        cls, {{"mod", mod}, {"py_obj", py_obj}, {"obj_name", obj_name}, {"par", parent}});
}

py::object symbolic_create(py::object cls, py::object obj_name, py::object py_obj,
                           py::object parent) {
    if (!is_a(parent, model().symbolic_container)) return py::none();
    py::object symbol =
        binding_for(find_symbol(objects::get(parent, objects::node_names().sym), py::str(obj_name)),
                    py_obj, parent);
    py::object mod = objects::get(parent, objects::node_names().mod);
    return objects::make_node(cls, {{"mod", mod},
                                    {"py_obj", py_obj},
                                    {"obj_name", obj_name},
                                    {"par", parent},
                                    {"sym", symbol}});
}

bool takes_any(py::object, py::object) { return true; }

py::object reload_post_init(py::object self) {
    const objects::NodeNames& names = objects::node_names();
    check(PyObject_SetAttr(self.ptr(), names.name.ptr(), objects::get(self, names.obj_name).ptr()));
    return py::none();
}

py::list reload_compare(py::object self, py::object new_node) {
    py::list actions;
    extend(actions, self.attr("update_actions")(py::arg("new") = new_node));
    // An unchanged node makes no search.
    if (py::len(actions) != 0) extend(actions, self.attr("find_modules_using_name")());
    return actions;
}

py::object build_reload_object(py::module_& module, py::object node, const ReloadActions& actions) {
    py::object abc = cached_import("abc").attr("ABC");
    py::object any = cached_import("typing").attr("Any");
    return ClassBuilder(module, "ReloadObject", py::make_tuple(node, abc))
        .doc("A live object found under a name in a container: the base of every concrete kind.")
        .attr("abstract_kind", py::bool_(true))
        .attr("Add", actions.add)
        .attr("Update", actions.update)
        .attr("Delete", actions.remove)
        .attr("DeepUpdate", actions.deep_update)
        .annotation("obj_name", any)
        .annotation("par", any)
        .attr("type_name", py::str("Object"))
        .method("__post_init__", &reload_post_init)
        .classmethod("create", &reload_create, py::arg("obj_name"), py::arg("py_obj"),
                     py::arg("parent"))
        .classmethod("kind_rank", [](py::object) { return 1; })
        .classmethod("parent_kind",
                     [](py::object) {
                         py::list kinds;
                         kinds.append(model().container);
                         return kinds;
                     })
        .property("full_name", &full_name)
        .method("qualified_name", &qualified_name)
        .method(
            "equals",
            [](py::object self, py::object other) {
                return py::reinterpret_steal<py::object>(check(PyObject_RichCompare(
                    objects::get(self, objects::node_names().py_obj).ptr(),
                    objects::get(other, objects::node_names().py_obj).ptr(), Py_EQ)));
            },
            py::arg("other"))
        .method(
            "differs_from",
            [](py::object self, py::object other) {
                return py::reinterpret_steal<py::object>(check(PyObject_RichCompare(
                    objects::get(self, objects::node_names().py_obj).ptr(),
                    objects::get(other, objects::node_names().py_obj).ptr(), Py_NE)));
            },
            py::arg("other"))
        .method(
            "is_unchanged",
            [](py::object self, py::object new_node) {
                return objects::values_unchanged(
                    objects::get(self, objects::node_names().py_obj),
                    objects::get(new_node, objects::node_names().py_obj));
            },
            py::arg("new"))
        .method(
            "update_actions",
            [](py::object self, py::object new_node) {
                py::list actions;
                if (truthy(self.attr("is_unchanged")(py::arg("new") = new_node))) return actions;
                actions.append(
                    self.attr("Update")(py::arg("obj") = self, py::arg("new") = new_node));
                return actions;
            },
            py::arg("new"))
        // Which new nodes this kind's compare can take for a kept name. Any,
        // here: the generic compare rebinds whatever the new value is.
        .method("takes_counterpart", &takes_any, py::arg("new"))
        .method("compare", &reload_compare, py::arg("new"))
        .method(
            "add_actions",
            [](py::object self, py::object parent) {
                py::list actions;
                actions.append(self.attr("Add")(py::arg("par") = parent, py::arg("obj") = self));
                if (truthy(self.attr("is_exported")()))
                    extend(actions, self.attr("importer_updates")());
                return actions;
            },
            py::arg("par"))
        .method(
            "delete_actions",
            [](py::object self) {
                py::object parent = objects::get(self, objects::node_names().par);
                require(!parent.is_none());
                py::list actions;
                actions.append(self.attr("Delete")(py::arg("par") = parent, py::arg("obj") = self));
                extend(actions, self.attr("find_modules_using_name")());
                if (truthy(self.attr("is_exported")()))
                    extend(actions, self.attr("importer_updates")());
                return actions;
            })
        .method("rebind", &rebind, py::arg("container"))
        .method("find_modules_using_name", &find_modules_using_name)
        .method("importer_updates", &importer_updates)
        .method("is_exported", &is_exported)
        .method("__eq__", &node_equal, py::arg("other"))
        .method("__getstate__", &get_state)
        .method(
            "__setstate__",
            [](py::object self, py::object state) { py::setattr(self, "__dict__", state); },
            py::arg("state"))
        .build();
}

// --- ObjectContainer -------------------------------------------------------------

bool is_sequence(py::handle live) { return PyList_Check(live.ptr()) || PyTuple_Check(live.ptr()); }

// The generic install and uninstall set attributes. A list or tuple holds
// its children by position, which only its own kind can install.
void refuse_sequence(py::object self, const char* operation) {
    if (!is_sequence(objects::get(self, objects::node_names().py_obj))) return;
    PyErr_Format(PyExc_NotImplementedError,
                 "%s: the children of %s are held by position, not as attributes", operation,
                 py::str(self.attr("text")()).cast<std::string>().c_str());
    throw py::error_already_set();
}

// A mapping's (key, value) pairs, taken before the walk changes anything:
// a dict's natively, any other mapping's through its items().
py::list entries_of(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr()))
        return py::reinterpret_steal<py::list>(check(PyDict_Items(mapping.ptr())));
    return py::list(mapping.attr("items")());
}

// `key in mapping`, natively for a dict.
bool has_entry(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr()))
        return check(PyDict_Contains(mapping.ptr(), key.ptr())) == 1;
    return check(PySequence_Contains(mapping.ptr(), key.ptr())) == 1;
}

// A noted body raises as its Python entry would: pybind11's own exception
// types become the Python error they stand for, as at a call through the
// interpreter, so that callers catching Python errors still see them.
template <class F>
auto as_node_errors(F&& body) {
    try {
        return body();
    } catch (py::builtin_exception& error) {
        error.set_error();
        throw py::error_already_set();
    }
}

// What the outermost of nested walks owns and the inner ones share through
// `active` (a thread's own pointer): set while the outermost runs.
template <class T>
class OutermostScope {
public:
    explicit OutermostScope(T*& active) : active_(active), outer_(active) {
        if (outer_ == nullptr) active_ = &own_;
    }
    ~OutermostScope() { active_ = outer_; }
    OutermostScope(const OutermostScope&) = delete;
    OutermostScope& operator=(const OutermostScope&) = delete;

private:
    T*& active_;
    T* outer_;
    T own_{};
};

// A recogniser that is a plain function, called without the std::function.
using PlainKindTest = bool (*)(py::object cls, py::object obj_name, py::object py_obj,
                               py::object parent);

// One of a container's child kinds with its test, and its rank once a
// member was recognised (a rank is a class constant, asked as rank_of asks).
struct ChildKind {
    py::object kind;
    const objects::KindTest* test;  // null: is_kind_of through the interpreter
    PlainKindTest plain;            // the function behind `test`, or null
    objects::TypeGate gate;         // the gate of `test`, or null
    mutable py::object rank;
    // The rank as a C long, where it is a plain int that fits.
    mutable long small_rank = 0;
    mutable bool small = false;
};

// A container's child kinds, looked up once for all of its members (the
// kinds do not change while a container is built), and, by the exact type
// of the members met, the kinds a member of that type is asked about: all
// of them in their order but the gated ones whose gate refuses the type,
// which would answer false and leave no trace. A kind that goes through
// the interpreter (a plug-in's, or one whose class overrides is_kind_of)
// has no gate, and is always asked.
struct ChildKinds {
    std::vector<ChildKind> entries;
    bool gated = false;
    // Each type is held, so that its address names it while this lives.
    mutable std::unordered_map<PyObject*, std::pair<py::object, std::vector<const ChildKind*>>>
        asked_by_type;

    const std::vector<const ChildKind*>& asked_for(PyTypeObject* type) const {
        auto found = asked_by_type.find(reinterpret_cast<PyObject*>(type));
        if (found != asked_by_type.end()) return found->second.second;
        std::vector<const ChildKind*> asked;
        for (const ChildKind& entry : entries) {
            if (entry.gate == nullptr || entry.gate(type)) asked.push_back(&entry);
        }
        PyObject* key = reinterpret_cast<PyObject*>(type);
        return asked_by_type
            .emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(key), std::move(asked)))
            .first->second.second;
    }
};

// What one tree's build asks once, by the outermost build_children: the
// ranks of the kinds met (a rank is a class constant), and the child kinds
// of each container class that keeps the model's own `child_kinds` (the
// kind index is swapped whole, never while a tree is built).
struct RankCache {
    std::unordered_map<PyObject*, py::object> ranks;
    std::unordered_map<PyObject*, std::pair<py::object, ChildKinds>> kinds_by_type;
};
thread_local RankCache* active_ranks = nullptr;

// The native objects behind the source symbols a tree's build looks names up
// in: the module's parsed module and the keys of the module and its classes,
// asked for every member. Each is found by identity with an object held
// here, so the C++ object read is the very one behind it (a parsed module's
// key is still read at each lookup). Lives as long as the outermost build.
struct SymbolCache {
    py::object parsed_object;
    source::ParsedModule* parsed = nullptr;
    static constexpr std::size_t kKeys = 4;
    std::pair<py::object, source::NamedNode*> keys[kKeys];
    std::size_t next = 0;

    source::NamedNode* key_of(py::handle key) {
        for (auto& [held, native] : keys) {
            if (held.ptr() == key.ptr()) return native;
        }
        source::NamedNode* native = source::native_key(key);
        if (native != nullptr) {
            keys[next] = {py::reinterpret_borrow<py::object>(key), native};
            next = (next + 1) % kKeys;
        }
        return native;
    }
};
thread_local SymbolCache* active_symbols = nullptr;

py::object rank_of(py::handle kind) {
    if (active_ranks == nullptr) return kind.attr("kind_rank")();
    auto found = active_ranks->ranks.find(kind.ptr());
    if (found != active_ranks->ranks.end()) return found->second;
    py::object rank = objects::get(kind, objects::node_names().kind_rank)();
    active_ranks->ranks.emplace(kind.ptr(), rank);
    return rank;
}

ChildKinds child_kinds_of(py::handle kinds) {
    ChildKinds tests;
    for (py::handle kind : kinds) {
        objects::TypeGate gate = nullptr;
        const objects::KindTest* test = objects::native_kind_test(kind, &gate);
        const PlainKindTest* plain = test != nullptr ? test->target<PlainKindTest>() : nullptr;
        tests.entries.push_back({py::reinterpret_borrow<py::object>(kind), test,
                                 plain != nullptr ? *plain : nullptr, gate});
        tests.gated = tests.gated || gate != nullptr;
    }
    return tests;
}

// The child kinds of the container `self`, once per container class and
// tree build while the class keeps the model's own `child_kinds`.
const ChildKinds& child_kinds_for(py::handle self, ChildKinds& storage) {
    py::handle type = py::type::of(self);
    if (active_ranks == nullptr ||
        !objects::resolves_to(self, objects::node_names().child_kinds, model().child_kinds)) {
        storage = child_kinds_of(self.attr("child_kinds"));
        return storage;
    }
    auto& known = active_ranks->kinds_by_type;
    auto found = known.find(type.ptr());
    if (found == known.end()) {
        ChildKinds kinds = child_kinds_of(self.attr("child_kinds"));
        found = known
                    .emplace(type.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(type),
                                                        std::move(kinds)))
                    .first;
    }
    return found->second.second;
}

// The node of kind `kind` for `py_obj` under `self`: the model's own
// `create` is called natively, a kind's own through the interpreter.
py::object create_child(const py::object& kind, py::object self, py::object obj_name,
                        py::object py_obj) {
    ModelState& state = model();
    const py::object& name = objects::node_names().create;
    if (objects::resolves_to(kind, name, state.symbolic_create)) {
        return symbolic_create(kind, obj_name, py_obj, self);
    }
    if (objects::resolves_to(kind, name, state.reload_create)) {
        return reload_create(kind, obj_name, py_obj, self);
    }
    return kind.attr("create")(py::arg("obj_name") = obj_name, py::arg("py_obj") = py_obj,
                               py::arg("parent") = self);
}

// The kind of `py_obj` among `kinds` (a container's child kinds), made into
// a node, or None when no kind takes it.
py::object make_child_of(py::object self, const ChildKinds& kinds, py::object obj_name,
                         py::object py_obj) {
    const ChildKind* best = nullptr;
    auto consider = [&](const ChildKind& entry) {
        const py::object& kind = entry.kind;
        bool recognised = entry.plain != nullptr ? entry.plain(kind, obj_name, py_obj, self)
                          : entry.test != nullptr
                              ? (*entry.test)(kind, obj_name, py_obj, self)
                              : truthy(kind.attr("is_kind_of")(py::arg("obj_name") = obj_name,
                                                               py::arg("py_obj") = py_obj,
                                                               py::arg("parent") = self));
        if (!recognised) return;
        if (!entry.rank) {
            entry.rank = rank_of(kind);
            if (PyLong_CheckExact(entry.rank.ptr())) {
                // An exact int only overflows; it raises nothing.
                int overflow = 0;
                entry.small_rank = PyLong_AsLongAndOverflow(entry.rank.ptr(), &overflow);
                entry.small = overflow == 0;
            }
        }
        // ">=": among equal highest ranks the later kind wins. Two plain ints
        // compare natively, as the interpreter would compare them.
        if (best == nullptr ||
            (entry.small && best->small ? entry.small_rank >= best->small_rank
                                        : check(PyObject_RichCompareBool(
                                              entry.rank.ptr(), best->rank.ptr(), Py_GE)) == 1)) {
            best = &entry;
        }
    };
    if (kinds.gated) {
        for (const ChildKind* entry : kinds.asked_for(Py_TYPE(py_obj.ptr()))) consider(*entry);
    } else {
        for (const ChildKind& entry : kinds.entries) consider(entry);
    }
    if (best == nullptr) return py::none();
    return create_child(best->kind, self, obj_name, py_obj);
}

py::object make_child(py::object self, py::object obj_name, py::object py_obj) {
    return make_child_of(self, child_kinds_of(self.attr("child_kinds")), obj_name, py_obj);
}

// `mapping[key] = value`, natively for a dict.
void set_entry(py::handle mapping, py::handle key, py::handle value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        check(PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
        return;
    }
    check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

// Whether an identity index entry (generation, size, index) was made at the
// current generation for `size` children. Two plain ints are read natively;
// anything else is cast as before (and fails as before).
bool index_is_current(py::handle entry, Py_ssize_t size) {
    PyObject* generation = PyTuple_GET_ITEM(entry.ptr(), 0);
    PyObject* length = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (PyLong_CheckExact(generation) && PyLong_CheckExact(length)) {
        unsigned long long made = PyLong_AsUnsignedLongLong(generation);
        if (!(made == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            if (made != model().generation) return false;
            Py_ssize_t held = PyLong_AsSsize_t(length);
            if (!(held == -1 && PyErr_Occurred())) return held == size;
        }
        PyErr_Clear();
    }
    py::tuple fields = py::reinterpret_borrow<py::tuple>(entry);
    return fields[0].cast<std::uint64_t>() == model().generation &&
           fields[1].cast<Py_ssize_t>() == size;
}

void add_child(py::object self, py::object child);

bool never_ignored(py::object, py::object, py::object) { return false; }

void build_children(py::object self) {
    OutermostScope<RankCache> ranks(active_ranks);
    OutermostScope<SymbolCache> symbols(active_symbols);
    py::object members = self.attr("members")();
    py::object own = objects::get(self, objects::node_names().py_obj);
    ModelState& state = model();
    const objects::NodeNames& names = objects::node_names();
    // The kinds and the operations are looked up once for all members; a
    // kind that replaces make_child is still asked for each one.
    bool own_make_child = objects::resolves_to(self, names.make_child, state.make_child);
    ChildKinds storage;
    const ChildKinds& kinds = own_make_child ? child_kinds_for(self, storage) : storage;
    auto native_ignore =
        reinterpret_cast<objects::MemberTest>(objects::native_operation(self, names.is_ignored));
    py::object is_ignored = native_ignore ? py::object() : objects::get(self, names.is_ignored);
    bool own_add = objects::resolves_to(self, names.add_child, state.add_child);
    py::object add = own_add ? py::object() : py::object(self.attr("add_child"));
    for (py::handle item : entries_of(members)) {
        py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
        py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        bool ignored = native_ignore
                           ? as_node_errors([&] { return native_ignore(self, name, value); })
                           : truthy(is_ignored(name, value));
        if (ignored) continue;
        if (value.is(own)) continue;
        py::object child = own_make_child
                               ? make_child_of(self, kinds, name, value)
                               : py::object(self.attr("make_child")(py::arg("obj_name") = name,
                                                                    py::arg("py_obj") = value));
        if (child.is_none()) continue;
        if (own_add) {
            add_child(self, child);
        } else {
            add(child);
        }
        if (!is_a(child, state.container)) continue;
        if (objects::resolves_to(child, names.build_children, state.build_children)) {
            build_children(child);
        } else {
            objects::get(child, names.build_children)();
        }
    }
}

void add_child(py::object self, py::object child) {
    if (child.is_none()) {
        shared_logger().attr("error")("Attempted to add None as child");
        return;
    }
    const objects::NodeNames& names = objects::node_names();
    py::object children = objects::get(self, names.children);
    py::object name = objects::get(child, names.name);
    // A replaced child moves objects between names: the identity index is
    // rebuilt on its next use. A new name is appended to a current index
    // in place (it holds the first child per object, and the new child
    // comes last), so a tree being built keeps one index per container
    // instead of rebuilding it for every member.
    if (has_entry(children, name)) {
        ++model().generation;
        children[name] = child;
        return;
    }
    Py_ssize_t size = py::len(children);
    set_entry(children, name, child);
    py::object cached = objects::maybe_get(self, names.object_index);
    if (!cached || !PyTuple_Check(cached.ptr()) || PyTuple_GET_SIZE(cached.ptr()) != 3) return;
    if (!index_is_current(cached, size)) return;
    py::dict index = py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(cached.ptr(), 2));
    py::object key = py::reinterpret_steal<py::object>(
        check(PyLong_FromVoidPtr(objects::get(child, names.py_obj).ptr())));
    if (!index.contains(key)) set_entry(index, key, child);
    // A plain int generation is the entry's own (index_is_current compared it).
    PyObject* made = PyTuple_GET_ITEM(cached.ptr(), 0);
    py::object generation = PyLong_CheckExact(made)
                                ? py::reinterpret_borrow<py::object>(made)
                                : py::reinterpret_steal<py::object>(
                                      check(PyLong_FromUnsignedLongLong(model().generation)));
    py::object grown = py::reinterpret_steal<py::object>(check(PyLong_FromSsize_t(size + 1)));
    py::object updated = py::reinterpret_steal<py::object>(
        check(PyTuple_Pack(3, generation.ptr(), grown.ptr(), index.ptr())));
    check(PyObject_SetAttr(self.ptr(), names.object_index.ptr(), updated.ptr()));
}

py::object find_by_path(py::object self, py::object path) {
    py::object parts =
        cached_import("tessaro.reloader.runtime_utils.interpreter_glue").attr("split_name")(path);
    py::object container = model().container;
    py::object current = self;
    for (py::handle part : parts) {
        if (!is_a(current, container)) return py::none();
        py::object children = objects::get(current, objects::node_names().children);
        if (!children.contains(part)) return py::none();
        current = children[part];
    }
    return current;
}

py::object resolve_name(py::object self, py::object name) {
    py::object children = objects::get(self, objects::node_names().children);
    if (children.contains(name)) return children[name];
    py::object parent = objects::get(self, objects::node_names().par);
    if (parent.is_none()) return py::none();
    return parent.attr("resolve_name")(name);
}

// id(live object) -> first child holding it, kept on the container and
// rebuilt when the generation moved or children were added, so that lookups
// for every member of a module cost one pass over its children.
py::dict object_index(py::object self) {
    ModelState& state = model();
    py::object children = objects::get(self, objects::node_names().children);
    Py_ssize_t size = py::len(children);
    py::object cached = objects::maybe_get(self, objects::node_names().object_index);
    if (cached && PyTuple_Check(cached.ptr()) && PyTuple_GET_SIZE(cached.ptr()) == 3 &&
        index_is_current(cached, size)) {
        return py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(cached.ptr(), 2));
    }
    py::dict index;
    // A plain dict's values natively; a subclass's through its values().
    py::object values =
        PyDict_CheckExact(children.ptr())
            ? py::reinterpret_steal<py::object>(check(PyDict_Values(children.ptr())))
            : py::object(children.attr("values")());
    for (py::handle child : values) {
        py::object key = py::reinterpret_steal<py::object>(
            check(PyLong_FromVoidPtr(objects::get(child, objects::node_names().py_obj).ptr())));
        if (!index.contains(key)) index[key] = child;
    }
    py::tuple made = py::make_tuple(state.generation, size, index);
    check(PyObject_SetAttr(self.ptr(), objects::node_names().object_index.ptr(), made.ptr()));
    return index;
}

// Up the parents natively while they keep the container's own lookup: a
// reference test asks this for every member of every class.
py::object find_by_object(py::object self, py::object target) {
    const objects::NodeNames& names = objects::node_names();
    py::object node = self;
    py::object key;
    for (;;) {
        if (objects::get(node, names.py_obj).is(target)) return node;
        py::dict index = object_index(node);
        if (!key) key = py::reinterpret_steal<py::object>(check(PyLong_FromVoidPtr(target.ptr())));
        PyObject* child = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (child == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (child != nullptr && objects::get(child, names.py_obj).is(target)) {
            return py::reinterpret_borrow<py::object>(child);
        }
        py::object parent = objects::get(node, names.par);
        if (parent.is_none()) return py::none();
        if (!objects::resolves_to(parent, names.find_by_object, model().find_by_object)) {
            return parent.attr("find_by_object")(target);
        }
        node = parent;
    }
}

py::dict flatten(py::object self) {
    py::dict result;
    py::object container = model().container;
    for (py::handle child : objects::get(self, objects::node_names().children).attr("values")()) {
        result[child.attr("full_name")] = child;
        if (is_a(child, container)) result.attr("update")(child.attr("flatten")());
    }
    return result;
}

bool holds_child(py::object self, py::object child) {
    py::object live = objects::get(self, objects::node_names().py_obj);
    py::object name = objects::get(child, objects::node_names().name);
    py::object missing = cached_import("builtins").attr("object")();
    py::object namespace_ = optional_attr(live, "__dict__");
    py::object current =
        namespace_ ? namespace_.attr("get")(name, missing) : py::getattr(live, name, missing);
    return current.is(py::object(objects::get(child, objects::node_names().py_obj)));
}

// Whether the comparison lines are logged, asked of the logger once per
// module comparison (its answer is a call into Python, and every class of
// the module is a container compared): the outermost comparison holds the
// answer, the nested ones read it.
thread_local std::optional<bool>* comparison_logging = nullptr;

bool logs_comparisons() {
    if (comparison_logging == nullptr) return logs_at(kInfoLevel);
    if (!*comparison_logging) *comparison_logging = logs_at(kInfoLevel);
    return **comparison_logging;
}

void log_comparison(py::object self, py::object new_node) {
    if (!logs_comparisons()) return;
    py::object anonymiser = cached_import(kAnonymiser).attr("path_anonymiser");
    py::dict fields;
    fields["container"] = anonymised(self.attr("full_name"));
    fields["old"] =
        anonymiser.attr("describe_objects")(objects::get(self, objects::node_names().children));
    fields["new"] =
        anonymiser.attr("describe_objects")(objects::get(new_node, objects::node_names().children));
    shared_logger().attr("info")("Comparing container objects", py::arg("extra") = fields);
}

py::list compare_containers(py::object self, py::object new_node) {
    OutermostScope<std::optional<bool>> logging(comparison_logging);
    ModelState& state = model();
    require(is_a(new_node, state.container));
    log_comparison(self, new_node);
    const objects::NodeNames& names = objects::node_names();
    py::object old_children = objects::get(self, names.children);
    py::object new_children = objects::get(new_node, names.children);
    py::list result;
    for (py::handle item : entries_of(new_children)) {
        if (has_entry(old_children, PyTuple_GET_ITEM(item.ptr(), 0))) continue;
        extend(
            result,
            py::handle(PyTuple_GET_ITEM(item.ptr(), 1)).attr("add_actions")(py::arg("par") = self));
    }
    for (py::handle item : entries_of(old_children)) {
        if (has_entry(new_children, PyTuple_GET_ITEM(item.ptr(), 0))) continue;
        extend(result, py::handle(PyTuple_GET_ITEM(item.ptr(), 1)).attr("delete_actions")());
    }
    // An assignment the edit left alone keeps its live object: no update,
    // no item deleted, no search for users (see kept_bindings.hpp). A
    // function it made (`f = make()`) is code, patched in place as before:
    // the object stays either way.
    py::set kept = objects::kept_names(self, new_node);
    auto keeps = [&](py::handle name, py::handle old_child, py::handle new_child) {
        if (py::len(kept) == 0 || !kept.contains(name)) return false;
        return !(objects::maybe_get(old_child, names.get_function) &&
                 objects::maybe_get(new_child, names.get_function));
    };
    for (py::handle item : entries_of(old_children)) {
        py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
        if (!has_entry(new_children, name)) continue;
        py::object old_child = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        if (old_child.is(self)) continue;
        py::object new_child = new_children[name];
        if (keeps(name, old_child, new_child)) continue;
        bool old_foreign = is_a(old_child, state.foreign);
        if (old_foreign != is_a(new_child, state.foreign)) {
            extend(result, old_child.attr("delete_actions")());
            py::object parent = objects::get(old_child, objects::node_names().par);
            require(!parent.is_none());
            extend(result, new_child.attr("add_actions")(py::arg("par") = parent));
        } else if (objects::takes_counterpart(old_child, new_child)) {
            extend(result, objects::compare_nodes(old_child, new_child));
        } else {
            // A name whose value changed kind (a dict now a list): the old
            // kind's update would write the new value into the live object,
            // so the name is rebound instead.
            result.append(
                state.reload_update(py::arg("obj") = old_child, py::arg("new") = new_child));
            extend(result, old_child.attr("find_modules_using_name")());
        }
    }
    return sorted_by_order(result);
}

bool takes_same_class(py::object self, py::object new_node) {
    return py::type::of(self).is(py::type::of(new_node));
}

py::object build_container(py::module_& module, py::object reload_object, py::object field) {
    py::object abc = cached_import("abc").attr("ABC");
    py::object any = cached_import("typing").attr("Any");
    py::object dict_type = cached_import("builtins").attr("dict");
    return ClassBuilder(module, "ObjectContainer", py::make_tuple(reload_object, abc))
        .doc("A reload object whose live object holds other live objects by name.")
        .attr("abstract_kind", py::bool_(true))
        .annotation("par", any)
        .annotation("children", any)
        .attr("children", field(py::arg("init") = false, py::arg("default_factory") = dict_type))
        .attr("type_name", py::str("Container"))
        .classmethod("kind_rank", [](py::object) { return 50; })
        .method("members", [](py::object) -> py::dict { raise_bare(PyExc_NotImplementedError); })
        .method("is_ignored", &never_ignored, py::arg("name"), py::arg("py_obj"))
        .property("child_kinds",
                  [](py::object self) {
                      return running_core().attr("class_index").attr("index")[py::type::of(self)];
                  })
        .method("make_child", &make_child, py::arg("obj_name"), py::arg("py_obj"))
        .method("build_children", &build_children)
        .method("add_child", &add_child, py::arg("child"))
        .method(
            "__getitem__",
            [](py::object self, py::object name) {
                return objects::get(self, objects::node_names().children)[name];
            },
            py::arg("name"))
        .method("find_by_path", &find_by_path, py::arg("path"))
        .method("resolve_name", &resolve_name, py::arg("name"))
        .method("find_by_object", &find_by_object, py::arg("obj"))
        .method("flatten", &flatten)
        .method(
            "install_child",
            [](py::object self, py::object child) {
                refuse_sequence(self, "install_child");
                child.attr("rebind")(self);
                py::setattr(objects::get(self, objects::node_names().py_obj),
                            objects::get(child, objects::node_names().name),
                            objects::get(child, objects::node_names().py_obj));
            },
            py::arg("child"))
        .method(
            "uninstall_child",
            [](py::object self, py::object child) {
                refuse_sequence(self, "uninstall_child");
                py::delattr(objects::get(self, objects::node_names().py_obj),
                            objects::get(child, objects::node_names().name));
            },
            py::arg("child"))
        // Whether the live object binds the child's object under its name
        // now: what an add's undo checks before it removes the binding.
        .method("holds_child", &holds_child, py::arg("child"))
        .method(
            "child_relative_name",
            [](py::object self, py::object name) -> py::object {
                py::object relative = self.attr("relative_name");
                if (!truthy(relative)) return name;
                return py::str("{}.{}").format(relative, name);
            },
            py::arg("name"))
        // A container's own comparison handles only another container of
        // its very class; anything else is rebound by the generic update.
        .method("takes_counterpart", &takes_same_class, py::arg("new"))
        .method("public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Container")); })
        .method("__eq__", &node_equal, py::arg("other"))
        .method("compare", &compare_containers, py::arg("new"))
        .build();
}

// --- foreign and symbolic nodes ---------------------------------------------------

bool foreign_is_kind_of(py::object, py::object obj_name, py::object py_obj, py::object parent) {
    if (parent.is_none() || !PyUnicode_Check(obj_name.ptr())) return false;
    py::object module_node = objects::get(parent, objects::node_names().mod);
    // A module's members are found under their own names.
    py::object path = module_node.is(parent)
                          ? obj_name
                          : py::object(parent.attr("child_relative_name")(obj_name));
    return foreign_symbol(binding_for(
        find_symbol(objects::get(module_node, objects::node_names().sym), path), py_obj, parent));
}

py::object build_foreign(py::module_& module, py::object reload_object) {
    return ClassBuilder(module, "ForeignObject", py::make_tuple(reload_object))
        .doc("A module-level name that the module's source imports, or does not bind at all.")
        .attr("type_name", py::str("Foreigner"))
        .attr("is_kind_of", objects::kind_test(&foreign_is_kind_of))
        .classmethod("parent_kind",
                     [](py::object) {
                         py::module_ package = cached_import(kPackage);
                         py::object module_kind = optional_attr(package, "ModuleObject");
                         if (!module_kind) {
                             throw py::attribute_error(
                                 std::string(kPackage) +
                                 " has no ModuleObject: the module kind is not registered");
                         }
                         py::list kinds;
                         kinds.append(module_kind);
                         return kinds;
                     })
        .classmethod("kind_rank", [](py::object) { return 10000; })
        .method("public_kind",
                [](py::object self) { return self.attr("public_wrap")(public_class("Foreigner")); })
        .build();
}

py::object build_symbolic_object(py::module_& module, py::object reload_object) {
    py::object abc = cached_import("abc").attr("ABC");
    py::object any = cached_import("typing").attr("Any");
    return ClassBuilder(module, "SymbolicObject", py::make_tuple(reload_object, abc))
        .doc("A reload object that carries the source-model key of its definition.")
        .annotation("sym", any)
        .classmethod("create", &symbolic_create, py::arg("obj_name"), py::arg("py_obj"),
                     py::arg("parent"))
        .build();
}

// Names the source does not define first, in text order, then the defined
// names in the key's order (position + 1) * 10000; positions are computed
// once per call, not looked up in a list per name. Every module and class
// of both trees is ordered so: the dicts are filled and read through the C
// API, without an accessor object per member.
py::dict order_by_source(py::object self, py::object mapping) {
    py::object known =
        objects::key_children(symbol_key(objects::get(self, objects::node_names().sym)));
    py::dict known_positions;
    long long position = 0;
    for (py::handle name : known) {
        py::object at = py::reinterpret_steal<py::object>(check(PyLong_FromLongLong(position++)));
        check(PyDict_SetDefault(known_positions.ptr(), name.ptr(), at.ptr()));
    }
    const bool plain = PyDict_CheckExact(mapping.ptr());
    py::list names = plain ? py::reinterpret_steal<py::list>(check(PyDict_Keys(mapping.ptr())))
                           : py::list(mapping.attr("keys")());
    const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    auto position_in = [](const py::dict& positions, PyObject* name) -> std::optional<long long> {
        PyObject* found = PyDict_GetItemWithError(positions.ptr(), name);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        long long value = PyLong_AsLongLong(found);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return value;
    };

    std::vector<std::pair<long long, Py_ssize_t>> order;
    order.reserve(static_cast<size_t>(count));
    // Str names, fewer than the step of the defined names: every undefined
    // name's text position is below the first defined key, so the undefined
    // names are sorted among themselves alone (the same order as in the sort
    // of all names, which cannot fail on str; equal names stay side by side).
    bool few_strs = count <= 10000;
    for (Py_ssize_t i = 0; few_strs && i < count; ++i)
        few_strs = PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), i));
    if (few_strs) {
        std::vector<Py_ssize_t> undefined;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyList_GET_ITEM(names.ptr(), i);
            if (std::optional<long long> source_at = position_in(known_positions, name)) {
                order.emplace_back((*source_at + 1) * 10000, i);
            } else {
                undefined.push_back(i);
            }
        }
        std::sort(undefined.begin(), undefined.end(), [&](Py_ssize_t a, Py_ssize_t b) {
            return PyUnicode_Compare(PyList_GET_ITEM(names.ptr(), a),
                                     PyList_GET_ITEM(names.ptr(), b)) < 0;
        });
        long long rank = 0;
        for (Py_ssize_t index : undefined) order.emplace_back(rank++, index);
    } else {
        // sorted(names): the same sort, on a copy.
        py::list in_text_order =
            py::reinterpret_steal<py::list>(check(PyList_GetSlice(names.ptr(), 0, count)));
        check(PyList_Sort(in_text_order.ptr()));
        py::dict text_positions;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(in_text_order.ptr()); ++i) {
            py::object at = py::reinterpret_steal<py::object>(check(PyLong_FromSsize_t(i)));
            check(PyDict_SetItem(text_positions.ptr(), PyList_GET_ITEM(in_text_order.ptr(), i),
                                 at.ptr()));
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyList_GET_ITEM(names.ptr(), i);
            std::optional<long long> source_at = position_in(known_positions, name);
            std::optional<long long> text_at =
                source_at ? source_at : position_in(text_positions, name);
            if (!text_at) {
                PyErr_SetObject(PyExc_KeyError, name);
                throw py::error_already_set();
            }
            long long key = source_at ? (*source_at + 1) * 10000 : *text_at;
            order.emplace_back(key, i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict result;
    for (const auto& [key, index] : order) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), index);
        py::object value =
            py::reinterpret_steal<py::object>(check(PyObject_GetItem(mapping.ptr(), name)));
        check(PyDict_SetItem(result.ptr(), name, value.ptr()));
    }
    return result;
}

// Asked for every member of every class while its tree is built.
bool is_foreign_member(py::object self, py::object name) {
    return foreign_symbol(find_symbol(objects::get(self, objects::node_names().sym), name));
}

py::object build_symbolic_container(py::module_& module, py::object container,
                                    py::object symbolic_object) {
    py::object abc = cached_import("abc").attr("ABC");
    return ClassBuilder(module, "SymbolicContainer",
                        py::make_tuple(container, symbolic_object, abc))
        .doc(
            "A container that carries the source-model key of its definition; its children follow "
            "the source.")
        .attr("type_name", py::str("SymbolicContainer"))
        .method("is_foreign_member", &is_foreign_member, py::arg("name"))
        .method("order_by_source", &order_by_source, py::arg("mapping"))
        .method("members",
                [](py::object self) {
                    return self.attr("order_by_source")(
                        objects::get(self, objects::node_names().py_obj).attr("__dict__"));
                })
        .method("__eq__", &node_equal, py::arg("other"))
        .build();
}

}  // namespace

namespace objects {

namespace {

// The tests made by kind_test, by their classmethod (held, so that its
// address is never reused).
struct NativeKindTest {
    py::object method;
    KindTest test;
    TypeGate gate;
};
struct KindTests {
    std::unordered_map<PyObject*, NativeKindTest> by_method;
};

KindTests& kind_tests() { return kept_slot<KindTests>(); }

// The noted operations by the namespace entry they stand behind (held, so
// that its address is never reused).
struct NativeOperations {
    std::unordered_map<PyObject*, std::pair<py::object, void*>> by_entry;
};

NativeOperations& native_operations() { return kept_slot<NativeOperations>(); }

}  // namespace

const NodeNames& filled_node_names() {
    NodeNames& names = kept_slot<NodeNames>();
    if (!names.is_kind_of) {
        auto intern = [](const char* text) {
            return py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(text)));
        };
        names.is_kind_of = intern("is_kind_of");
        names.make_child = intern("make_child");
        names.find_by_object = intern("find_by_object");
        names.dataclass_fields = intern("__dataclass_fields__");
        names.kind_rank = intern("kind_rank");
        names.py_obj = intern("py_obj");
        names.par = intern("par");
        names.object_index = intern("_object_index");
        names.add_child = intern("add_child");
        names.is_primitive = intern("is_primitive");
        names.children = intern("children");
        names.create = intern("create");
        names.takes_counterpart = intern("takes_counterpart");
        names.compare = intern("compare");
        names.compare_members = intern("compare_members");
        names.is_ignored = intern("is_ignored");
        names.build_children = intern("build_children");
        names.child_kinds = intern("child_kinds");
        names.sym = intern("sym");
        names.mod = intern("mod");
        names.obj_name = intern("obj_name");
        names.name = intern("name");
        names.wrapped = intern("__wrapped__");
        names.path = intern("path");
        names.span = intern("span");
        names.has_code = intern("has_code");
        names.get_code = intern("get_code");
        names.get_function = intern("get_function");
        names.record_code = intern("record_code");
        names.initial_code = intern("initial_code");
        names.init = intern("__init__");
        names.post_init = intern("__post_init__");
        names.dict = intern("__dict__");
        names.applies = intern("applies");
        names.differs_from = intern("differs_from");
        names.is_foreign_member = intern("is_foreign_member");
        names.relative_name = intern("relative_name");
        names.full_name = intern("full_name");
        names.dunder_class = intern("__class__");
        names.lru_cache_wrapper = cached_import("functools").attr("_lru_cache_wrapper");
        names.enum_class = cached_import("enum").attr("Enum");
    }
    return names;
}

py::object maybe_get(py::handle object, const py::object& name) {
    PyObject* found = nullptr;
    if (cpython::lookup_attribute(object.ptr(), name.ptr(), &found) < 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

std::optional<std::vector<std::string>> place_of(py::handle node) {
    const NodeNames& names = node_names();
    ModelState& state = model();
    if (!resolves_to(node, names.relative_name, state.relative_name)) return std::nullopt;
    py::object module = get(node, names.mod);
    std::vector<std::string> place;
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (!current.is(module)) {
        if (current.is_none() || !resolves_to(current, names.full_name, state.full_name))
            return std::nullopt;
        py::object name = get(current, names.name);
        if (!PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
            PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GET_LENGTH(name.ptr()), 1) != -1)
            return std::nullopt;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        place.emplace_back(text, static_cast<size_t>(size));
        current = get(current, names.par);
    }
    // The module's own full name is cut from the node's: as a plain str,
    // what is left is the names joined.
    if (!PyUnicode_CheckExact(get(module, names.full_name).ptr())) return std::nullopt;
    std::reverse(place.begin(), place.end());
    return place;
}

bool is_dunder(py::handle name) {
    py::object text = PyUnicode_Check(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                                  : py::object(py::str(name));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length < 2) return false;
    auto underscore = [&](Py_ssize_t at) { return PyUnicode_READ_CHAR(text.ptr(), at) == '_'; };
    return underscore(0) && underscore(1) && underscore(length - 2) && underscore(length - 1);
}

py::object mangled_name(py::handle class_name, py::handle name) {
    py::object same = py::reinterpret_borrow<py::object>(name);
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(class_name.ptr())) return same;
    // Most names are no private ones: answered without a copy.
    if (PyUnicode_GET_LENGTH(name.ptr()) < 3 || PyUnicode_READ_CHAR(name.ptr(), 0) != '_' ||
        PyUnicode_READ_CHAR(name.ptr(), 1) != '_')
        return same;
    Py_ssize_t name_size = 0, class_size = 0;
    const char* name_text = PyUnicode_AsUTF8AndSize(name.ptr(), &name_size);
    if (name_text == nullptr) throw py::error_already_set();
    const char* class_text = PyUnicode_AsUTF8AndSize(class_name.ptr(), &class_size);
    if (class_text == nullptr) throw py::error_already_set();
    std::string stored =
        private_names::mangled(std::string_view(class_text, static_cast<size_t>(class_size)),
                               std::string_view(name_text, static_cast<size_t>(name_size)));
    if (stored.size() == static_cast<size_t>(name_size)) return same;
    return py::str(stored);
}

py::object symbol_key(py::handle symbol) {
    if (source::ParsedModule* parsed = source::native_parsed_module(symbol)) return parsed->key;
    return py::reinterpret_borrow<py::object>(symbol);
}

namespace {

// Whether the str `text` holds a dot: an ASCII name (every identifier of a
// reload, nearly) is searched as bytes.
bool has_dot(PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_COMPACT_ASCII(text))
        return std::memchr(PyUnicode_DATA(text), '.', static_cast<size_t>(length)) != nullptr;
    return PyUnicode_FindChar(text, '.', 0, length, 1) != -1;
}

}  // namespace

// The walks look up every member of every container: a plain name in a
// native key's children is one dict lookup, without the interpreter.
py::object find_symbol(py::handle symbol, py::handle path) {
    py::object key;
    source::NamedNode* native = nullptr;
    if (SymbolCache* cache = active_symbols) {
        if (cache->parsed_object && symbol.ptr() == cache->parsed_object.ptr()) {
            key = cache->parsed->key;
        } else if (source::ParsedModule* parsed = source::native_parsed_module(symbol)) {
            cache->parsed_object = py::reinterpret_borrow<py::object>(symbol);
            cache->parsed = parsed;
            key = parsed->key;
        } else {
            key = py::reinterpret_borrow<py::object>(symbol);
        }
        native = cache->key_of(key);
    } else {
        key = symbol_key(symbol);
        native = source::native_key(key);
    }
    if (native == nullptr) return key.attr("find")(path);
    const py::object& children = native->children();
    if (PyUnicode_Check(path.ptr()) && PyDict_CheckExact(children.ptr()) && !has_dot(path.ptr())) {
        PyObject* found = PyDict_GetItemWithError(children.ptr(), path.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return found == nullptr ? py::object(py::none())
                                : py::reinterpret_borrow<py::object>(found);
    }
    return native->find(path);
}

namespace {

// Whether the module `module` made `value` by running its own def or class
// statement. An error while reading the value counts as no.
bool made_by_module(py::handle value, py::handle module) {
    py::object module_name = optional_attr(module, "__name__");
    if (!module_name) return false;
    try {
        py::object made_in = optional_attr(value, "__module__");
        if (!made_in || !PyUnicode_Check(made_in.ptr()) || !equal(made_in, module_name))
            return false;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    // A function's __module__ is whatever its globals' __name__ was; its
    // globals say where it was defined.
    if (!PyFunction_Check(value.ptr())) return true;
    py::object namespace_ = optional_attr(module, "__dict__");
    return namespace_ && PyFunction_GetGlobals(value.ptr()) == namespace_.ptr();
}

}  // namespace

py::object binding_for(py::object found, py::handle value, py::handle node) {
    source::NamedNode* key = source::native_key(found);
    if (key == nullptr || key->other_binding.is_none()) return found;
    const bool own =
        made_by_module(value, objects::get(node, objects::node_names().mod).attr("py_obj"));
    return own == key->is_own_definition() ? found : key->other_binding;
}

bool resolves_to(py::handle owner, const py::object& name, py::handle own) {
    if (!own) return false;
    PyTypeObject* type = PyType_Check(owner.ptr()) ? reinterpret_cast<PyTypeObject*>(owner.ptr())
                                                   : Py_TYPE(owner.ptr());
    return cpython::type_lookup(type, name.ptr()) == own.ptr();
}

// Iterative: a deep tree (nested classes, dicts of dicts) never runs the
// C++ stack out. Each container is emptied before its children are visited,
// so a child that refers back up is met once.
void release_tree(py::handle root) {
    const NodeNames& names = node_names();
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        py::object children = maybe_get(node, names.children);
        if (!children || !PyDict_Check(children.ptr())) continue;
        // A plain dict's values natively; a subclass's through its values().
        py::list values =
            PyDict_CheckExact(children.ptr())
                ? py::reinterpret_steal<py::list>(check(PyDict_Values(children.ptr())))
                : py::list(children.attr("values")());
        for (py::handle child : values) {
            pending.push_back(py::reinterpret_borrow<py::object>(child));
        }
        PyDict_Clear(children.ptr());
        py::object own = maybe_get(node, names.dict);
        // Half the nodes never had an index: asked first, without the
        // KeyError a failed delete makes.
        if (own && PyDict_Check(own.ptr()) &&
            check(PyDict_Contains(own.ptr(), names.object_index.ptr())) == 1 &&
            PyDict_DelItem(own.ptr(), names.object_index.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
}

bool is_primitive_for(py::handle kind, py::handle obj) {
    if (resolves_to(kind, node_names().is_primitive, model().is_primitive))
        return is_primitive(obj);
    return truthy(kind.attr("is_primitive")(obj));
}

py::object kind_test(KindTest test, TypeGate gate) {
    py::cpp_function body(test, py::name("is_kind_of"), py::arg("cls"), py::arg("obj_name"),
                          py::arg("py_obj"), py::arg("parent") = py::none());
    py::object method = cached_import("builtins").attr("classmethod")(body);
    kind_tests().by_method[method.ptr()] = {method, std::move(test), gate};
    return method;
}

py::object kind_test(KindTest test) { return kind_test(std::move(test), nullptr); }

void note_operation(py::handle cls, const py::object& name, void* body) {
    py::object entry = cls.attr("__dict__")[name];
    native_operations().by_entry[entry.ptr()] = {entry, body};
}

void note_compare(py::handle cls, NodeCompare body, const char* name) {
    note_operation(cls, py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name))),
                   reinterpret_cast<void*>(body));
}

void note_takes_counterpart(py::handle cls, NodeTest body) {
    note_operation(cls, node_names().takes_counterpart, reinterpret_cast<void*>(body));
}

void* native_operation(py::handle node, const py::object& name) {
    PyTypeObject* type = PyType_Check(node.ptr()) ? reinterpret_cast<PyTypeObject*>(node.ptr())
                                                  : Py_TYPE(node.ptr());
    PyObject* entry = cpython::type_lookup(type, name.ptr());
    if (entry == nullptr) return nullptr;
    auto& known = native_operations().by_entry;
    auto found = known.find(entry);
    return found == known.end() ? nullptr : found->second.second;
}

py::object compare_by(py::handle node, const py::object& name, py::handle new_node) {
    if (void* body = native_operation(node, name)) {
        return as_node_errors([&] {
            return py::object(
                reinterpret_cast<NodeCompare>(body)(py::reinterpret_borrow<py::object>(node),
                                                    py::reinterpret_borrow<py::object>(new_node)));
        });
    }
    return get(node, name)(new_node);
}

py::object find_by_object(py::handle container, py::handle target) {
    if (resolves_to(container, node_names().find_by_object, model().find_by_object)) {
        return ::ts::find_by_object(py::reinterpret_borrow<py::object>(container),
                                    py::reinterpret_borrow<py::object>(target));
    }
    return get(container, node_names().find_by_object)(target);
}

bool action_applies(py::handle action, py::handle old, py::handle new_node) {
    if (void* body = native_operation(action, node_names().applies)) {
        return as_node_errors([&] {
            return reinterpret_cast<NodeTest>(body)(py::reinterpret_borrow<py::object>(old),
                                                    py::reinterpret_borrow<py::object>(new_node));
        });
    }
    return truthy(get(action, node_names().applies)(old, new_node));
}

py::object get_by(py::handle node, const py::object& name) {
    if (void* body = native_operation(node, name)) {
        return as_node_errors([&] {
            return reinterpret_cast<NodeGet>(body)(py::reinterpret_borrow<py::object>(node));
        });
    }
    return get(node, name)();
}

py::object call_from(py::handle cls, const py::object& name, py::handle node) {
    if (void* body = native_operation(cls, name)) {
        return as_node_errors([&] {
            return reinterpret_cast<NodeGet>(body)(py::reinterpret_borrow<py::object>(node));
        });
    }
    return get(cls, name)(node);
}

py::object compare_nodes(py::handle node, py::handle new_node) {
    return compare_by(node, node_names().compare, new_node);
}

bool takes_counterpart(py::handle node, py::handle new_node) {
    if (void* body = native_operation(node, node_names().takes_counterpart)) {
        return as_node_errors([&] {
            return reinterpret_cast<NodeTest>(body)(py::reinterpret_borrow<py::object>(node),
                                                    py::reinterpret_borrow<py::object>(new_node));
        });
    }
    return truthy(node.attr("takes_counterpart")(new_node));
}

const KindTest* native_kind_test(py::handle kind, TypeGate* gate) {
    if (gate != nullptr) *gate = nullptr;
    if (!PyType_Check(kind.ptr())) return nullptr;
    PyObject* method = cpython::type_lookup(reinterpret_cast<PyTypeObject*>(kind.ptr()),
                                            node_names().is_kind_of.ptr());
    if (method == nullptr) return nullptr;
    auto& known = kind_tests().by_method;
    auto found = known.find(method);
    if (found == known.end()) return nullptr;
    if (gate != nullptr) *gate = found->second.gate;
    return &found->second.test;
}

}  // namespace objects

void register_object_model(py::module_& package) {
    py::module_ module =
        make_submodule(package, "object_model",
                       "The records of the live-object tree and of the changes a reload makes.");
    py::object field = dataclass_field();
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    ModelState& state = model();

    state.action = dataclass(build_action(module));
    GenericActions generic = build_generic_actions(module, state.action, dataclass_maker(), field);
    state.node = dataclass(build_node(module, generic, field));
    state.is_primitive = state.node.attr("__dict__")["is_primitive"];
    ReloadActions reload_actions = build_reload_actions(module, generic, dataclass);
    state.reload_object = dataclass(build_reload_object(module, state.node, reload_actions));
    state.reload_create = state.reload_object.attr("__dict__")["create"];
    state.relative_name = state.node.attr("__dict__")["relative_name"];
    state.full_name = state.reload_object.attr("__dict__")["full_name"];
    objects::note_takes_counterpart(state.reload_object, &takes_any);
    objects::note_compare(state.reload_object, &reload_compare);
    objects::note_operation(
        state.reload_object, objects::node_names().post_init,
        reinterpret_cast<void*>(static_cast<objects::NodeGet>(&reload_post_init)));
    state.container = dataclass(build_container(module, state.reload_object, field));
    objects::note_takes_counterpart(state.container, &takes_same_class);
    objects::note_compare(state.container, &compare_containers);
    state.make_child = state.container.attr("__dict__")["make_child"];
    state.find_by_object = state.container.attr("__dict__")["find_by_object"];
    state.add_child = state.container.attr("__dict__")["add_child"];
    state.build_children = state.container.attr("__dict__")["build_children"];
    state.child_kinds = state.container.attr("__dict__")["child_kinds"];
    objects::note_operation(
        state.container, objects::node_names().is_ignored,
        reinterpret_cast<void*>(static_cast<objects::MemberTest>(&never_ignored)));
    state.foreign = dataclass(build_foreign(module, state.reload_object));
    py::object symbolic_object = dataclass(build_symbolic_object(module, state.reload_object));
    state.symbolic_create = symbolic_object.attr("__dict__")["create"];
    state.symbolic_container =
        dataclass(build_symbolic_container(module, state.container, symbolic_object));
    objects::note_operation(
        state.symbolic_container, objects::node_names().is_foreign_member,
        reinterpret_cast<void*>(static_cast<objects::NodeTest>(&is_foreign_member)));

    module.attr("ReloadAction") = state.action;
    module.attr("ObjectNode") = state.node;
    module.attr("ReloadObject") = state.reload_object;
    module.attr("ObjectContainer") = state.container;
    module.attr("ForeignObject") = state.foreign;
    module.attr("SymbolicObject") = symbolic_object;
    module.attr("SymbolicContainer") = state.symbolic_container;
    set_all(module, {"ReloadAction", "ReloadObject", "ObjectContainer", "ForeignObject"});
}

}  // namespace ts
