#include "environ.hpp"

#include <cmath>

#include "context/logging_facility.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

struct SettingsClasses {
    py::object period_var;
};

SettingsClasses& settings_classes() { return built_slot("environ", &SettingsClasses::period_var); }

// super(PeriodVar, self), the next conversion on the MRO.
py::object next_of_period(py::handle self) {
    py::object super_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(settings_classes().period_var, self);
}

// A bad number must not stop the program from starting: it is reported and
// the default takes its place.
void warn_bad_period(py::handle variable, py::handle text) {
    py::object env_name = variable.attr("_get_env_name")();
    py::str message =
        py::str(
            "Setting \"{}\" holds \"{}\", which is not a number of seconds (finite, not "
            "negative); using the default {}")
            .format(py::str(env_name), py::str(text), py::str(variable.attr("_default")));
    py::object logger = shared_logger();
    py::dict extra;
    extra["variable"] = env_name;
    extra["text"] = text;
    logger.attr("warning")(message, py::arg("extra") = extra);
}

constexpr const char* module_doc =
    "The user's environment settings.\n"
    "\n"
    "`env` is read once, when this module is built: TS_VERBOSE, TS_DEBUGGERSPEEDUPS,\n"
    "TS_CACHING, TESSARO_PATH (raw), TS_EVENTSGRACEPERIOD, TS_MERGEEVENTSPERIOD,\n"
    "TS_FULLRELOADONDESYNC, TS_PAGERELOADONSTART and TS_PRINTLOGO. Booleans are true only\n"
    "for the exact text \"True\". A period that is not a finite number of seconds, or is\n"
    "negative, is logged as a warning and its default is used.";

}  // namespace

void bind_environ_settings(py::module_& extension) {
    py::module_ module = make_submodule(extension, "environ", module_doc);
    // Registered before this module, so it may be used while this runs.
    py::object varbank = py::module_::import("tessaro.reloader.varbank");
    py::object env_var = varbank.attr("env_var");
    module.attr("EnvGroup") = varbank.attr("EnvGroup");
    module.attr("Environ") = varbank.attr("Environ");
    module.attr("env_var") = env_var;
    set_all(module, {"PubEnv", "env"});

    py::object builtins = cached_import("builtins");
    py::object bool_type = builtins.attr("bool");
    py::object float_type = builtins.attr("float");

    py::object env_var_class =
        py::module_::import("tessaro.reloader.varbank.environ").attr("EnvVar");
    settings_classes().period_var =
        ClassBuilder(module, "PeriodVar", py::make_tuple(env_var_class))
            .doc(
                "A number of seconds read from the environment; a text that is not a finite,\n"
                "non-negative number is reported and leaves the default in place.")
            .method(
                "_from_str",
                [](py::object self, py::object env_value) -> py::object {
                    py::object value;
                    try {
                        value = next_of_period(self).attr("_from_str")(env_value);
                    } catch (py::error_already_set& error) {
                        if (!error.matches(PyExc_ValueError)) throw;
                        warn_bad_period(self, env_value);
                        return py::none();
                    }
                    double seconds = PyFloat_AsDouble(value.ptr());
                    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                    if (!std::isfinite(seconds) || seconds < 0) {
                        warn_bad_period(self, env_value);
                        return py::none();
                    }
                    return value;
                },
                py::arg("env_value"))
            .build();
    py::object period_var = settings_classes().period_var;
    module.attr("PeriodVar") = period_var;

    module.attr("PubEnv") =
        ClassBuilder(module, "PubEnv", py::make_tuple(varbank.attr("Environ")))
            .doc("The settings a user sets in the environment before a run.")
            .annotation("verbose", bool_type)
            .annotation("debugger_speedups", bool_type)
            .annotation("caching", cached_import("typing").attr("Optional")[bool_type])
            .annotation("tessaro_path", builtins.attr("str"))
            .annotation("events_grace_period", float_type)
            .annotation("merge_events_period", float_type)
            .annotation("full_reload_on_desync", bool_type)
            .annotation("page_reload_on_start", bool_type)
            .annotation("print_logo", bool_type)
            .attr("verbose", env_var(true))
            .attr("debugger_speedups", env_var(true))
            .attr("caching", env_var(true))
            .attr("tessaro_path", env_var(py::str(""), py::arg("raw") = true))
            .attr("events_grace_period", period_var(py::arg("default") = 0.7))
            .attr("merge_events_period", period_var(py::arg("default") = 0.1))
            .attr("full_reload_on_desync", env_var(false))
            .attr("page_reload_on_start", env_var(true))
            .attr("print_logo", env_var(true))
            .build();

    module.attr("env") = module.attr("PubEnv")(py::arg("name") = "ts", py::arg("load") = true);
}

}  // namespace ts
