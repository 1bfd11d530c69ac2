#include "errors/crash_reporter.hpp"

#include "errors/neighbours.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace nb = neighbours;

namespace {

// The private hub, once built, and the endpoint it was built for.
struct CrashReportState {
    py::object hub;
    py::object dsn;
    bool close_registered = false;
};

CrashReportState& crash_state() { return State::get().slot<CrashReportState>(); }

constexpr double kFlushTimeout = 2.0;

py::module_ reporter_module() { return nb::module(nb::kCrashReporterModule); }

// Whether a wrapped operation runs: outside test mode, and in `cluster` runs.
bool runs_in_this_mode() {
    py::object kind = nb::profile().attr("test_kind");
    if (!nb::truthy(kind)) return true;
    py::object cluster = nb::module(nb::kTestHooksModule).attr("TestKind").attr("cluster");
    py::object again = nb::profile().attr("test_kind");
    return again.equal(cluster);
}

// Masks the known folders (package, working folder, home) in every text of
// an event, walking its mappings and lists in place. If masking fails the
// event is dropped: an event that might carry the user's paths is not sent.
py::object mask_texts(py::handle value, py::handle mask) {
    if (py::isinstance<py::str>(value)) return mask(value);
    if (py::isinstance<py::dict>(value)) {
        py::dict mapping = py::reinterpret_borrow<py::dict>(value);
        for (py::handle key : py::list(mapping.attr("keys")())) {
            mapping[key] = mask_texts(mapping[key], mask);
        }
    } else if (py::isinstance<py::list>(value)) {
        py::list items = py::reinterpret_borrow<py::list>(value);
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = mask_texts(items[i], mask);
    } else if (py::isinstance<py::tuple>(value)) {
        py::list items;
        for (py::handle item : value) items.append(mask_texts(item, mask));
        return py::tuple(items);
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object before_send(py::object event, py::object) {
    py::object result;
    auto failure = nb::run_catching([&] {
        py::object mask = nb::anonymiser().attr("mask_known_folders");
        result = mask_texts(event, mask);
    });
    if (failure) return py::none();
    return result;
}

void disable_crash_reporting();

void close_hub(py::object hub) {
    py::object client = hub.attr("client");
    if (!client.is_none()) client.attr("close")(py::arg("timeout") = kFlushTimeout);
}

// The private hub for the current endpoint, built on first use; None when
// the endpoint is empty. GIL: held; runs Python code while building, so two
// threads may build at once: the later one closes its own and takes the first.
py::object ensure_hub() {
    py::object dsn = nb::constant("CRASH_REPORT_DSN");
    CrashReportState& state = crash_state();
    bool empty = dsn.is_none() || !nb::truthy(dsn);
    if (state.hub && !empty && state.dsn.equal(dsn)) return state.hub;
    if (state.hub) {
        py::object old = std::move(state.hub);
        state.hub = py::object();
        state.dsn = py::object();
        close_hub(old);
    }
    if (empty) return py::none();

    py::module_ sdk = py::module_::import("sentry_sdk");
    py::dict options;
    options["environment"] = nb::constant("CRASH_REPORT_ENVIRONMENT");
    // An explicit release keeps the library from running `git rev-parse` in
    // the user's project to find one.
    options["release"] = py::module_::import("tessaro.__version__").attr("version");
    options["default_integrations"] = false;
    options["auto_enabling_integrations"] = false;
    options["integrations"] = py::list();
    options["with_locals"] = false;
    options["max_breadcrumbs"] = 0;
    options["before_breadcrumb"] =
        py::cpp_function([](py::object, py::object) { return py::none(); });
    options["before_send"] = py::cpp_function(&before_send);
    options["send_client_reports"] = false;
    options["auto_session_tracking"] = false;
    options["request_bodies"] = "never";
    py::object transport = reporter_module().attr("transport");
    if (!transport.is_none()) options["transport"] = transport;
    py::object client = sdk.attr("Client")(dsn, **options);
    py::object hub = sdk.attr("Hub")(client);

    if (state.hub) {  // another thread was quicker
        client.attr("close")(py::arg("timeout") = kFlushTimeout);
        return state.hub;
    }
    state.hub = hub;
    state.dsn = dsn;
    if (!state.close_registered) {
        state.close_registered = true;
        // Unwrapped: the client is closed at exit whatever the test kind is then.
        py::module_::import("atexit").attr("register")(py::cpp_function(&disable_crash_reporting));
    }
    return hub;
}

void init_crash_reporting() { ensure_hub(); }

// Flushes and closes the private client; a later report builds a new one.
void disable_crash_reporting() {
    CrashReportState& state = crash_state();
    if (!state.hub) return;
    py::object hub = std::move(state.hub);
    state.hub = py::object();
    state.dsn = py::object();
    close_hub(hub);
}

void flush_crash_reporting(double timeout) {
    py::object hub = crash_state().hub;
    if (!hub) return;
    py::object client = hub.attr("client");
    if (!client.is_none()) client.attr("flush")(py::arg("timeout") = timeout);
}

// Whether a report was sent: the library gives an event id for an event it
// took, None when before_send dropped it. Nothing is sent without an
// endpoint, and the test-mode wrapper returns None.
bool report_exception(py::object exception) {
    reporter_module().attr("init_crash_reporting")();
    py::object hub = crash_state().hub;
    if (!hub) return false;
    return !hub.attr("capture_exception")(exception).is_none();
}

void report_message(py::object message) {
    reporter_module().attr("init_crash_reporting")();
    py::object hub = crash_state().hub;
    if (hub) hub.attr("capture_message")(message);
}

py::object build_skip_class(py::module_& module) {
    return ClassBuilder(module, "TestModeSkip")
        .doc(
            "An operation that does nothing while the run profile names a test kind other "
            "than cluster.")
        .method(
            "__init__",
            [](py::object self, py::object operation) {
                py::module_::import("functools").attr("update_wrapper")(self, operation);
            },
            py::arg("operation"))
        .method("__call__",
                [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                    if (!runs_in_this_mode()) return py::none();
                    return self.attr("__wrapped__")(*args, **kwargs);
                })
        .method(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                if (instance.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .method("__repr__",
                [](py::object self) {
                    return py::str("<skip_in_tests {}>")
                        .format(py::getattr(self, "__qualname__", py::str("?")));
                })
        .build();
}

}  // namespace

void bind_crash_reporter(py::module_& errors_package) {
    py::module_ module = make_submodule(errors_package, "crash_reporter",
                                        "The crash-report client of the system's internal errors.");
    py::object skip_class = build_skip_class(module);
    module.attr("TestModeSkip") = skip_class;
    // A transport object or callable used instead of the library's HTTP
    // transport when set; tests record reports through it.
    module.attr("transport") = py::none();

    py::object skip =
        py::cpp_function([skip_class](py::object operation) { return skip_class(operation); },
                         py::name("skip_in_tests"), py::arg("operation"),
                         py::doc("Wraps an operation so that it does nothing in test "
                                 "mode, unless the test kind is cluster."));
    module.attr("skip_in_tests") = skip;

    auto add = [&](const char* name, py::cpp_function operation) {
        py::object wrapped = skip(operation);
        wrapped.attr("__module__") = module.attr("__name__");
        wrapped.attr("__qualname__") = name;
        module.attr(name) = wrapped;
    };
    add("init_crash_reporting",
        py::cpp_function(
            &init_crash_reporting, py::name("init_crash_reporting"),
            py::doc("Builds the private client for the crash-report endpoint, once.")));
    add("disable_crash_reporting",
        py::cpp_function(&disable_crash_reporting, py::name("disable_crash_reporting"),
                         py::doc("Flushes and closes the private client.")));
    add("flush_crash_reporting",
        py::cpp_function(
            &flush_crash_reporting, py::name("flush_crash_reporting"),
            py::arg("timeout") = kFlushTimeout,
            py::doc("Waits until the reports captured so far are sent, or the timeout.")));
    add("report_exception",
        py::cpp_function(
            &report_exception, py::name("report_exception"), py::arg("exception"),
            py::doc(
                "Sends an exception to the crash-report service; returns whether it was sent.")));
    add("report_message",
        py::cpp_function(&report_message, py::name("report_message"), py::arg("message"),
                         py::doc("Sends a message to the crash-report service.")));

    set_all(module, {"init_crash_reporting", "disable_crash_reporting", "flush_crash_reporting",
                     "report_exception", "report_message", "skip_in_tests"});
}

}  // namespace ts
