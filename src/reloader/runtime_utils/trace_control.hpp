// Running work with the calling thread's trace function switched off.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace ts {

namespace py = pybind11;

// Installs `trace` as the calling thread's trace function through the
// `sys.settrace` attribute (a debugger's replacement is honoured). While it
// runs, sys.stderr is a filter that drops what this call writes and passes
// other threads' output on; the previous sys.stderr is back afterwards, on
// every way out. GIL: held; runs Python code; raises py::error_already_set.
void set_trace_quietly(py::object trace);

// Runs `work` with no trace function in the calling thread and reinstalls
// the trace function active at entry on every way out. A failure of the
// reinstall propagates (and replaces an error of `work`); it is never raised
// from a destructor. GIL: held; runs Python code.
py::object with_trace_swapped(const std::function<py::object()>& work);

// The `with`-statement form of a trace swap: enter() saves the calling
// thread's trace function and installs `replacement()` through `install`;
// exit() (only after an enter, once) reinstalls the saved one through the
// same `install`. A failing install at entry restores before it propagates.
// GIL: held; runs Python code.
class TraceSwapScope {
public:
    using Install = std::function<void(py::object)>;

    void enter(Install install, const std::function<py::object()>& replacement);
    void exit();

private:
    Install install_;
    py::object saved_;
    bool entered_ = false;
};

void bind_trace_control(py::module_ package);

}  // namespace ts
