#include "plugins/plugin_manager.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cpython/frames.hpp"
#include "errors/error_guards.hpp"
#include "runtime_utils/streams.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The system's plug-in classes, in the order the manager tries them: the
// submodule below tessaro.reloader, the class name and the class's `name`
// lower-cased (the top-level package that activates it). A manager imports
// the modules only when its class list is first needed: when the program
// first imports one of these frameworks, or when code reads the list.
struct PluginClassEntry {
    const char* module;
    const char* name;
    const char* framework;
};
constexpr PluginClassEntry kPluginClasses[] = {
    {"plugins.flask_plugin", "FlaskPlugin", "flask"},
    {"plugins.pandas_plugin", "PandasPlugin", "pandas"},
    {"plugins.django_plugin", "DjangoPlugin", "django"},
    {"plugins.sqlalchemy_plugin", "SqlAlchemyPlugin", "sqlalchemy"},
};

bool names_a_framework(const std::string& top) {
    for (const PluginClassEntry& entry : kPluginClasses) {
        if (top == entry.framework) return true;
    }
    return false;
}

py::list initial_plugin_classes() {
    py::list classes;
    for (const PluginClassEntry& entry : kPluginClasses) {
        if (entry.module == nullptr) continue;
        classes.append(import_submodule(entry.module).attr(entry.name));
    }
    return classes;
}

// What the import path keeps beside the manager's lists (see the header).
// Holds the waiting classes and nothing that leads back to the manager.
struct ManagerCache {
    py::list waiting;                               // plugin_classes as last seen
    std::vector<std::optional<std::string>> names;  // their names, lower-cased
    py::list nameless;                              // classes reported for their name
    std::unordered_set<const PyObject*> announced;  // ids in announced_modules
    Py_ssize_t announced_count = 0;
    std::unordered_set<const PyObject*> activating;  // classes being created
    // Whether `plugin_classes` is in the manager's namespace yet: until it
    // is, the waiting classes are the system's four and their frameworks
    // are matched from the table, without importing a plug-in module.
    bool classes_listed = false;
};

// The attribute names of the import path, interned once.
struct ManagerNames {
    py::object plugin_classes, announced_modules, cache, dunder_name;
};

const ManagerNames& names() {
    ManagerNames& names = State::get().slot<ManagerNames>();
    if (!names.cache) {
        names.plugin_classes = py::str("plugin_classes");
        names.announced_modules = py::str("announced_modules");
        names.cache = py::str("_cache");
        names.dunder_name = py::str("__name__");
        for (py::object* name :
             {&names.plugin_classes, &names.announced_modules, &names.cache, &names.dunder_name}) {
            PyUnicode_InternInPlace(&name->ptr());
        }
    }
    return names;
}

py::object attribute(py::handle owner, const py::object& name) {
    return py::reinterpret_steal<py::object>(check(PyObject_GetAttr(owner.ptr(), name.ptr())));
}

// The cache lives in a capsule on the manager: the import path reaches it
// with one attribute read and no type lookup.
constexpr const char* kCacheCapsule = "tessaro.plugin_manager_cache";

