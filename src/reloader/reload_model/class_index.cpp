#include "reload_model/class_index.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "reload_model/node_support.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using objects::truthy;

constexpr const char* kPackage = "tessaro.reloader.reload_model";

bool is_concrete_kind(py::handle value, py::handle reload_object) {
    if (!PyType_Check(value.ptr())) return false;
    if (check(PyObject_IsSubclass(value.ptr(), reload_object.ptr())) != 1) return false;
    py::object own =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(value.ptr())->tp_dict);
    py::object flag = own.attr("get")("abstract_kind", false);
    return !truthy(flag);
}

void append_exported(py::list& kinds, const char* module_name, py::handle reload_object) {
    py::module_ module = import_submodule(module_name);
    for (py::handle name : module.attr("__all__")) {
        py::object value = module.attr(name);
        if (is_concrete_kind(value, reload_object)) kinds.append(value);
    }
}

py::object new_index() {
    return cached_import("collections")
        .attr("defaultdict")(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type)));
}

// For each kind P of `kinds`, every kind K (in `kinds` order) that names P
// or a base of P among its parent kinds; a kind listed twice is met twice.
py::object build_index(py::list kinds) {
    py::object index = new_index();
    std::vector<std::pair<py::object, py::list>> parents;
    parents.reserve(kinds.size());
    for (py::handle kind : kinds) {
        parents.emplace_back(py::reinterpret_borrow<py::object>(kind),
                             py::list(kind.attr("parent_kind")()));
    }
    // The kinds name few distinct parents: each owner is tested against each
    // of them once (an ABC's test runs Python code).
    for (py::handle owner : kinds) {
        std::unordered_map<PyObject*, bool> is_below;
        for (const auto& [kind, allowed] : parents) {
            for (py::handle parent : allowed) {
                auto [known, added] = is_below.try_emplace(parent.ptr(), false);
                if (added)
                    known->second = check(PyObject_IsSubclass(owner.ptr(), parent.ptr())) == 1;
                if (known->second) {
                    index[owner].attr("append")(kind);
                    break;
                }
            }
        }
    }
    return index;
}

void rebuild(py::object self) {
    py::module_ model = import_submodule("reload_model.object_model");
    py::object reload_object = model.attr("ReloadObject");
    py::object foreign = model.attr("ForeignObject");
    py::list kinds;
    kinds.append(foreign);
    append_exported(kinds, "reload_model.object_kinds", reload_object);
    append_exported(kinds, "reload_model.member_kinds", reload_object);
    // The module kind as the package binds it now (the kinds' parent lists
    // read it there too).
    kinds.append(cached_import(kPackage).attr("ModuleObject"));
    for (py::handle kind :
         self.attr("core").attr("plugin_manager").attr("collect_object_kinds")()) {
        kinds.append(kind);
    }
    py::object index = build_index(kinds);
    self.attr("kinds") = kinds;
    self.attr("index") = index;
}

}  // namespace

void register_class_index(py::module_& package) {
    py::module_ module = make_submodule(
        package, "class_index", "The registry of object kinds and of the kinds each may contain.");
    set_all(module, {"ClassIndex"});
    py::module_ typing = cached_import("typing");
    py::object field = dataclass_field();
    py::object cls =
        ClassBuilder(module, "ClassIndex")
            .doc(
                "Every object kind (`kinds`, in the order that decides rank ties) and, by kind, "
                "the kinds that may stand as its children (`index`, a defaultdict(list)).")
            .annotation("core", typing.attr("Any"))
            .annotation("kinds", typing.attr("List")[typing.attr("Any")])
            .attr("kinds",
                  field(py::arg("init") = false,
                        py::arg("default_factory") = cached_import("builtins").attr("list")))
            .annotation("index", typing.attr("Any"))
            .attr("index", field(py::arg("init") = false,
                                 py::arg("default_factory") = py::cpp_function(&new_index)))
            .method("__post_init__", &rebuild)
            .method("rebuild", &rebuild)
            .build();
    module.attr("ClassIndex") = dataclass_maker()(cls);
}

}  // namespace ts
