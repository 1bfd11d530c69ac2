#include "plugins/web_framework.hpp"

#include <cerrno>

#include "context/lookup.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPortOffset = 4512;

bool port_taken(py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) return false;
    py::object number = error.value().attr("errno");
    return !number.is_none() && number.equal(py::int_(EADDRINUSE));
}

py::object create_page_reloader(py::object self, py::object port) {
    py::object reloader_class = import_submodule("plugins.page_reloader").attr("PageReloader");
    py::object logger = self.attr("logger");
    for (;;) {
        py::object offset = self.attr("page_reloader_port_offset");
        py::object candidate = port + offset;
        py::object reloader = reloader_class(self.attr("page_reloader_host"), candidate, logger);
        try {
            reloader.attr("start")();
            self.attr("inject_page_reloader")();
            return reloader;
        } catch (py::error_already_set& error) {
            // The reloader is closed whatever failed; a failure to close
            // must not hide why the attempt failed.
            try {
                reloader.attr("close")();
            } catch (py::error_already_set& close_error) {
                close_error.discard_as_unraisable(reloader);
            }
            if (!port_taken(error)) throw;
            logger.attr("info")(
                py::str("Couldn't create page reloader on {} port").format(candidate));
            self.attr("page_reloader_port_offset") = offset + py::int_(1);
        }
    }
}

// The frame engine's action type, or none while that module is not loaded:
// before it is, no reload can have restarted a frame.
py::object update_frame_action_type() {
    py::object module = module_if_loaded("tessaro.reloader.frames.frame_reload");
    return module.is_none() ? module : py::getattr(module, "UpdateFrameAction", py::none());
}

void on_after_reload(py::object self, py::object, py::object actions) {
    py::object update_frame = update_frame_action_type();
    if (!update_frame.is_none()) {
        for (py::handle action : actions) {
            if (check(PyObject_IsInstance(action.ptr(), update_frame.ptr())) == 1) return;
        }
    }
    py::object reloader = self.attr("page_reloader");
    if (!reloader.is_none()) reloader.attr("reload_page")();
}

py::object build_web_framework_plugin(py::module_& module) {
    py::object base = import_submodule("plugins.plugin_base").attr("FrameworkPlugin");
    py::object cls =
        ClassBuilder(module, "WebFrameworkPlugin", py::make_tuple(base))
            .doc(
                "The base of the web-framework plug-ins: create_page_reloader(port) starts a\n"
                "page reloader on port + page_reloader_port_offset or the next free port, and\n"
                "every hot reload that restarted no frame reloads the open pages.")
            .annotation("page_reloader", cached_import("typing").attr("Any"))
            .attr("page_reloader",
                  dataclass_field()(py::arg("default") = py::none(), py::arg("init") = false,
                                    py::arg("repr") = false))
            .attr("page_reloader_host", py::str(kHost))
            .attr("page_reloader_port_offset", py::int_(kPortOffset))
            .method("create_page_reloader", &create_page_reloader, py::arg("port"))
            .method("inject_page_reloader",
                    [](py::object self) {
                        self.attr("logger").attr("info")("Injecting page reloader");
                    })
            .method("on_after_reload", &on_after_reload, py::arg("path"), py::arg("actions"))
            .build();
    return dataclass_maker()(py::arg("eq") = false, py::arg("repr") = false)(cls);
}

}  // namespace

void register_web_framework(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "web_framework", "The base of the web-framework plug-ins.");
    module.attr("WebFrameworkPlugin") = build_web_framework_plugin(module);
    set_all(module, {"WebFrameworkPlugin"});
}

}  // namespace ts
