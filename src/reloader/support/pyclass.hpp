// Builder of genuine Python classes from C++.
//
// Where Python-level class behaviour is part of the contract (a metaclass
// such as ABCMeta or EnumMeta, Generic, annotations, a stdlib base, or
// subclassing by user code), a py::class_ over a C++ type will not do. This
// builder makes the class as types.new_class does, filling the class
// namespace in order, as a class body would, so metaclasses that watch the
// namespace (Enum's) see the entries as they would in Python. Where every
// base is a class it calls the metaclass itself (and its __prepare__ when it
// is not `type`), which spares start-up the Python-level steps of
// types.new_class; other bases go through types.new_class.
//
// Method bodies are C++ callables bound as instance methods, so they receive
// `self` as their first parameter (a py::object) and cooperate with super():
//
//     ClassBuilder(module, "Greeter", py::make_tuple(base))
//         .method("greet", [](py::object self, std::string who) { ... }, py::arg("who"))
//         .property("name", [](py::object self) { ... })
//         .build();
//
// Python only wraps __new__, __init_subclass__ and __class_getitem__ itself
// when they are Python functions: declare them with staticmethod/classmethod.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ts {

namespace py = pybind11;

// Wraps a builtin callable in an instance-method descriptor, so that it binds
// `self` when looked up through an instance.
py::object as_instance_method(py::object function);

// A descriptor that marks an abstract method: it carries __isabstractmethod__
// (which builtins cannot) and binds like the function it wraps.
py::object as_abstract_method(py::object function);

// getattr(object, name), or a null object on a miss without the
// AttributeError: a class whose metaclass reads attributes as type does
// misses a name neither its MRO nor its metaclass's has without making one
// (a formatted message, the name and object filled in), and any other
// object is asked as _PyObject_LookupAttr asks it. GIL: held; may run
// Python (a descriptor found); raises any other error; new reference.
py::object attribute_or_null(py::handle object, py::handle name);

// The literal `name` as an interned str, made at its first use and kept in
// the state by the literal's address: for the names a builder or its
// classes read again and again. GIL: held; raises MemoryError; the
// reference lives as long as the state.
const py::object& interned_literal(const char* name);

// Registers the native helper types on the extension module.
void bind_class_support(py::module_& extension);
void bind_class_selftest(py::module_& extension);

class ClassBuilder {
public:
    // `module` gives __module__; `kwds` are the class keywords (metaclass=...).
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(),
                 py::dict kwds = py::dict());

    // Sets __qualname__ (default: the name), for nested classes.
    ClassBuilder& qualname(std::string qualname);
    ClassBuilder& doc(const char* doc);

    // A class attribute, in namespace order (enum members, class constants).
    ClassBuilder& attr(const char* name, py::object value);

    // An entry of __annotations__, in order.
    ClassBuilder& annotation(const char* name, py::object type);

    template <class F, class... Extra>
    ClassBuilder& method(const char* name, F&& body, const Extra&... extra) {
        return attr(name, as_instance_method(bound(name, "self", std::forward<F>(body), extra...)));
    }

    // An abstract method: the class cannot be instantiated until a subclass
    // overrides it. The body still runs when called through super().
    template <class F, class... Extra>
    ClassBuilder& abstract_method(const char* name, F&& body, const Extra&... extra) {
        return attr(name, as_abstract_method(as_instance_method(
                              bound(name, "self", std::forward<F>(body), extra...))));
    }

    // An abstract read-only property.
    template <class F>
    ClassBuilder& abstract_property(const char* name, F&& getter) {
        py::object fget = as_abstract_method(function(name, std::forward<F>(getter)));
        return attr(name, wrapped(&PyProperty_Type, fget));
    }

    // The body receives the class as its first parameter.
    template <class F, class... Extra>
    ClassBuilder& classmethod(const char* name, F&& body, const Extra&... extra) {
        return attr(name, wrapped(&PyClassMethod_Type,
                                  bound(name, "cls", std::forward<F>(body), extra...)));
    }

    template <class F, class... Extra>
    ClassBuilder& staticmethod(const char* name, F&& body, const Extra&... extra) {
        return attr(name,
                    wrapped(&PyStaticMethod_Type, function(name, std::forward<F>(body), extra...)));
    }

    // A property; the getter takes `self`, the setter `self` and the value.
    template <class G>
    ClassBuilder& property(const char* name, G&& getter) {
        return attr(name, wrapped(&PyProperty_Type, function(name, std::forward<G>(getter))));
    }
    template <class G, class S>
    ClassBuilder& property(const char* name, G&& getter, S&& setter) {
        return attr(name, wrapped(&PyProperty_Type, function(name, std::forward<G>(getter)),
                                  function(name, std::forward<S>(setter))));
    }

    // Creates the class. The builder is spent afterwards.
    py::object build();

private:
    template <class F, class... Extra>
    py::object function(const char* name, F&& body, const Extra&... extra) {
        return py::cpp_function(std::forward<F>(body), py::name(function_name(name)), extra...);
    }
    // pybind11 treats functions named __init__ or __setstate__ as its own
    // constructors; the class attribute keeps the real name.
    static const char* function_name(const char* name);
    // For bodies whose first parameter is self or cls: when the other
    // parameters are named, that one is named too, as pybind11 wants every
    // parameter named or none.
    template <class F, class... Extra>
    py::object bound(const char* name, const char* first, F&& body, const Extra&... extra) {
        constexpr bool names_args =
            (false || ... || (std::is_same_v<Extra, py::arg> || std::is_same_v<Extra, py::arg_v>));
        if constexpr (names_args) {
            return function(name, std::forward<F>(body), py::arg(first), extra...);
        } else {
            return function(name, std::forward<F>(body), extra...);
        }
    }
    // `type(first[, second])` for the builtin wrappers (classmethod,
    // staticmethod, property): the type called as the builtin name would
    // call it, without looking the name up in builtins at every member.
    static py::object wrapped(PyTypeObject* type, const py::object& first,
                              const py::object& second = py::object());
    static bool equal_name(py::handle key, const char* name);

    py::object module_name_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::dict kwds_;
    py::dict annotations_;
    std::vector<std::pair<std::string, py::object>> entries_;
};

}  // namespace ts
