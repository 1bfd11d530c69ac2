// Creation of the extension's submodules. Each one is a real module object
// with a __spec__, registered in sys.modules under its full dotted name and
// bound as an attribute of its parent, so that `import a.b.c` and
// `from a.b.c import *` behave as they do for Python modules.
//
// Submodules are built on first use, not when the extension loads: a program
// run under the engine should not pay for classes it never touches. The
// registration list in module.cpp names every submodule with the function
// that fills it; a finder on sys.meta_path answers for those names only, and
// each package (the extension included) has a module-level __getattr__ that
// imports a listed child on first attribute access. Building goes through the
// import system, so its per-module lock makes two threads wait for one build.
//
// Trap: a build function may use another submodule only by importing it by its
// dotted name (which builds it if needed); the order of the list is only the
// order in which names are searched and documented, never the build order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

#include "support/state.hpp"

namespace ts {

namespace py = pybind11;

enum class ModuleKind { module, package };

// One entry of the registration list: a submodule below `tessaro.reloader`
// and the function that fills it. The function receives the parent package
// and makes its module with make_submodule, which hands back the module the
// import system is building. A null function leaves an empty package.
struct SubmoduleEntry {
    const char* name;  // dotted, below the extension: "context.run_profile"
    ModuleKind kind;
    void (*build)(py::module_& parent);
};

// Installs the finder for the listed submodules and the extension's
// __getattr__. `entries` must outlive the extension (a static table). Builds
// nothing. GIL: held; may raise.
void install_submodules(py::module_ extension, const SubmoduleEntry* entries, std::size_t count);

// The module `<parent.__name__>.<name>` for a build function to fill: the
// one being built, or one already built (two folders may add to one
// package); a listed module not built yet is built first. A given doc
// replaces an empty one. Every name must have an entry in the registration
// list. GIL: held; may run Python code and raise.
py::module_ make_submodule(py::handle parent, const char* name, const char* doc = nullptr);

// Imports `tessaro.reloader.<name>`, building it if needed; a new reference.
// GIL: held; may run Python code and raise.
py::module_ import_submodule(const char* name);

// The state slot that the build of `module` fills, with that module built
// first if it is not yet; `filled` is a member the build sets. Inside the
// build itself the module is already importing, so the import returns at
// once. GIL: held; may run Python code and raise (the build's error).
template <class T, class Member>
T& built_slot(const char* module, Member T::*filled) {
    T& slot = State::get().slot<T>();
    if (!(slot.*filled)) import_submodule(module);
    return slot;
}

// Sets __all__ to the given names, in order.
void set_all(py::handle module, std::initializer_list<const char*> names);

// Binds `source.<name>` as `target.<name>` for every name of `source.__all__`,
// as `from source import *` in a package's init would.
void reexport_all(py::handle target, py::handle source);

}  // namespace ts
