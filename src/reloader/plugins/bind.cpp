// The package tessaro.reloader.plugins: the framework plug-ins. It binds the
// names of its modules that plug-ins and the core use; building it imports
// no framework, starts no thread and binds no socket.
#include "bindings.hpp"
#include "support/submodule.hpp"

namespace ts {

void build_plugins_package(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, "plugins", "Framework plug-ins and the browser page reloader.");
    for (const char* name : {"plugins.plugin_base", "plugins.plugin_manager", "plugins.web_framework",
                             "plugins.page_reloader", "plugins.flask_plugin", "plugins.pandas_plugin",
                             "plugins.django_plugin", "plugins.django_transaction_guard",
                             "plugins.sqlalchemy_plugin"}) {
        reexport_all(package, import_submodule(name));
    }
    set_all(package, {"FrameworkPlugin", "PluginMemento", "FrameworkPluginManager",
                      "WebFrameworkPlugin", "PageReloader", "PAGE_RELOADER_SNIPPET", "FlaskPlugin",
                      "PandasPlugin", "PandasDataFrameComparer", "PandasSeriesComparer",
                      "DjangoPlugin", "DjangoTransactionGuard", "SqlAlchemyPlugin",
                      "SqlAlchemyTransactionGuard"});
}

}  // namespace ts
