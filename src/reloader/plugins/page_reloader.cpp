#include "plugins/page_reloader.hpp"

#include <memory>
#include <string>
#include <system_error>

#include "debugger_bridge/pydevd_access.hpp"
#include "plugins/pure/page_server.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The snippet a page gets. Three choices differ from the first design, each
// shown by tests/plugins/test_page_snippet_browser.py:
// - the address is always "ws://": the server speaks no TLS, so a page served
//   over https that asked for "wss://" retried for ever; browsers let an
//   https page open ws:// to 127.0.0.1;
// - the script keeps its names in a function scope: as globals, `socket` and
//   `connect` clashed with the page's own (a page's `var socket` broke the
//   reloader, and ours replaced the page's);
// - "reload" calls location.reload() when the address has a fragment:
//   assigning the same address with a fragment only scrolls. Without one it
//   assigns the address, which fetches the page with GET where reload()
//   would ask to post a form again.
constexpr const char* kSnippet =
    "\n<!--{info}-->\n"
    "<script type=\"text/javascript\">\n"
    "// <![CDATA[  <-- For SVG support\n"
    "(function () {\n"
    "    function refreshCSS() {\n"
    "        var links = Array.prototype.slice.call(document.getElementsByTagName(\"link\"));\n"
    "        var head = document.getElementsByTagName(\"head\")[0];\n"
    "        for (var i = 0; i < links.length; ++i) {\n"
    "            var link = links[i];\n"
    "            var parent = link.parentElement || head;\n"
    "            parent.removeChild(link);\n"
    "            var rel = link.rel;\n"
    "            if (link.href && (typeof rel != \"string\" || rel.length == 0 ||\n"
    "                              rel.toLowerCase() == \"stylesheet\")) {\n"
    "                var url = link.href.replace(/(&|\\?)_cacheOverride=\\d+/, \"\");\n"
    "                link.href = url + (url.indexOf(\"?\") >= 0 ? \"&\" : \"?\") +\n"
    "                    \"_cacheOverride=\" + new Date().valueOf();\n"
    "            }\n"
    "            parent.appendChild(link);\n"
    "        }\n"
    "    }\n"
    "    function reloadPage() {\n"
    "        if (window.location.hash) window.location.reload();\n"
    "        else window.location.href = window.location.href;\n"
    "    }\n"
    "    var address = \"ws://{address}:{port}\";\n"
    "    var socket = null;\n"
    "    function connect() {\n"
    "        socket = new WebSocket(address);\n"
    "        socket.onmessage = function (message) {\n"
    "            if (message.data === \"reload\") reloadPage();\n"
    "            else if (message.data === \"refreshcss\") refreshCSS();\n"
    "        };\n"
    "    }\n"
    "    function checkConnection() {\n"
    "        if (socket.readyState == socket.CLOSED) connect();\n"
    "    }\n"
    "    connect();\n"
    "    setInterval(checkConnection, 500);\n"
    "})();\n"
    "// ]]>\n"
    "</script>\n";

constexpr const char* kInfo = "Tessaro page reloader";

// The native object behind WebSocketServer.
struct ServerHandle {
    std::unique_ptr<page_server::Server> server;

    ServerHandle() = default;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    // pybind11 frees instances with the GIL held. Joining a serving thread
    // waits for the goodbyes to the clients, so the GIL goes first. While
    // the interpreter finalizes no server serves (the exit hook has closed
    // them all), so the GIL stays: a daemon thread that took it back then
    // would be ended inside this destructor.
    ~ServerHandle() {
        if (server && server->serving() && PyGILState_Check()) {
            py::gil_scoped_release released;
            server.reset();
        }
    }

    page_server::Server& get() {
        if (!server) throw py::value_error("WebSocketServer is not initialised");
        return *server;
    }
};

struct PageReloaderState {
    bool exit_hook = false;
};

// What Python's own bind raises: OSError with the errno, as a subclass where
// Python has one (EACCES gives PermissionError).
[[noreturn]] void raise_os_error(const std::system_error& error) {
    errno = error.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

std::uint16_t checked_port(py::handle port) {
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr()))
        throw py::type_error("port must be an integer");
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < 0 || value > 65535) {
        PyErr_SetString(PyExc_OverflowError, "bind(): port must be 0-65535.");
        throw py::error_already_set();
    }
    return static_cast<std::uint16_t>(value);
}

// Every server is closed at exit, while the GIL can still be released to
// join: a serving std::thread left joinable would end the process in
// std::terminate when the library's statics go.
void install_exit_hook() {
    PageReloaderState& state = State::get().slot<PageReloaderState>();
    if (state.exit_hook) return;
    py::cpp_function close_all(
        [] {
            py::gil_scoped_release released;
            page_server::Server::close_all();
        },
        py::name("close_page_reload_servers"));
    cached_import("atexit").attr("register")(close_all);
    state.exit_hook = true;
}

