#include "environ.hpp"

#include <cmath>

#include "context/logging_facility.hpp"
#include "errors/neighbours.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The longest period accepted, in seconds. A period is a wait of a timer
// thread, and a wait longer than the platform's limit (threading.TIMEOUT_MAX,
// about 292 years) raised OverflowError in that thread at the first save,
// after which no edit was ever applied. An hour is already far past any use.
constexpr double kLongestPeriod = 3600;

struct SettingsClasses {
    py::object period_var;
    py::object flag_var;
    py::object package_path_var;
};

SettingsClasses& settings_classes() { return built_slot("environ", &SettingsClasses::period_var); }

// super(cls, self), the next conversion on the MRO.
py::object next_of(py::handle cls, py::handle self) {
    py::object super_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(cls, self);
}

// A refused text leaves the default in place (the variable's _init_value
// takes the default for None).
py::object refuse_text(py::handle variable, py::handle text, const char* accepted) {
    warn_setting(variable.attr("_get_env_name")(), text, accepted,
                 py::str("using the default {}").format(py::str(variable.attr("_default"))));
    return py::none();
}

py::object period_from_text(py::object self, py::object env_value) {
    py::object value;
    const char* accepted = "a number of seconds from 0 to 3600";
    try {
        value = next_of(settings_classes().period_var, self).attr("_from_str")(env_value);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return refuse_text(self, env_value, accepted);
    }
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestPeriod) {
        return refuse_text(self, env_value, accepted);
    }
    return value;
}

// Only the exact texts are taken: "yes", "1" or "true" used to read as
// False without a word, which turned a setting off that the user meant on.
py::object flag_from_text(py::object self, py::object env_value) {
    if (env_value.equal(py::str("True"))) return py::bool_(true);
    if (env_value.equal(py::str("False"))) return py::bool_(false);
    return refuse_text(self, env_value, "True or False");
}

// The text is kept whole, as the core splits it; an entry that names nothing
// is said here, once, and the core leaves it out.
py::object package_path_from_text(py::object self, py::object env_value) {
    py::module_ os = cached_import("os");
    py::object exists = os.attr("path").attr("exists");
    for (py::handle entry : env_value.attr("split")(os.attr("pathsep"))) {
        if (py::len(entry) == 0 || neighbours::truthy(exists(entry))) continue;
        warn_setting(self.attr("_get_env_name")(), entry, "an existing path",
                     py::str("it is left out"));
    }
    return env_value;
}

// An environment variable class whose conversion checks the text, set as
// the module's attribute `name`.
py::object checked_var_class(py::module_& module, const char* name, const char* doc,
                             py::object (*convert)(py::object, py::object)) {
    py::object env_var = py::module_::import("tessaro.reloader.varbank.environ").attr("EnvVar");
    py::object made = ClassBuilder(module, name, py::make_tuple(env_var))
                          .doc(doc)
                          .method("_from_str", convert, py::arg("env_value"))
                          .build();
    module.attr(name) = made;
    return made;
}

constexpr const char* module_doc =
    "The user's environment settings.\n"
    "\n"
    "`env` is read once, when this module is built: TS_VERBOSE, TS_DEBUGGERSPEEDUPS,\n"
    "TS_CACHING, TESSARO_PATH (raw), TS_EVENTSGRACEPERIOD, TS_MERGEEVENTSPERIOD,\n"
    "TS_FULLRELOADONDESYNC, TS_PAGERELOADONSTART and TS_PRINTLOGO. A boolean is the text\n"
    "True or False, a period a number of seconds from 0 to 3600; any other text is refused\n"
    "with a warning that names it, and the default is used. An entry of TESSARO_PATH that\n"
    "names no existing path is reported the same way.";

}  // namespace

void warn_setting(py::handle env_name, py::handle text, const char* accepted, py::handle outcome) {
    py::str message = py::str("Setting \"{}\" holds \"{}\", which is not {}; {}")
                          .format(py::str(env_name), py::str(text), accepted, py::str(outcome));
    py::dict extra;
    extra["variable"] = env_name;
    extra["text"] = text;
    shared_logger().attr("warning")(message, py::arg("extra") = extra);
    // The log alone is silent on the console. The process the user started
    // says it; a child it launched reads the same environment, and saying it
    // again on every restart would bury the program's own output.
    if (!neighbours::truthy(neighbours::glue("is_launched_child")()))
        neighbours::glue("print_error")(message);
}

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

    SettingsClasses& classes = settings_classes();
    classes.period_var = checked_var_class(
        module, "PeriodVar",
        "A number of seconds read from the environment; a text that is not a number from\n"
        "0 to 3600 is reported and leaves the default in place.",
        &period_from_text);
    classes.flag_var = checked_var_class(
        module, "FlagVar",
        "A boolean read from the environment: the text True or False; any other text is\n"
        "reported and leaves the default in place.",
        &flag_from_text);
    classes.package_path_var = checked_var_class(
        module, "PackagePathVar",
        "Folders joined by os.pathsep, read from the environment as they are; an entry\n"
        "that names no existing path is reported, and the core leaves it out.",
        &package_path_from_text);
    py::object period_var = classes.period_var;
    py::object flag_var = classes.flag_var;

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
            .attr("verbose", flag_var(py::arg("default") = true))
            .attr("debugger_speedups", flag_var(py::arg("default") = true))
            .attr("caching", flag_var(py::arg("default") = true))
            .attr("tessaro_path",
                  classes.package_path_var(py::arg("default") = py::str(""), py::arg("raw") = true))
            .attr("events_grace_period", period_var(py::arg("default") = 0.7))
            .attr("merge_events_period", period_var(py::arg("default") = 0.1))
            .attr("full_reload_on_desync", flag_var(py::arg("default") = false))
            .attr("page_reload_on_start", flag_var(py::arg("default") = true))
            .attr("print_logo", flag_var(py::arg("default") = true))
            .build();

    module.attr("env") = module.attr("PubEnv")(py::arg("name") = "ts", py::arg("load") = true);
}

}  // namespace ts
