// Creation of the extension's submodules. Each one is a real module object
// with a __spec__, registered in sys.modules under its full dotted name and
// bound as an attribute of its parent, so that `import a.b.c` and
// `from a.b.c import *` behave as they do for Python modules.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace ts {

namespace py = pybind11;

enum class ModuleKind { module, package };

// Creates `<parent.__name__>.<name>`, or returns the one already registered
// under that name (so two folders may add to one package). GIL: held.
py::module_ make_submodule(py::handle parent, const char* name, const char* doc = nullptr,
                           ModuleKind kind = ModuleKind::module);

// Sets __all__ to the given names, in order.
void set_all(py::handle module, std::initializer_list<const char*> names);

// Binds `source.<name>` as `target.<name>` for every name of `source.__all__`,
// as `from source import *` in a package's init would.
void reexport_all(py::handle target, py::handle source);

}  // namespace ts
