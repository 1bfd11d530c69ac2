// The user's environment settings: PubEnv and its one instance `env`, in
// module tessaro.reloader.environ.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates tessaro.reloader.environ and builds `env` from the process
// environment; needs the varbank package. Never fails because of what the
// environment holds: a text out of a setting's type or range is refused
// through warn_setting and its default used. GIL: held.
void bind_environ_settings(py::module_& extension);

// Refuses the text of an environment setting, wherever it is read: one
// line, `Setting "<env_name>" holds "<text>", which is not <accepted>;
// <outcome>`, logged as a warning and printed on the initial standard error
// by the process the user started (not by a child the launcher started,
// which reads the same environment). GIL: held; runs Python code; raises
// what the logger or the print raises.
void warn_setting(py::handle env_name, py::handle text, const char* accepted, py::handle outcome);

}  // namespace ts
