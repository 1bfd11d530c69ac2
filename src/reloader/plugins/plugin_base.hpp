// The module tessaro.reloader.plugins.plugin_base: FrameworkPlugin, the base
// of every framework plug-in, and PluginMemento, the base of the snapshots a
// plug-in hands to the frame reload engine.
//
// FrameworkPlugin is a genuine Python class (a dataclass with identity
// equality), because concrete plug-ins subclass it, in C++ through
// ClassBuilder or in Python. Creating one, `cls(manager)`, sets `logger` to
// the shared logger's view prefixed with the class's `name` and logs
// "Creating plugin". Every hook has a default that does nothing, so a
// plug-in overrides only what it needs.
//
// The three memento hooks' defaults are listed in the class attribute
// `__ts_default_hooks__` (hook name to the function the base defines): the
// code injector arms the reload guards only for a plug-in whose class
// replaces one of them, so a plug-in that offers no memento costs guarded
// calls nothing.
//
// caller_has_breakpoint examines the frame whose reload guard asked for
// mementos (the frame reload module's `guarded_frame`), or, outside a
// memento factory call, the Python frame that called it. Breakpoint files
// are compared in pydevd's canonical form, as pydevd keys its table; the
// map from files to the names of functions holding breakpoints is kept and
// rebuilt only when the bridge's table (or the current folder) changes.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kPluginBaseModule = "tessaro.reloader.plugins.plugin_base";

// Creates `<plugins>.plugin_base`. Imports dataclasses, typing and the
// memento base; starts nothing. GIL: held; may raise.
void register_plugin_base(py::module_& plugins_package);

}  // namespace ts
