// DebuggerHooks, DebuggerInterface and DebuggerBridge: the system's one way to
// pydevd, the IDE's debugger.
//
// The core makes one bridge, only while a debugger is active. Its construction
// installs the bridge's replacements into pydevd, in this order: the stack
// listing filter, the breakpoint-change log, the frame-exit trace dispatch and
// the silenced log functions; then it notes the files that hold breakpoints.
// A step that pydevd's version cannot take (an ImportError or AttributeError)
// is left out with one debug line; the others are still installed.
//
// DebuggerInterface is what the frame reload engine holds; test doubles
// subclass it in Python. Its run_and_break_in_line and jump_on_thread raise
// NotImplementedError; its end_restart (a restarted frame has run its new
// code) does nothing.
//
// The bridge takes no lock. A breakpoint wait and its cancellation meet
// through two atomic flags, polled with interpreter_glue.sleep_for (which
// releases the GIL, so the thread the debugger holds can reach the line).
#pragma once

#include <pybind11/pybind11.h>

namespace ts::debugger {

namespace py = pybind11;

// Declares DebuggerHooks, DebuggerInterface and DebuggerBridge in `module`
// (after the breakpoint records). GIL: held; may raise.
void build_bridge_classes(py::module_& module);

}  // namespace ts::debugger
