// Reading the run profile from the utilities. The program context registers
// after this folder, so the profile is looked up when it is needed, through
// the module attribute `current_profile` (tests replace it to switch fields
// on), never cached.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// `profile.<field>` of a fresh profile from
// tessaro.reloader.context.run_profile.current_profile(), or None when that
// module cannot be imported (a build without the program context: every flag
// off) or the profile lacks the field. GIL: held; runs Python code; raises
// what current_profile raises. New reference.
py::object profile_field(const char* field);

}  // namespace ts
