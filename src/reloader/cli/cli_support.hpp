// What the three files of the command line share: the neighbours they call,
// looked up by dotted name when used (so a test can replace a module
// attribute, the core module included), and the module's own state.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "errors/neighbours.hpp"

namespace ts::cli {

namespace py = pybind11;
namespace nb = neighbours;

inline constexpr const char* kCliModule = "tessaro.reloader.cli";
inline constexpr const char* kCoreModule = "tessaro.reloader.core.core";
inline constexpr const char* kImportHookModule = "tessaro.reloader.imports.import_hook";
inline constexpr const char* kPlatformModule = "tessaro.reloader.runtime_utils.platform_signals";
inline constexpr const char* kSpeedupsModule = "tessaro.reloader.runtime_utils.speedup_switch";
inline constexpr const char* kGuardsModule = "tessaro.reloader.errors.error_guards";

// State kept for the life of the extension. GIL: held for every access.
struct CliState {
    // The pydevd module that `pydev_proxy` imported. pydevd files its own
    // main module under the name "pydevd" before it runs the program, and
    // `shell_start` puts this one back (see commands.cpp).
    py::object proxied_debugger;
    // Set once `pydev_proxy` hands over to pydevd: the program then runs in
    // this process, under the debugger, whatever the full-reload setting says.
    bool under_debugger_proxy = false;
};
CliState& cli_state();

// The module itself, imported (a new reference). GIL: held.
inline py::module_ cli_module() { return nb::module(kCliModule); }

// The reload core's module, imported when called. A build without the core
// ends the process with one line instead of a traceback. GIL: held; may run
// Python code (the first import reads the user's configuration).
py::module_ core_module();

// print_error followed by exit_with_code(1). GIL: held; does not return
// unless os._exit has been replaced (then SystemExit is raised).
[[noreturn]] void fail(py::handle message);

// Whether `word` is one of `words` (a list of text). GIL: held.
bool contains(py::handle words, const char* word);

inline py::object path_class() { return nb::module("pathlib").attr("Path"); }

}  // namespace ts::cli
