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
// with status 1 after the "User Error" report; a Config() that is no
// BaseConfig is refused (refuse_config_value). GIL: held; runs user code.
py::object load_user_config();

// Refuses a value of the user's configuration: raises AbortSignal with one
// line, `Setting "Config.<name>" in tessaro_config.py holds <value>, which
// is not <accepted>` (`"Config"` itself for `name` "Config"), which the
// command line prints before it ends the run with status 1. GIL: held;
// always raises.
[[noreturn]] void refuse_config_value(const char* name, py::handle value, const char* accepted);

// Refuses, as above, `watched_paths` or `ignored_paths` of `config` when it
// is not a list of texts. GIL: held; raises AbortSignal or what reading the
// attributes raises.
void check_config_globs(py::handle config);

// Adds CoreSettings, load_user_config and the lazy class-value descriptor
// type to `module`. GIL: held.
void bind_user_config(py::module_& module);

// A descriptor for Core.config and Core.settings: `factory(owner)` runs on
// the first read, through the class or an instance, and its result is kept.
// Assigning the class attribute (a test's monkeypatch) replaces it.
// GIL: held; may raise what the factory raises.
py::object lazy_class_value(py::module_& module, py::object factory, const char* doc);

}  // namespace ts::core
