#include "support/pyclass.hpp"

#include <string_view>
#include <unordered_map>

#include "cpython/instances.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The marker behind as_abstract_method. A tiny native type: it must carry
// __isabstractmethod__ and forward the descriptor protocol to the function.
struct AbstractMethod {
    py::object function;
};

}  // namespace

namespace {

struct InternedLiterals {
    std::unordered_map<const char*, py::object> names;
};

}  // namespace

const py::object& interned_literal(const char* name) {
    auto& names = State::get().slot<InternedLiterals>().names;
    auto found = names.find(name);
    if (found == names.end()) {
        found =
            names
                .emplace(name,
                         py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name))))
                .first;
    }
    return found->second;
}

py::object attribute_or_null(py::handle object, py::handle name) {
    PyObject* target = object.ptr();
    // type_getattro (Objects/typeobject.c) finds a name on the metaclass's
    // MRO or the class's own, and raises when neither has it.
    if (PyType_Check(target) && Py_TYPE(target)->tp_getattro == PyType_Type.tp_getattro &&
        cpython::type_lookup(Py_TYPE(target), name.ptr()) == nullptr &&
        cpython::type_lookup(reinterpret_cast<PyTypeObject*>(target), name.ptr()) == nullptr)
        return py::object();
    PyObject* found = nullptr;
    if (cpython::lookup_attribute(target, name.ptr(), &found) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

py::object as_instance_method(py::object function) {
    return py::reinterpret_steal<py::object>(check(PyInstanceMethod_New(function.ptr())));
}

py::object as_abstract_method(py::object function) {
    return State::get().extension().attr("_AbstractMethod")(function);
}

void bind_class_support(py::module_& extension) {
    py::class_<AbstractMethod>(extension, "_AbstractMethod")
        .def(py::init([](py::object function) { return AbstractMethod{std::move(function)}; }))
        .def_property_readonly("__isabstractmethod__", [](const AbstractMethod&) { return true; })
        .def_property_readonly("__func__", [](const AbstractMethod& self) { return self.function; })
        .def("__getattr__", [](const AbstractMethod& self,
                               py::str name) { return py::getattr(self.function, name); })
        .def(
            "__get__",
            [](py::object marker, py::object instance, py::object owner) -> py::object {
                // Looked up on a class, the marker stays itself, so that ABCMeta
                // finds __isabstractmethod__ on inherited members too.
                if (instance.is_none()) return marker;
                const AbstractMethod& self = marker.cast<const AbstractMethod&>();
                py::object getter = py::getattr(self.function, "__get__", py::none());
                if (getter.is_none()) return self.function;
                return getter(instance, owner);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__call__", [](const AbstractMethod& self, py::args args, py::kwargs kwargs) {
            return self.function(*args, **kwargs);
        });
}

ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases, py::dict kwds)
    : module_name_(py::isinstance<py::str>(module) ? py::reinterpret_borrow<py::object>(module)
                                                   : py::object(module.attr("__name__"))),
      name_(name),
      qualname_(std::move(name)),
      bases_(std::move(bases)),
      kwds_(std::move(kwds)) {}

ClassBuilder& ClassBuilder::qualname(std::string qualname) {
    qualname_ = std::move(qualname);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* doc) { return attr("__doc__", py::str(doc)); }

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    entries_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::annotation(const char* name, py::object type) {
    annotations_[name] = std::move(type);
    return *this;
}

const char* ClassBuilder::function_name(const char* name) {
    std::string_view view(name);
    if (view == "__init__") return "init";
    if (view == "__setstate__") return "setstate";
    return name;
}

py::object ClassBuilder::wrapped(PyTypeObject* type, const py::object& first,
                                 const py::object& second) {
    auto* callable = reinterpret_cast<PyObject*>(type);
    PyObject* made =
        second ? PyObject_CallFunctionObjArgs(callable, first.ptr(), second.ptr(), nullptr)
               : PyObject_CallOneArg(callable, first.ptr());
    return py::reinterpret_steal<py::object>(check(made));
}

namespace {

// The metaclass types.prepare_class would pick: the given one, else the first
// base's type, then the most derived of it and every base's type. Null when
// they conflict (types.new_class then raises the TypeError for it).
PyTypeObject* winning_metaclass(PyObject* given, const py::tuple& bases) {
    PyObject* start = given;
    if (start == nullptr) {
        start = bases.empty() ? reinterpret_cast<PyObject*>(&PyType_Type)
                              : reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr()));
    }
    if (!PyType_Check(start)) return nullptr;
    auto* winner = reinterpret_cast<PyTypeObject*>(start);
    for (py::handle base : bases) {
        PyTypeObject* base_meta = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, base_meta)) continue;
        if (PyType_IsSubtype(base_meta, winner)) {
            winner = base_meta;
            continue;
        }
        return nullptr;
    }
    return winner;
}

