/*
 * Sorts by moving each listed module to the end of the package's namespace in turn.
 */
#include "utils/package_order.hpp"

namespace ts {

void order_runtime_utils(py::module_ runtime_utils) {
    static constexpr const char* order[] = {
        "ast_utils",       "code_object_tools", "platform_signals", "speedup_switch",
        "trace_control",   "source_text_utils", "frame_utils",      "interpreter_glue",
    };
    for (const char* name : order) {
        if (!py::hasattr(runtime_utils, name)) continue;
        py::object module = runtime_utils.attr(name);
        // Assigning to an existing name would keep its old place; `module` holds the object
        // meanwhile.
        py::delattr(runtime_utils, name);
        runtime_utils.attr(name) = module;
    }
}

}  // namespace ts
