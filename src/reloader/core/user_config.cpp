#include "core/user_config.hpp"

#include "core/core_support.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::core {

namespace {

// Kept in the descriptor, which lives in the class's dict: the value goes with
// the class, not with a static.
struct LazyClassValue {
    py::object factory;
    py::object value;
    bool made = false;
    bool making = false;
};

py::object prefer_config_value(py::object, py::object env_value, py::object config_value) {
    return config_value.is_none() ? env_value : config_value;
}

// The configuration's own value of a flag; a Config that does not derive from
// BaseConfig and lacks the member leaves it to the environment. Anything but
// True, False or None is refused: 'yes' or 3 used to be taken by truth
// value without a word.
py::object config_flag(py::handle config, const char* name) {
    py::object value = py::getattr(config, name, py::none());
    if (!value.is_none() && !PyBool_Check(value.ptr()))
        refuse_config_value(name, value, "True, False or None");
    return value;
}

void settings_init(py::object self, py::object config) {
    self.attr("config") = config;
    py::object env = nb::settings();
    self.attr("full_reload_on_desync") = self.attr("prefer_config_value")(
        env.attr("full_reload_on_desync"), config_flag(config, "full_reload_on_desync"));
    self.attr("verbose") =
        self.attr("prefer_config_value")(env.attr("verbose"), config_flag(config, "verbose"));
}

}  // namespace

void refuse_config_value(const char* name, py::handle value, const char* accepted) {
    // reprlib keeps the line one line for a long list or a long text; its
    // default width would cut a class's dotted name.
    py::object shortener = py::module_::import("reprlib").attr("Repr")();
    shortener.attr("maxother") = 80;
    shortener.attr("maxstring") = 80;
    py::object shown = shortener.attr("repr")(value);
    py::str message =
        py::str("Setting \"{}\" in {} holds {}, which is not {}")
            .format(py::str(name).equal(py::str("Config")) ? py::str("Config")
                                                           : py::str("Config.") + py::str(name),
                    nb::constant("USER_CONFIG_FILE"), shown, accepted);
    PyErr_SetObject(error_types().abort.ptr(), error_types().abort(message).ptr());
    throw py::error_already_set();
}

void check_config_globs(py::handle config) {
    for (const char* name : {"watched_paths", "ignored_paths"}) {
        py::object globs = config.attr(name);
        // A list, changed in place by the core (watched_paths) and copied by
        // the watcher; a text or None used to end in an internal traceback.
        bool fits = PyList_Check(globs.ptr());
        for (size_t index = 0; fits && index < py::len(globs); ++index) {
            fits = PyUnicode_Check(py::reinterpret_borrow<py::list>(globs)[index].ptr());
        }
        if (!fits) refuse_config_value(name, globs, "a list of glob texts");
    }
}

py::object load_user_config() {
    py::object file_name = nb::constant("USER_CONFIG_FILE");
    py::object path = py::module_::import("pathlib").attr("Path")(file_name);
    if (!nb::truthy(path.attr("exists")())) return member(kConfigModule, "BaseConfig")();
    py::object config;
    py::object made_by;
    run_core_error_guarded(
        [&] {
            py::object module = nb::glue("import_from_file")(file_name, py::str("."));
            made_by = module.attr("Config");
            config = made_by();
        },
        true);
    // Every reader relies on BaseConfig's members and hooks; a Config of its
    // own making used to fail later in an internal traceback.
    if (!py::isinstance(config, member(kConfigModule, "BaseConfig"))) {
        refuse_config_value("Config", made_by,
                            "a class derived from tessaro.reloader.config.BaseConfig");
    }
    return config;
}

py::object lazy_class_value(py::module_& module, py::object factory, const char* doc) {
    py::object descriptor = module.attr("_LazyClassValue")();
    LazyClassValue& slot = descriptor.cast<LazyClassValue&>();
    slot.factory = std::move(factory);
    descriptor.attr("__doc__") = doc;
    return descriptor;
}

void bind_user_config(py::module_& module) {
    py::class_<LazyClassValue>(module, "_LazyClassValue", py::dynamic_attr())
        .def(py::init<>())
        .def(
            "__get__",
            [](LazyClassValue& self, py::object instance, py::object owner) -> py::object {
                if (!self.made) {
                    // A factory that reads the value it is making would
                    // recurse without end; say so instead.
                    if (self.making) {
                        PyErr_SetString(PyExc_RuntimeError,
                                        "class value read while it is being made");
                        throw py::error_already_set();
                    }
                    if (owner.is_none()) owner = py::type::of(instance);
                    self.making = true;
                    try {
                        self.value = self.factory(owner);
                    } catch (...) {
                        self.making = false;
                        throw;
                    }
                    self.making = false;
                    self.made = true;
                }
                return self.value;
            },
            py::arg("instance"), py::arg("owner") = py::none());

    py::object settings =
        ClassBuilder(module, "CoreSettings")
            .doc(
                "The effective `full_reload_on_desync` and `verbose` of the run: the "
                "configuration's\n"
                "value unless it is None, else the environment setting of the same name.")
            .method("__init__", &settings_init, py::arg("config"))
            .method("prefer_config_value", &prefer_config_value, py::arg("env_value"),
                    py::arg("config_value"))
            .method("__repr__",
                    [](py::object self) {
                        return py::str("CoreSettings(full_reload_on_desync={!r}, verbose={!r})")
                            .format(self.attr("full_reload_on_desync"), self.attr("verbose"));
                    })
            .build();
    module.attr("CoreSettings") = settings;
    module.def(
        "load_user_config", &load_user_config,
        "Loads tessaro_config.py from the working directory and returns its Config(), or a\n"
        "BaseConfig when there is no such file. A failing file ends the process with status 1.");
}

}  // namespace ts::core
