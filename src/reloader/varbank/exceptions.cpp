/*
 * Builds the Python exception classes of the settings library and gives C++ callers the means to
 * create and raise them. bind_exceptions makes the base class first, derives the others from it,
 * and leaves each class both in the ErrorClasses slot and on the module. A constructor formats its
 * message with quoted and type_name, then hands it to init_base, which passes it up the class
 * chain. Callers take a class from error_classes, call it, and either collect the instance or give
 * it to raise_error. The variable module reads both the slot and the module attributes while it is
 * bound, so this binding has to run first.
 */
#include "varbank/exceptions.hpp"

#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::varbank {

namespace {

// The base constructor is reached through super(), as a Python subclass of
// the error would reach it, so that a user class placed in between still
// takes part.
void init_base(py::handle cls, py::handle self, py::handle message) {
    // A C++ function has no class cell for a bare super() to find, so the type is called with both
    // arguments. The handle is borrowed from a static type, hence the extra reference taken here.
    py::object super_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    super_type(cls, self).attr("__init__")(message);
}

// Every value in a message stands between straight double quotes, written
// as its string form.
py::str quoted(py::handle value) { return py::str("\"{}\"").format(py::str(value)); }

py::module_ typing() { return cached_import("typing"); }

}  // namespace

// bind_exceptions calls this before it has made a class, so the slot has to be obtainable while
// its fields are still empty.
ErrorClasses& error_classes() {
    return built_slot("varbank.exceptions", &ErrorClasses::varbank_error);
}

py::str type_name(py::handle type) {
    // Only a genuine class is named by __name__. Since 3.10 the typing
    // aliases have a __name__ too ("Optional", "List"), which would hide what
    // the annotation says, and `int | str` has none at all.
    if (PyType_Check(type.ptr())) return py::str(type.attr("__name__"));
    // An annotation such as List[int] comes out as "typing.List[int]", and one written as text
    // comes out as that text.
    return py::str(type);
}

void raise_error(py::handle error) {
    // The class is read from the instance itself, so a caller cannot pair an error with the wrong
    // type. PyErr_SetObject takes its own references, which is why a borrowed handle is enough.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    // The exception's constructor picks up the pending Python error, so the error has to be set
    // before this line.
    throw py::error_already_set();
}

