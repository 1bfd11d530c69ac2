/*
 * Defines the hook class and the one shared instance that a test harness works with. Switches come
 * from the run profile and decide whether a hook fails, waits or starts a tool, while counters,
 * callbacks and events are plain attributes of the Python object. An error raised in a hook
 * reaches its caller as a Python exception.
 */
#include "errors/test_hooks.hpp"

#include "errors/neighbours.hpp"
#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace nb = neighbours;

namespace {

// Asks for a new profile on each call, so two reads of one switch are two separate lookups.
py::object dev_switch(const char* name) { return nb::profile().attr("dev").attr(name); }

bool is_set(const py::object& value) { return nb::truthy(value); }

// The Python error has to be set before the throw, because error_already_set takes it from the
// interpreter when it is constructed.
[[noreturn]] void raise_runtime_error(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw py::error_already_set();
}

[[noreturn]] void raise_bare_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// The two parts are independent, and with both switches off nothing is imported.
void start(py::object) {
    if (is_set(dev_switch("start_peekhole"))) {
        py::module_ peekhole = py::module_::import("peekhole");
        nb::logger().attr("debug")("Starting Peekhole");
        py::object server =
            peekhole.attr("Server")(py::arg("project_root") = dev_switch("peekhole_root"),
                                    py::arg("port") = dev_switch("peekhole_port"),
                                    py::arg("timeout") = dev_switch("peekhole_timeout"));
        // Published before it is started, so the server can be reached through the module while
        // start runs, and also if start raises.
        nb::module(nb::kTestHooksModule).attr("injection_server") = server;
        server.attr("start")();
    }
    if (is_set(dev_switch("attach_debugger"))) {
        // The port is required before anything is imported or attached.
        if (!is_set(dev_switch("debugger_port"))) raise_bare_assertion();
        // This is a fresh read of the switch, so the value that is passed on gets its own check.
        py::object port = dev_switch("debugger_port");
        if (!is_set(port)) raise_bare_assertion();
        py::module_ pydevd = py::module_::import("pydevd");
        // With suspend false the program runs on after attaching instead of stopping here.
        pydevd.attr("settrace")(py::arg("host") = "127.0.0.1", py::arg("port") = port,
                                py::arg("suspend") = false);
        py::object debugger = pydevd.attr("get_global_debugger")();
        debugger.attr("prepare_to_run")();
        debugger.attr("_set_breakpoints_with_id") = false;
    }
}

void on_core_start(py::object) {
    if (is_set(dev_switch("fail_startup"))) raise_runtime_error("Startup error");
}

void on_reload(py::object self) {
    // Counted before the failure check: a failing reload is counted too.
    self.attr("reload_count") = py::object(self.attr("reload_count")) + py::int_(1);
    if (is_set(dev_switch("fail_reload"))) raise_runtime_error("Reload error");
    // Callbacks run in list order without arguments. One that raises ends the loop, and its error
    // leaves the hook. They are not reached when the reload is made to fail.
    for (py::handle callback : self.attr("reload_callbacks")) callback();
}

void before_full_reload_exit(py::object) {
    // None and 0 both mean no delay.
    if (!is_set(dev_switch("full_reload_delay"))) return;
    nb::glue("sleep_for")(dev_switch("full_reload_delay"));
}

void on_page_reload(py::object self) {
    self.attr("page_reload_count") = py::object(self.attr("page_reload_count")) + py::int_(1);
}

// `events` starts as a defaultdict of lists, so the first value under a new key creates its list:
// recording 1 and then 2 under "a" gives [1, 2].
void record_event(py::object self, py::object key, py::object value) {
    self.attr("events")[key].attr("append")(value);
}

// The test message goes through the system's own crash-report client, which
// sends nothing when the endpoint is empty or in a non-cluster test run. This
// used to call the library's global capture_message, which sends through the
// user's own client when the user has one.
void send_test_message(py::object) {
    nb::module(nb::kCrashReporterModule).attr("report_message")("Sentry test message");
}

}  // namespace

void bind_test_hooks(py::module_& errors_package) {
    py::module_ module = make_submodule(errors_package, "test_hooks",
                                        "Kinds of test run and the hooks a test harness drives.");
    py::object hooks_class =
        ClassBuilder(module, "TestHooks")
            .doc(
                "The hooks the system calls at fixed points; a test harness reads and fills "
                "their fields.")
            .method("__init__",
                    [](py::object self) {
                        // Set on the instance, so each object gets its own list and dict.
                        self.attr("reload_count") = 0;
                        self.attr("page_reload_count") = 0;
                        self.attr("reload_callbacks") = py::list();
                        self.attr("events") =
                            py::module_::import("collections")
                                .attr("defaultdict")(py::module_::import("builtins").attr("list"));
                    })
            .method("start", &start)
            .method("on_core_start", &on_core_start)
            .method("on_reload", &on_reload)
            .method("before_full_reload_exit", &before_full_reload_exit)
            .method("on_page_reload", &on_page_reload)
            .method("record_event", &record_event, py::arg("key"), py::arg("value"))
            .method("send_test_message", &send_test_message)
            .build();
    module.attr("TestHooks") = hooks_class;
    module.attr("test_hooks") = hooks_class();
    // Stays None until start runs with the peekhole switch on.
    module.attr("injection_server") = py::none();
    // Replaces the whole list. register_test_kinds sets __all__ only when there is none, so both
    // names stay listed whichever of the two runs first.
    set_all(module, {"TestKind", "test_hooks"});
}

}  // namespace ts