// What the builder reads at every build, made once: the namespace's own
// names, and what making a class of abc.ABCMeta natively needs.
struct BuilderState {
    py::object module_key, qualname_key, annotations_key;
    py::object is_abstract_key, abstracts_key, impl_key, tpflags_key, prepare_key, new_key;
    // abc.ABCMeta while its __new__ is abc's own over the C _abc_init (null:
    // not looked at yet; None: another, so its classes take the call), and
    // the type of the registry that _abc_init gives each class.
    py::object abc_meta, abc_new, abc_data;
};

py::object interned_name(const char* name) {
    return py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name)));
}

BuilderState& builder_state() {
    BuilderState& state = State::get().slot<BuilderState>();
    if (!state.module_key) {
        state.module_key = interned_name("__module__");
        state.qualname_key = interned_name("__qualname__");
        state.annotations_key = interned_name("__annotations__");
        state.is_abstract_key = interned_name("__isabstractmethod__");
        state.abstracts_key = interned_name("__abstractmethods__");
        state.impl_key = interned_name("_abc_impl");
        state.tpflags_key = interned_name("__abc_tpflags__");
        state.prepare_key = interned_name("__prepare__");
        state.new_key = interned_name("__new__");
    }
    return state;
}

// abc.ABCMeta when abc is the C-accelerated one and ABCMeta.__new__ is
// still abc's own, else null. Read at each build: user code may patch it.
PyTypeObject* native_abc_meta(BuilderState& state) {
    if (!state.abc_meta) {
        py::module_ abc = cached_import("abc");
        py::object meta = abc.attr("ABCMeta");
        py::object init = py::getattr(abc, "_abc_init", py::none());
        PyObject* entry =
            PyType_Check(meta.ptr())
                ? PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_dict,
                                          state.new_key.ptr())
                : nullptr;
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // abc's own: a staticmethod of the function abc.py defines. A patch
        // made before the first build is another, and so kept to the call.
        bool own_new = false;
        if (entry != nullptr && Py_TYPE(entry) == &PyStaticMethod_Type) {
            py::object function = py::getattr(entry, "__func__");
            own_new =
                PyFunction_Check(function.ptr()) &&
                py::str(py::getattr(function, "__module__", py::none())).equal(py::str("abc")) &&
                py::str(py::getattr(function, "__qualname__", py::none()))
                    .equal(py::str("ABCMeta.__new__"));
        }
        if (own_new && PyCFunction_Check(init.ptr())) {
            state.abc_meta = meta;
            state.abc_new = py::reinterpret_borrow<py::object>(entry);
            state.abc_data = py::type::of(abc.attr("ABC").attr("_abc_impl"));
        } else {
            state.abc_meta = py::none();
        }
    }
    if (state.abc_meta.is_none()) return nullptr;
    auto* meta = reinterpret_cast<PyTypeObject*>(state.abc_meta.ptr());
    PyObject* entry = PyDict_GetItemWithError(meta->tp_dict, state.new_key.ptr());
    if (entry != state.abc_new.ptr()) {
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    return meta;
}

// abc's _PyObject_IsAbstract: getattr(value, "__isabstractmethod__", False),
// then its truth. An instance method asks its function (its own type has
// no such name), so a miss on a builtin function or a class is answered
// without an AttributeError made and dropped.
bool says_abstract(PyObject* value, PyObject* name) {
    PyObject* probe = value;
    if (Py_TYPE(probe) == &PyInstanceMethod_Type &&
        cpython::type_lookup(&PyInstanceMethod_Type, name) == nullptr)
        probe = PyInstanceMethod_GET_FUNCTION(probe);
    py::object found = attribute_or_null(probe, name);
    return found && check(PyObject_IsTrue(found.ptr())) == 1;
}

