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

// pybind11 writes each parameter and result of a Python object type
// (object, str, list, ...) into a function's signature by demangling its
// C++ type name, about 600 instructions a type at every function made: a
// class of ten methods pays that thirty times. A Named<T> stands for T with
// the same name written out, so native_function gives a body's signature
// the very text pybind11 would, without the demangling.
template <class T>
struct NamedType;
#define TS_NAMED_TYPE(cls, text)                                   \
    template <>                                                    \
    struct NamedType<py::cls> {                                    \
        static constexpr auto name = py::detail::const_name(text); \
    }
TS_NAMED_TYPE(object, "object");
TS_NAMED_TYPE(handle, "handle");
TS_NAMED_TYPE(str, "str");
TS_NAMED_TYPE(list, "list");
TS_NAMED_TYPE(dict, "dict");
TS_NAMED_TYPE(tuple, "tuple");
TS_NAMED_TYPE(module_, "module_");
TS_NAMED_TYPE(type, "type");
TS_NAMED_TYPE(function, "function");
TS_NAMED_TYPE(set, "set");
TS_NAMED_TYPE(sequence, "sequence");
#undef TS_NAMED_TYPE

template <class T, class = void>
struct is_named : std::false_type {};
template <class T>
struct is_named<T, std::void_t<decltype(NamedType<T>::name)>> : std::true_type {};

// Empty until loaded, as pybind11's own caster leaves it: a py::str must
// not make "" for nothing.
template <class T>
T empty_value() {
    if constexpr (std::is_same_v<T, py::handle>) {
        return py::handle();
    } else {
        return py::reinterpret_steal<T>(py::handle());
    }
}

template <class T>
struct Named {
    T value = empty_value<T>();
};

}  // namespace ts

namespace pybind11::detail {

template <class T>
struct type_caster<ts::Named<T>> {
    PYBIND11_TYPE_CASTER(ts::Named<T>, ts::NamedType<T>::name);
    bool load(handle source, bool convert) {
        make_caster<T> inner;
        if (!inner.load(source, convert)) return false;
        value.value = cast_op<T&&>(std::move(inner));
        return true;
    }
    static handle cast(const ts::Named<T>& source, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(source.value, policy, parent);
    }
};

}  // namespace pybind11::detail

namespace ts {

namespace naming {

// A parameter of a named type by value or const reference, and a result by
// value, become Named; anything else (a mutable reference, py::args, a C++
// type) stays as it is.
template <class A>
using param_t = std::conditional_t<is_named<std::decay_t<A>>::value &&
                                       !(std::is_lvalue_reference_v<A> &&
                                         !std::is_const_v<std::remove_reference_t<A>>),
                                   Named<std::decay_t<A>>, A>;
template <class R>
using result_t = std::conditional_t<is_named<R>::value, Named<R>, R>;

// The argument as the body takes it.
template <class A, class P>
decltype(auto) unwrapped(P& given) {
    if constexpr (std::is_same_v<P, Named<std::decay_t<A>>>) {
        return static_cast<A&&>(given.value);
    } else {
        return static_cast<A&&>(given);
    }
}

template <class R, class... A>
struct Shape {
    static constexpr bool known = true;
    template <class F>
    static auto adapt(F&& body) {
        return [f = std::forward<F>(body)](param_t<A>... args) -> result_t<R> {
            if constexpr (std::is_void_v<R>) {
                f(unwrapped<A>(args)...);
            } else if constexpr (is_named<R>::value) {
                return result_t<R>{f(unwrapped<A>(args)...)};
            } else {
                return f(unwrapped<A>(args)...);
            }
        };
    }
};

template <class M>
struct MemberShape {
    static constexpr bool known = false;
};
template <class C, class R, class... A>
struct MemberShape<R (C::*)(A...) const> : Shape<R, A...> {};

template <class F, class = void>
struct CallShape {
    static constexpr bool known = false;
};
template <class F>
struct CallShape<F, std::void_t<decltype(&F::operator())>> : MemberShape<decltype(&F::operator())> {
};
template <class R, class... A>
struct CallShape<R (*)(A...), void> : Shape<R, A...> {};
template <class R, class... A>
struct CallShape<R (*)(A...) noexcept, void> : Shape<R, A...> {};

}  // namespace naming

// py::cpp_function(body, extra...), with the signature's object types
// written without demangling (see Named). Bodies of other shapes (a generic
// or mutable lambda) are passed on as they are.
template <class F, class... Extra>
py::cpp_function native_function(F&& body, const Extra&... extra) {
    using Shape = naming::CallShape<std::decay_t<F>>;
    if constexpr (Shape::known) {
        return py::cpp_function(Shape::adapt(std::forward<F>(body)), extra...);
    } else {
        return py::cpp_function(std::forward<F>(body), extra...);
    }
}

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
        return native_function(std::forward<F>(body), py::name(function_name(name)), extra...);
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
