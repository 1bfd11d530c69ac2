// RunProfile and DevSwitches are genuine Python classes that declare their
// fields by annotation only, so a record made other than by the accessor has
// none of them (reading `test_kind` of a bare RunProfile() raises
// AttributeError). `dev` is the exception: one DevSwitches, made with the
// class and shared by every record. The accessor rebuilds a record on every
// call and writes the shared `dev` fields back to off each time, so a change
// a caller makes to `dev` lasts until the next call only.
#include "context/run_profile.hpp"

#include <array>

#include "context/lookup.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Field names in declaration order.
constexpr std::array<const char*, 14> kDevFields = {
    "attach_debugger",   "debugger_port",      "peekhole_root", "start_peekhole",
    "peekhole_port",     "peekhole_timeout",   "log_file",      "fail_source_processing",
    "fail_injection",    "fail_startup",       "fail_reload",   "fail_frame_reload",
    "full_reload_delay", "force_frame_engine",
};
constexpr std::array<const char*, 4> kProfileNoneFields = {"test_kind", "console_log", "debug",
                                                           "raw_paths"};

struct RunProfileState {
    py::object profile_class;
    py::object dev_name;
    py::object debug_logging_name;
    py::object exit_delay_name;
    std::array<py::object, kDevFields.size()> dev_names;
    std::array<py::object, kProfileNoneFields.size()> none_names;
};

py::object interned(const char* text) {
    return py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(text)));
}

void set_field(py::handle target, const py::object& name, PyObject* value) {
    check(PyObject_SetAttr(target.ptr(), name.ptr(), value));
}

// The accessor. Called per check all over the system, so it only allocates
// the record and makes its 19 assignments, with names interned once.
py::object build_profile() {
    auto& state = State::get().slot<RunProfileState>();
    py::object profile = state.profile_class();
    // `dev` is read from the class each time, as a class attribute lookup.
    py::object dev = py::reinterpret_steal<py::object>(
        check(PyObject_GetAttr(state.profile_class.ptr(), state.dev_name.ptr())));
    for (const auto& name : state.dev_names) set_field(dev, name, Py_None);
    for (const auto& name : state.none_names) set_field(profile, name, Py_None);
    set_field(profile, state.debug_logging_name, Py_False);
    set_field(profile, state.exit_delay_name, Py_None);
    return profile;
}

}  // namespace

py::object current_profile() { return loaded_module(kRunProfileModule).attr("current_profile")(); }

void register_run_profile(py::module_& context_package) {
    py::module_ module = make_submodule(context_package, "run_profile",
                                        "The run profile of developer and test switches.");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object optional = typing.attr("Optional");
    py::object any_path = typing.attr(
        "Union")[py::make_tuple(builtins.attr("str"), py::module_::import("os").attr("PathLike"))];
    py::object flag = optional[builtins.attr("bool")];
    py::object port = optional[builtins.attr("int")];
    py::object seconds = optional[builtins.attr("float")];
    py::object path = optional[any_path];
    py::object test_kind =
        py::module_::import("tessaro.reloader.errors.test_hooks").attr("TestKind");

    py::object dev_class = ClassBuilder(module, "DevSwitches")
                               .doc("Developer and test switches, reached through RunProfile.dev.")
                               .annotation("attach_debugger", flag)
                               .annotation("debugger_port", port)
                               .annotation("peekhole_root", path)
                               .annotation("start_peekhole", flag)
                               .annotation("peekhole_port", port)
                               .annotation("peekhole_timeout", seconds)
                               .annotation("log_file", path)
                               .annotation("fail_source_processing", flag)
                               .annotation("fail_injection", flag)
                               .annotation("fail_startup", flag)
                               .annotation("fail_reload", flag)
                               .annotation("fail_frame_reload", flag)
                               .annotation("full_reload_delay", seconds)
                               .annotation("force_frame_engine", flag)
                               .build();
    py::object profile_class =
        ClassBuilder(module, "RunProfile")
            .doc("Developer and test switches; made complete only by current_profile().")
            .annotation("test_kind", optional[test_kind])
            .annotation("console_log", flag)
            .annotation("debug", flag)
            .annotation("raw_paths", flag)
            .annotation("debug_logging", builtins.attr("bool"))
            .annotation("exit_delay", seconds)
            .annotation("dev", dev_class)
            .attr("dev", dev_class())
            .build();
    module.attr("DevSwitches") = dev_class;
    module.attr("RunProfile") = profile_class;

    auto& state = State::get().slot<RunProfileState>();
    state.profile_class = profile_class;
    state.dev_name = interned("dev");
    state.debug_logging_name = interned("debug_logging");
    state.exit_delay_name = interned("exit_delay");
    for (size_t i = 0; i < kDevFields.size(); ++i) state.dev_names[i] = interned(kDevFields[i]);
    for (size_t i = 0; i < kProfileNoneFields.size(); ++i) {
        state.none_names[i] = interned(kProfileNoneFields[i]);
    }

    module.def("current_profile", &build_profile,
               "Returns a new RunProfile with every switch off; resets the shared dev record.");
    set_all(module, {"current_profile"});
}

}  // namespace ts
