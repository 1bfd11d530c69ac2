#include "bindings.hpp"
#include "support/submodule.hpp"

namespace ts {

void build_context_package(py::module_& extension) {
    make_submodule(extension, "context", "Run profile, constants, log levels and the logger.");
}

}  // namespace ts
