// The run profile: the developer and test switches that code all over the
// system consults before doing something only a developer or a test run
// wants. Every switch is off in the delivered system.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kRunProfileModule = "tessaro.reloader.context.run_profile";

// A fresh profile record, obtained by calling `current_profile` through the
// module attribute, so that a test that replaces the accessor is obeyed. Read
// one field and drop the record. GIL: held; runs Python; may raise. New
// reference.
py::object current_profile();

// Creates `<context_package>.run_profile` with RunProfile, DevSwitches and
// current_profile. Needs TestKind (errors) to be registered. GIL: held; may
// raise.
void register_run_profile(py::module_& context_package);

}  // namespace ts
