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
// BaseConfig and lacks the member leaves it to the environment.
py::object config_flag(py::handle config, const char* name) { return py::getattr(config, name, py::none()); }

void settings_init(py::object self, py::object config) {
    self.attr("config") = config;
    py::object env = nb::settings();
    self.attr("full_reload_on_desync") =
        self.attr("prefer_config_value")(env.attr("full_reload_on_desync"), config_flag(config, "full_reload_on_desync"));
    self.attr("verbose") = self.attr("prefer_config_value")(env.attr("verbose"), config_flag(config, "verbose"));
}

}  // namespace

py::object load_user_config() {
    py::object file_name = nb::constant("USER_CONFIG_FILE");
    py::object path = py::module_::import("pathlib").attr("Path")(file_name);
    if (!nb::truthy(path.attr("exists")())) return member(kConfigModule, "BaseConfig")();
    py::object config;
    run_core_error_guarded(
        [&] {
            py::object module = nb::glue("import_from_file")(file_name, py::str("."));
            config = module.attr("Config")();
        },
        true);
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
                        PyErr_SetString(PyExc_RuntimeError, "class value read while it is being made");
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
            .doc("The effective `full_reload_on_desync` and `verbose` of the run: the configuration's\n"
                 "value unless it is None, else the environment setting of the same name.")
            .method("__init__", &settings_init, py::arg("config"))
            .method("prefer_config_value", &prefer_config_value, py::arg("env_value"), py::arg("config_value"))
            .method("__repr__",
                    [](py::object self) {
                        return py::str("CoreSettings(full_reload_on_desync={!r}, verbose={!r})")
                            .format(self.attr("full_reload_on_desync"), self.attr("verbose"));
                    })
            .build();
    module.attr("CoreSettings") = settings;
    module.def("load_user_config", &load_user_config,
               "Loads tessaro_config.py from the working directory and returns its Config(), or a\n"
               "BaseConfig when there is no such file. A failing file ends the process with status 1.");
}

}  // namespace ts::core