// What ABCMeta.__new__ does after type.__new__, as the C _abc_init does it
// (Modules/_abc.c, compute_abstract_methods): the names of the class's own
// abstract entries in namespace order, then those of each base's
// __abstractmethods__ the class still resolves to an abstract value, as
// __abstractmethods__; then a fresh registry as _abc_impl.
void abc_init(BuilderState& state, PyObject* cls) {
    Ref<> abstracts = Ref<>::steal(check(PyFrozenSet_New(nullptr)));
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    Ref<> keys = Ref<>::steal(check(PyDict_Keys(dict)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        PyObject* value = PyDict_GetItemWithError(dict, key);
        if (value == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw py::error_already_set();
        }
        Ref<> held = Ref<>::create(value);
        if (says_abstract(value, state.is_abstract_key.ptr()))
            check(PySet_Add(abstracts.get(), key));
    }
    PyObject* bases = reinterpret_cast<PyTypeObject*>(cls)->tp_bases;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base_abstracts = nullptr;
        if (cpython::lookup_attribute(PyTuple_GET_ITEM(bases, i), state.abstracts_key.ptr(),
                                      &base_abstracts) < 0)
            throw py::error_already_set();
        if (base_abstracts == nullptr) continue;
        Ref<> owned = Ref<>::steal(base_abstracts);
        Ref<> names = Ref<>::steal(check(PyObject_GetIter(base_abstracts)));
        while (PyObject* next = PyIter_Next(names.get())) {
            Ref<> key = Ref<>::steal(next);
            PyObject* value = nullptr;
            if (cpython::lookup_attribute(cls, key.get(), &value) < 0)
                throw py::error_already_set();
            if (value == nullptr) continue;
            Ref<> held = Ref<>::steal(value);
            if (says_abstract(value, state.is_abstract_key.ptr()))
                check(PySet_Add(abstracts.get(), key.get()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    check(PyObject_SetAttr(cls, state.abstracts_key.ptr(), abstracts.get()));
    py::object registry = state.abc_data();
    check(PyObject_SetAttr(cls, state.impl_key.ptr(), registry.ptr()));
}

}  // namespace

py::object ClassBuilder::build() {
    BuilderState& state = builder_state();
    py::object module_name = module_name_;
    py::str qualname(qualname_);
    py::dict annotations = annotations_;
    auto entries = std::move(entries_);
    // The body fills the namespace the metaclass prepared, in class-body
    // order: module and qualname first, then annotations, then members.
    // The names are interned, as a class body's are: the class's lookups
    // then match them by identity.
    auto fill = [&](py::handle ns) {
        ns[state.module_key] = module_name;
        ns[state.qualname_key] = qualname;
        if (!annotations.empty()) ns[state.annotations_key] = annotations;
        for (auto& [key, value] : entries) ns[py::str(key)] = value;
    };
    // What types.new_class does, without its Python-level steps where they
    // have nothing to do: bases that are all classes need no __mro_entries__,
    // and type's own __prepare__ makes a plain dict. A base that is not a
    // class, or metaclasses that conflict, still go through types.new_class,
    // which resolves or reports them as a class statement would.
    bool all_types = true;
    for (py::handle base : bases_) all_types = all_types && PyType_Check(base.ptr());
    py::dict kwds = kwds_;
    PyObject* given = PyDict_GetItemString(kwds.ptr(), "metaclass");
    PyTypeObject* meta = all_types ? winning_metaclass(given, bases_) : nullptr;
    if (meta == nullptr) {
        py::cpp_function exec_body([&](py::object ns) { fill(ns); });
        return py::module_::import("types").attr("new_class")(name_, bases_, kwds_, exec_body);
    }
    py::dict class_kwds;
    for (auto [key, value] : kwds) {
        if (!equal_name(key, "metaclass")) class_kwds[key] = value;
    }
    py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(meta));
    py::str name(name_);
    py::object ns;
    PyObject* prepare = cpython::type_lookup(meta, state.prepare_key.ptr());
    if (prepare != nullptr &&
        prepare == cpython::type_lookup(&PyType_Type, state.prepare_key.ptr())) {
        ns = py::dict();
    } else {
        ns = metaclass.attr("__prepare__")(name, bases_, **class_kwds);
    }
    fill(ns);
    // ABCMeta's __new__ is type.__new__ then _abc_init, which asks every
    // entry for __isabstractmethod__: through an instance method, a failed
    // lookup on a builtin function makes and drops an AttributeError. Done
    // here, with the same steps and results, when nothing else can differ:
    // abc's own ABCMeta, no class keywords, a plain namespace, and no
    // __abc_tpflags__ (which _abc_init also reads).
    // The metaclass is already the most derived of the bases' (type.__new__
    // picks the same), so the class is of it and type's __init__, which the
    // call would run next, only checks the arguments.
    if (meta != &PyType_Type && class_kwds.empty() && PyDict_CheckExact(ns.ptr()) &&
        native_abc_meta(state) == meta && meta->tp_init == PyType_Type.tp_init &&
        !ns.contains(state.tpflags_key)) {
        py::tuple args = py::make_tuple(name, bases_, ns);
        py::object cls =
            py::reinterpret_steal<py::object>(check(PyType_Type.tp_new(meta, args.ptr(), nullptr)));
        abc_init(state, cls.ptr());
        return cls;
    }
    return metaclass(name, bases_, ns, **class_kwds);
}

bool ClassBuilder::equal_name(py::handle key, const char* name) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

}  // namespace ts

namespace ts {

// A small set of classes made with the builder, kept on the private module
// tessaro.reloader._classes_selftest so the builder's contract is tested on
// its own, apart from the classes of the product.
void bind_class_selftest(py::module_& extension) {
    py::module_ module = make_submodule(extension, "_classes_selftest");

    py::module_ abc = py::module_::import("abc");
    py::dict abc_kwds;
    abc_kwds["metaclass"] = abc.attr("ABCMeta");
    module.attr("Shape") =
        ClassBuilder(module, "Shape", py::make_tuple(), abc_kwds)
            .annotation("sides", py::module_::import("builtins").attr("int"))
            .abstract_method("area", [](py::object) -> py::object { return py::str("abstract"); })
            .method(
                "describe",
                [](py::object self, py::str prefix) -> py::object {
                    return py::str("{}{}:{}").format(prefix, self.attr("sides"),
                                                     self.attr("area")());
                },
                py::arg("prefix") = "")
            .build();

    module.attr("Square") =
        ClassBuilder(module, "Square", py::make_tuple(module.attr("Shape")))
            .attr("sides", py::int_(4))
            .method("__init__", [](py::object self, py::object size) { self.attr("size") = size; })
            .method("area",
                    [](py::object self) -> py::object {
                        py::object size = self.attr("size");
                        return size * size;
                    })
            .method("__reduce__",
                    [](py::object self) -> py::object {
                        return py::make_tuple(py::type::of(self),
                                              py::make_tuple(self.attr("size")));
                    })
            .property(
                "double",
                [](py::object self) -> py::object {
                    return py::object(self.attr("size")) * py::int_(2);
                },
                [](py::object self, py::object value) {
                    self.attr("size") = value.attr("__floordiv__")(py::int_(2));
                })
            .classmethod("unit", [](py::object cls) -> py::object { return cls(py::int_(1)); })
            .staticmethod("kind", []() -> py::object { return py::str("square"); })
            .build();

    // A subclass that leaves the abstract method to its own subclasses.
    module.attr("Polygon") =
        ClassBuilder(module, "Polygon", py::make_tuple(module.attr("Shape")))
            .method("corners", [](py::object self) -> py::object { return self.attr("sides"); })
            .build();

    py::object nested = ClassBuilder(module, "Inner").qualname("Square.Inner").build();
    module.attr("Square").attr("Inner") = nested;

    // A metaclass with a __prepare__ of its own, which sees the entries in
    // order, and a base that is not a class (its __mro_entries__ gives one).
    module.attr("Colour") =
        ClassBuilder(module, "Colour", py::make_tuple(py::module_::import("enum").attr("Enum")))
            .attr("RED", py::int_(1))
            .attr("GREEN", py::int_(2))
            .build();
    py::module_ typing = py::module_::import("typing");
    py::object item = typing.attr("TypeVar")("Item");
    module.attr("Item") = item;
    module.attr("Box") =
        ClassBuilder(module, "Box", py::make_tuple(typing.attr("Generic")[item])).build();
}

}  // namespace ts
