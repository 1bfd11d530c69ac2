// The standard-error filter of the interpreter glue: StreamProxy, the
// patched marker and the context managers that swap sys.stderr or
// warnings.warn for a block.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace ts {

namespace py = pybind11;

// A new StreamProxy over `wrapped` (none: the interpreter's initial stderr,
// read at each call). GIL: held; runs Python code (class construction);
// raises py::error_already_set.
py::object make_stream_proxy(py::object wrapped);

// What to put back into sys.stderr when a block that installed `installed`
// ends and found `saved`: marks `installed` (when it is a StreamProxy) as
// retired, and passes over retired proxies in `saved` to the stream they
// wrap. GIL: held; may raise py::error_already_set.
py::object stream_to_restore(py::handle installed, py::object saved);

// Runs `work` with sys.stderr set to a new StreamProxy over the stream that
// was in place, and puts that stream back on every way out (an error of
// `work` propagates after the restore). GIL: held; runs Python code.
py::object with_stderr_proxied(const std::function<py::object()>& work);

// package_folder() (the parent of tessaro.reloader.__file__) as text,
// computed once. Frames whose file lies strictly below it are the
// system's own. GIL: held; may raise on the first call only.
const std::string& package_folder_text();

// True when `filename` lies strictly below `folder`, compared as pure paths
// at a component boundary (the folder itself does not count). Pure.
bool lies_below(std::string_view filename, std::string_view folder);

// lies_below for a code object's co_filename: false for a value that is not
// text and for a name with lone surrogates (no file of ours has one). GIL:
// held; never raises.
bool file_lies_below(py::handle filename, std::string_view folder);

// Adds StreamProxy, is_patched_frame, mark_patched, stderr_proxied,
// initial_stderr and warnings_silenced to `glue` (interpreter_glue).
void bind_glue_streams(py::module_ glue);

}  // namespace ts
