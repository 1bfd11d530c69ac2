#include "support/submodule.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts {

namespace {

constexpr std::string_view kExtensionName = "tessaro.reloader";

enum class BuildState { pending, built, failed };

struct EntryState {
    BuildState state = BuildState::pending;
    int builds = 0;
    // The error of a failed build, raised again by every later import: a
    // second build could only fail differently (its native classes are
    // already registered), and a half-built module must never be handed out.
    py::object error_type, error_value, error_trace;
};

struct SubmoduleTable {
    const SubmoduleEntry* entries = nullptr;
    std::vector<EntryState> states;
    // Full dotted name -> index into entries.
    std::unordered_map<std::string, std::size_t> index;
};

SubmoduleTable& table() { return State::get().slot<SubmoduleTable>(); }

// The entry of a full dotted name, or -1.
long find_entry(std::string_view full) {
    SubmoduleTable& submodules = table();
    auto found = submodules.index.find(std::string(full));
    return found == submodules.index.end() ? -1 : static_cast<long>(found->second);
}

py::handle sys_modules() { return PyImport_GetModuleDict(); }

// The module-level __getattr__ of a package: a listed child is imported on
// first access (the import system then binds it on the package, so this runs
// once per child); anything else is the usual AttributeError. A plain C
// function, not a bound one: the import system and hasattr() ask packages for
// names they lack dozens of times at start, and each miss must stay a Python
// error set and returned, with no C++ exception thrown and unwound.
PyObject* package_getattr_call(PyObject* package, PyObject* name) noexcept {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "__getattr__(): name must be str, not %s",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    try {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text == nullptr) return nullptr;
        const char* package_text = PyUnicode_AsUTF8(package);
        if (package_text == nullptr) return nullptr;
        std::string full(package_text);
        full.append(".").append(text, static_cast<std::size_t>(size));
        if (find_entry(full) < 0) {
            PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", package, name);
            return nullptr;
        }
        return PyImport_ImportModule(full.c_str());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef package_getattr_def{"__getattr__", package_getattr_call, METH_O,
                                "__getattr__(name: str) -> object\n"};

py::object package_getattr(std::string package) {
    return c_function(package_getattr_def, py::str(package));
}

[[noreturn]] void raise_stored(const EntryState& entry) {
    PyErr_Restore(entry.error_type.inc_ref().ptr(), entry.error_value.inc_ref().ptr(),
                  entry.error_trace.inc_ref().ptr());
    throw py::error_already_set();
}

void build_entry(py::object /*self*/, py::module_ module) {
    std::string full = py::str(module.attr("__name__")).cast<std::string>();
    long at = find_entry(full);
    if (at < 0) throw py::import_error("not a submodule of the engine: " + full);
    SubmoduleTable& submodules = table();
    EntryState& entry = submodules.states[static_cast<std::size_t>(at)];
    // Built already: importlib.reload() executes a module again, which the
    // native classes cannot take.
    if (entry.state == BuildState::built) return;
    if (entry.state == BuildState::failed) raise_stored(entry);

    const SubmoduleEntry& spec = submodules.entries[at];
    std::string parent_name = full.substr(0, full.rfind('.'));
    py::module_ parent = py::reinterpret_borrow<py::module_>(sys_modules()[parent_name.c_str()]);
    ++entry.builds;
    try {
        try {
            if (spec.build != nullptr) spec.build(parent);
        } catch (py::error_already_set&) {
            throw;
        } catch (py::builtin_exception& error) {
            error.set_error();
            throw py::error_already_set();
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set& error) {
        entry.state = BuildState::failed;
        entry.error_type = error.type();
        entry.error_value = error.value();
        entry.error_trace = error.trace();
        // The import system drops the module from sys.modules; the parent must
        // not keep it either.
        const char* child = full.c_str() + parent_name.size() + 1;
        // Read from the namespace: a plain getattr would reach the package's
        // __getattr__ and import the failed module again.
        PyObject* names = PyModule_GetDict(parent.ptr());
        if (PyDict_GetItemString(names, child) == module.ptr())
            check(PyDict_DelItemString(names, child));
        throw;
    }
    entry.state = BuildState::built;
}

// The finder and loader of the listed submodules (one object, as
// importlib's own BuiltinImporter is both).
struct SubmoduleFinder {};

py::object find_spec(py::object self, py::str fullname, py::handle /*path*/,
                     py::handle /*target*/) {
    // First on sys.meta_path, so asked about every import the program makes:
    // anything outside the extension is turned away without a copy or a hash.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(fullname.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    std::string_view full(text, static_cast<std::size_t>(size));
    if (!full.starts_with(kExtensionName) || full.size() <= kExtensionName.size() ||
        full[kExtensionName.size()] != '.') {
        return py::none();
    }
    long at = find_entry(full);
    if (at < 0) return py::none();
    bool is_package = table().entries[at].kind == ModuleKind::package;
    // The frozen bootstrap is always loaded: no import of importlib here.
    py::object spec_class = sys_modules()["_frozen_importlib"].attr("ModuleSpec");
    return spec_class(fullname, self, py::arg("is_package") = is_package);
}

py::object create_module(py::object /*self*/, py::object spec) {
    py::str name = spec.attr("name");
    py::module_ module = py::reinterpret_steal<py::module_>(check(PyModule_NewObject(name.ptr())));
    if (!spec.attr("submodule_search_locations").is_none()) {
        module.attr("__getattr__") = package_getattr(name.cast<std::string>());
    }
    return module;
}

}  // namespace

void install_submodules(py::module_ extension, const SubmoduleEntry* entries, std::size_t count) {
    SubmoduleTable& submodules = table();
    submodules.entries = entries;
    submodules.states.assign(count, EntryState{});
    std::string prefix = std::string(kExtensionName) + ".";
    for (std::size_t i = 0; i < count; ++i) submodules.index.emplace(prefix + entries[i].name, i);

    py::class_<SubmoduleFinder>(extension, "_SubmoduleFinder")
        .def(py::init<>())
        .def("find_spec", &find_spec, py::arg("fullname"), py::arg("path") = py::none(),
             py::arg("target") = py::none())
        .def("create_module", &create_module, py::arg("spec"))
        .def("exec_module", &build_entry, py::arg("module"))
        .def("builds", [](py::object) {
            // For tests: how often each submodule's build ran.
            py::dict counts;
            SubmoduleTable& all = table();
            for (const auto& [name, at] : all.index) counts[py::str(name)] = all.states[at].builds;
            return counts;
        });
    py::object finder = extension.attr("_SubmoduleFinder")();
    // First, so that a listed name never costs a walk of the path finders.
    py::list meta_path = py::reinterpret_borrow<py::list>(PySys_GetObject("meta_path"));
    meta_path.insert(0, finder);
    extension.attr("__getattr__") = package_getattr(std::string(kExtensionName));
}

py::module_ make_submodule(py::handle parent, const char* name, const char* doc) {
    std::string full = py::str(parent.attr("__name__")).cast<std::string>() + "." + name;
    py::handle modules = sys_modules();
    if (PyObject* existing = PyDict_GetItemString(modules.ptr(), full.c_str())) {
        py::module_ module = py::reinterpret_borrow<py::module_>(existing);
        if (doc != nullptr && !py::bool_(py::getattr(module, "__doc__", py::none()))) {
            module.attr("__doc__") = py::str(doc);
        }
        return module;
    }
    // A listed module that is not built yet is built through the finder, so
    // that it is filled by its own build and nowhere else.
    if (find_entry(full) < 0) throw py::import_error("no registration entry names " + full);
    return py::reinterpret_steal<py::module_>(check(PyImport_ImportModule(full.c_str())));
}

py::module_ import_submodule(const char* name) {
    std::string full = std::string(kExtensionName) + "." + name;
    // The extension registers its submodules in sys.modules whole: found
    // there, one is taken without __import__ (and an import hook's wrapper
    // of it) on each of the walks' many calls.
    py::str key(full);
    PyObject* found = PyImport_GetModule(key.ptr());
    if (found != nullptr && found != Py_None) return py::reinterpret_steal<py::module_>(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::module_>(check(PyImport_ImportModule(full.c_str())));
}

void set_all(py::handle module, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* name : names) all.append(name);
    module.attr("__all__") = all;
}

void reexport_all(py::handle target, py::handle source) {
    for (py::handle name : source.attr("__all__")) {
        py::setattr(target, name, py::getattr(source, name));
    }
}

}  // namespace ts
