#include "imports/import_tracking.hpp"

#include <cstring>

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
    // Looked up on every import, so kept: the dicts are the live ones (a
    // test's setattr on builtins or on the module is seen), the names
    // interned.
    py::dict module_dict;
    py::dict builtins_dict;
    py::str saved_name, core_name, manager_name, imported_name, name_name;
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

// Whether `module` is to be shown: it has a __name__, and that name does not
// begin with the characters of the system's own package name (read on every
// call).
bool reportable(PyObject* module) {
    HookState& state = hook();
    PyObject* name = PyObject_GetAttr(module, state.name_name.ptr());
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(name);
    if (!PyUnicode_Check(name)) return true;
    py::object own = py::reinterpret_steal<py::object>(
        check(PyObject_GetAttr(State::get().extension().ptr(), state.name_name.ptr())));
    Py_ssize_t length = PyUnicode_GetLength(own.ptr());
    if (PyUnicode_GetLength(name) < length) return true;
    return check(PyUnicode_Tailmatch(name, own.ptr(), 0, length, -1)) == 0;
}

void report(PyObject* module) {
    if (reporting || !reportable(module)) return;
    HookState& state = hook();
    // No core any more (or not yet): nothing to tell, and the import works.
    PyObject* found = PyDict_GetItemWithError(state.builtins_dict.ptr(), state.core_name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr || found == Py_None) return;
    py::object core = py::reinterpret_borrow<py::object>(found);
    // The guard's own imports report nothing, or a failing manager would be
    // called again from inside its own failure.
    ReportingScope scope;
    try {
        // One call: the manager's own test of the modules it has announced
        // (a set of ids) comes first in it, so a module seen before costs
        // little more than the call.
        run_error_guarded([&] {
            py::object manager = py::reinterpret_steal<py::object>(
                check(PyObject_GetAttr(core.ptr(), state.manager_name.ptr())));
            py::object method = py::reinterpret_steal<py::object>(
                check(PyObject_GetAttr(manager.ptr(), state.imported_name.ptr())));
            PyObject* argument[] = {module};
            py::reinterpret_steal<py::object>(
                check(PyObject_Vectorcall(method.ptr(), argument, 1, nullptr)));
        });
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

constexpr const char* kImportArguments[] = {"name", "globals", "locals", "fromlist", "level"};

// builtins.__import__'s signature, taken by hand: a fast call, as the
// interpreter's own __import__ is, since it runs for every import statement.
PyObject* tracked_import(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    try {
        HookState& state = hook();
        py::object empty = py::tuple();
        py::object zero = py::int_(0);
        PyObject* values[5] = {nullptr, Py_None, Py_None, empty.ptr(), zero.ptr()};
        Py_ssize_t positional = PyVectorcall_NARGS(count);
        if (positional > 5) {
            PyErr_SetString(PyExc_TypeError, "tracked_import() takes at most 5 arguments");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < positional; ++i) values[i] = args[i];
        Py_ssize_t keyword_count = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* key = PyTuple_GET_ITEM(keywords, k);
            int slot = -1;
            for (int i = 0; i < 5; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, kImportArguments[i]) == 0) slot = i;
            }
            if (slot < 0 || slot < positional) {
                PyErr_Format(PyExc_TypeError,
                             "tracked_import() got an unexpected or repeated argument %R", key);
                return nullptr;
            }
            values[slot] = args[positional + k];
        }
        if (values[0] == nullptr) {
            PyErr_SetString(PyExc_TypeError, "tracked_import() missing required argument 'name'");
            return nullptr;
        }
        PyObject* saved = PyDict_GetItemWithError(state.module_dict.ptr(), state.saved_name.ptr());
        if (saved == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "saved_import");
            return nullptr;
        }
        py::object keep_saved = py::reinterpret_borrow<py::object>(saved);
        PyObject* module = PyObject_Vectorcall(saved, values, 5, nullptr);
        if (module == nullptr) return nullptr;
        py::object result = py::reinterpret_steal<py::object>(module);
        report(module);
        return result.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef tracked_import_def = {
    "tracked_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tracked_import)),
    METH_FASTCALL | METH_KEYWORDS,
    "tracked_import(name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
    "builtins.__import__ while the hook is installed: saved_import, then the module it returns is "
    "shown "
    "to the core's plug-in manager (outside the system's own package)."};

bool contains_text(py::handle entry, const char* text) {
    py::object shown = py::str(cached_import("os").attr("fsdecode")(entry));
    return std::strstr(py::str(shown).cast<std::string>().c_str(), text) != nullptr;
}

py::object make_path_hook(py::object replaced) {
    return py::cpp_function(
        [replaced](py::object entry) {
            py::object finder = replaced(entry);
            if (contains_text(entry, "site-packages") || contains_text(entry, "python3"))
                return finder;
            py::list loaders = finder.attr("_loaders");
            check(PyList_Insert(loaders.ptr(), 0, py::make_tuple(".py", hook().loader).ptr()));
            return finder;
        },
        py::name("reloading_path_hook"), py::arg("path"),
        "Makes the file finder of a folder; outside installed packages and the interpreter's "
        "library "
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
        if (PyUnicode_Check(hook_name.ptr()) &&
            py::str(hook_name).cast<std::string>().find("FileFinder") != std::string::npos) {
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
    state.module_dict = py::reinterpret_borrow<py::dict>(module.attr("__dict__"));
    state.builtins_dict =
        py::reinterpret_borrow<py::dict>(cached_import("builtins").attr("__dict__"));
    auto interned = [](const char* text) {
        return py::reinterpret_steal<py::str>(check(PyUnicode_InternFromString(text)));
    };
    state.saved_name = interned("saved_import");
    state.core_name = py::str(nb::constant("CORE_BUILTIN_NAME"));
    PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&state.core_name.ptr()));
    state.manager_name = interned("plugin_manager");
    state.imported_name = interned("on_module_imported");
    state.name_name = interned("__name__");
    module.attr("tracked_import") =
        c_function(tracked_import_def, py::handle(), module.attr("__name__"));
    module.def("install_import_hook", &install_import_hook,
               "Sets builtins.__import__ to tracked_import and, once per process, replaces the "
               "file-finder "
               "path hook by reloading_path_hook at its own index.");
    module.def(
        "restore_import",
        [] { cached_import("builtins").attr("__import__") = hook().module.attr("saved_import"); },
        "Puts saved_import back as builtins.__import__; the path hook stays.");
}

}  // namespace ts::imports
