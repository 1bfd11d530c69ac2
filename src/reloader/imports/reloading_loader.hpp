// ReloadingSourceLoader: the loader of the user's ".py" modules once the
// import hook is installed, and of the program's target.
//
// A genuine subclass of importlib.machinery.SourceFileLoader (the import
// system makes it and tests it), made with the class builder. For a file the
// core's watcher does not watch it is the standard loader. For a watched one
// it registers the module's node with the core's module registry, has the
// node read the source once (the bytes kept by the module's ParsedModule;
// nothing is parsed) and has the node compile and run those bytes. The
// module's source tree is built later, by the source pass.
//
// A main module (named "__main__", or loaded with as_main) gets a
// MainModuleAlias as its __name__ when watched, a MainModuleName when not.
//
// A save of a watched module's file while its body runs (any module but the
// main one) is not reloaded then: `save_waits_for_import(path)` (bound in the
// same module, GIL held; runs Python) notes it and says so, and the end of
// the body hands it to the watcher again on a thread of its own; a failed
// import drops it.
//
// The guard around registering is not critical: an internal error fails
// this import with HandledError, the body unrun, and the process lives on.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::imports {

namespace py = pybind11;

// Creates ReloadingSourceLoader in `module`, which holds MainModuleName and
// MainModuleAlias already. GIL: held; may raise.
void bind_reloading_loader(py::module_& module);

}  // namespace ts::imports
