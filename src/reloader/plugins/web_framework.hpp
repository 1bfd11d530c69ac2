// The module tessaro.reloader.plugins.web_framework: WebFrameworkPlugin, the
// base of the web-framework plug-ins. It starts a PageReloader on the web
// server's port plus `page_reloader_port_offset` (4512), or the next free
// port, and reloads the open pages after every hot reload that restarted no
// frame.
//
// create_page_reloader moves to the next port only when the port is taken
// (EADDRINUSE): any other error, which no other port would cure (loopback
// down, a port the process may not bind), passes to the caller at once. A
// reloader that started before a failure is closed before the next port is
// tried or the error passes on, so no server is left serving unreferenced.
// A failed attempt raises the offset on the instance, where it hides the
// class's value from then on.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.web_framework`. Imports the plug-in base and the page
// reloader module; starts nothing. GIL: held; may raise.
void register_web_framework(py::module_& plugins_package);

}  // namespace ts
