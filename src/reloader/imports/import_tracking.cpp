#include "imports/import_tracking.hpp"

#include <cstring>

#include "core_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::imports {

namespace nb = neighbours;

namespace {

struct HookState {
    py::object module;  // the import hook module; its variables live there
    py::object loader;  // ReloadingSourceLoader
};

HookState& hook() { return State::get().slot<HookState>(); }

// Set while this thread hands a module to the plug-in manager.
thread_local bool reporting = false;

class ReportingScope {
public:
    ReportingScope() { reporting = true; }
    ~ReportingScope() { reporting = false; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;
};

// Whether `module`'s __name__ begins with the characters of the system's own
// package name (read on every call). No __name__: false.
bool reportable(py::handle module, bool& has_name) {
    PyObject* name = PyObject_GetAttrString(module.ptr(), "__name__");
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        has_name = false;
        return false;
    }
    has_name = true;
    py::object owned = py::reinterpret_steal<py::object>(name);
    if (!PyUnicode_Check(name)) return true;
    py::object own = State::get().extension().attr("__name__");
    Py_ssize_t length = PyUnicode_GetLength(own.ptr());
    if (PyUnicode_GetLength(name) < length) return true;
    return check(PyUnicode_Tailmatch(name, own.ptr(), 0, length, -1)) == 0;
}

void report(py::handle module) {
    bool has_name = false;
    if (reporting || !reportable(module, has_name)) return;
    // From here on this thread's imports report nothing: looking the core up
    // imports, and so does the guard.
    ReportingScope scope;
    // No core any more (or not yet): nothing to tell, and the import works.
    py::object core = stored_core();
    if (core.is_none()) return;
    try {
        run_error_guarded([&] {
            py::object manager = core.attr("plugin_manager");
            // The manager's own "seen" test, first: most imports return a
            // module it has announced already.
            py::object announced = py::getattr(manager, "announced_modules", py::none());
            if (PyList_Check(announced.ptr()) && check(PySequence_Contains(announced.ptr(), module.ptr())) == 1) {
                return;
            }
            manager.attr("on_module_imported")(module);
        });
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

py::object tracked_import(py::object name, py::object globals, py::object locals, py::object fromlist,
                          py::object level) {
    py::object saved = hook().module.attr("saved_import");
    py::object module = saved(name, globals, locals, fromlist, level);
    report(module);
    return module;
}

bool contains_text(py::handle entry, const char* text) {
    py::object shown = py::str(cached_import("os").attr("fsdecode")(entry));
    return std::strstr(py::str(shown).cast<std::string>().c_str(), text) != nullptr;
}

py::object make_path_hook(py::object replaced) {
    return py::cpp_function(
        [replaced](py::object entry) {
            py::object finder = replaced(entry);
            if (contains_text(entry, "site-packages") || contains_text(entry, "python3")) return finder;
            py::list loaders = finder.attr("_loaders");
            check(PyList_Insert(loaders.ptr(), 0, py::make_tuple(".py", hook().loader).ptr()));
            return finder;
        },
        py::name("reloading_path_hook"), py::arg("path"),
        "Makes the file finder of a folder; outside installed packages and the interpreter's library "
        "its first loader is ReloadingSourceLoader, for \".py\" files.");
}

void install_import_hook() {
    HookState& state = hook();
    py::module_ builtins = cached_import("builtins");
    builtins.attr("__import__") = state.module.attr("tracked_import");
    if (nb::truthy(state.module.attr("hook_installed"))) return;
    py::module_ sys = cached_import("sys");
    py::list hooks = sys.attr("path_hooks");
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(hooks)); ++i) {
        py::object hook_name = py::getattr(hooks[static_cast<size_t>(i)], "__name__", py::none());
        if (PyUnicode_Check(hook_name.ptr()) && py::str(hook_name).cast<std::string>().find("FileFinder") !=
                                                    std::string::npos) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    hooks[static_cast<size_t>(index)] = make_path_hook(hooks[static_cast<size_t>(index)]);
    sys.attr("path_importer_cache").attr("clear")();
    cached_import("importlib").attr("invalidate_caches")();
    state.module.attr("hook_installed") = true;
}

}  // namespace

void bind_import_tracking(py::module_& module) {
    HookState& state = hook();
    state.module = module;
    state.loader = module.attr("ReloadingSourceLoader");
    module.attr("saved_import") = cached_import("builtins").attr("__import__");
    module.attr("hook_installed") = false;
    module.def("tracked_import", &tracked_import, py::arg("name"), py::arg("globals") = py::none(),
               py::arg("locals") = py::none(), py::arg("fromlist") = py::tuple(), py::arg("level") = 0,
               "builtins.__import__ while the hook is installed: saved_import, then the module it returns "
               "is shown to the core's plug-in manager (outside the system's own package).");
    module.def("install_import_hook", &install_import_hook,
               "Sets builtins.__import__ to tracked_import and, once per process, replaces the file-finder "
               "path hook by reloading_path_hook at its own index.");
    module.def(
        "restore_import",
        [] { cached_import("builtins").attr("__import__") = hook().module.attr("saved_import"); },
        "Puts saved_import back as builtins.__import__; the path hook stays.");
}

}  // namespace ts::imports
