// The module path_anonymiser: PathAnonymiser and its one shared instance
// `path_anonymiser`, which keep the user's folder names and identifiers out
// of logs and crash reports while keeping their shape readable.
//
// Every operation may be called from any thread that holds the GIL. The
// mapping of words to replacements is guarded by one mutex, so each distinct
// word gets exactly one replacement and no position of the word table is
// handed out twice.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<package>.path_anonymiser` with the class and the shared
// instance. Needs platform_signals and errors.word_lists at call time only.
// GIL: held.
void register_path_anonymiser(py::module_& package);

}  // namespace ts
