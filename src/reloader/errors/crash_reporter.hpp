// Crash-report client: the only place where the system talks to the
// crash-report library (sentry-sdk).
//
// Reports go through a private Hub with a Client of its own, built on the
// first report and reused, never through the library's global hub: a user
// program that sets the library up for itself keeps its client untouched, and
// the system's reports never pass through it. The client has no default or
// auto-enabled integrations (they patch the process globally), no local
// variables, no breadcrumbs, no tracing and no release lookup; a before_send
// hook masks the known folders in every text of an event. The endpoint is the
// constant CRASH_REPORT_DSN, read at each report; empty means nothing is sent
// and no client is built.
//
// Every operation of the module is wrapped by skip_in_tests: it does nothing
// while the run profile names a test kind other than `cluster`.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Registers tessaro.reloader.errors.crash_reporter. GIL: held.
void bind_crash_reporter(py::module_& errors_package);

}  // namespace ts
