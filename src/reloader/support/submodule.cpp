#include "support/submodule.hpp"

#include <string>

namespace ts {

py::module_ make_submodule(py::handle parent, const char* name, const char* doc, ModuleKind kind) {
    std::string full = py::str(parent.attr("__name__")).cast<std::string>() + "." + name;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(full.c_str())) {
        return py::reinterpret_borrow<py::module_>(modules[full.c_str()]);
    }
    py::module_ types = py::module_::import("types");
    py::module_ machinery = py::module_::import("importlib.machinery");
    py::module_ module = types.attr("ModuleType")(full, doc ? py::str(doc) : py::str(""));
    bool is_package = kind == ModuleKind::package;
    module.attr("__spec__") =
        machinery.attr("ModuleSpec")(full, py::none(), py::arg("is_package") = is_package);
    module.attr("__loader__") = py::none();
    if (is_package) {
        module.attr("__path__") = py::list();
        module.attr("__package__") = full;
        module.attr("__spec__").attr("submodule_search_locations") = py::list();
    } else {
        module.attr("__package__") = parent.attr("__name__");
    }
    modules[full.c_str()] = module;
    parent.attr(name) = module;
    return module;
}

void set_all(py::handle module, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* name : names) all.append(name);
    module.attr("__all__") = all;
}

void reexport_all(py::handle target, py::handle source) {
    for (py::handle name : source.attr("__all__")) {
        py::setattr(target, name, py::getattr(source, name));
    }
}

}  // namespace ts
