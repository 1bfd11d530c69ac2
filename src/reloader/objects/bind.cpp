// The reload-model package: its modules, and their exports bound on the
// package in order (object model first; object kinds, member kinds and
// module reload follow as they land). The kind index scans this namespace.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "objects/object_model.hpp"
#include "support/submodule.hpp"

namespace ts {

void bind_objects(py::module_& extension) {
    py::module_ package = make_submodule(
        extension, "reload_model",
        "The live-object tree of loaded modules, its kinds and its actions.", ModuleKind::package);
    register_object_model(package);
    reexport_all(package, py::module_::import("tessaro.reloader.reload_model.object_model"));
}

}  // namespace ts
