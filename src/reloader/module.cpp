// The extension module tessaro.reloader. Registration is an explicit list, in
// dependency order; nothing here starts a thread, installs a handler or
// prints.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"

namespace py = pybind11;

PYBIND11_MODULE(reloader, extension) {
    extension.doc() = "The Tessaro reload engine.";
    // A package, so that its submodules import by their dotted names.
    extension.attr("__path__") = py::list();
    // Registered at once, so that a submodule imported while the extension is
    // still being set up resolves here (or fails cleanly) instead of loading
    // the extension a second time.
    py::module_::import("sys").attr("modules")["tessaro.reloader"] = extension;
    ts::State::install(extension);
    ts::bind_class_support(extension);
    ts::bind_class_selftest(extension);

    // A registration function may use, while it runs, only the submodules
    // registered before it; anything else is looked up when it is used. A
    // build may leave folders out (TS_FOLDERS) while they are being worked on.
#ifdef TS_HAVE_ERRORS
    ts::bind_errors(extension);
#endif
#ifdef TS_HAVE_UTILS
    ts::bind_utils(extension);
#endif
#ifdef TS_HAVE_CONTEXT
    ts::bind_context(extension);
#endif
#ifdef TS_HAVE_VARBANK
    ts::bind_varbank(extension);
#endif
#ifdef TS_HAVE_TOP
    ts::bind_top(extension);
#endif
#ifdef TS_HAVE_SOURCE
    ts::bind_source(extension);
#endif
#ifdef TS_HAVE_OBJECTS
    ts::bind_objects(extension);
#endif
#ifdef TS_HAVE_FRAMES
    ts::bind_frames(extension);
#endif
#ifdef TS_HAVE_IMPORTS
    ts::bind_imports(extension);
#endif
#ifdef TS_HAVE_WATCH
    ts::bind_watch(extension);
#endif
#ifdef TS_HAVE_CORE
    ts::bind_core(extension);
#endif
#ifdef TS_HAVE_CLI
    ts::bind_cli(extension);
#endif
#ifdef TS_HAVE_DEBUGGER
    ts::bind_debugger(extension);
#endif
#ifdef TS_HAVE_PLUGINS
    ts::bind_plugins(extension);
#endif
}
