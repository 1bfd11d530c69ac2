// The extension module tessaro.reloader and its registration list: every
// submodule, with the function that fills it. Loading the extension builds
// none of them; each is built when it is first imported or read as an
// attribute of its package (support/submodule.hpp). Nothing here starts a
// thread, installs a handler or prints.
#include <pybind11/pybind11.h>

#include <iterator>

#include "bindings.hpp"
#include "config.hpp"
#include "context/constants.hpp"
#include "context/enums.hpp"
#include "context/logging_facility.hpp"
#include "context/run_profile.hpp"
#include "core_access.hpp"
#include "environ.hpp"
#include "errors/crash_reporter.hpp"
#include "errors/error_guards.hpp"
#include "errors/word_lists.hpp"
#include "memento_base.hpp"
#include "polling/poll.hpp"
#include "public.hpp"
#include "reload_model/class_index.hpp"
#include "reload_model/member_kinds.hpp"
#include "reload_model/module_reload.hpp"
#include "reload_model/object_kinds.hpp"
#include "reload_model/object_model.hpp"
#include "runtime_utils/ast_utils.hpp"
#include "runtime_utils/code_object_tools.hpp"
#include "runtime_utils/colors.hpp"
#include "runtime_utils/disk_cache.hpp"
#include "runtime_utils/frame_utils.hpp"
#include "runtime_utils/package_order.hpp"
#include "runtime_utils/path_anonymiser.hpp"
#include "runtime_utils/platform_signals.hpp"
#include "runtime_utils/source_text_utils.hpp"
#include "runtime_utils/speedup_switch.hpp"
#include "runtime_utils/trace_control.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "support/switching.hpp"
#include "varbank/ctx.hpp"
#include "varbank/environ.hpp"
#include "varbank/exceptions.hpp"
#include "varbank/secrets.hpp"
#include "varbank/vars.hpp"
#ifdef TS_HAVE_IMPORTS
#include "imports/import_hook.hpp"
#endif
#ifdef TS_HAVE_WATCH
#include "watch/file_watcher.hpp"
#endif
#ifdef TS_HAVE_CORE
#include "core/core.hpp"
#endif
#ifdef TS_HAVE_CLI
#include "cli/cli.hpp"
#endif
#ifdef TS_HAVE_PLUGINS
#include "plugins/django_plugin.hpp"
#include "plugins/django_transaction_guard.hpp"
#include "plugins/flask_plugin.hpp"
#include "plugins/page_reloader.hpp"
#include "plugins/pandas_plugin.hpp"
#include "plugins/plugin_base.hpp"
#include "plugins/plugin_manager.hpp"
#include "plugins/sqlalchemy_plugin.hpp"
#include "plugins/web_framework.hpp"
#endif

namespace py = pybind11;

