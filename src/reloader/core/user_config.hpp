// The user configuration of a run: load_user_config (the optional
// tessaro_config.py of the working directory), CoreSettings (the two flags
// that the file may take over from the environment) and the class-level
// values of Core that hold them, made on first read.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::core {

namespace py = pybind11;

// The configuration object: a new BaseConfig without the file, else what the
// file's `Config()` returns. A failure of the user's file ends the process
// with status 1 after the "User Error" report. GIL: held; runs user code.
py::object load_user_config();

// Adds CoreSettings, load_user_config and the lazy class-value descriptor
// type to `module`. GIL: held.
void bind_user_config(py::module_& module);

// A descriptor for Core.config and Core.settings: `factory(owner)` runs on
// the first read, through the class or an instance, and its result is kept.
// Assigning the class attribute (a test's monkeypatch) replaces it.
// GIL: held; may raise what the factory raises.
py::object lazy_class_value(py::module_& module, py::object factory, const char* doc);

}  // namespace ts::core
