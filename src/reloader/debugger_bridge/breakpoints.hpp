// Breakpoint records and the bridge's operations on pydevd's line-breakpoint
// table: reading it, setting and removing breakpoints through pydevd's command
// processing, waiting for a hit, and logging the changes the IDE makes.
//
// The table is `py_db.breakpoints`: canonical file path -> {line ->
// LineBreakpoint}. pydevd keys it by its canonical (real) path, so a record's
// file goes through canonical_path before any lookup; record equality itself
// compares the record's own file.
//
// All functions: GIL held; they run Python code and may raise.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

namespace ts::debugger {

namespace py = pybind11;

// The native part of a DebuggerBridge, held in its `_state` attribute.
struct BridgeState {
    // The wait flags: one waiter sets `waiting`, any thread may set `stop`;
    // both are polled without a lock.
    std::atomic<bool> waiting{false};
    std::atomic<bool> stop{false};
    // The next private breakpoint id, counting down from -1 so that it never
    // meets an id of the IDE's.
    long long next_id = -1;
    // The breakpoints this bridge set: (canonical file, line) -> pydevd id.
    py::dict added;
    // Thread ident -> the temporary breakpoint of the restart its frame is
    // running, while run_and_break_in_line waits for its hit.
    py::dict restarts;
};

// The bridge's state. Raises TypeError for an object without one.
BridgeState& bridge_state(py::handle bridge);

// The classes of the bridge module, made when the module is built (borrowed
// from the module state).
struct DebuggerClasses {
    py::object spec;       // BreakpointSpec
    py::object not_found;  // BreakpointNotFound
};
const DebuggerClasses& debugger_classes();

// Declares BreakpointNotFound and BreakpointSpec in `module`.
void build_breakpoint_spec(py::module_& module);

// The bridge's breakpoint operations; `bridge` is the DebuggerBridge.
py::dict breakpoints_copy(py::handle bridge);
py::set get_breakpoint_files(py::handle bridge);
py::list get_breakpoints(py::handle bridge);
py::dict describe_breakpoints(py::handle bridge);
void add_breakpoint(py::handle bridge, py::handle spec);
void add_breakpoints(py::handle bridge, py::handle specs);
// Removes only a breakpoint that this bridge set (the IDE's stay).
void remove_breakpoint(py::handle bridge, py::handle spec);
py::list remove_all_breakpoints(py::handle bridge);
// Polls with interpreter_glue.sleep_for, which releases the GIL.
void wait_for_hit(py::handle bridge, py::handle spec);
void cancel_hit_wait(py::handle bridge);
// Wraps PyDB.on_breakpoints_changed (and the live debugger's class where it
// differs) with the change-logging wrapper.
void patch_breakpoints_changed(py::handle bridge);

}  // namespace ts::debugger
