// DebuggerSpeedups. `enabled` is read afresh at every install (entry and exit
// of `tracing` may see different answers; that is intended), from the
// settings and the run profile looked up at the moment of use.
#include "runtime_utils/speedup_switch.hpp"

#include "runtime_utils/trace_control.hpp"
#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

bool speedups_enabled() {
    py::object env = py::module_::import("tessaro.reloader.environ").attr("env");
    if (!py::bool_(env.attr("debugger_speedups"))) return false;
    py::object profile =
        py::module_::import("tessaro.reloader.context.run_profile").attr("current_profile")();
    return !py::bool_(profile.attr("test_kind"));
}

// `tracing(keep_trace)`: saves the trace function at entry (also while the
// switch is off) and reinstalls it at exit through the switch.
struct Tracing {
    py::object owner;
    py::object keep_trace;
    TraceSwapScope scope;

    void enter() {
        py::object self = owner;
        scope.enter([self](py::object trace) { self.attr("set_trace_quietly")(trace); },
                    [this] {
                        bool keep = py::bool_(keep_trace);
                        return keep ? py::object(owner.attr("stored_trace"))
                                    : py::object(py::none());
                    });
    }
    void exit() { scope.exit(); }
};

}  // namespace

void bind_speedup_switch(py::module_ package) {
    py::module_ module = make_submodule(
        package, "speedup_switch", "Trace suspension under the IDE's debugger, behind a switch.");
    py::class_<Tracing>(module, "_Tracing")
        .def("__enter__", [](Tracing& self) { self.enter(); })
        .def("__exit__", [](Tracing& self, py::args) { self.exit(); });

    py::object cls =
        ClassBuilder(module, "DebuggerSpeedups")
            .doc(
                "Suspends and restores the calling thread's trace function while the debugger "
                "speed-ups are enabled.")
            .attr("stored_trace", py::none())
            .property("enabled", [](py::object) { return speedups_enabled(); })
            .method("suspend", [](py::object self) { self.attr("set_trace_quietly")(py::none()); })
            .method(
                "restore",
                [](py::object self) { self.attr("set_trace_quietly")(self.attr("stored_trace")); })
            .method(
                "set_trace_quietly",
                [](py::object self, py::object trace) {
                    if (!py::bool_(self.attr("enabled"))) return;
                    set_trace_quietly(trace);
                },
                py::arg("trace"))
            .method(
                "tracing",
                [](py::object self, py::object keep_trace) {
                    return Tracing{self, keep_trace, {}};
                },
                py::arg("keep_trace"))
            .method(
                "store_trace",
                [](py::object self, py::object trace) { self.attr("stored_trace") = trace; },
                py::arg("trace"))
            .build();
    module.attr("DebuggerSpeedups") = cls;
    module.attr("speedups") = cls();
}

}  // namespace ts
