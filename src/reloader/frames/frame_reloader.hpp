// The frame side of the engine: the frames of threads stopped in the
// debugger, and the restart of those that run changed code.
//
// - TrackedFrame: a live guarded frame found below the debugger's wait
//   frame on another thread's stack, as a node of the object tree.
// - FrameReloader: one per core. A scan (scan_frames) takes every other
//   thread's stack once; update_frames_for_actions and update_frames turn
//   the scan into UpdateFrameActions and execute them. The handlers ask it
//   which tracked frame they run in (current_tracked_frame).
// - UpdateFrameAction: maps the stop line into the new text, has the frame
//   jump to its guard on its own thread (CodeInjector.jump_to_handler) and
//   asks the debugger bridge to stop it again at that line.
//
// Which frames restart. On each stopped thread only the frame the debugger
// stopped in (the `frame` argument of pydevd's do_wait_suspend) may, and
// only when it is the innermost tracked frame of its stack: 3.11 accepts a
// jump of a frame that is mid-call and then corrupts its stack. Left on
// their old code, each with one info line:
// - generator, coroutine and async-generator frames (a jump to their first
//   line lands before RETURN_GENERATOR and can crash the interpreter);
// - frames inside a `with`, `try` or `except` block of their own: the jump
//   would skip `__exit__` or `finally` (a held lock deadlocks the re-run).
// A function frame restarts only when the reload updated or moved its
// function; module and class bodies when their module was updated.
//
// All classes are genuine Python dataclasses (ClassBuilder): TrackedFrame
// derives from ObjectNode and UpdateFrameAction from ReloadAction, both
// Python classes of the object model.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

// Declares TrackedFrame, UpdateFrameAction, FrameReloader and
// first_frame_outside_engine in `module`. GIL: held; may raise.
void build_frame_reloader(py::module_& module);

// The innermost Python frame of the calling thread: called from a handler
// (C++, no frame of its own), the guarded frame that called it. None when
// the thread runs no Python frame. GIL: held; cannot raise; new reference.
py::object first_frame_outside_engine();

// The shared logger and path anonymiser. GIL: held; may raise (the first
// call imports them).
py::object logger();
py::object anonymiser();

}  // namespace ts::frames
