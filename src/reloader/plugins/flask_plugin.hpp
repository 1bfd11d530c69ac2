// The module tessaro.reloader.plugins.flask_plugin: FlaskPlugin, the plug-in
// for Flask applications served by werkzeug's run_simple or waitress's serve.
//
// Enabling it watches "**/*.html"; a changed template reloads the open pages
// (as Django's plug-in does), and so does a hot reload that restarted no
// frame. When `flask.app` is announced, run_simple and serve become wrappers
// (through mark_patched) that start a page reloader on the server's port +
// 4512 and then start the server as the user asked; once a page reloader
// runs, Flask.dispatch_request inserts the page-reload snippet into HTML
// results.
//
// Two things differ from a plain wrapper, on purpose:
// - The user's server always starts: a failure of the wrapper's own part (no
//   port, a bad port text, a reloader that cannot start) is reported and
//   logged, and the server starts without a page reloader.
// - run_simple's reloader is switched off (use_reloader=False): werkzeug's
//   reloader restarts the program from sys.argv as a plain interpreter,
//   outside the engine, where a second page reloader would fail.
//
// A response is rewritten only when it is a text, or a 200 Response with an
// HTML content type that is not direct passthrough (static files), not
// streamed and not content-encoded; the body is decoded with the charset the
// response names (UTF-8 when it names none) and left unchanged when it does
// not decode. Everything else passes unchanged.
//
// While a hot reload runs, Flask's check that refuses setup methods (route,
// add_url_rule, ...) once an app has handled a request is passed over on the
// reloading thread: a route added by a save is registered on the live app.
//
// The module imports no framework when it is built.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.flask_plugin`. GIL: held; may raise.
void register_flask_plugin(py::module_& plugins_package);

}  // namespace ts
