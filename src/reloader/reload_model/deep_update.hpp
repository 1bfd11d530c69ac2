// The work of a deep update: finding every holder of a replaced live object
// and redirecting it to the new one, and putting it back on undo.
//
// Holders, on 3.11:
// - dicts (module globals, plain dicts, materialised instance dicts) and
//   class dicts, which the collector reports as referrers;
// - instances with a managed dict that was never materialised: the collector
//   reports the instance itself, so its __dict__ is materialised and patched;
// - frames. Running frames are not collector referrers on 3.11, so every
//   other thread's stack is walked from sys._current_frames() along f_back,
//   and the frames of generators, coroutines and async generators among the
//   referrers are added. Each frame is patched once, however it was found.
// Left out: the reloading thread's own stack, frames whose code lies below
// the package folder (the engine's own), the deep update's own records, and
// every other kind of referrer (lists, tuples, sets, cells, keys).
//
// Every function: GIL held; may run Python code where said; raises.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace ts::objects {

namespace py = pybind11;

// The referrers of `target` that a deep update may patch, in the
// collector's order, then the other threads' frames. `get_referrers` is
// looked up on the gc module at each call. `skipped_types` holds classes
// whose instances are never patched (the records of the deep update itself).
py::list find_patchable_referrers(py::handle target, py::handle skipped_types);

// Called with (referrer, mapping, key) for every replaced slot, in order of
// patching, as soon as the referrer's patch is complete (never between a
// frame's read and its write-back), so that a failure further on leaves
// the slots replaced so far recorded. A class dict's referrer is its class.
using PatchRecorder = std::function<void(py::handle, py::handle, py::handle)>;

// Replaces `old_value` by `new_value` (identity) in every referrer of the
// list and reports each replaced slot to `record`. A class dict is followed
// at once by PyType_Modified on its class, before any Python code runs
// (otherwise specialised lookups keep the old object and may read it after
// it is freed). For a frame the locals are read right before the patch and
// written back right after it, with no Python code in between.
void patch_referrers(py::handle referrers, py::handle old_value, py::handle new_value,
                     const PatchRecorder& record);

// Undo of one slot: puts `old_value` back under `key` only while the slot
// holds `new_value`, so a value set since the patch is kept. A frame's
// locals are read again (never the mapping stored at patch time: written
// back with clear=1, a stale mapping would revert every local changed
// since).
void restore_slot(py::handle referrer, py::handle mapping, py::handle key, py::handle old_value,
                  py::handle new_value);

}  // namespace ts::objects
