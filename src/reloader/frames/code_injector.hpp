// CodeInjector: prepares user code for frame reloading and publishes the
// engine's entry points to it in builtins.
//
// One per core, made only when a debugger is active or the developer switch
// `force_frame_engine` is on (frame_engine_enabled): without the engine
// user code is compiled plainly and pays nothing per call.
//
// Set-up installs, in this order and before anything that may fail: the
// three memento factories, `__ts_sys__`, the four handler classes,
// `__ReturnFromModule__`, `__ts_sleep__`, the memento release
// (`__ts_release__`), the end of a class or module body (`__ts_end_body__`)
// and the guards' flag `__ts_armed__`. A second injector rebinds them.
// Nothing installed is ever removed. Then it hides the engine from the
// debugger; a failure there is reported and logged and set-up goes on.
//
// `__ts_armed__` is true while an active plug-in offers a memento hook or a
// frame marked for reload (mark_frame, jump_to_handler) has not passed its
// guard yet. refresh_guards() recomputes it from both: the plug-in manager
// calls it when it activates a plug-in, and a marked frame's handler
// releases the mark (release_mark).
//
// jump_to_handler(tracked) sends a tracked frame to its guard: the mark,
// then the debugger bridge's jump_on_thread, which has the stopped thread
// make the jump itself. It answers whether the frame jumped; a refused jump
// takes the mark back and logs "Couldn't jump".
//
// The memento hooks run with `guarded_frame` (a context variable of the
// frame reload module) set to the frame whose guard asked for them.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

// Declares CodeInjector (with FrameReloadMode), guarded_frame and
// frame_engine_enabled in `module`. GIL: held; may raise.
void build_code_injector(py::module_& module);

}  // namespace ts::frames
