// tessaro.reloader.frames.frame_reload: the frame reload engine's module.
// Building it declares the classes; it touches no builtins (the injector's
// set-up does) and starts nothing.
#include "bindings.hpp"
#include "frames/code_injector.hpp"
#include "frames/frame_metadata.hpp"
#include "frames/frame_reloader.hpp"
#include "frames/handlers.hpp"
#include "frames/injected_code.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_frame_reload(py::module_& package) {
    py::module_ module = make_submodule(
        package, "frame_reload",
        "The frame reload engine: reload guards, frame metadata, the injection of modules and the "
        "restart of frames stopped in the debugger.");
    module.attr("FrameMetadata") = frames::build_frame_metadata(module);
    module.attr("InjectedCode") = frames::build_injected_code(module);
    frames::build_code_injector(module);
    frames::build_handlers(module);
    frames::build_frame_reloader(module);
    set_all(module, {"FrameReloader", "UpdateFrameAction", "CodeInjector", "InjectedCode"});
}

}  // namespace ts
