#include "plugins/flask_plugin.hpp"

#include "context/lookup.hpp"
#include "errors/error_guards.hpp"
#include "plugins/framework_support.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using plugins::WrapperKind;

constexpr int kWaitressDefaultPort = 8080;
constexpr double kReloadOnStartDelay = 1.0;

// run_simple(hostname, port, application, use_reloader=False, ...)
constexpr Py_ssize_t kPortPosition = 1;
constexpr Py_ssize_t kUseReloaderPosition = 3;

py::object keyword(py::dict kwargs, const char* name) {
    return kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
}

// werkzeug: `port=`, or the second positional argument when that is absent
// or false.
py::object werkzeug_port(py::tuple args, py::dict kwargs) {
    py::object port = keyword(kwargs, "port");
    if (truthy(port)) return port;
    if (py::len(args) <= kPortPosition) {
        PyErr_SetString(PyExc_IndexError, "run_simple was called without a port");
        throw py::error_already_set();
    }
    return args[kPortPosition];
}

// waitress: `port=`; else the last ":" field of the first entry of
// `listen=`; else waitress's default. serve(app, **kw) takes no second
// positional argument. A text goes through int().
py::object waitress_port(py::dict kwargs) {
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object port = keyword(kwargs, "port");
    if (truthy(port)) return int_type(port);
    py::object listen = keyword(kwargs, "listen");
    if (truthy(listen)) {
        py::list entries = py::str(listen).attr("split")();
        if (py::len(entries) != 0) {
            return int_type(entries[0].attr("rsplit")(":", 1)[py::int_(-1)]);
        }
    }
    return py::int_(kWaitressDefaultPort);
}

py::tuple before_run_simple(py::object plugin, py::tuple args, py::dict kwargs) {
    py::list arguments(args);
    py::dict options(kwargs);
    run_reported([&] {
        plugins::start_page_reloader(plugin, werkzeug_port(args, kwargs), kReloadOnStartDelay);
    });
    if (options.contains("use_reloader")) options["use_reloader"] = py::bool_(false);
    if (py::len(arguments) > kUseReloaderPosition)
        arguments[kUseReloaderPosition] = py::bool_(false);
    return py::make_tuple(py::tuple(arguments), options);
}

py::tuple before_serve(py::object plugin, py::tuple args, py::dict kwargs) {
    run_reported(
        [&] { plugins::start_page_reloader(plugin, waitress_port(kwargs), kReloadOnStartDelay); });
    return py::make_tuple(args, kwargs);
}

// Patches `<module>.<name>` when the module imports; a library that is not
// installed is left alone, silently.
void patch_server(py::object plugin, const char* module_name, const char* name,
                  py::object (*make_hook)()) {
    py::object module;
    try {
        module = py::module_::import(module_name);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ImportError)) return;
        throw;
    }
    plugins::install_wrapper(module, name, WrapperKind::arguments, make_hook(), plugin, true);
}

py::object run_simple_hook() { return py::cpp_function(&before_run_simple); }
py::object serve_hook() { return py::cpp_function(&before_serve); }

// The response wrapper's rewrite of a view's result (see the header).
py::object rewrite_result(py::object plugin, py::object result, py::tuple) {
    py::object reloader = plugin.attr("page_reloader");
    if (reloader.is_none()) return result;
    if (PyUnicode_Check(result.ptr())) return reloader.attr("inject_snippet")(result);
    py::object response_type = py::module_::import("flask.app").attr("Response");
    if (check(PyObject_IsInstance(result.ptr(), response_type.ptr())) != 1) return result;
    if (!py::object(result.attr("status_code")).equal(py::int_(200))) return result;
    if (!plugins::is_html(result.attr("content_type"))) return result;
    if (truthy(result.attr("direct_passthrough")) || truthy(result.attr("is_streamed")))
        return result;
    if (truthy(result.attr("headers").attr("get")("Content-Encoding"))) return result;
    // Response.charset is the class default whatever the header says.
    py::object charset = result.attr("mimetype_params").attr("get")("charset");
    auto body = plugins::injected_body(reloader, result.attr("get_data")(), charset);
    if (body) result.attr("set_data")(*body);
    return result;
}

void inject_page_reloader(py::object self, py::object base) {
    base.attr("inject_page_reloader")(self);
    py::object flask_class = py::module_::import("flask.app").attr("Flask");
    plugins::install_wrapper(flask_class, "dispatch_request", WrapperKind::result,
                             py::cpp_function(&rewrite_result), self, false);
}

void on_module_imported(py::object self, py::object module) {
    if (!truthy(self.attr("has_name")(module, "flask.app"))) return;
    self.attr("patch_werkzeug_run_simple")();
    self.attr("patch_waitress_serve")();
}

// --- setup during a reload -----------------------------------------------------------

