#include "runtime_utils/package_order.hpp"

#include <string>

#include "support/submodule.hpp"

namespace ts {

void build_runtime_utils_package(py::module_& extension) {
    static constexpr const char* order[] = {
        "ast_utils",     "code_object_tools", "platform_signals", "speedup_switch",
        "trace_control", "source_text_utils", "frame_utils",      "interpreter_glue",
    };
    py::module_ runtime_utils = make_submodule(extension, "runtime_utils");
    for (const char* name : order) {
        py::module_ module = import_submodule((std::string("runtime_utils.") + name).c_str());
        // Bound again at its turn: a module built earlier, as another's
        // dependency, would otherwise keep its earlier place.
        if (py::hasattr(runtime_utils, name)) py::delattr(runtime_utils, name);
        runtime_utils.attr(name) = module;
    }
}

}  // namespace ts
