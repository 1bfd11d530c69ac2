// The module tessaro.reloader.imports.import_hook, put together from the
// folder's parts (so far the main-module name).
#include "imports/import_hook.hpp"
#include "imports/main_module_name.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_import_hook(py::module_& package) {
    py::module_ module = make_submodule(package, "import_hook",
                                        "How user modules are loaded under the engine, and the name a "
                                        "main module carries.");
    set_all(module, {"MainModuleName"});
    imports::bind_main_module_name(module);
}

}  // namespace ts
