// The settings library, package tessaro.reloader.varbank. Its modules are
// made in dependency order; the package then takes the public names of
// ctx, environ, exceptions and secrets, and defines nothing of its own.
#include "bindings.hpp"
#include "support/submodule.hpp"
#include "varbank/ctx.hpp"
#include "varbank/environ.hpp"
#include "varbank/exceptions.hpp"
#include "varbank/secrets.hpp"
#include "varbank/vars.hpp"

namespace ts {

void bind_varbank(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, "varbank", "Declarative, typed settings.", ModuleKind::package);
    py::module_ exceptions = varbank::bind_exceptions(package);
    varbank::bind_vars(package);
    py::module_ environ = varbank::bind_environ(package);
    py::module_ ctx = varbank::bind_ctx(package);
    py::module_ secrets = varbank::bind_secrets(package);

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
