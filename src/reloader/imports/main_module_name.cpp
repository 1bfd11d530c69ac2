#include "imports/main_module_name.hpp"

#include "context/logging_facility.hpp"
#include "errors/neighbours.hpp"
#include "imports/source_pass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::imports {

namespace {

// The characters of a str (or of a subclass), as a plain str: str(self)
// would do, but a subclass may override __str__.
py::str text_of(py::handle value) {
    return py::reinterpret_steal<py::str>(check(PyUnicode_FromObject(value.ptr())));
}

bool same_text(py::handle left, const char* right) {
    return PyUnicode_CompareWithASCIIString(left.ptr(), right) == 0;
}

// Only texts compare: `MainModuleName("1") == 1` stays false, else two
// equal values would hash differently. Between two names the test runs both
// ways, so that `a == b` and `b == a` agree: Python asks the left operand
// first when both have the same type.
py::object equals(py::object self, py::object other) {
    if (!PyUnicode_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (same_text(other, "__main__")) return py::bool_(true);
    if (py::type::of(other).is(py::type::of(self)) && same_text(self, "__main__"))
        return py::bool_(true);
    return py::bool_(check(PyUnicode_Compare(self.ptr(), other.ptr())) == 0);
}

// The alias's step on the main module's first test of its name: the
// definitions above the main block exist, the block itself has not started.
// Its tree goes first in the source pass, and the entry is logged once.
// `entered` is set before anything else, so a comparison made meanwhile does
// not enter again.
void enter_main(py::object self) {
    self.attr("entered") = true;
    py::object module_object = self.attr("module_object");
    pass_move_to_front(py::getattr(module_object, "parsed_module", py::none()));
    py::dict extra;
    extra["file"] = neighbours::anonymiser().attr("anonymise_path")(module_object.attr("path"));
    shared_logger().attr("info")("Entering __main__", py::arg("extra") = extra);
}

py::object alias_equals(py::object self, py::object other) {
    if (!neighbours::truthy(self.attr("entered")) && PyUnicode_Check(other.ptr()) &&
        !py::isinstance(other, py::type::of(self)) && same_text(other, "__main__")) {
        enter_main(self);
    }
    return equals(self, other);
}

}  // namespace

void bind_main_module_name(py::module_& module) {
    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object cls =
        ClassBuilder(module, "MainModuleName", py::make_tuple(str_type))
            .doc(
                "The __name__ of a module that stands for the program's main module: it equals "
                "\"__main__\" and its own text, hashes as its text, reports str as its class and "
                "pickles as its plain text.")
            .attr("__slots__", py::tuple())
            .property("__class__", [str_type](py::object) { return str_type; })
            .method("__hash__", [](py::object self) { return py::hash(text_of(self)); })
            .method("__eq__", &equals, py::arg("other"))
            .method(
                "__ne__",
                [](py::object self, py::object other) -> py::object {
                    py::object result = equals(self, other);
                    if (result.is(py::handle(Py_NotImplemented))) return result;
                    return py::bool_(!result.cast<bool>());
                },
                py::arg("other"))
            .method("__str__", [](py::object self) { return text_of(self); })
            .method(
                "__reduce_ex__",
                [str_type](py::object self, py::object) {
                    return py::make_tuple(str_type, py::make_tuple(text_of(self)));
                },
                py::arg("protocol"))
            .build();
    module.attr("MainModuleName") = cls;

    py::object alias =
        ClassBuilder(module, "MainModuleAlias", py::make_tuple(cls))
            .doc(
                "The __name__ of a watched main module: a MainModuleName that also holds the "
                "module's node (`module_object`) and notices (`entered`) the body's first test of "
                "its name against \"__main__\", where the main block begins.")
            .staticmethod(
                "__new__",
                [str_type](py::object type, py::object text, py::object module_object) {
                    py::object made = str_type.attr("__new__")(type, text);
                    made.attr("module_object") = module_object;
                    made.attr("entered") = false;
                    return made;
                },
                py::arg("cls"), py::arg("text"), py::arg("module_object"))
            .method("__eq__", &alias_equals, py::arg("other"))
            .attr("__hash__", py::dict(cls.attr("__dict__"))["__hash__"])
            .build();
    module.attr("MainModuleAlias") = alias;
}

}  // namespace ts::imports
