// The module tessaro.reloader.plugins.django_plugin: DjangoPlugin, the
// plug-in for Django programs served by the runserver command.
//
// Enabling it watches "**/*.html": once the server runs, a changed template
// reloads the open pages, as does a hot reload that restarted no frame.
// runserver's Command.handle records the server's port and switches Django's
// auto-reloader off (the engine patches the live program instead of
// restarting it); Command.get_handler then starts the page reloader on the
// port + 4512 and BaseHandler.get_response inserts the page-reload snippet
// into HTML responses. Under the debugger, every function frame that holds a
// breakpoint runs inside a DjangoTransactionGuard.
//
// Beyond a plain wrapper:
// - The server always starts: a failure of the wrappers' own part (a port
//   text that is no number, get_handler before handle) is reported and
//   logged, and Django's command runs as the user asked (a bad address then
//   fails with Django's own CommandError), without a page reloader.
// - Django loads its commands with importlib.import_module, which no import
//   statement returns, so the runserver module would be announced only when
//   something else imports it (django.contrib.staticfiles does). The plug-in
//   therefore also wraps django.core.management.load_command_class and
//   announces the runserver module to the manager once it is loaded.
// - get_response is wrapped once and reads the current page reloader per
//   response; only a 200 response with an HTML content type, not streaming
//   (FileResponse included) and not content-encoded (GZipMiddleware runs
//   inside get_response) is rewritten, in its own charset, and one whose
//   body does not decode passes unchanged.
// - A reload keeps Django's app registry on the live model classes and its
//   URL resolvers up to date (see django_reload.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.django_plugin`. Imports no framework. GIL: held; may
// raise.
void register_django_plugin(py::module_& plugins_package);

}  // namespace ts
