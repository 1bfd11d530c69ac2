#include "context/lookup.hpp"

#include "support/ref.hpp"

namespace ts {

py::object loaded_module(const char* dotted_name) {
    // sys.modules first: a plain dictionary lookup, where the import
    // statement would also go through __import__ and the module locks.
    py::str name(dotted_name);
    // New reference, or NULL (with an error only when the lookup failed).
    py::object found = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (found && !found.is_none()) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(dotted_name);
}

py::object module_if_loaded(const char* dotted_name) {
    py::object found =
        py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(dotted_name).ptr()));
    if (found) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

}  // namespace ts
