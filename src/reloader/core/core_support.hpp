// What the core's files share: the dotted names of the modules the core
// calls, looked up at the moment of use, and the small pieces of error
// plumbing around the user's hooks.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"

namespace ts::core {

namespace py = pybind11;
namespace nb = neighbours;

inline constexpr const char* kCoreModule = "tessaro.reloader.core.core";
inline constexpr const char* kPatcherModule = "tessaro.reloader.core.patcher";
inline constexpr const char* kModuleReload = "tessaro.reloader.reload_model.module_reload";
inline constexpr const char* kClassIndexModule = "tessaro.reloader.reload_model.class_index";
inline constexpr const char* kFrameReload = "tessaro.reloader.frames.frame_reload";
inline constexpr const char* kImportHook = "tessaro.reloader.imports.import_hook";
inline constexpr const char* kFileWatcher = "tessaro.reloader.watch.file_watcher";
inline constexpr const char* kSourceModule = "tessaro.reloader.source";
inline constexpr const char* kConfigModule = "tessaro.reloader.config";
inline constexpr const char* kSpeedups = "tessaro.reloader.runtime_utils.speedup_switch";

// `module.name`, read now. GIL: held; raises what the import or lookup raises.
inline py::object member(const char* module, const char* name) {
    return nb::module(module).attr(name);
}

inline py::object test_hooks() { return member(nb::kTestHooksModule, "test_hooks"); }

// The display form of a path in logs and reports.
inline py::object display_path(py::handle path) {
    return nb::anonymiser().attr("anonymise_path")(path);
}

// The class-level user configuration, read through the class so that a
// replaced Core.config is seen.
py::object user_config();
py::object core_settings();

// Runs a user hook under the core's guard without ending the process: an
// error of the hook is logged as "User Error" with its traceback and the
// guard's notice, and the caller goes on. Internal errors pass.
inline void run_hook(const std::function<void()>& work) { run_core_error_guarded(work, false); }

}  // namespace ts::core
