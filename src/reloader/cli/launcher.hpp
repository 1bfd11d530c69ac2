// The launching half of `run`: finding the target, starting and supervising
// child interpreters (SignalForwarder, ChildProcessLauncher), and the target
// kinds with the runner that puts them under the core (targets.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace ts::cli {

namespace py = pybind11;

// The spec of the module `name` (dotted), found level by level with
// PathFinder over the parents' folders, so that nothing is imported (a
// package imported before the import hook exists could never be reloaded).
// None for a name that is empty, relative, has an empty part, or is not
// found. GIL: held; runs Python code; raises only unexpected errors.
py::object locate_module(py::handle name);

// For a package spec, the `__main__.py` in its folder (a Path), or None when
// there is none. GIL: held.
py::object package_main_file(py::handle spec);

// Whether a located spec is a package. GIL: held.
bool is_package_spec(py::handle spec);

// The first entry of the executable search path holding `name`, joined as a
// Path, or None. The entries of PATH are split as the running platform does
// (":" or ";"; `search_path_entries`). GIL: held.
py::object search_path(py::handle name);

// Whether a target word may be looked up on the search path: no folder part
// and not a ".py" file. GIL: held.
bool searchable_word(py::handle word);

void bind_launcher(py::module_& module);
void bind_targets(py::module_& module);
void bind_commands(py::module_& module);

}  // namespace ts::cli
