// The package tessaro.reloader.plugins: the framework plug-ins. It binds the
// names of its modules that plug-ins and the core use; building it imports
// no framework, starts no thread and binds no socket.
#include "bindings.hpp"
#include "support/submodule.hpp"

namespace ts {

void build_plugins_package(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, "plugins", "Framework plug-ins and the browser page reloader.");
    reexport_all(package, import_submodule("plugins.page_reloader"));
    set_all(package, {"PAGE_RELOADER_SNIPPET", "PageReloader"});
}

}  // namespace ts
