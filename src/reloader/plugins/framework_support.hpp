// What the framework plug-ins share: the wrappers they put in place of a
// library's functions, starting a page reloader when a web server starts,
// and rewriting an HTML response body. Not a module of its own.
//
// Wrappers are real Python functions compiled from a small embedded source
// into one private namespace (file "<tessaro plug-in wrappers>"): mark_patched
// marks the namespace of the function it installs, and a method replaced by
// plain assignment must bind like one. Each wrapper reads the plug-in it
// serves from its own `__ts_plugin__` attribute, so installing over a wrapper
// of ours only re-points it: a library function is wrapped once per process
// whatever the number of plug-ins or page reloaders.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace ts::plugins {

namespace py = pybind11;

// How the wrapper runs the replaced function:
// - arguments: `hook(plugin, args, kwargs)` gives the (args, kwargs) pair
//   the replaced function is called with; its result is returned;
// - result: the replaced function runs first, then `hook(plugin, result,
//   args)` gives what the wrapper returns.
enum class WrapperKind { arguments, result };

// Puts a wrapper over `owner.<name>` (its current value) for `plugin`, or
// re-points the wrapper already there. With `patched`, installs through
// mark_patched; else by plain assignment. GIL: held; runs Python; may raise.
void install_wrapper(py::handle owner, const char* name, WrapperKind kind, py::object hook,
                     py::handle plugin, bool patched);

// The server side of a web-framework plug-in: create_page_reloader(port),
// stored in `page_reloader`, then a page reload after `delay` seconds when
// env.page_reload_on_start holds. GIL: held; runs Python; may raise.
void start_page_reloader(py::handle plugin, py::handle port, double delay);

// Whether a content type (any object) is a text naming "text/html".
// GIL: held; may raise.
bool is_html(py::handle content_type);

// The response body (bytes, or text) with the reloader's snippet inserted,
// encoded in `charset` (UTF-8 when it is none); nullopt when the body does
// not decode in it or the charset is unknown, so that the response passes
// unchanged. GIL: held; runs Python; raises only for other failures.
std::optional<py::object> injected_body(py::handle reloader, py::handle body, py::handle charset);

// Dataclass pieces the plug-in classes share: a field that is no
// constructor argument and not shown (with a default, or a new list each
// time), and the decorators of plug-ins (identity equality) and of records
// that compare by their fields (mementos, object kinds).
// GIL: held; may raise.
py::object state_field(py::object default_value);
py::object list_field();
py::object plugin_dataclass(py::object cls);
py::object record_dataclass(py::object cls);

// `<plugin>.on_other_modify(path)` of the web plug-ins: reloads the pages
// once a page reloader runs. GIL: held; may raise what reload_page raises.
void reload_pages(py::object plugin, py::object path);

// `core.watcher.add_watched_path(pattern)` of the running core (RuntimeError
// "Core not ready" without one). GIL: held; may raise.
void watch_pattern(const char* pattern);

}  // namespace ts::plugins
