// tessaro.reloader.debugger_bridge: the debugger bridge's module. Building it
// declares the classes and imports no pydevd module: a run without a debugger
// must not pay for pydevd, whose import also prints a warning.
#include "bindings.hpp"
#include "debugger_bridge/breakpoints.hpp"
#include "debugger_bridge/bridge.hpp"
#include "debugger_bridge/pydevd_patches.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_debugger_bridge(py::module_& extension) {
    py::module_ module = make_submodule(
        extension, "debugger_bridge",
        "The debugger bridge: pydevd's breakpoints, threads and stack listings across reloads.");
    debugger::build_breakpoint_spec(module);
    debugger::build_patch_types(module);
    debugger::build_bridge_classes(module);
    set_all(module, {"BreakpointSpec", "DebuggerInterface"});
}

}  // namespace ts