namespace {

using ts::ModuleKind;
using Package = py::module_&;

// Test-only native hooks, gathered from the folders that have them.
void build_testing(Package extension) {
    py::module_ testing = ts::make_submodule(extension, "_testing", "Test-only native hooks.");
    ts::bind_switching_testing(testing);
    testing.attr("dataclass") = ts::dataclass_maker();
    testing.attr("field") = ts::dataclass_field();
#ifdef TS_HAVE_ERRORS
    ts::bind_error_guards_testing(testing);
#endif
}

// Names below tessaro.reloader. A package comes before its modules; within a
// folder the order is the order of dependency, as a reader expects. Builds
// import what they need by name, so the order does not decide what is built
// first. A build may leave folders out (TS_FOLDERS) while they are being
// worked on.
constexpr ts::SubmoduleEntry kSubmodules[] = {
    {"_classes_selftest", ModuleKind::module, ts::bind_class_selftest},
    {"_testing", ModuleKind::module, build_testing},
#ifdef TS_HAVE_ERRORS
    {"errors", ModuleKind::package, nullptr},
    {"errors.word_lists", ModuleKind::module, ts::register_word_lists},
    {"errors.test_hooks", ModuleKind::module, ts::build_test_hooks},
    {"errors.error_guards", ModuleKind::module, ts::bind_error_guards},
    {"errors.crash_reporter", ModuleKind::module, ts::bind_crash_reporter},
#endif
#ifdef TS_HAVE_RUNTIME_UTILS
    {"runtime_utils", ModuleKind::package, ts::build_runtime_utils_package},
    {"runtime_utils.platform_signals", ModuleKind::module, ts::register_platform_signals},
    {"runtime_utils.colors", ModuleKind::module, ts::register_colors},
    {"runtime_utils.interpreter_glue", ModuleKind::module, ts::build_interpreter_glue},
    {"runtime_utils.path_anonymiser", ModuleKind::module, ts::register_path_anonymiser},
    {"runtime_utils.ast_utils", ModuleKind::module, [](Package p) { ts::bind_ast_utils(p); }},
    {"runtime_utils.code_object_tools", ModuleKind::module,
     [](Package p) { ts::bind_code_object_tools(p); }},
    {"runtime_utils.trace_control", ModuleKind::module,
     [](Package p) { ts::bind_trace_control(p); }},
    {"runtime_utils.speedup_switch", ModuleKind::module,
     [](Package p) { ts::bind_speedup_switch(p); }},
    {"runtime_utils.source_text_utils", ModuleKind::module,
     [](Package p) { ts::bind_source_text_utils(p); }},
    {"runtime_utils.frame_utils", ModuleKind::module, [](Package p) { ts::bind_frame_utils(p); }},
    {"runtime_utils.disk_cache", ModuleKind::module, ts::bind_disk_cache},
#endif
#ifdef TS_HAVE_POLLING
    {"polling", ModuleKind::package, ts::build_polling_package},
    {"polling.poll", ModuleKind::module, ts::register_poll},
#endif
#ifdef TS_HAVE_CONTEXT
    {"context", ModuleKind::package, ts::build_context_package},
    {"context.run_profile", ModuleKind::module, ts::register_run_profile},
    {"context.enums", ModuleKind::module, ts::register_enums},
    {"context.constants", ModuleKind::module, ts::register_constants},
    {"context.logging_facility", ModuleKind::module, ts::register_logging_facility},
#endif
#ifdef TS_HAVE_VARBANK
    {"varbank", ModuleKind::package, ts::build_varbank_package},
    {"varbank.exceptions", ModuleKind::module, [](Package p) { ts::varbank::bind_exceptions(p); }},
    {"varbank.vars", ModuleKind::module, [](Package p) { ts::varbank::bind_vars(p); }},
    {"varbank.environ", ModuleKind::module, [](Package p) { ts::varbank::bind_environ(p); }},
    {"varbank.ctx", ModuleKind::module, [](Package p) { ts::varbank::bind_ctx(p); }},
    {"varbank.secrets", ModuleKind::module, [](Package p) { ts::varbank::bind_secrets(p); }},
#endif
#ifdef TS_HAVE_TOP
    {"public", ModuleKind::module, ts::bind_public},
    {"config", ModuleKind::module, ts::bind_config},
    {"core_access", ModuleKind::module, ts::bind_core_access},
    {"memento_base", ModuleKind::module, ts::bind_memento_base},
    {"environ", ModuleKind::module, ts::bind_environ_settings},
#endif
#ifdef TS_HAVE_SOURCE
    {"source", ModuleKind::package, ts::bind_source},
#endif
#ifdef TS_HAVE_RELOAD_MODEL
    {"reload_model", ModuleKind::package, ts::build_reload_model_package},
    {"reload_model.object_model", ModuleKind::module, ts::register_object_model},
    {"reload_model.object_kinds", ModuleKind::module, ts::register_object_kinds},
    {"reload_model.member_kinds", ModuleKind::module, ts::register_member_kinds},
    {"reload_model.module_reload", ModuleKind::module, ts::register_module_reload},
    {"reload_model.class_index", ModuleKind::module, ts::register_class_index},
#endif
#ifdef TS_HAVE_FRAMES
    {"frames", ModuleKind::package, nullptr},
    {"frames.frame_reload", ModuleKind::module, ts::register_frame_reload},
#endif
#ifdef TS_HAVE_IMPORTS
    {"imports", ModuleKind::package, nullptr},
    {"imports.import_hook", ModuleKind::module, ts::register_import_hook},
#endif
#ifdef TS_HAVE_WATCH
    {"watch", ModuleKind::package, nullptr},
    {"watch.file_watcher", ModuleKind::module, ts::register_file_watcher},
#endif
#ifdef TS_HAVE_DEBUGGER_BRIDGE
    {"debugger_bridge", ModuleKind::module, ts::register_debugger_bridge},
#endif
#ifdef TS_HAVE_CORE
    {"core", ModuleKind::package, nullptr},
    {"core.patcher", ModuleKind::module, ts::register_patcher},
    {"core.core", ModuleKind::module, ts::register_core_module},
    {"package_imports", ModuleKind::module, ts::register_package_imports},
#endif
#ifdef TS_HAVE_CLI
    {"cli", ModuleKind::module, ts::register_cli},
#endif
#ifdef TS_HAVE_PLUGINS
    {"plugins", ModuleKind::package, ts::build_plugins_package},
    {"plugins.plugin_base", ModuleKind::module, ts::register_plugin_base},
    {"plugins.plugin_manager", ModuleKind::module, ts::register_plugin_manager},
    {"plugins.web_framework", ModuleKind::module, ts::register_web_framework},
    {"plugins.page_reloader", ModuleKind::module, ts::register_page_reloader},
    {"plugins.flask_plugin", ModuleKind::module, ts::register_flask_plugin},
    {"plugins.pandas_plugin", ModuleKind::module, ts::register_pandas_plugin},
    {"plugins.django_plugin", ModuleKind::module, ts::register_django_plugin},
    {"plugins.django_transaction_guard", ModuleKind::module, ts::register_django_transaction_guard},
    {"plugins.sqlalchemy_plugin", ModuleKind::module, ts::register_sqlalchemy_plugin},
#endif
};

#ifdef TS_HAVE_CLI
// The command line's names are names of the package itself
// (`tessaro.reloader.shell_start`), bound on first use like the submodules:
// importing the package still builds nothing.
constexpr const char* kCommandLineNames[] = {"shell_start", "CommandLine", "Command",
                                             "RunCommand",  "HelpCommand", "PydevProxyCommand"};

// `previous` is the package's own __getattr__ (its submodules); a plain C
// function, so that a name the package lacks stays a Python error returned,
// with no C++ exception on the way.
PyObject* command_line_getattr(PyObject* previous, PyObject* name) noexcept {
    if (PyUnicode_Check(name)) {
        for (const char* exported : kCommandLineNames) {
            if (PyUnicode_CompareWithASCIIString(name, exported) != 0) continue;
            PyObject* cli = PyImport_ImportModule("tessaro.reloader.cli");
            if (cli == nullptr) return nullptr;
            PyObject* value = PyObject_GetAttr(cli, name);
            Py_DECREF(cli);
            return value;
        }
    }
    return PyObject_CallOneArg(previous, name);
}

PyMethodDef command_line_getattr_def{"__getattr__", command_line_getattr, METH_O,
                                     "__getattr__(name: str) -> object\n"};

void bind_command_line_names(py::module_& extension) {
    py::object submodules = extension.attr("__getattr__");
    extension.attr("__getattr__") = ts::c_function(command_line_getattr_def, submodules);
}
#endif

}  // namespace

PYBIND11_MODULE(reloader, extension) {
    extension.doc() = "The Tessaro reload engine.";
    // A package, so that its submodules import by their dotted names.
    extension.attr("__path__") = py::list();
    ts::State::install(extension);
    ts::bind_class_support(extension);
    ts::bind_dataclass_support(extension);
    ts::install_submodules(extension, kSubmodules, std::size(kSubmodules));
#ifdef TS_HAVE_CLI
    bind_command_line_names(extension);
#endif
}
