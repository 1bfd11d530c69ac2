// The errors of the settings library: VarbankError and its seven kinds.
//
// Findings of validation are made as error objects and collected in lists;
// only a group's validation raises them, together, as one ValidationErrors.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::varbank {

namespace py = pybind11;

// The error classes, kept in the module state once they are made, so that
// the other modules of the library can make errors from C++.
struct ErrorClasses {
    py::object varbank_error;
    py::object redefined_var;
    py::object wrong_type;
    py::object no_type;
    py::object no_value;
    py::object computed_var;
    py::object undefined_var;
    py::object validation_errors;
};

// GIL: held. Valid once bind_exceptions has run.
ErrorClasses& error_classes();

// How messages name a declared or found type: a class by its bare __name__,
// anything else (a union, a typing alias, an annotation written as text) by
// its text form, so that no annotation can make a message fail.
// GIL: held; may run Python code (str of the object); returns a new reference.
py::str type_name(py::handle type);

// Raises `error` (an exception instance) as the pending Python error and
// throws py::error_already_set. GIL: held.
[[noreturn]] void raise_error(py::handle error);

// Creates and fills `<package>.exceptions`. GIL: held.
py::module_ bind_exceptions(py::module_& package);

}  // namespace ts::varbank
