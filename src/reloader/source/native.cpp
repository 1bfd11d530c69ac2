#include "source/native.hpp"

#include "support/state.hpp"

namespace ts::source {

void raise_internal_error() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void raise_source_process_error() {
    py::object error_class = model_module().attr("SourceProcessError");
    PyErr_SetNone(error_class.ptr());
    throw py::error_already_set();
}

void raise_unset(const char* field) { throw py::attribute_error(field); }

py::module_ model_module() { return cached_import("tessaro.reloader.source"); }

namespace {

// The interpreter utilities' modules, in the order their names are searched.
// `split_name` belongs to the process-level helpers (interpreter_glue); the
// package itself may re-export it.
constexpr const char* kUtilityModules[] = {
    "tessaro.reloader.runtime_utils.interpreter_glue",
    "tessaro.reloader.runtime_utils.source_text_utils",
    "tessaro.reloader.runtime_utils",
};

py::object utility(const char* name) {
    for (const char* module_name : kUtilityModules) {
        PyObject* module = PyImport_ImportModule(module_name);
        if (module == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        py::object holder = py::reinterpret_steal<py::object>(module);
        if (py::hasattr(holder, name)) return holder.attr(name);
    }
    throw py::import_error(std::string("the interpreter utilities provide no ") + name);
}

}  // namespace

py::list split_name(py::handle dotted_name) { return utility("split_name")(dotted_name); }

py::object first_line_indent(py::handle text) { return utility("first_line_indent")(text); }

py::object new_bracket_counter(const char* opener, const char* closer) {
    return utility("BracketCounter")(py::str(opener), py::str(closer));
}

py::object path_anonymiser() {
    return py::module_::import("tessaro.reloader.runtime_utils.path_anonymiser").attr("path_anonymiser");
}

bool is_true(py::handle object) {
    int result = PyObject_IsTrue(object.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

Py_ssize_t length_of(py::handle object) {
    Py_ssize_t length = PyObject_Length(object.ptr());
    if (length < 0) throw py::error_already_set();
    return length;
}

std::string text_of(py::handle object) {
    if (!PyUnicode_Check(object.ptr())) {
        throw py::type_error(std::string("expected str, got ") + Py_TYPE(object.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<size_t>(size));
}

py::object attr_or_none(py::handle object, const char* name) { return py::getattr(object, name, py::none()); }

std::optional<long long> int_attr(py::handle object, const char* name) {
    py::object value = attr_or_none(object, name);
    if (value.is_none()) return std::nullopt;
    return value.cast<long long>();
}

}  // namespace ts::source
