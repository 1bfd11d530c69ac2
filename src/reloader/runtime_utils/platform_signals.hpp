// The module platform_signals: the platform name, the path separator and the
// signals the system handles, settled once when the module is registered.
//
// The platform-dependent tables are reached through functions that take the
// platform name, so that the Windows and macOS branches can be driven on any
// system.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kPlatformWindows = "windows";
inline constexpr const char* kPlatformLinux = "linux";
inline constexpr const char* kPlatformBsd = "bsd";
inline constexpr const char* kPlatformDarwin = "darwin";
inline constexpr const char* kPlatformUnknown = "unknown";

// The platform name for an interpreter platform identifier (sys.platform):
// "linux", "darwin", "windows", "bsd" or "unknown". Pure; no GIL needed.
std::string platform_name_for(const std::string& identifier);

// "\\" for "windows", "/" for every other name. Pure.
const char* separator_for(const std::string& platform);

// The list of signal.Signals members handled on that platform, in the fixed
// order; empty for "bsd", "unknown" and any other name. Names the running
// interpreter does not know are left out. GIL: held; new reference.
py::list signals_for(const std::string& platform);

// The platform name fixed when the module was registered (`__platform__`).
// GIL: held; raises if the module is missing.
std::string current_platform();

// Creates `<package>.platform_signals`. GIL: held.
void register_platform_signals(py::module_& package);

}  // namespace ts
