// The debugger speed-ups switch: trace suspension that acts only while the
// setting `debugger_speedups` is on and no test kind is set.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Adds DebuggerSpeedups and its one instance `speedups`.
void bind_speedup_switch(py::module_ package);

}  // namespace ts
