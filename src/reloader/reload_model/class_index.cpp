#include "reload_model/class_index.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "cpython/instances.hpp"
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

// issubclass(owner, parent) for the kinds, answered from the owner's MRO
// where the interpreter's answer can be nothing else. abc's
// _abc_subclasscheck asks, after its caches, the class's __subclasshook__,
// then looks for it in the owner's __mro__, then asks its registered classes
// and each of its subclasses, recursively. Where every class under the
// parent is a plain class or one of abc's own ABCMeta with no registered
// class and object's __subclasshook__, all of that comes to the parent
// standing in the owner's MRO (a subclass in it puts the parent there too);
// the caches only keep such answers. Each parent is looked at once per
// build: registrations made later are seen by the next build. Anything else
// is asked of the interpreter.
class SubclassAnswers {
public:
    SubclassAnswers() {
        py::module_ abc = cached_import("abc");
        py::object meta = abc.attr("ABCMeta");
        py::object check_entry = py::reinterpret_borrow<py::object>(PyDict_GetItemString(
            reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_dict, "__subclasscheck__"));
        py::object native = py::getattr(abc, "_abc_subclasscheck", py::none());
        py::object dump = py::getattr(cached_import("_abc"), "_get_dump", py::none());
        // abc's own __subclasscheck__ over the C check, unpatched.
        if (!check_entry || !PyFunction_Check(check_entry.ptr()) ||
            !PyCFunction_Check(native.ptr()) ||
            !native.is(cached_import("_abc").attr("_abc_subclasscheck")) ||
            !py::str(check_entry.attr("__module__")).equal(py::str("abc")) ||
            !py::str(check_entry.attr("__qualname__")).equal(py::str("ABCMeta.__subclasscheck__")))
            return;
        PyObject* hook = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__subclasshook__");
        if (hook == nullptr || !PyCFunction_Check(dump.ptr())) return;
        abc_meta_ = meta;
        dump_ = dump;
        default_hook_ = hook;
        hook_name_ = py::reinterpret_steal<py::object>(
            check(PyUnicode_InternFromString("__subclasshook__")));
    }

    bool is_subclass(py::handle owner, py::handle parent) {
        if (PyType_Check(owner.ptr()) && owner_reads_mro(Py_TYPE(owner.ptr())) &&
            plain_tree(parent.ptr())) {
            PyObject* mro = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_mro;
            for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
                if (PyTuple_GET_ITEM(mro, i) == parent.ptr()) return true;
            }
            if (mro != nullptr) return false;
        }
        return check(PyObject_IsSubclass(owner.ptr(), parent.ptr())) == 1;
    }

private:
    // The owner's __mro__ is its tp_mro: type's own attribute, which neither
    // ABCMeta nor type overrides.
    bool owner_reads_mro(PyTypeObject* meta) const {
        return meta == &PyType_Type ||
               (abc_meta_ && meta == reinterpret_cast<PyTypeObject*>(abc_meta_.ptr()));
    }

    bool plain_tree(PyObject* cls) {
        auto [known, added] = plain_.try_emplace(cls, false);
        if (!added) return known->second;
        bool plain = plain_node(cls);
        plain_[cls] = plain;
        return plain;
    }

    bool plain_node(PyObject* cls) {
        if (!abc_meta_ || !PyType_Check(cls)) return false;
        PyTypeObject* meta = Py_TYPE(cls);
        // A plain class is asked only for its MRO, whatever lies below it.
        if (meta == &PyType_Type) return true;
        if (meta != reinterpret_cast<PyTypeObject*>(abc_meta_.ptr())) return false;
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        if (cpython::type_lookup(type, hook_name_.ptr()) != default_hook_) return false;
        // A class whose registry cannot be read is left to the interpreter,
        // which meets the same error only if it gets that far.
        py::object state;
        try {
            state = dump_(py::handle(cls));
        } catch (py::error_already_set&) {
            return false;
        }
        if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 1 ||
            !PyAnySet_Check(PyTuple_GET_ITEM(state.ptr(), 0)) ||
            PySet_GET_SIZE(PyTuple_GET_ITEM(state.ptr(), 0)) != 0)
            return false;
        py::object subclasses = py::reinterpret_steal<py::object>(
            check(PyObject_CallMethod(cls, "__subclasses__", nullptr)));
        if (!PyList_Check(subclasses.ptr())) return false;
        for (py::handle below : py::reinterpret_borrow<py::list>(subclasses)) {
            if (!plain_tree(below.ptr())) return false;
        }
        return true;
    }

    py::object abc_meta_, dump_, hook_name_;
    PyObject* default_hook_ = nullptr;
    std::unordered_map<PyObject*, bool> plain_;
};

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
    SubclassAnswers answers;
    for (py::handle owner : kinds) {
        std::unordered_map<PyObject*, bool> is_below;
        for (const auto& [kind, allowed] : parents) {
            for (py::handle parent : allowed) {
                auto [known, added] = is_below.try_emplace(parent.ptr(), false);
                if (added) known->second = answers.is_subclass(owner, parent);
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