py::object new_cache() {
    auto* cache = new ManagerCache();
    PyObject* capsule = PyCapsule_New(cache, kCacheCapsule, [](PyObject* self) {
        delete static_cast<ManagerCache*>(PyCapsule_GetPointer(self, kCacheCapsule));
    });
    if (capsule == nullptr) {
        delete cache;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

ManagerCache& cache_of(py::handle manager) {
    py::object capsule = attribute(manager, names().cache);
    void* cache = PyCapsule_GetPointer(capsule.ptr(), kCacheCapsule);
    if (cache == nullptr) throw py::error_already_set();
    return *static_cast<ManagerCache*>(cache);
}

// A new list of the items (py::list of a list would be the same list).
py::list copied(py::handle items) {
    return py::reinterpret_steal<py::list>(check(PySequence_List(items.ptr())));
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Lower-cased as Python's str.lower does; ASCII without a Python call.
std::string lowered(py::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) {
        std::string result = utf8(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return result;
    }
    return utf8(text.attr("lower")());
}

void refresh_waiting(ManagerCache& cache, py::list classes) {
    cache.waiting = copied(classes);
    cache.names.clear();
    for (py::handle cls : cache.waiting) {
        py::object name = py::getattr(cls, "name", py::none());
        if (PyUnicode_Check(name.ptr())) {
            cache.names.emplace_back(lowered(name));
            continue;
        }
        cache.names.emplace_back(std::nullopt);
        if (check(PySequence_Contains(cache.nameless.ptr(), cls.ptr())) == 1) continue;
        cache.nameless.append(cls);
        run_reported([&] {
            PyErr_Format(PyExc_TypeError, "Plugin class %R has no name; it is skipped", cls.ptr());
            throw py::error_already_set();
        });
    }
}

// The module's top-level package name, lower-cased, or none (reported) for
// an object without a text __name__. An ASCII name is cut and lower-cased
// in place, without a new Python string.
std::optional<std::string> top_name(py::handle module) {
    PyObject* found = PyObject_GetAttr(module.ptr(), names().dunder_name.ptr());
    if (found == nullptr) PyErr_Clear();
    py::object name = py::reinterpret_steal<py::object>(found);
    if (!name || !PyUnicode_Check(name.ptr())) {
        run_reported([&] {
            PyErr_Format(PyExc_AssertionError, "Imported module %R has no name", module.ptr());
            throw py::error_already_set();
        });
        return std::nullopt;
    }
    if (PyUnicode_IS_ASCII(name.ptr())) {
        const char* text = static_cast<const char*>(PyUnicode_DATA(name.ptr()));
        std::string top;
        for (const char* c = text; *c != '\0' && *c != '.'; ++c) {
            top.push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
        }
        return top;
    }
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GetLength(name.ptr()), 1);
    if (dot == -2) throw py::error_already_set();
    if (dot < 0) return lowered(name);
    return lowered(
        py::reinterpret_steal<py::object>(check(PyUnicode_Substring(name.ptr(), 0, dot))));
}

void remove_by_identity(py::list items, py::handle item) {
    for (Py_ssize_t i = 0, n = py::len(items); i < n; ++i) {
        if (PyList_GET_ITEM(items.ptr(), i) == item.ptr()) {
            check(PySequence_DelItem(items.ptr(), i));
            return;
        }
    }
}

// Creates, enables and records one plug-in. Its kinds become candidates and
// the guards learn of its memento hooks. A failure of creation or `enable`
// leaves the class waiting.
void activate(py::object manager, py::object cls) {
    ManagerCache& cache = cache_of(manager);
    if (!cache.activating.insert(cls.ptr()).second) return;
    py::object plugin;
    bool created = run_reported([&] {
        plugin = cls(manager);
        plugin.attr("enable")();
    });
    cache_of(manager).activating.erase(cls.ptr());
    if (!created) return;
    manager.attr("plugins").attr("append")(plugin);
    remove_by_identity(manager.attr("plugin_classes"), cls);
    py::object core = manager.attr("core");
    run_reported([&] {
        if (py::len(plugin.attr("get_object_kinds")()) == 0) return;
        py::object index = py::getattr(core, "class_index", py::none());
        if (!index.is_none()) index.attr("rebuild")();
    });
    run_reported([&] {
        py::object injector = py::getattr(core, "code_injector", py::none());
        if (!injector.is_none()) injector.attr("refresh_guards")();
    });
}

// --- who imports -------------------------------------------------------------
//
// Only the user's program activates a plug-in. The debugger imports
// frameworks of its own accord: asked for a frame's variables, pydevd's
// Django form helper imports django.forms, and the Django plug-in used to
// arm every guard for the rest of the session (ten times the cost of a
// call, `__mementos__` in every variables view, an extra stop on leaving
// each function). The importer is the innermost frame that is neither the
// import machinery nor the framework importing its own parts.

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// pydevd's own files: below the folder that holds `_pydevd_bundle`, in one
// of its folders or named pydevd*/pydev_*. Looked up in sys.modules: a
// program that never loaded pydevd has no such frames.
bool is_debugger_file(const std::string& file) {
    py::object bundle = cached_import("sys").attr("modules").attr("get")("_pydevd_bundle");
    if (bundle.is_none()) return false;
    py::object init = py::getattr(bundle, "__file__", py::none());
    if (!PyUnicode_Check(init.ptr())) return false;
    py::object dirname = cached_import("os.path").attr("dirname");
    std::string home = py::str(dirname(dirname(init)));
    if (!lies_below(file, home)) return false;
    std::string rest = file.substr(home.size() + 1);
    for (const char* folder :
         {"_pydevd_bundle/", "_pydev_bundle/", "_pydevd_frame_eval/", "pydevd_plugins/",
          "pydev_ipython/", "pydevd_attach_to_process/", "_pydev_runfiles/"}) {
        if (starts_with(rest, folder)) return true;
    }
    return rest.find('/') == std::string::npos &&
           (starts_with(rest, "pydevd") || starts_with(rest, "pydev_"));
}

bool is_import_machinery(const std::string& file) {
    return starts_with(file, "<frozen importlib") || file.find("/importlib/") != std::string::npos;
}

std::string text_of(py::handle value) {
    return PyUnicode_Check(value.ptr()) ? utf8(value) : std::string();
}

// Whether the program itself imports `top` now. No Python frame at all is
// the engine's own work (its threads, its native code).
bool imported_by_program(const std::string& top) {
    for (Ref<PyFrameObject> frame = cpython::current_frame(); frame;
         frame = cpython::frame_back(frame.get())) {
        std::string file = text_of(cpython::frame_filename(frame.get()));
        if (is_import_machinery(file)) continue;
        py::object name = cpython::frame_globals(frame.get()).attr("get")("__name__");
        std::string module = text_of(name);
        if (module == top || starts_with(module, top + ".")) continue;
        return !is_debugger_file(file) && !lies_below(file, package_folder_text());
    }
    return false;
}

// Whether the manager's namespace holds `plugin_classes`: read once it
// was (the list made on first read, or one assigned).
bool classes_listed(py::handle self, ManagerCache& cache) {
    if (cache.classes_listed) return true;
    PyObject** namespace_ = _PyObject_GetDictPtr(self.ptr());
    if (namespace_ == nullptr || *namespace_ == nullptr) return false;
    PyObject* found = PyDict_GetItemWithError(*namespace_, names().plugin_classes.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    cache.classes_listed = found != nullptr;
    return cache.classes_listed;
}

void activate_matching(py::object self, py::handle module) {
    std::optional<std::string> top;
    if (!classes_listed(self, cache_of(self))) {
        // Only a framework of the table makes the list: its modules are
        // imported now, and the match below activates the plug-in.
        top = top_name(module);
        if (!top || !names_a_framework(*top)) return;
        // Nor for the debugger's own import of a framework.
        if (!imported_by_program(*top)) return;
    }
    py::object classes = attribute(self, names().plugin_classes);
    if (!PyList_Check(classes.ptr()) || PyList_GET_SIZE(classes.ptr()) == 0) return;
    if (!top) top = top_name(module);
    if (!top) return;
    ManagerCache& cache = cache_of(self);
    if (!cache.waiting.equal(classes))
        refresh_waiting(cache, py::reinterpret_borrow<py::list>(classes));
    // A copy: activation runs Python code, which may change the cache.
    std::vector<py::object> matching;
    for (std::size_t i = 0; i < cache.names.size(); ++i) {
        if (cache.names[i] == top) matching.push_back(cache.waiting[i]);
    }
    // The program's later import of the same framework, cached by then,
    // still comes here: the import function reports every import statement.
    if (matching.empty() || !imported_by_program(*top)) return;
    for (py::object& cls : matching) activate(self, cls);
}

// Whether the module was announced; the ids are rebuilt when the list was
// edited from outside.
bool announced(ManagerCache& cache, py::list modules, py::handle module) {
    Py_ssize_t count = py::len(modules);
    if (count != cache.announced_count) {
        cache.announced.clear();
        for (py::handle entry : modules) cache.announced.insert(entry.ptr());
        cache.announced_count = count;
    }
    return cache.announced.count(module.ptr()) != 0;
}

void on_module_imported(py::object self, py::object module) {
    activate_matching(self, module);
    py::list modules = attribute(self, names().announced_modules);
    if (announced(cache_of(self), modules, module)) return;
    for (py::handle plugin : copied(self.attr("plugins"))) {
        run_reported([&] { plugin.attr("on_module_imported")(module); });
    }
    modules.append(module);
    ManagerCache& cache = cache_of(self);
    cache.announced.insert(module.ptr());
    cache.announced_count = py::len(modules);
}

// Calls one hook of every active plug-in, in activation order.
template <class... Args>
void fan_out(py::handle self, const char* hook, const Args&... args) {
    for (py::handle plugin : copied(self.attr("plugins"))) {
        run_reported([&] { plugin.attr(hook)(args...); });
    }
}

py::list collect_object_kinds(py::object self) {
    py::list result;
    for (py::handle plugin : copied(self.attr("plugins"))) {
        run_reported([&] {
            py::list kinds(plugin.attr("get_object_kinds")());
            py::object name = plugin.attr("name");
            for (py::handle kind : kinds) kind.attr("namespace") = name;
            for (py::handle kind : kinds) result.append(kind);
        });
    }
    return result;
}

// The manager's patch scope: the scopes of every active plug-in, all made
// before any is entered, each with the pair the manager received. Entering
// takes each scope's pair in turn; leaving goes in reverse order of
// entering, so that two scopes patching one attribute put back the
// original, and every entered scope is left even when one of them fails
// (the first such failure is raised after the last).
void leave_scopes(py::handle self, py::handle type, py::handle value, py::handle traceback) {
    py::list entered = self.attr("_entered");
    std::optional<py::error_already_set> failure;
    for (Py_ssize_t i = py::len(entered) - 1; i >= 0; --i) {
        try {
            entered[i].attr("__exit__")(type, value, traceback);
        } catch (py::error_already_set& error) {
            if (!failure) failure.emplace(std::move(error));
        }
    }
    entered.attr("clear")();
    if (failure) throw *failure;
}

py::object enter_scopes(py::object self) {
    py::tuple pair = self.attr("_pair");
    py::list entered = self.attr("_entered");
    try {
        for (py::handle scope : copied(self.attr("_scopes"))) {
            py::object produced = scope.attr("__enter__")();
            entered.append(scope);
            py::tuple values = py::tuple(produced);
            if (py::len(values) != 2) {
                PyErr_Format(PyExc_ValueError, "A patch scope must give two values, %R gave %zd",
                             scope.ptr(), py::len(values));
                throw py::error_already_set();
            }
            pair = values;
        }
    } catch (py::error_already_set& error) {
        py::handle trace = error.trace();
        leave_scopes(self, error.type(), error.value(), trace ? trace : py::none());
        throw;
    }
    return pair;
}

py::object build_scopes_class(py::module_& module) {
    return ClassBuilder(module, "PatchScopes")
        .doc("The manager's patch scope over the scopes of every active plug-in.")
        .method(
            "__init__",
            [](py::object self, py::object scopes, py::object first, py::object second) {
                self.attr("_scopes") = copied(scopes);
                self.attr("_pair") = py::make_tuple(first, second);
                self.attr("_entered") = py::list();
            },
            py::arg("scopes"), py::arg("first"), py::arg("second"))
        .method("__enter__", &enter_scopes)
        .method(
            "__exit__",
            [](py::object self, py::object type, py::object value, py::object traceback) {
                leave_scopes(self, type, value, traceback);
                return false;
            },
            py::arg("type"), py::arg("value"), py::arg("traceback"))
        .build();
}

// The list of waiting classes is made on first read and kept in the
// manager's namespace (functools.cached_property), so a manager whose program
// imports no framework never imports a plug-in module.
py::object lazy_plugin_classes() {
    py::cpp_function make(
        [](py::object self) {
            py::list classes = initial_plugin_classes();
            cache_of(self).classes_listed = true;
            return classes;
        },
        py::name("plugin_classes"));
    return cached_import("functools").attr("cached_property")(make);
}

py::object manager_repr(py::object self) {
    return py::str("{}(plugins={!r}, plugin_classes={!r})")
        .format(py::type::of(self).attr("__qualname__"), self.attr("plugins"),
                self.attr("plugin_classes"));
}

py::object build_manager(py::module_& module, py::object scopes_class) {
    py::object cls =
        ClassBuilder(module, "FrameworkPluginManager")
            .doc(
                "Creates the framework plug-ins when the program first imports their library,\n"
                "tells them of every new module once, relays the core's reload events and\n"
                "gathers their object kinds. A failing plug-in is reported and skipped.")
            .attr("plugin_classes", lazy_plugin_classes())
            .method(
                "__init__",
                [](py::object self, py::object core) {
                    self.attr("core") = core;
                    self.attr("plugins") = py::list();
                    self.attr("announced_modules") = py::list();
                    self.attr("_cache") = new_cache();
                },
                py::arg("core"))
            .method("__repr__", &manager_repr)
            .method("start", [](py::object) {})
            .method("on_module_imported", &on_module_imported, py::arg("module"))
            .method(
                "patch_scope",
                [scopes_class](py::object self, py::object first, py::object second) {
                    py::list scopes;
                    for (py::handle plugin : copied(self.attr("plugins"))) {
                        scopes.append(plugin.attr("patch_scope")(first, second));
                    }
                    return scopes_class(scopes, first, second);
                },
                py::arg("first"), py::arg("second"))
            .method(
                "on_before_reload",
                [](py::object self, py::object path) { fan_out(self, "on_before_reload", path); },
                py::arg("path"))
            .method(
                "on_other_modify",
                [](py::object self, py::object path) { fan_out(self, "on_other_modify", path); },
                py::arg("path"))
            .method(
                "on_after_reload",
                [](py::object self, py::object path, py::object actions) {
                    fan_out(self, "on_after_reload", path, actions);
                },
                py::arg("path"), py::arg("actions"))
            .method("collect_object_kinds", &collect_object_kinds)
            .build();
    return cls;
}

}  // namespace

void register_plugin_manager(py::module_& plugins_package) {
    py::module_ module = make_submodule(plugins_package, "plugin_manager",
                                        "The framework plug-in manager and the list of plug-ins.");
    module.def("initial_plugin_classes", &initial_plugin_classes,
               "A new list of the system's plug-in classes, in the order they are tried.");
    py::object scopes_class = build_scopes_class(module);
    module.attr("PatchScopes") = scopes_class;
    module.attr("FrameworkPluginManager") = build_manager(module, scopes_class);
    set_all(module, {"FrameworkPluginManager", "initial_plugin_classes"});
}

}  // namespace ts
