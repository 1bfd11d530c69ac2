// Handler declarations (see the header).
#include "frames/handlers.hpp"

#include <chrono>
#include <thread>

#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::frames {

void reload_wait_step() {
    {
        GilRelease released;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    check(PyErr_CheckSignals());
}

namespace {

py::object handler_class(py::module_& module, const char* name, py::object base, bool with_lock,
                         const char* doc) {
    ClassBuilder builder(module, name, py::make_tuple(base));
    builder.doc(doc).staticmethod("__new__", [](py::args) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "restarting frames is not available yet");
        throw py::error_already_set();
    });
    if (with_lock) builder.attr("handler_lock", py::module_::import("threading").attr("Lock")());
    return builder.build();
}

}  // namespace

void build_handlers(py::module_& module) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object result =
        ClassBuilder(module, "FrameReloadResult")
            .doc("What a frame reload handler gives back to its guard: `ret`, what the new code "
                 "produced, and `error`, true when the new code failed.")
            .annotation("ret", py::str("Any"))
            .annotation("error", py::str("Any"))
            .attr("ret", py::none())
            .attr("error", py::none())
            .build();
    module.attr("FrameReloadResult") = dataclasses.attr("dataclass")(py::arg("repr") = false)(result);

    py::object breakpoints =
        ClassBuilder(module, "ErrorBreakpoints")
            .doc("Base of the frame reload handlers: the error breakpoints set when a frame's new "
                 "code fails.")
            .build();
    module.attr("ErrorBreakpoints") = breakpoints;
    module.attr("MethodFrameReloadHandler") = handler_class(
        module, "MethodFrameReloadHandler", breakpoints, true,
        "Re-runs a function or method frame: called with the argument list, the keyword "
        "dict and the frame's mementos.");
    module.attr("FunctionFrameReloadHandler") = handler_class(
        module, "FunctionFrameReloadHandler", breakpoints, true,
        "Re-runs a given function: called with it, the argument list, the keyword dict and "
        "the mementos.");
    module.attr("ModuleFrameReloadHandler") =
        handler_class(module, "ModuleFrameReloadHandler", breakpoints, false,
                      "Re-runs a module body: called with the frame's mementos.");
    module.attr("ClassFrameReloadHandler") =
        handler_class(module, "ClassFrameReloadHandler", breakpoints, false,
                      "Re-runs a class body: called with the frame's mementos.");
    module.def("reload_wait_step", &reload_wait_step,
               "One step of a parked frame's wait: sleeps 0.1 s with the GIL released.");
}

}  // namespace ts::frames
