// The reload-model package: its modules' exports are bound on the package in
// order (object model, object kinds, member kinds, module reload, class index).
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "support/submodule.hpp"

namespace ts {

void build_reload_model_package(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, "reload_model",
                       "The live-object tree of loaded modules, its kinds and its actions.");
    reexport_all(package, import_submodule("reload_model.object_model"));
    reexport_all(package, import_submodule("reload_model.object_kinds"));
    reexport_all(package, import_submodule("reload_model.member_kinds"));
    reexport_all(package, import_submodule("reload_model.module_reload"));
    reexport_all(package, import_submodule("reload_model.class_index"));
}

}  // namespace ts
