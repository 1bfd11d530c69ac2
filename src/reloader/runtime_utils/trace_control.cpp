// Trace suspension. A debugger's settrace replacement may print while the
// trace function changes; that text is the debugger talking to the system,
// not the user's output, so it is filtered out.
//
// This used to divert sys.stderr into a throw-away StringIO, which also
// swallowed whatever other threads wrote meanwhile (the user's error output
// on every reload) and left sys.__stderr__ installed in place of the user's
// own stream. The filter is now a StreamProxy over the previous stream: the
// calling thread is inside an OwnCodeScope, so its writes are dropped, while
// other threads' writes go through.
#include "runtime_utils/trace_control.hpp"

#include "runtime_utils/streams.hpp"
#include "support/own_code.hpp"
#include "support/submodule.hpp"

namespace ts {

void set_trace_quietly(py::object trace) {
    OwnCodeScope own;
    py::module_ sys = py::module_::import("sys");
    py::object previous = sys.attr("stderr");
    py::object filter = make_stream_proxy(previous);
    sys.attr("stderr") = filter;
    try {
        sys.attr("settrace")(trace);
    } catch (...) {
        sys.attr("stderr") = stream_to_restore(filter, previous);
        throw;
    }
    sys.attr("stderr") = stream_to_restore(filter, previous);
}

py::object with_trace_swapped(const std::function<py::object()>& work) {
    py::object saved = py::module_::import("sys").attr("gettrace")();
    py::object result;
    try {
        set_trace_quietly(py::none());
        result = work();
    } catch (...) {
        set_trace_quietly(saved);
        throw;
    }
    set_trace_quietly(saved);
    return result;
}

void TraceSwapScope::enter(Install install, const std::function<py::object()>& replacement) {
    saved_ = py::module_::import("sys").attr("gettrace")();
    install_ = std::move(install);
    entered_ = true;
    try {
        install_(replacement());
    } catch (...) {
        exit();
        throw;
    }
}

void TraceSwapScope::exit() {
    if (!entered_) return;
    entered_ = false;
    py::object trace = std::move(saved_);
    saved_ = py::object();
    install_(trace);
}

namespace {

// The Python face of with_trace_swapped, for `with` statements.
struct TraceSwap {
    TraceSwapScope scope;

    void enter() {
        scope.enter(&set_trace_quietly, [] { return py::object(py::none()); });
    }
    void exit() { scope.exit(); }
};

}  // namespace

void bind_trace_control(py::module_ package) {
    py::module_ module = make_submodule(
        package, "trace_control", "Running work without the calling thread's trace function.");
    module.def("set_trace_quietly", &set_trace_quietly, py::arg("trace"),
               "Installs `trace` for the calling thread; what the install writes to sys.stderr "
               "is dropped.");
    py::class_<TraceSwap>(module, "_TraceSwap")
        .def("__enter__", [](TraceSwap& self) { self.enter(); })
        .def("__exit__", [](TraceSwap& self, py::args) { self.exit(); });
    module.def(
        "trace_swapped", []() { return TraceSwap{}; },
        "A context manager: the block runs with no trace function in the calling thread; "
        "the trace function active at entry is reinstalled at exit.");
}

}  // namespace ts
