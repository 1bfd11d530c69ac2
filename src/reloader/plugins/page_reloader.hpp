// The module tessaro.reloader.plugins.page_reloader: PageReloader, the
// record that web-framework plug-ins hold to make browser pages reload
// after a hot reload, the page-reload snippet PAGE_RELOADER_SNIPPET, and
// WebSocketServer, the thin binding of the loopback server
// (plugins/pure/page_server.hpp) that PageReloader starts.
//
// The server's thread never takes the GIL. WebSocketServer.close() and the
// exit hook (installed with the first server) release the GIL while they
// join it; a server still serving when its object is freed is closed then,
// the GIL released too.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.page_reloader`. Imports dataclasses and typing; starts
// no thread and binds no socket. GIL: held; may raise.
void register_page_reloader(py::module_& plugins_package);

}  // namespace ts
