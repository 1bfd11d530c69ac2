// The settings library, package tessaro.reloader.varbank. The package takes
// the public names of ctx, environ, exceptions and secrets, and defines
// nothing of its own.
#include "bindings.hpp"
#include "support/submodule.hpp"

namespace ts {

void build_varbank_package(py::module_& extension) {
    py::module_ package = make_submodule(extension, "varbank", "Declarative, typed settings.");
    py::module_ exceptions = import_submodule("varbank.exceptions");
    py::module_ ctx = import_submodule("varbank.ctx");
    py::module_ environ = import_submodule("varbank.environ");
    py::module_ secrets = import_submodule("varbank.secrets");

    reexport_all(package, ctx);
    reexport_all(package, environ);
    // The errors module has no export list: the package takes its classes.
    for (const char* name :
         {"VarbankError", "RedefinedVarError", "WrongTypeError", "NoTypeError", "NoValueError",
          "ComputedVarError", "UndefinedVarError", "ValidationErrors"}) {
        package.attr(name) = exceptions.attr(name);
    }
    reexport_all(package, secrets);
}

}  // namespace ts
