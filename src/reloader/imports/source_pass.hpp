// The source pass: builds the source trees of the modules loaded at import
// off the import's path.
//
// At import a watched module's ParsedModule keeps the bytes the module runs
// from and nothing more: no tree, no keys. A tree is built later, always from
// those kept bytes:
// - in the background: a daemon thread waits until no module has loaded for
//   `idle_delay` seconds (1 s) and no import or pause is running, then builds
//   the trees in load order, one module at a time, taking the GIL for each
//   module and letting go of it between modules; at its first idle moment
//   with nothing queued it also makes the running core's class index (the
//   object and member kinds), which a start leaves for later;
// - on demand: a reload calls `build` (one module) or `build_all` (every
//   module still waiting) under `paused()`, which also stops the background
//   thread from starting another module meanwhile.
// A module whose tree fails to build is reported by an error guard; the
// background pass goes on with the next one, and `build_all` raises the
// guard's HandledError, so the reload that needed it fails.
//
// Lock order: the pass's mutex is a leaf taken with the GIL held only for a
// few instructions; every wait on it happens without the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::imports {

namespace py = pybind11;

// The loader's calls. GIL: held. `begin_import` and `end_import` bracket the
// run of a module body (imports nest); `note_loaded` queues the module's
// ParsedModule, once its body has run, for the background pass and starts
// the thread the first time. None is ignored. May raise (starting the
// thread).
void pass_begin_import();
void pass_end_import();
void pass_note_loaded(py::handle parsed_module);
// Puts the module first in the queue, queued or not (the main module, once
// its body reaches the main block, which may run for the rest of the
// process). None is ignored. GIL: held.
void pass_move_to_front(py::handle parsed_module);

// Creates SourcePass and its one instance `source_pass` in `module`.
// GIL: held.
void bind_source_pass(py::module_& module);

}  // namespace ts::imports
