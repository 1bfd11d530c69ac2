// The process-wide logger: the facade `Logger` over one standard-library
// logger (CallerAwareLogger, with the system's caller lookup), its console
// handler and optional log file, the formatter of every line
// (ConsoleFormatter), the tagged views (PrefixedLogger) and the shared
// instance `logger`.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

inline constexpr const char* kLoggingFacilityModule = "tessaro.reloader.context.logging_facility";

// The shared logger facade, read from the module attribute at each call (a
// test may replace it). Call its operations through Python attributes
// (`shared_logger().attr("info")(text)`), which adds no Python frame, so
// records still name the Python code that is running. GIL: held; may raise.
// New reference.
py::object shared_logger();

// The logging module's levels, as the shared logger compares them.
inline constexpr int kDebugLevel = 10;
inline constexpr int kInfoLevel = 20;

// Whether the shared logger writes records of `level` anywhere: asked before
// a record whose text costs more than the record (anonymised names, masked
// paths, a description of every child). GIL: held; may raise.
bool logs_at(int level);

// Creates `<context_package>.logging_facility` and, as its last step, the
// shared `logger`. Needs run_profile and enums registered. GIL: held; runs
// Python; may raise (a log file that cannot be opened).
void register_logging_facility(py::module_& context_package);

}  // namespace ts
