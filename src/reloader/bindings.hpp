// Registration of the subsystems, called in order by module.cpp. Each folder's
// bind.cpp defines its function; it creates the folder's submodules under the
// extension module and fills them.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

void bind_context(py::module_& extension);
void bind_varbank(py::module_& extension);
void bind_errors(py::module_& extension);
void bind_utils(py::module_& extension);
void bind_top(py::module_& extension);
void bind_source(py::module_& extension);
void bind_objects(py::module_& extension);
void bind_frames(py::module_& extension);
void bind_imports(py::module_& extension);
void bind_watch(py::module_& extension);
void bind_core(py::module_& extension);
void bind_cli(py::module_& extension);
void bind_debugger(py::module_& extension);
void bind_plugins(py::module_& extension);

}  // namespace ts