py::module_ bind_exceptions(py::module_& package) {
    py::module_ module = make_submodule(package, "exceptions", "Errors of the settings library.");
    auto& classes = error_classes();

    classes.varbank_error =
        ClassBuilder(module, "VarbankError",
                     py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)))
            .doc("Base of the settings library's errors; raised itself for a root without a name.")
            .build();
    // One tuple serves as the bases of the seven classes below, so an except clause for
    // VarbankError catches all of them.
    py::tuple base = py::make_tuple(classes.varbank_error);

    // The lambda asks error_classes() for its class when it runs. It could not capture the class,
    // because the field is filled only after build() returns.
    classes.redefined_var =
        ClassBuilder(module, "RedefinedVarError", base)
            .doc("A variable's environment name is taken by an earlier variable of the tree.")
            .method(
                "__init__",
                [](py::object self, py::object var_name) {
                    self.attr("var_name") = var_name;
                    // For the name db.port the message is: Variable "db.port" is redefined.
                    py::str message = py::str("Variable {} is redefined").format(quoted(var_name));
                    init_base(error_classes().redefined_var, self, message);
                },
                py::arg("var_name"))
            .build();

    classes.wrong_type =
        ClassBuilder(module, "WrongTypeError", base)
            .doc("A variable holds a value that is not of its declared type.")
            .method(
                "__init__",
                [](py::object self, py::object var_name, py::object type_, py::object got_type) {
                    self.attr("var_name") = var_name;
                    self.attr("type_") = type_;
                    // This is the class of the value found, not the value, so the error does not
                    // carry the setting's content.
                    self.attr("got_type") = got_type;
                    // An int variable db.port that holds text gives: Expected type "int" for var
                    // "db.port" got "str".
                    py::str message = py::str("Expected type {} for var {} got {}")
                                          .format(quoted(type_name(type_)), quoted(var_name),
                                                  quoted(type_name(got_type)));
                    init_base(error_classes().wrong_type, self, message);
                },
                py::arg("var_name"), py::arg("type_"), py::arg("got_type"))
            .build();

    classes.no_type =
        ClassBuilder(module, "NoTypeError", base)
            .doc("A variable member has no type annotation.")
            .method(
                "__init__",
                [](py::object self, py::object var_name) {
                    self.attr("var_name") = var_name;
                    py::str message =
                        py::str("Type annotation for var {} is missing").format(quoted(var_name));
                    init_base(error_classes().no_type, self, message);
                },
                py::arg("var_name"))
            .build();

    classes.no_value = ClassBuilder(module, "NoValueError", base)
                           .doc("A variable that is not optional holds no value.")
                           .method(
                               "__init__",
                               [](py::object self, py::object var_name, py::object type_) {
                                   self.attr("var_name") = var_name;
                                   self.attr("type_") = type_;
                                   // For an int variable db.port this reads: Expected value of
                                   // type "int" for var "db.port" not None.
                                   py::str message =
                                       py::str("Expected value of type {} for var {} not None")
                                           .format(quoted(type_name(type_)), quoted(var_name));
                                   init_base(error_classes().no_value, self, message);
                               },
                               py::arg("var_name"), py::arg("type_"))
                           .build();

    classes.computed_var =
        ClassBuilder(module, "ComputedVarError", base)
            .doc(
                "Computing a variable's value raised. The message carries the representation of\n"
                "that error, which may hold whatever the getter put into it.")
            .method(
                "__init__",
                [](py::object self, py::object var_name, py::object exception) {
                    // The failure itself is not kept: only its text
                    // lives on, in the message.
                    self.attr("var_name") = var_name;
                    // The failure is rendered by repr, so both its class and its text appear, as
                    // in ValueError('bad').
                    py::str message = py::str("During computing {} following error occured: \n{}")
                                          .format(quoted(var_name), py::repr(exception));
                    init_base(error_classes().computed_var, self, message);
                },
                py::arg("var_name"), py::arg("exception"))
            .build();

    classes.undefined_var =
        ClassBuilder(module, "UndefinedVarError", base)
            .doc("A ready group was assigned a name it does not declare.")
            .method(
                "__init__",
                [](py::object self, py::object parent_fullname, py::object var_name) {
                    // Only the variable's name becomes an attribute; the group's full name appears
                    // in the message alone.
                    self.attr("var_name") = var_name;
                    py::str message = py::str("Var grup {} does not have var {}")
                                          .format(quoted(parent_fullname), quoted(var_name));
                    init_base(error_classes().undefined_var, self, message);
                },
                py::arg("parent_fullname"), py::arg("var_name"))
            .build();

    classes.validation_errors =
        ClassBuilder(module, "ValidationErrors", base)
            .doc("Every finding of a tree's validation, raised at once.")
            .annotation("errors", typing().attr("List")[classes.varbank_error])
            .method(
                "__init__",
                [](py::object self, py::object errors) {
                    // The same object is walked below to make the message and stays on the
                    // attribute for handlers, so it should be a collection that can be read more
                    // than once. Group validation passes a list.
                    self.attr("errors") = errors;
                    // The representation writes a line feed of a message
                    // as a backslash and an n, so each finding is one line.
                    py::list lines;
                    for (py::handle error : py::iter(self.attr("errors")))
                        lines.append(py::repr(error));
                    // With two findings the message has two lines; with an empty list it is an
                    // empty string.
                    py::str message = py::str("\n").attr("join")(lines);
                    init_base(error_classes().validation_errors, self, message);
                },
                py::arg("errors"))
            .build();

    // The variable module copies these eight names from here by attribute, so a renamed or dropped
    // one makes its binding fail.
    module.attr("VarbankError") = classes.varbank_error;
    module.attr("RedefinedVarError") = classes.redefined_var;
    module.attr("WrongTypeError") = classes.wrong_type;
    module.attr("NoTypeError") = classes.no_type;
    module.attr("NoValueError") = classes.no_value;
    module.attr("ComputedVarError") = classes.computed_var;
    module.attr("UndefinedVarError") = classes.undefined_var;
    module.attr("ValidationErrors") = classes.validation_errors;
    return module;
}

}  // namespace ts::varbank
