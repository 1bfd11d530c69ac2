// The walk runs for every record that passes the facade's threshold (the
// object model logs at INFO per action), so it stays native: PyFrame_GetBack
// and a comparison of each code's file name with logging's own, learnt once.
// The library's Python version of this test (logging._is_internal_frame)
// normcases every file name; on POSIX normcase is the identity, so it is
// called only where it is not.
#include "context/caller_lookup.hpp"

#include <string>
#include <string_view>

#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts {

namespace {

struct CallerLookupState {
    bool ready = false;
    // logging._srcfile, normcased; empty when the library disabled it.
    std::string logging_source;
    // The folder of the top package `tessaro`, normcased, with a trailing
    // separator; empty when it has no file.
    std::string package_folder;
    // os.path.normcase where it changes text (Windows); None elsewhere.
    py::object normcase;
};

// The UTF-8 form of a str, cached on the object by CPython, so a view of it
// lives as long as the object.
std::string_view view_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        // A file name with lone surrogates has no UTF-8 form; it cannot be
        // the library's or ours.
        PyErr_Clear();
        return {};
    }
    return std::string_view(data, static_cast<size_t>(size));
}

std::string utf8_of(py::handle text) { return std::string(view_of(text)); }

CallerLookupState& lookup_state() {
    auto& state = State::get().slot<CallerLookupState>();
    if (state.ready) return state;
    py::module_ os_path = py::module_::import("os.path");
    bool identity = py::module_::import("os").attr("name").cast<std::string>() != "nt";
    py::object normcase = os_path.attr("normcase");
    state.normcase = identity ? py::none() : normcase;
    py::object source = py::module_::import("logging").attr("_srcfile");
    if (!source.is_none()) state.logging_source = utf8_of(normcase(source));
    py::object package_file = py::getattr(py::module_::import("tessaro"), "__file__", py::none());
    if (!package_file.is_none()) {
        std::string folder = utf8_of(normcase(os_path.attr("dirname")(package_file)));
        if (!folder.empty()) {
            state.package_folder =
                folder + py::module_::import("os").attr("sep").cast<std::string>();
        }
    }
    state.ready = true;
    return state;
}

bool is_skipped_frame(const CallerLookupState& state, PyCodeObject* code) {
    py::object filename = py::reinterpret_borrow<py::object>(code->co_filename);
    if (!state.normcase.is_none()) filename = state.normcase(filename);
    std::string_view view = view_of(filename);
    if (!state.logging_source.empty() && view == state.logging_source) return true;
    if (view.find("importlib") != std::string_view::npos &&
        view.find("_bootstrap") != std::string_view::npos) {
        return true;
    }
    return !state.package_folder.empty() &&
           view.substr(0, state.package_folder.size()) == state.package_folder;
}

Ref<PyFrameObject> outer_frame(PyFrameObject* frame) {
    // New reference or NULL (no error) at the outermost frame.
    PyFrameObject* back = PyFrame_GetBack(frame);
    return back != nullptr ? Ref<PyFrameObject>::steal(back) : Ref<PyFrameObject>();
}

py::object stack_text(PyFrameObject* frame) {
    py::object sio = cached_import("io").attr("StringIO")();
    sio.attr("write")("Stack (most recent call last):\n");
    cached_import("traceback")
        .attr("print_stack")(py::handle(reinterpret_cast<PyObject*>(frame)), py::arg("file") = sio);
    py::str text = sio.attr("getvalue")();
    if (py::len(text) > 0 && text.attr("endswith")("\n").cast<bool>()) {
        return text[py::slice(0, static_cast<py::ssize_t>(py::len(text)) - 1, 1)];
    }
    return text;
}

}  // namespace

py::tuple find_log_caller(bool stack_info) {
    const CallerLookupState& state = lookup_state();
    // PyEval_GetFrame: borrowed, NULL when no Python code runs on this thread.
    Ref<PyFrameObject> frame = Ref<PyFrameObject>::create(PyEval_GetFrame());
    while (frame) {
        Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(PyFrame_GetCode(frame.get()));
        if (!is_skipped_frame(state, code.get())) {
            py::object sinfo = stack_info ? stack_text(frame.get()) : py::none();
            return py::make_tuple(py::handle(code->co_filename), PyFrame_GetLineNumber(frame.get()),
                                  py::handle(code->co_name), sinfo);
        }
        frame = outer_frame(frame.get());
    }
    return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

}  // namespace ts
