// The reload core: the modules tessaro.reloader.core.core (Core, its
// settings and the user configuration), tessaro.reloader.core.patcher (the
// patcher registry) and the import hub tessaro.reloader.package_imports.
//
// The core calls every other subsystem by looking its module up at the moment
// of the call (core_support.hpp), never through a reference kept at build
// time: the subsystems build lazily, and tests replace a module attribute (a
// collaborator class, a function) to put a stand-in in its place.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Builds `<core>.core`: Core, CoreSettings, load_user_config and the
// factories of the collaborators that land later (make_plugin_manager,
// make_debugger_bridge). Reads no configuration file: Core.config is made on
// first read. GIL: held; may raise.
void register_core_module(py::module_& core_package);

// Builds `<core>.patcher` with PatcherRegistry. GIL: held; may raise.
void register_patcher(py::module_& core_package);

// Builds `tessaro.reloader.package_imports`: imports the subsystems and binds
// their main names; defines nothing of its own. GIL: held; raises what an
// import raises.
void register_package_imports(py::module_& extension);

}  // namespace ts
