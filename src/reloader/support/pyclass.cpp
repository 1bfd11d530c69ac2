#include "support/pyclass.hpp"

#include <string_view>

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

py::module_ ClassBuilder::builtins() { return py::module_::import("builtins"); }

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

}  // namespace

py::object ClassBuilder::build() {
    py::object module_name = module_name_;
    py::str qualname(qualname_);
    py::dict annotations = annotations_;
    auto entries = std::move(entries_);
    // The body fills the namespace the metaclass prepared, in class-body
    // order: module and qualname first, then annotations, then members.
    auto fill = [&](py::handle ns) {
        ns[py::str("__module__")] = module_name;
        ns[py::str("__qualname__")] = qualname;
        if (!annotations.empty()) ns[py::str("__annotations__")] = annotations;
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
    if (meta == &PyType_Type) {
        ns = py::dict();
    } else {
        ns = metaclass.attr("__prepare__")(name, bases_, **class_kwds);
    }
    fill(ns);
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