py::object bind_server_class(py::module_& module) {
    py::class_<ServerHandle> cls(
        module, "WebSocketServer",
        "The loopback WebSocket server of a page reloader. Creating it binds\n"
        "host:port; start() serves on a background thread that never holds the\n"
        "GIL; broadcast(text) sends a text frame to every connected client.");
    cls.def(py::init([](const std::string& host, py::handle port) {
                std::uint16_t checked = checked_port(port);
                auto handle = std::make_unique<ServerHandle>();
                try {
                    handle->server = std::make_unique<page_server::Server>(host, checked);
                } catch (const std::system_error& error) {
                    raise_os_error(error);
                }
                install_exit_hook();
                return handle;
            }),
            py::arg("host"), py::arg("port"))
        .def_property_readonly("host", [](ServerHandle& self) { return self.get().host(); })
        .def_property_readonly(
            "port", [](ServerHandle& self) { return self.get().port(); },
            "The bound port (the chosen one when 0 was asked for).")
        .def_property_readonly("serving", [](ServerHandle& self) { return self.get().serving(); })
        .def_property_readonly(
            "client_count", [](ServerHandle& self) { return self.get().client_count(); },
            "Clients accepted and not yet gone.")
        .def(
            "start",
            [](ServerHandle& self) {
                try {
                    self.get().start();
                } catch (const std::system_error& error) {
                    raise_os_error(error);
                }
            },
            "Starts serving on the background thread; again, or after close(), does nothing.")
        .def(
            "broadcast",
            [](ServerHandle& self, std::string text) { self.get().broadcast(std::move(text)); },
            py::arg("text"),
            "Sends text as one text frame to every client connected now; returns at once.")
        .def(
            "close",
            [](ServerHandle& self) {
                page_server::Server& server = self.get();
                py::gil_scoped_release released;
                server.close();
            },
            "Lets the clients receive what was sent, closes them, stops serving and joins the "
            "thread.");
    return cls;
}

py::object test_hooks() {
    return py::module_::import("tessaro.reloader.errors.test_hooks").attr("test_hooks");
}

py::str fill_snippet(py::handle info, py::handle port, py::handle host) {
    return py::str(kSnippet)
        .attr("replace")("{info}", info)
        .attr("replace")("{port}", py::str(port))
        .attr("replace")("{address}", host);
}

void start_server(py::object self) {
    py::object port = self.attr("port");
    self.attr("logger").attr("info")(
        py::str("Starting reload websocket server on port {}").format(port));
    py::object server =
        import_submodule("plugins.page_reloader").attr("WebSocketServer")(self.attr("host"), port);
    self.attr("server") = server;
    server.attr("start")();
    // The bound port: the same as `port` unless that is 0.
    self.attr("snippet") = fill_snippet(self.attr("info"), server.attr("port"), self.attr("host"));
}

py::object started_server(py::handle self) {
    py::object server = self.attr("server");
    if (server.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "The page reloader has not been started");
        throw py::error_already_set();
    }
    return server;
}

void reload_page(py::object self) {
    py::object server = started_server(self);
    self.attr("logger").attr("info")("Reloading page");
    server.attr("broadcast")("reload");
    test_hooks().attr("on_page_reload")();
}

// A threading.Thread with no name and the default daemon flag, which it
// takes from the thread that starts it: started from the main thread, the
// interpreter waits for it at exit, and the exit hook that closes the server
// runs only after that, so the page still gets its "reload".
void reload_with_delay(py::object self, py::object delay) {
    py::cpp_function body(
        [](py::object reloader, py::object seconds) {
            import_submodule("runtime_utils.interpreter_glue").attr("sleep_for")(seconds);
            reloader.attr("reload_page")();
        },
        py::name("reload_after_delay"));
    debugger::start_hidden(cached_import("threading")
                               .attr("Thread")(py::arg("target") = body,
                                               py::arg("args") = py::make_tuple(self, delay)));
}

// Encoded with surrogatepass, so that any str goes through; the position is
// always at a character boundary ('<', after '>', or 0).
py::object inject_snippet(py::object self, py::str html) {
    py::str snippet = self.attr("snippet");
    if (PyUnicode_GetLength(snippet.ptr()) == 0) return html;
    std::string text = html.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
    std::string inserted = snippet.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
    std::size_t at = page_server::snippet_position(text);
    text.insert(at, inserted);
    return py::bytes(text).attr("decode")("utf-8", "surrogatepass");
}

void close(py::object self) {
    py::object server = self.attr("server");
    if (!server.is_none()) server.attr("close")();
}

py::object build_page_reloader(py::module_& module) {
    py::module_ typing = py::module_::import("typing");
    py::object field = dataclass_field();
    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object int_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object cls =
        ClassBuilder(module, "PageReloader")
            .doc(
                "Makes browser pages reload: a loopback WebSocket server that sends \"reload\" to\n"
                "every page holding the snippet, which inject_snippet puts into HTML.")
            .annotation("host", str_type)
            .annotation("port", int_type)
            .annotation("logger", typing.attr("Any"))
            .annotation("server", typing.attr("Any"))
            .annotation("snippet", str_type)
            .attr("server", field(py::arg("default") = py::none(), py::arg("init") = false))
            .attr("snippet",
                  field(py::arg("default") = "", py::arg("init") = false, py::arg("repr") = false))
            .attr("info", py::str(kInfo))
            .method("start", [](py::object self) { self.attr("start_server")(); })
            .method("start_server", &start_server)
            .method("reload_page", &reload_page)
            .method("reload_with_delay", &reload_with_delay, py::arg("delay"))
            .method("inject_snippet", &inject_snippet, py::arg("html"))
            .method("close", &close)
            .build();
    return dataclass_maker()(cls);
}

}  // namespace

void register_page_reloader(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "page_reloader",
                       "Browser pages that reload after a hot reload: the page reloader, its\n"
                       "snippet and its loopback WebSocket server.");
    bind_server_class(module);
    module.attr("PAGE_RELOADER_SNIPPET") = py::str(kSnippet);
    module.attr("PageReloader") = build_page_reloader(module);
    set_all(module, {"PAGE_RELOADER_SNIPPET", "PageReloader"});
}

}  // namespace ts
