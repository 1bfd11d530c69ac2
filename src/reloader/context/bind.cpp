#include "bindings.hpp"
#include "context/constants.hpp"
#include "context/enums.hpp"
#include "context/logging_facility.hpp"
#include "context/run_profile.hpp"
#include "support/submodule.hpp"

namespace ts {

// The program context, in dependency order: the logger is built last, as it
// reads the run profile and names LogLevel.MSG.
void bind_context(py::module_& extension) {
    py::module_ context =
        make_submodule(extension, "context", "Run profile, constants, log levels and the logger.",
                       ModuleKind::package);
    register_run_profile(context);
    register_enums(context);
    register_constants(context);
    register_logging_facility(context);
}

}  // namespace ts
