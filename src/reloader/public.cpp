#include "public.hpp"

#include <array>

#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// format(value, ""), as an f-string replacement field does it.
py::str formatted(py::handle value) {
    py::str spec("");
    return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), spec.ptr())));
}

py::str joined(std::initializer_list<py::object> pieces) {
    py::list parts;
    for (const auto& piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

py::object class_name(py::handle instance) { return instance.attr("__class__").attr("__name__"); }

// "<fullname>: <namespace>.<Kind>", or "<fullname>: <Kind>" when the
// namespace is false. The namespace is joined to "." with `+`, so a true
// namespace that is not text fails the way the plain expression would.
py::object object_repr(py::object self) {
    py::object namespace_ = self.attr("namespace");
    py::object prefix = py::str("");
    if (check(PyObject_IsTrue(namespace_.ptr())) == 1) prefix = namespace_ + py::str(".");
    return joined({formatted(self.attr("fullname")), py::str(": "), formatted(prefix),
                   formatted(class_name(self))});
}

// "<Action> <namespace><Kind>: <fullname>". Unlike Object's form there is
// no "." between the namespace and the kind; hook authors match on this
// text, so it stays as it is.
py::object action_repr(py::object self) {
    py::object obj = self.attr("obj");
    return joined({formatted(self.attr("name")), py::str(" "), formatted(obj.attr("namespace")),
                   formatted(class_name(obj)), py::str(": "), formatted(obj.attr("fullname"))});
}

struct KindSpec {
    const char* name;
    std::array<const char*, 2> bases;  // nullptr-padded
    bool exported;
};

// The kinds after Object, in order of definition. The tree is nested: a
// kind's bases are kinds defined above it.
constexpr std::array<KindSpec, 33> kKinds{{
    {"Variable", {"Object", nullptr}, true},
    {"All", {"Object", nullptr}, true},
    {"Dictionary", {"Object", nullptr}, true},
    {"Import", {"Object", nullptr}, true},
    {"Iterable", {"Object", nullptr}, true},
    {"List", {"Iterable", nullptr}, true},
    {"Tuple", {"Iterable", nullptr}, true},
    {"Function", {"Object", nullptr}, true},
    {"DecoratedFunctionObject", {"Function", nullptr}, false},
    {"CachedFunction", {"Function", nullptr}, false},
    // A mock replaces a function but is not one: it derives from Object.
    {"MockedFunction", {"Object", nullptr}, false},
    {"DecoratedFunction", {"Function", nullptr}, false},
    {"Lambda", {"Function", nullptr}, true},
    {"Container", {"Object", nullptr}, true},
    {"Class", {"Container", nullptr}, true},
    {"DataClass", {"Class", nullptr}, true},
    {"Method", {"Function", nullptr}, true},
    {"LambdaMethod", {"Method", "Function"}, true},
    {"PropertyMethod", {"Method", nullptr}, true},
    {"PropertyGet", {"PropertyMethod", nullptr}, true},
    {"PropertyDel", {"PropertyMethod", nullptr}, true},
    {"PropertySet", {"PropertyMethod", nullptr}, true},
    {"Property", {"Method", nullptr}, true},
    {"ClassMethod", {"Method", nullptr}, true},
    {"StaticMethod", {"Method", nullptr}, true},
    {"CachedStaticMethod", {"Method", nullptr}, false},
    {"CachedClassMethod", {"Method", nullptr}, false},
    {"DecoratedStaticMethod", {"Method", nullptr}, false},
    {"DecoratedMethodObject", {"Method", nullptr}, false},
    {"Enum", {"Class", nullptr}, true},
    {"EnumAttr", {"Object", nullptr}, true},
    {"Foreigner", {"Object", nullptr}, true},
    {"Reference", {"Object", nullptr}, true},
}};

constexpr std::array<const char*, 5> kActions{"Add", "Update", "Delete", "DeepUpdate",
                                              "UpdateFrame"};

}  // namespace

void bind_public(py::module_& extension) {
    py::module_ module =
        make_submodule(extension, "public",
                       "Descriptions of the objects and changes that configuration hooks receive.");

    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object any_type = typing.attr("Any");
    py::object path_type = py::module_::import("pathlib").attr("Path");
    py::object field = dataclass_field();
    py::module_ dataclasses = py::module_::import("dataclasses");
    // `Module` is defined further down, hence the reference by name.
    py::object optional_module = typing.attr("Optional")[py::str("Module")];

    // The names a Python body of this module would hold besides its classes.
    module.attr("Path") = path_type;
    module.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
    module.attr("Any") = any_type;
    module.attr("Optional") = typing.attr("Optional");
    // A Python body's own names: code that declares its classes with them
    // gets dataclasses' own, as from such a body.
    module.attr("field") = dataclasses.attr("field");
    // One decorator for every class. With the default repr=True each
    // subclass would get a generated repr hiding Object's and Action's.
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    module.attr("dataclass") = dataclasses.attr("dataclass")(py::arg("repr") = false);

    py::list all;
    auto define = [&](const char* name, py::object cls, bool exported) {
        py::object made = dataclass(cls);
        module.attr(name) = made;
        if (exported) all.append(name);
        return made;
    };

    define("Object",
           ClassBuilder(module, "Object")
               .doc("Description of one live object that the reload engine tracks.")
               .annotation("py_obj", any_type)
               .annotation("module", optional_module)
               .annotation("name", str_type)
               .annotation("fullname", str_type)
               .annotation("namespace", str_type)
               .method("__repr__", &object_repr)
               .build(),
           true);

    for (const KindSpec& kind : kKinds) {
        py::tuple bases(kind.bases[1] ? 2 : 1);
        bases[0] = module.attr(kind.bases[0]);
        if (kind.bases[1]) bases[1] = module.attr(kind.bases[1]);
        define(kind.name, ClassBuilder(module, kind.name, bases).build(), kind.exported);
    }

    // The redeclared `module` keeps its place after py_obj, so the fields
    // read py_obj, module, name, fullname, namespace, path, and the
    // constructor takes all of them but `module`.
    define("Module",
           ClassBuilder(module, "Module", py::make_tuple(module.attr("Object")))
               .doc("Description of a module: its source path, and no enclosing module.")
               .annotation("path", path_type)
               .annotation("module", optional_module)
               .attr("module", field(py::arg("init") = false, py::arg("default") = py::none()))
               .build(),
           true);

    py::object action =
        define("Action",
               ClassBuilder(module, "Action")
                   .doc("Description of one change applied by a reload, to the object `obj`.")
                   .annotation("obj", module.attr("Object"))
                   .property("name", [](py::object self) { return class_name(self); })
                   .method("__repr__", &action_repr)
                   .build(),
               true);
    for (const char* name : kActions) {
        define(name, ClassBuilder(module, name, py::make_tuple(action)).build(), true);
    }

    module.attr("__all__") = all;
}

}  // namespace ts
