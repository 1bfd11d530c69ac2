/*
 * Builds the Python class DjangoPlugin from C++ functions and hangs them on Django through
 * wrappers that are installed as modules are announced. The first wrapper, on load_command_class,
 * makes sure the runserver module gets announced; that announcement wraps the command's handle and
 * get_handler. At run time handle must come first, because it leaves the port in server_port,
 * which get_handler needs to start the page reloader. Each response then passes through
 * rewrite_response, which does nothing while page_reloader is None. State is kept on the plug-in
 * object, so the wrappers share it through their plugin argument.
 */
#include "plugins/django_plugin.hpp"

#include "context/lookup.hpp"
#include "errors/error_guards.hpp"
#include "plugins/django_reload.hpp"
#include "plugins/framework_support.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using plugins::WrapperKind;

constexpr const char* kRunserverModule = "django.core.management.commands.runserver";
constexpr const char* kManagementModule = "django.core.management";
constexpr double kReloadOnStartDelay = 2.0;

// Looked up at each call, so Django is not imported before a hook asks for the command.
py::object runserver_command() { return py::module_::import(kRunserverModule).attr("Command"); }

// handle(self, *args, **options): the port is the last ":" field of
// "addrport" (host:port, [v6]:port or a bare port), or the command's
// default_port.
py::tuple before_handle(py::object plugin, py::tuple args, py::dict kwargs) {
    // This is a second reference to the caller's dict, not a copy. use_reloader is set outside the
    // reported part, so a port that cannot be read still leaves Django's auto-reloader off.
    py::dict options(kwargs);
    options["use_reloader"] = py::bool_(false);
    run_reported([&] {
        py::object text =
            options.contains("addrport") ? py::object(options["addrport"]) : py::object(py::none());
        if (!truthy(text)) text = runserver_command().attr("default_port");
        // Splitting once from the right keeps the colons of an IPv6 host out of the port:
        // "[::1]:8000" gives "8000", and a bare "8000" has no colon and comes back whole.
        py::object field = py::str(text).attr("rsplit")(":", 1)[py::int_(-1)];
        // Assigned only after int() succeeds: "localhost:http" raises here and server_port keeps
        // its earlier value, None on a new plug-in.
        plugin.attr("server_port") = py::module_::import("builtins").attr("int")(field);
    });
    return py::make_tuple(args, options);
}

py::tuple before_get_handler(py::object plugin, py::tuple args, py::dict kwargs) {
    run_reported([&] {
        py::object port = plugin.attr("server_port");
        // None and 0 both count as no port. The error ends only the reported part; the arguments
        // are still returned below, so Django builds its handler.
        if (!truthy(port)) {
            PyErr_SetString(PyExc_AssertionError,
                            "runserver asked for its handler before handle recorded the port");
            throw py::error_already_set();
        }
        plugins::start_page_reloader(plugin, port, kReloadOnStartDelay);
    });
    return py::make_tuple(args, kwargs);
}

// load_command_class(app_name, name): announces the runserver module once a
// command load has brought it in (the manager announces a module once).
py::object after_load_command(py::object plugin, py::object command, py::tuple) {
    // Only looks the module up: loading some other command, such as migrate, must not import
    // runserver.
    py::object runserver = module_if_loaded(kRunserverModule);
    if (!runserver.is_none()) plugin.attr("manager").attr("on_module_imported")(runserver);
    return command;
}

py::object rewrite_response(py::object plugin, py::object response, py::tuple) {
    py::object reloader = plugin.attr("page_reloader");
    if (reloader.is_none()) return response;
    if (!py::object(response.attr("status_code")).equal(py::int_(200))) return response;
    // Tested before content is read, since a streaming response of Django raises AttributeError
    // for that attribute.
    if (truthy(py::getattr(response, "streaming", py::bool_(false)))) return response;
    if (!plugins::is_html(response.attr("get")("Content-Type"))) return response;
    if (truthy(response.attr("get")("Content-Encoding"))) return response;
    py::object charset = response.attr("charset");
    auto body = plugins::injected_body(reloader, response.attr("content"), charset);
    if (!body) return response;
    response.attr("content") = *body;
    // A length set earlier describes the shorter body, and a client relying on it would cut the
    // page off before its end.
    response.attr("__setitem__")("Content-Length", py::str(py::int_(py::len(*body))));
    return response;
}

