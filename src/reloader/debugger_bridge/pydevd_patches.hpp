// The bridge's replacements inside pydevd, other than the breakpoint-change
// wrapper: the filter of the stack listing, the trace dispatch that reports
// frame exits, and the silenced log functions.
//
// Each wrapper is stored on pydevd's class and must bind as a method, so each
// is an instance-method descriptor. Nothing here is ever removed again.
//
// All functions: GIL held; they run Python code and raise ImportError or
// AttributeError when pydevd lacks what they replace (the bridge's
// construction leaves such a step out).
#pragma once

#include <pybind11/pybind11.h>

namespace ts::debugger {

namespace py = pybind11;

// Wraps NetCommandFactory._iter_visible_frames_info (XML factory; the JSON
// factory and the stack request use the same method) so that the system's
// own frames, frames marked for a frame reload and the import machinery are
// left out, and the listing ends at the stack's bottom (the first frame
// without a caller, or a module body not run by a module body). pydevd still
// formats every element. With the run profile's `debug` flag set the listing
// stays as pydevd has it.
void patch_thread_stack_listing(py::handle bridge);

// Wraps PyDBFrame.trace_dispatch of the pure-Python tracer: every "return"
// and "exception" event first calls each of `bridge.hooks.on_frame_exit` with
// the frame. Debian's default tracer is the compiled PyDBFrame, an immutable
// type, which this leaves alone.
void patch_trace_dispatch(py::handle bridge);

// Wraps pydevd_xml.frame_vars_to_xml, which builds a frame's variables view
// (CMD_GET_FRAME), so that the engine's own locals of a guarded body (the
// reload mode and the handler's result, "__ts_*") are left out: they are no
// variables of the user's. `__mementos__` stays: user code can see it too.
void patch_variables_view(py::handle bridge);

// Replaces log_error, warn, log_info and error_once (those that exist) of the
// pydev_log that command processing uses, and `error` of
// _pydev_bundle.pydev_log, with functions that accept anything and do
// nothing. pydev_log is one module, so this applies process-wide.
void silence_pydevd_logs();

// Declares the helper types of the stack-listing filter in the bridge module.
void build_patch_types(py::module_& module);

}  // namespace ts::debugger
