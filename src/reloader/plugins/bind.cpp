// The package tessaro.reloader.plugins: the framework plug-ins. Its names
// are bound on first use, each from the module that defines it: building the
// package imports no plug-in module, so a program that uses no framework
// pays for none of them (the manager imports a plug-in's module when the
// program first imports that plug-in's framework). Building it imports no
// framework, starts no thread and binds no socket.
#include "bindings.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Every name of the package's namespace and the module below
// tessaro.reloader that defines it.
struct PackageName {
    const char* name;
    const char* module;
};
constexpr PackageName kPackageNames[] = {
    {"FrameworkPlugin", "plugins.plugin_base"},
    {"PluginMemento", "plugins.plugin_base"},
    {"FrameworkPluginManager", "plugins.plugin_manager"},
    {"initial_plugin_classes", "plugins.plugin_manager"},
    {"WebFrameworkPlugin", "plugins.web_framework"},
    {"PAGE_RELOADER_SNIPPET", "plugins.page_reloader"},
    {"PageReloader", "plugins.page_reloader"},
    {"FlaskPlugin", "plugins.flask_plugin"},
    {"PandasPlugin", "plugins.pandas_plugin"},
    {"PandasDataFrameComparer", "plugins.pandas_plugin"},
    {"PandasSeriesComparer", "plugins.pandas_plugin"},
    {"DjangoPlugin", "plugins.django_plugin"},
    {"DjangoTransactionGuard", "plugins.django_transaction_guard"},
    {"SqlAlchemyPlugin", "plugins.sqlalchemy_plugin"},
    {"SqlAlchemyTransactionGuard", "plugins.sqlalchemy_plugin"},
};

// The package's __getattr__: a name of the table is read from its module
// and bound on the package, so it runs once per name; anything else goes to
// the submodules' own __getattr__ (a child module, or AttributeError).
void bind_names_on_first_use(py::module_& package) {
    py::object children = package.attr("__getattr__");
    // The package lives as long as the process (sys.modules keeps it).
    py::object target = package;
    package.attr("__getattr__") = py::cpp_function(
        [children, target](py::str name) -> py::object {
            for (const PackageName& entry : kPackageNames) {
                if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.name) != 0) continue;
                py::object value = import_submodule(entry.module).attr(name);
                py::setattr(target, name, value);
                return value;
            }
            return children(name);
        },
        py::name("__getattr__"), py::arg("name"));
}

}  // namespace

void build_plugins_package(py::module_& extension) {
    py::module_ package =
        make_submodule(extension, "plugins", "Framework plug-ins and the browser page reloader.");
    bind_names_on_first_use(package);
    set_all(package,
            {"FrameworkPlugin", "PluginMemento", "FrameworkPluginManager", "WebFrameworkPlugin",
             "PageReloader", "PAGE_RELOADER_SNIPPET", "FlaskPlugin", "PandasPlugin",
             "PandasDataFrameComparer", "PandasSeriesComparer", "DjangoPlugin",
             "DjangoTransactionGuard", "SqlAlchemyPlugin", "SqlAlchemyTransactionGuard"});
}

}  // namespace ts
