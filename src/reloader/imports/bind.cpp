// The module tessaro.reloader.imports.import_hook, put together from the
// folder's parts: the main-module names, the reloading loader, the import
// tracking and the source pass.
#include "imports/import_hook.hpp"
#include "imports/import_tracking.hpp"
#include "imports/main_module_name.hpp"
#include "imports/reloading_loader.hpp"
#include "imports/source_pass.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_import_hook(py::module_& package) {
    py::module_ module =
        make_submodule(package, "import_hook",
                       "How user modules are loaded under the engine: the reloading "
                       "loader, the import hook and the main module's names.");
    set_all(module, {"MainModuleName", "MainModuleAlias", "ReloadingSourceLoader",
                     "install_import_hook", "tracked_import", "restore_import", "SourcePass",
                     "source_pass", "save_waits_for_import"});
    imports::bind_main_module_name(module);
    imports::bind_reloading_loader(module);
    imports::bind_import_tracking(module);
    imports::bind_source_pass(module);
}

}  // namespace ts
