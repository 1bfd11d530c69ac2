/*
 * Fills the package runtime_utils in three blocks, each of which asks make_submodule for it under
 * the same name and hands it to a group of registration functions. The call order matters in the
 * second block, where the attributes are sorted once the modules to be sorted are bound.
 */
#include "bindings.hpp"
#include "support/submodule.hpp"
#include "utils/colors.hpp"
#include "utils/interpreter_glue.hpp"
#include "utils/path_anonymiser.hpp"
#include "utils/platform_signals.hpp"
#include "utils/poll.hpp"
#include "utils/ast_utils.hpp"
#include "utils/code_object_tools.hpp"
#include "utils/frame_utils.hpp"
#include "utils/package_order.hpp"
#include "utils/process.hpp"
#include "utils/source_text_utils.hpp"
#include "utils/speedup_switch.hpp"
#include "utils/streams.hpp"
#include "utils/trace_control.hpp"
#include "utils/disk_cache.hpp"

namespace ts {

void bind_utils(py::module_& extension) {
    (void)extension;
    {
        py::module_ runtime_utils =
            make_submodule(extension, "runtime_utils", nullptr, ModuleKind::package);
        register_platform_signals(runtime_utils);
        register_colors(runtime_utils);
        // Takes the extension, not runtime_utils: polling is a package of its own beside it.
        register_polling(extension);
        register_interpreter_glue(runtime_utils);
        register_path_anonymiser(runtime_utils);
    }
    {
        py::module_ runtime_utils =
            make_submodule(extension, "runtime_utils", nullptr, ModuleKind::package);
        bind_ast_utils(runtime_utils);
        bind_code_object_tools(runtime_utils);
        bind_trace_control(runtime_utils);
        bind_speedup_switch(runtime_utils);
        bind_source_text_utils(runtime_utils);
        bind_frame_utils(runtime_utils);
        py::module_ glue = make_submodule(runtime_utils, "interpreter_glue");
        bind_glue_streams(glue);
        bind_glue_process(glue);
        // The sort skips names that are not bound yet, so a module on its list has to be
        // registered above this call.
        order_runtime_utils(runtime_utils);
    }
    {
        py::module_ runtime_utils =
            make_submodule(extension, "runtime_utils", nullptr, ModuleKind::package);
        bind_disk_cache(runtime_utils);
    }
}

}  // namespace ts
