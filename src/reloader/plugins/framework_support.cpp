#include "plugins/framework_support.hpp"

#include "context/lookup.hpp"
#include "core_access.hpp"
#include "support/dataclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::plugins {

namespace {

// The wrappers take any arguments, as the library's callers pass them, and
// carry the replaced function's name and doc (functools.update_wrapper), so
// introspection of the library keeps working.
constexpr const char* kWrapperSource = R"(
import functools


def arguments_wrapper(replaced, plugin, hook):
    def wrapper(*args, **kwargs):
        args, kwargs = hook(wrapper.__ts_plugin__, args, kwargs)
        return replaced(*args, **kwargs)
    functools.update_wrapper(wrapper, replaced)
    wrapper.__ts_plugin__ = plugin
    return wrapper


def result_wrapper(replaced, plugin, hook):
    def wrapper(*args, **kwargs):
        return hook(wrapper.__ts_plugin__, replaced(*args, **kwargs), args)
    functools.update_wrapper(wrapper, replaced)
    wrapper.__ts_plugin__ = plugin
    return wrapper
)";

struct WrapperState {
    py::object arguments;
    py::object result;
};

WrapperState& wrapper_state() {
    WrapperState& state = State::get().slot<WrapperState>();
    if (!state.arguments) {
        py::dict scope;
        scope["__name__"] = "tessaro.reloader.plugins";
        py::module_ builtins = py::module_::import("builtins");
        py::object code = builtins.attr("compile")(kWrapperSource, "<tessaro plug-in wrappers>",
                                                   "exec", py::arg("dont_inherit") = true);
        builtins.attr("exec")(code, scope);
        state.arguments = scope["arguments_wrapper"];
        state.result = scope["result_wrapper"];
    }
    return state;
}

}  // namespace

void install_wrapper(py::handle owner, const char* name, WrapperKind kind, py::object hook,
                     py::handle plugin, bool patched) {
    py::object current = owner.attr(name);
    if (py::hasattr(current, "__ts_plugin__")) {
        current.attr("__ts_plugin__") = plugin;
        return;
    }
    WrapperState& state = wrapper_state();
    py::object make = kind == WrapperKind::arguments ? state.arguments : state.result;
    py::object wrapper = make(current, plugin, hook);
    if (patched) {
        import_submodule("runtime_utils.interpreter_glue")
            .attr("mark_patched")(owner, name, wrapper);
    } else {
        py::setattr(owner, name, wrapper);
    }
}

void start_page_reloader(py::handle plugin, py::handle port, double delay) {
    py::object reloader = plugin.attr("create_page_reloader")(port);
    plugin.attr("page_reloader") = reloader;
    // Read at the moment of use: a test (or the user's program) may change it.
    if (truthy(import_submodule("environ").attr("env").attr("page_reload_on_start"))) {
        reloader.attr("reload_with_delay")(delay);
    }
}

namespace {

std::optional<py::object> convert(py::handle value, const char* operation, py::handle charset) {
    try {
        return value.attr(operation)(charset);
    } catch (py::error_already_set& error) {
        // An unknown charset (LookupError) or bytes that are not in it.
        if (error.matches(PyExc_UnicodeError) || error.matches(PyExc_LookupError))
            return std::nullopt;
        throw;
    }
}

}  // namespace

bool is_html(py::handle content_type) {
    if (!PyUnicode_Check(content_type.ptr())) return false;
    return check(PySequence_Contains(content_type.ptr(), py::str("text/html").ptr())) == 1;
}

std::optional<py::object> injected_body(py::handle reloader, py::handle body, py::handle charset) {
    py::object name =
        charset.is_none() ? py::str("utf-8") : py::reinterpret_borrow<py::object>(charset);
    std::optional<py::object> text = PyUnicode_Check(body.ptr())
                                         ? std::optional(py::reinterpret_borrow<py::object>(body))
                                         : convert(body, "decode", name);
    if (!text) return std::nullopt;
    return convert(reloader.attr("inject_snippet")(*text), "encode", name);
}

py::object state_field(py::object default_value) {
    return dataclass_field()(py::arg("default") = default_value, py::arg("init") = false,
                             py::arg("repr") = false);
}

py::object list_field() {
    return dataclass_field()(py::arg("default_factory") = cached_import("builtins").attr("list"),
                             py::arg("init") = false, py::arg("repr") = false);
}

py::object plugin_dataclass(py::object cls) {
    return dataclass_maker()(py::arg("eq") = false, py::arg("repr") = false)(cls);
}

py::object record_dataclass(py::object cls) {
    return dataclass_maker()(py::arg("repr") = false)(cls);
}

void reload_pages(py::object plugin, py::object) {
    py::object reloader = plugin.attr("page_reloader");
    if (!reloader.is_none()) reloader.attr("reload_page")();
}

void watch_pattern(const char* pattern) {
    running_core().attr("watcher").attr("add_watched_path")(pattern);
}

}  // namespace ts::plugins
