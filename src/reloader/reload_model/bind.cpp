// The reload-model package: its modules' exports are names of the package
// (object model, object kinds, member kinds, module reload, class index).
//
// They are bound when first asked for, not when the package loads: every
// loaded module needs the module kind, but the object and member kinds and
// the class index serve the first reload, and a run that never reloads
// should not build them. A name is looked up in the modules in order (no two
// export one name); `dir()` and a star import build them all, and then see
// every name, as before.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "bindings.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kPackageName = "reload_model";
constexpr const char* kExporting[] = {"reload_model.object_model", "reload_model.object_kinds",
                                      "reload_model.member_kinds", "reload_model.module_reload",
                                      "reload_model.class_index"};

constexpr std::size_t kExportingCount = std::size(kExporting);

// Which modules' exports have been bound: each is bound once, as the
// package's build used to bind them, so a name deleted from the package
// afterwards stays deleted.
struct BoundExports {
    bool bound[kExportingCount] = {};
};

// Binds the module's exports on the package unless they were bound before;
// true when `name` is one of them and was bound now, nothing while the
// module is still being built.
std::optional<bool> bind_exports(std::size_t at, py::handle name) {
    bool& bound = State::get().slot<BoundExports>().bound[at];
    if (bound) return false;
    py::module_ module = import_submodule(kExporting[at]);
    // A module whose build is under way (a build that reads the package)
    // lacks names of its __all__ yet: it is bound once it is built.
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (!spec.is_none() && truthy(py::getattr(spec, "_initializing", py::bool_(false))))
        return std::nullopt;
    bound = true;
    // A name already set on the package (a test's stand-in kind) is kept:
    // when the exports were bound as the package loaded, it was set after.
    PyObject* names = PyModule_GetDict(import_submodule(kPackageName).ptr());
    for (py::handle exported : module.attr("__all__")) {
        py::object value = py::getattr(module, exported);
        check(PyDict_SetDefault(names, exported.ptr(), value.ptr()));
    }
    return check(PySequence_Contains(module.attr("__all__").ptr(), name.ptr())) == 1;
}

void bind_every_export() {
    for (std::size_t at = 0; at < kExportingCount; ++at) {
        if (!bind_exports(at, py::str("")).has_value()) break;
    }
}

// The exported value, or null with no error set. The modules are bound in
// order up to the one that exports `name`: the package's namespace keeps the
// order in which the kinds are listed, which decides ties of their ranks.
py::object find_export(py::str name) {
    for (std::size_t at = 0; at < kExportingCount; ++at) {
        std::optional<bool> found = bind_exports(at, name);
        // The later modules wait for this one, which keeps the order.
        if (!found) break;
        if (*found) return import_submodule(kPackageName).attr(name);
    }
    return py::object();
}

}  // namespace

void build_reload_model_package(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, kPackageName,
                       "The live-object tree of loaded modules, its kinds and its actions.");
    // The package's own __getattr__ imports its listed modules.
    py::object children = package.attr("__getattr__");
    package.attr("__getattr__") = py::cpp_function(
        [children](py::str name) -> py::object {
            try {
                return children(name);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_AttributeError)) throw;
                // A star import asks for __all__, which the package has
                // never had: it then takes every bound name.
                if (name.equal(py::str("__all__"))) {
                    bind_every_export();
                    throw;
                }
                if (name.attr("startswith")("__").cast<bool>()) throw;
                py::object found = find_export(name);
                if (found) return found;
                throw;
            }
        },
        py::name("__getattr__"), py::arg("name"));
    package.attr("__dir__") = py::cpp_function(
        [] {
            bind_every_export();
            py::list names(import_submodule(kPackageName).attr("__dict__").attr("keys")());
            names.attr("sort")();
            return names;
        },
        py::name("__dir__"));
}

}  // namespace ts
