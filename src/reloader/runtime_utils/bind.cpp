#include "bindings.hpp"
#include "runtime_utils/interpreter_glue.hpp"
#include "runtime_utils/process.hpp"
#include "runtime_utils/streams.hpp"
#include "support/submodule.hpp"

namespace ts {

// The glue module is written in three files: signals and printing, the stream
// proxies, and the process services.
void build_interpreter_glue(py::module_& runtime_utils) {
    register_interpreter_glue(runtime_utils);
    py::module_ glue = make_submodule(runtime_utils, "interpreter_glue");
    bind_glue_streams(glue);
    bind_glue_process(glue);
}

}  // namespace ts
