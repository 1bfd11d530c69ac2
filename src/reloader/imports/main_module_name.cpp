#include "imports/main_module_name.hpp"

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
    if (py::type::of(other).is(py::type::of(self)) && same_text(self, "__main__")) return py::bool_(true);
    return py::bool_(check(PyUnicode_Compare(self.ptr(), other.ptr())) == 0);
}

}  // namespace

void bind_main_module_name(py::module_& module) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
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
}

}  // namespace ts::imports
