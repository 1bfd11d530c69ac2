#include "support/switching.hpp"

#include <pybind11/pybind11.h>

#include "support/state.hpp"

namespace ts {

namespace py = pybind11;

namespace {

struct Switching {
    int depth = 0;
    // The interval found by the outermost window, and the one it set.
    py::object found;
    py::object applied;
};

py::object sys_attr(const char* name) { return cached_import("sys").attr(name); }

}  // namespace

void open_busy_window() {
    Switching& state = State::get().slot<Switching>();
    if (state.depth > 0) {
        ++state.depth;
        return;
    }
    py::object found = sys_attr("getswitchinterval")();
    // A program that switches faster already keeps its own interval.
    if (found.cast<double>() > kBusyInterval) sys_attr("setswitchinterval")(kBusyInterval);
    state.applied = sys_attr("getswitchinterval")();
    state.found = found;
    state.depth = 1;
}

void close_busy_window() {
    Switching& state = State::get().slot<Switching>();
    if (state.depth == 0) return;
    if (--state.depth > 0) return;
    py::object found = std::move(state.found);
    py::object applied = std::move(state.applied);
    // Compared as the interpreter reports it (whole microseconds), not as
    // it was asked for.
    if (sys_attr("getswitchinterval")().equal(applied)) sys_attr("setswitchinterval")(found);
}

BusyWindow::~BusyWindow() {
    try {
        close_busy_window();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("closing the reloader's busy window");
    }
}

}  // namespace ts
