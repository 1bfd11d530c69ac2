#include "config.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The types a hook's parameters are annotated with. They are made when a
// hook's signature or annotations are first read (or the hook is first
// called), not when the module is built: the actions' type comes from the
// public module, which a start-up need not load.
enum class ParamType { str_list, path_list, path, action_list };

py::object annotation_of(ParamType type) {
    py::object list_of = py::module_::import("typing").attr("List");
    py::object path_type = py::module_::import("pathlib").attr("Path");
    switch (type) {
        case ParamType::str_list:
            return list_of[py::module_::import("builtins").attr("str")];
        case ParamType::path_list:
            return list_of[path_type];
        case ParamType::path:
            return path_type;
        case ParamType::action_list:
            return list_of[py::module_::import("tessaro.reloader.public").attr("Action")];
    }
    return py::none();
}

// A hook of BaseConfig: does nothing and answers None, but has the
// signature and the annotations a Python `def` would have, so that
// inspect.signature, typing.get_type_hints and help() show users what to
// override. A builtin function cannot carry __annotations__ or
// __signature__, hence this small callable with an instance dict. It binds
// like a function: through an instance it gives a bound method.
struct DefaultHook {
    std::vector<std::pair<std::string, ParamType>> params;
    py::object signature;    // made on first use
    py::object annotations;  // made on first use
};

py::object hook_annotations(DefaultHook& hook) {
    if (!hook.annotations) {
        py::dict annotations;
        for (const auto& [name, type] : hook.params)
            annotations[py::str(name)] = annotation_of(type);
        annotations["return"] = py::none();
        hook.annotations = annotations;
    }
    return hook.annotations;
}

py::object hook_signature(DefaultHook& hook) {
    if (!hook.signature) {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::object annotations = hook_annotations(hook);
        py::list parameters;
        parameters.append(parameter("self", positional));
        for (const auto& [name, type] : hook.params) {
            parameters.append(
                parameter(name, positional, py::arg("annotation") = annotations[py::str(name)]));
        }
        hook.signature =
            inspect.attr("Signature")(parameters, py::arg("return_annotation") = py::none());
    }
    return hook.signature;
}

[[noreturn]] void reject_arguments(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// What inspect.Signature.bind checks for a signature of `self` and the
// hook's parameters, all positional-or-keyword and required, in its order
// (Signature._bind in 3.11's inspect.py) and with its messages: the hook is
// called during the core's start, which has no other use for inspect.
void check_arguments(const DefaultHook& hook, const py::args& args, const py::kwargs& kwargs) {
    std::vector<std::string> names{"self"};
    for (const auto& [name, type] : hook.params) names.push_back(name);
    auto given = [&](const std::string& name) { return kwargs.contains(py::str(name)); };
    std::size_t count = args.size();
    if (count > names.size()) {
        // Each positional value is taken in turn: a parameter also given by
        // keyword is reported before the surplus is.
        for (const std::string& name : names) {
            if (given(name)) reject_arguments("multiple values for argument '" + name + "'");
        }
        reject_arguments("too many positional arguments");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool positional = i < count;
        if (positional && given(names[i]))
            reject_arguments("multiple values for argument '" + names[i] + "'");
        if (!positional && !given(names[i]))
            reject_arguments("missing a required argument: '" + names[i] + "'");
    }
    std::size_t by_keyword = names.size() - std::min(count, names.size());
    if (kwargs.size() > by_keyword) {
        for (auto [key, value] : kwargs) {
            std::string name = py::str(key);
            if (std::find(names.begin(), names.end(), name) == names.end())
                reject_arguments("got an unexpected keyword argument '" + name + "'");
        }
    }
}

void bind_default_hook(py::module_& module) {
    py::class_<DefaultHook>(module, "_DefaultHook", py::dynamic_attr())
        .def(py::init<>())
        .def("__call__",
             [](DefaultHook& self, py::args args, py::kwargs kwargs) {
                 // Missing or unexpected arguments raise TypeError, as
                 // binding them to the signature would.
                 check_arguments(self, args, kwargs);
                 return py::none();
             })
        .def_property(
            "__signature__", [](DefaultHook& self) { return hook_signature(self); },
            [](DefaultHook& self, py::object value) { self.signature = value; })
        .def_property(
            "__annotations__", [](DefaultHook& self) { return hook_annotations(self); },
            [](DefaultHook& self, py::object value) { self.annotations = value; })
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                if (instance.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return py::str("<hook {}>").format(self.attr("__qualname__"));
        });
}

using Param = std::pair<const char*, ParamType>;

py::object make_hook(py::module_& module, const char* name, const char* doc,
                     std::initializer_list<Param> params) {
    py::object hook = module.attr("_DefaultHook")();
    DefaultHook& native = hook.cast<DefaultHook&>();
    for (const auto& [param_name, type] : params) native.params.emplace_back(param_name, type);
    hook.attr("__name__") = name;
    hook.attr("__qualname__") = std::string("BaseConfig.") + name;
    hook.attr("__module__") = module.attr("__name__");
    hook.attr("__doc__") = doc;
    return hook;
}

}  // namespace

void bind_config(py::module_& extension) {
    py::module_ module =
        make_submodule(extension, "config", "The base of the user's configuration class.");
    bind_default_hook(module);

    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object list_of = typing.attr("List");
    py::object optional = typing.attr("Optional");
    py::object str_type = builtins.attr("str");
    py::object bool_type = builtins.attr("bool");

    module.attr("BaseConfig") =
        ClassBuilder(module, "BaseConfig")
            .doc(
                "Defaults of the user's configuration.\n\n"
                "tessaro_config.py in the working directory defines `Config`, a subclass\n"
                "that overrides only what it needs. The core makes it with no arguments.\n\n"
                "The two lists are single objects held by this class: a Config that does\n"
                "not assign its own list shares them, and in-place changes (the core puts\n"
                "\"**/*.py\" first in `watched_paths`) are seen through every such Config.\n"
                "`full_reload_on_desync` and `verbose` override the environment settings\n"
                "of the same names unless they are None.")
            .annotation("watched_paths", list_of[str_type])
            .annotation("ignored_paths", list_of[str_type])
            .annotation("full_reload_on_desync", optional[bool_type])
            .annotation("verbose", optional[bool_type])
            .attr("watched_paths", py::list())
            .attr("ignored_paths", py::list())
            .attr("full_reload_on_desync", py::none())
            .attr("verbose", py::none())
            .attr("on_start",
                  make_hook(module, "on_start",
                            "Called once when the core starts, with the program's arguments.",
                            {{"argv", ParamType::str_list}}))
            .attr("before_full_reload",
                  make_hook(module, "before_full_reload",
                            "Called before a full reload, with the changed paths.",
                            {{"path", ParamType::path_list}}))
            .attr("before_reload",
                  make_hook(module, "before_reload", "Called before a modified file is reloaded.",
                            {{"path", ParamType::path}}))
            .attr("after_reload",
                  make_hook(module, "after_reload",
                            "Called after a file was reloaded, with the actions applied.",
                            {{"path", ParamType::path}, {"actions", ParamType::action_list}}))
            .attr("before_rollback",
                  make_hook(module, "before_rollback",
                            "Called before the actions of a failed reload are undone.",
                            {{"path", ParamType::path}, {"actions", ParamType::action_list}}))
            .attr("after_rollback",
                  make_hook(module, "after_rollback",
                            "Called after the actions of a failed reload were undone.",
                            {{"path", ParamType::path}, {"actions", ParamType::action_list}}))
            .build();
}

}  // namespace ts
