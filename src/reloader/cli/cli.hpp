// The module tessaro.reloader.cli: the command line and the launcher.
//
// `shell_start` is the entry of `python -m tessaro`: it picks one of the
// commands `help`, `run` and the hidden `pydev_proxy`, checks its words and
// runs it. `run` either runs the target file, module or script as the
// program's main module under the reload core in this very process, or, when
// a full reload may have to restart the program, supervises a child
// interpreter that does so and forwards signals to it.
//
// Every class is a genuine Python class (dataclasses with C++ bodies): IDE
// integrations and tests subclass the commands and replace
// `ChildProcessLauncher.start_process`. Loading the module starts nothing and
// never imports the reload core; only the single-process side of `run`, and a
// supervising parent reading one setting, do.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `tessaro.reloader.cli`. GIL: held; may run Python code and raise.
void register_cli(py::module_& extension);

}  // namespace ts