void inject_page_reloader(py::object self, py::object base) {
    base.attr("inject_page_reloader")(self);
    py::object handler = py::module_::import("django.core.handlers.base").attr("BaseHandler");
    plugins::install_wrapper(handler, "get_response", WrapperKind::result,
                             py::cpp_function(&rewrite_response), self, false);
}

// Wraps load_command_class once django.core.management has it: checked on
// every announcement, as the package can be announced while it is still
// running its body (an import inside it returning it).
void wrap_command_loading(py::object self) {
    py::object management = module_if_loaded(kManagementModule);
    if (management.is_none() || !py::hasattr(management, "load_command_class")) return;
    // The wrapper carries its plug-in in __ts_plugin__. Without this test, every later
    // announcement would ask for the function to be wrapped again.
    if (py::getattr(management.attr("load_command_class"), "__ts_plugin__", py::none()).is(self))
        return;
    plugins::install_wrapper(management, "load_command_class", WrapperKind::result,
                             py::cpp_function(&after_load_command), self, false);
}

void on_module_imported(py::object self, py::object module) {
    // Comes before the name test, because the announcement that makes load_command_class available
    // is normally for a module other than runserver.
    wrap_command_loading(self);
    if (!truthy(self.attr("has_name")(module, kRunserverModule))) return;
    self.attr("patch_runserver_handle")();
    self.attr("patch_runserver_get_handler")();
}

// Returns None for a frame that gets no guard. Both tests must precede the construction, which
// already enters the atomic block and so needs configured settings. A program that only calls
// settings.configure(), with the variable unset, gets no guard.
py::object create_function_memento(py::object self) {
    py::object environ = cached_import("os").attr("environ");
    if (!truthy(environ.attr("get")("DJANGO_SETTINGS_MODULE"))) return py::none();
    if (!truthy(self.attr("caller_has_breakpoint")())) return py::none();
    return import_submodule("plugins.django_transaction_guard")
        .attr("DjangoTransactionGuard")(self);
}

// The lambdas capture base to call the inherited method explicitly, as a C++ function has no
// super().
py::object build_django_plugin(py::module_& module) {
    py::object base = import_submodule("plugins.web_framework").attr("WebFrameworkPlugin");
    py::object cls =
        ClassBuilder(module, "DjangoPlugin", py::make_tuple(base))
            .doc(
                "The plug-in for Django's runserver: page reloads without Django's own\n"
                "auto-reloader, and a transaction guard for frames that hold a breakpoint.")
            .annotation("server_port", cached_import("typing").attr("Any"))
            .attr("server_port", plugins::state_field(py::none()))
            .attr("name", py::str("Django"))
            .method("enable", [](py::object) { plugins::watch_pattern("**/*.html"); })
            .method(
                "on_before_reload",
                [](py::object self, py::object path) { plugins::django_before_reload(self, path); },
                py::arg("path"))
            .method(
                "on_after_reload",
                [base](py::object self, py::object path, py::object actions) {
                    // Must run before the base's hook, which reloads the pages: by then the
                    // registry is settled and the URL caches are cleared, so a reloaded page can
                    // find a route the save added.
                    plugins::django_after_reload(actions);
                    base.attr("on_after_reload")(self, path, actions);
                },
                py::arg("path"), py::arg("actions"))
            .method("on_module_imported", &on_module_imported, py::arg("module"))
            .method("on_other_modify", &plugins::reload_pages, py::arg("path"))
            .method("create_function_memento", &create_function_memento)
            .method("patch_runserver_handle",
                    [](py::object self) {
                        plugins::install_wrapper(runserver_command(), "handle",
                                                 WrapperKind::arguments,
                                                 py::cpp_function(&before_handle), self, true);
                    })
            .method("patch_runserver_get_handler",
                    [](py::object self) {
                        // Wrapping the base command also covers the staticfiles runserver, whose
                        // get_handler calls this one through super().
                        plugins::install_wrapper(runserver_command(), "get_handler",
                                                 WrapperKind::arguments,
                                                 py::cpp_function(&before_get_handler), self, true);
                    })
            .method("inject_page_reloader",
                    [base](py::object self) { inject_page_reloader(self, base); })
            .build();
    return plugins::plugin_dataclass(cls);
}

}  // namespace

void register_django_plugin(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "django_plugin", "The framework plug-in for Django.");
    module.attr("DjangoPlugin") = build_django_plugin(module);
    set_all(module, {"DjangoPlugin"});
}

}  // namespace ts