// A route added by a save runs its decorator against the live app (an added
// function's definition runs in the live module), and that app has served
// requests by then: Flask refuses every setup method after the first
// request (an AssertionError from `_check_setup_finished`), so the reload
// failed and the route never came. The check is passed over on a thread
// while it runs a reload. A reload that fails leaves its thread marked, but
// that thread (the watcher's) runs the program's code only while it
// reloads.
struct SetupState {
    py::object patched;  // the Flask class whose check is wrapped, or null
    py::set reloading;   // thread idents
};

SetupState& setup_state() { return State::get().slot<SetupState>(); }

py::object thread_ident() { return py::module_::import("threading").attr("get_ident")(); }

void relax_setup_check() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!truthy(modules.attr("__contains__")("flask.app"))) return;
    // A save while flask.app is still being imported (by the program's
    // thread) finds the module without its class yet: no app exists then
    // whose check would refuse a setup method, and reading the class raised
    // an internal error on the reload's thread.
    py::object flask_class = py::getattr(modules["flask.app"], "Flask", py::none());
    if (flask_class.is_none()) return;
    SetupState& state = setup_state();
    if (state.patched && state.patched.is(flask_class)) return;
    // Looked up along the bases: newer Flask versions define it on a base.
    py::object original = py::getattr(flask_class, "_check_setup_finished", py::none());
    if (original.is_none()) return;
    py::cpp_function relaxed(
        [original](py::object app, py::object name) {
            if (setup_state().reloading.contains(thread_ident())) return;
            original(app, name);
        },
        py::name("_check_setup_finished"), py::arg("self"), py::arg("f_name"));
    flask_class.attr("_check_setup_finished") = as_instance_method(relaxed);
    state.patched = flask_class;
}

// The scope in which route declarations register nothing: Flask.route is a
// function that hands the view back; leaving puts back what was there (the
// class's own attribute, or none so that the inherited one shows again).
py::object build_route_scope(py::module_& module) {
    return ClassBuilder(module, "RouteScope")
        .doc(
            "Flask.route registers nothing while the scope is active; (first, second) pass "
            "unchanged.")
        .method(
            "__init__",
            [](py::object self, py::object first, py::object second) {
                self.attr("pair") = py::make_tuple(first, second);
            },
            py::arg("first"), py::arg("second"))
        .method("__enter__",
                [](py::object self) {
                    py::object flask_class = py::module_::import("flask").attr("Flask");
                    self.attr("saved") = flask_class.attr("__dict__").attr("get")("route");
                    py::object keep =
                        py::cpp_function([](py::object view) { return view; }, py::arg("view"));
                    flask_class.attr("route") = py::cpp_function(
                        [keep](py::args, py::kwargs) { return keep; }, py::name("route"));
                    return self.attr("pair");
                })
        .method("__exit__",
                [](py::object self, py::args) {
                    py::object flask_class = py::module_::import("flask").attr("Flask");
                    py::object saved = self.attr("saved");
                    if (saved.is_none()) {
                        py::delattr(flask_class, "route");
                    } else {
                        flask_class.attr("route") = saved;
                    }
                    return false;
                })
        .build();
}

py::object build_flask_plugin(py::module_& module, py::object route_scope) {
    py::object base = import_submodule("plugins.web_framework").attr("WebFrameworkPlugin");
    py::object cls =
        ClassBuilder(module, "FlaskPlugin", py::make_tuple(base))
            .doc(
                "The plug-in for Flask: page reloads for apps served by werkzeug's run_simple\n"
                "or waitress's serve, and a patch scope in which routes register nothing.")
            .attr("name", py::str("Flask"))
            .method(
                "patch_scope",
                [route_scope](py::object, py::object first, py::object second) {
                    return route_scope(first, second);
                },
                py::arg("first"), py::arg("second"))
            .method("enable", [](py::object) { plugins::watch_pattern("**/*.html"); })
            .method("on_module_imported", &on_module_imported, py::arg("module"))
            .method("patch_werkzeug_run_simple",
                    [](py::object self) {
                        patch_server(self, "werkzeug.serving", "run_simple", &run_simple_hook);
                    })
            .method("patch_waitress_serve",
                    [](py::object self) { patch_server(self, "waitress", "serve", &serve_hook); })
            .method("inject_page_reloader",
                    [base](py::object self) { inject_page_reloader(self, base); })
            .method("on_other_modify", &plugins::reload_pages, py::arg("path"))
            .method(
                "on_before_reload",
                [](py::object, py::object) {
                    relax_setup_check();
                    setup_state().reloading.add(thread_ident());
                },
                py::arg("path"))
            .method(
                "on_after_reload",
                [base](py::object self, py::object path, py::object actions) {
                    setup_state().reloading.attr("discard")(thread_ident());
                    base.attr("on_after_reload")(self, path, actions);
                },
                py::arg("path"), py::arg("actions"))
            .build();
    return plugins::plugin_dataclass(cls);
}

}  // namespace

void register_flask_plugin(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "flask_plugin", "The framework plug-in for Flask.");
    py::object route_scope = build_route_scope(module);
    module.attr("RouteScope") = route_scope;
    module.attr("FlaskPlugin") = build_flask_plugin(module, route_scope);
    set_all(module, {"FlaskPlugin"});
}

}  // namespace ts
