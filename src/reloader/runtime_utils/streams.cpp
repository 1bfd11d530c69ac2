// sys.stderr filtering while the system works on the user's behalf.
//
// The system is C++ and has no Python frames of its own, so "written by the
// system" means: written while the writing thread is inside an OwnCodeScope
// (support/own_code.hpp), or from a call chain that runs through a Python
// file of the package folder. Patched frames (functions installed with
// mark_patched into foreign objects) count as user code.
//
// Every swap here is undone on every way out of its block. It used to be
// undone only on normal completion; a failing compile then left the proxy
// installed for good, and a user's own redirection of sys.stderr was lost.
#include "runtime_utils/streams.hpp"

#include "cpython/frames.hpp"
#include "runtime_utils/process.hpp"
#include "support/own_code.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* patched_key = "__ts__patched__";

struct StreamState {
    py::object proxy_class;
};

StreamState& stream_state() {
    return built_slot("runtime_utils.interpreter_glue", &StreamState::proxy_class);
}

py::module_ sys_module() { return py::module_::import("sys"); }

// The stream a proxy forwards to: the one it was made over, else the
// interpreter's initial stderr as it is now.
py::object wrapped_stream(py::handle self) {
    py::object wrapped = py::getattr(self, "_wrapped", py::none());
    if (!wrapped.is_none()) return wrapped;
    return sys_module().attr("__stderr__");
}

bool is_patched_globals(py::handle globals) {
    if (!PyDict_Check(globals.ptr())) return false;
    return check(PyDict_Contains(globals.ptr(), py::str(patched_key).ptr())) == 1;
}

// Walks the writing thread's frames, the caller of write() first (write()
// itself is C++ and has no frame). A frame stops the walk when it is own
// and not patched; testing the file first (one string comparison against
// the cached folder) means f_globals is read only for the rare frames of
// the package folder, not for every frame of every write.
bool written_from_own_frames() {
    const std::string& folder = package_folder_text();
    Ref<PyFrameObject> frame = cpython::current_frame();
    while (frame) {
        if (file_lies_below(cpython::frame_filename(frame.get()), folder) &&
            !is_patched_globals(cpython::frame_globals(frame.get()))) {
            return true;
        }
        frame = cpython::frame_back(frame.get());
    }
    return false;
}

py::object build_proxy_class(py::module_ glue) {
    py::object text_io = py::module_::import("typing").attr("TextIO");
    py::object none = py::none();
    return ClassBuilder(glue, "StreamProxy", py::make_tuple(text_io))
        .doc(
            "A text stream for sys.stderr that drops what the system's own work writes and "
            "passes everything else to the stream it wraps.")
        .method(
            "__init__",
            [](py::object self, py::object stream) {
                self.attr("_wrapped") = stream;
                self.attr("_retired") = false;
            },
            py::arg("stream") = py::none())
        .property("mode", [](py::object) { return py::str(""); })
        .property("name", [](py::object) { return py::str("std"); })
        .method("close", [](py::object) {})
        .property("closed", [](py::object) { return false; })
        // The wrapped stream's descriptor: code that writes to fd 2 directly
        // (faulthandler, subprocess) must reach the real stream, never fd 0.
        .method("fileno", [](py::object self) { return wrapped_stream(self).attr("fileno")(); })
        // flush and isatty forward: a user thread's flush() must flush, and
        // libraries that colour their output ask isatty().
        .method("flush",
                [](py::object self) {
                    py::object stream = wrapped_stream(self);
                    if (!stream.is_none()) stream.attr("flush")();
                })
        .method("isatty",
                [](py::object self) -> py::object {
                    py::object stream = wrapped_stream(self);
                    if (stream.is_none()) return py::bool_(false);
                    return stream.attr("isatty")();
                })
        .method(
            "read", [](py::object, py::object) {}, py::arg("count") = -1)
        .method("readable", [](py::object) {})
        .method(
            "readline", [](py::object, py::object) {}, py::arg("limit") = -1)
        .method(
            "readlines", [](py::object, py::object) {}, py::arg("hint") = -1)
        .method(
            "seek", [](py::object, py::object, py::object) {}, py::arg("offset"),
            py::arg("whence") = 0)
        .method("seekable", [](py::object) {})
        .method("tell", [](py::object) {})
        .method(
            "truncate", [](py::object, py::object) {}, py::arg("size") = none)
        .method("writable", [](py::object) { return true; })
        // Each item goes through write(), so the same filter applies; text
        // written with writelines used to be lost.
        .method(
            "writelines",
            [](py::object self, py::iterable lines) {
                py::object write = self.attr("write");
                for (py::handle line : lines) write(line);
            },
            py::arg("lines"))
        .method("__enter__", [](py::object) {})
        .method("__exit__", [](py::object, py::args, py::kwargs) {})
        .method("__iter__", [](py::object) {})
        .method("__next__", [](py::object) {})
        .method(
            "write",
            [](py::object self, py::object text) -> py::object {
                if (in_own_code() || written_from_own_frames()) return py::int_(0);
                py::object stream = wrapped_stream(self);
                if (stream.is_none()) return py::int_(0);
                return stream.attr("write")(text);
            },
            py::arg("text"))
        .property("buffer", [](py::object self) { return wrapped_stream(self).attr("buffer"); })
        .property("encoding", [](py::object self) { return wrapped_stream(self).attr("encoding"); })
        .property("line_buffering",
                  [](py::object self) {
                      return py::bool_(py::bool_(wrapped_stream(self).attr("line_buffering")));
                  })
        .property("errors", [](py::object) {})
        .property("newlines", [](py::object self) { return wrapped_stream(self).attr("newlines"); })
        .build();
}

// One swap of a module attribute for the length of a `with` block. The old
// value goes back in __exit__, which a `with` statement runs on every way
// out; an exception of the block is never suppressed.
struct AttributeSwap {
    py::object target;
    std::string name;
    std::function<py::object(py::object)> replacement;
    // sys.stderr swaps put back what stream_to_restore says.
    bool is_stderr = false;
    py::object saved;
    py::object installed;
    bool entered = false;

    void enter() {
        py::object current = py::getattr(target, name.c_str());
        py::object value = replacement(current);
        saved = current;
        installed = value;
        entered = true;
        py::setattr(target, name.c_str(), value);
    }
    void exit() {
        if (!entered) return;
        entered = false;
        py::object value = is_stderr ? stream_to_restore(installed, saved) : saved;
        saved = py::object();
        installed = py::object();
        py::setattr(target, name.c_str(), value);
    }
};

AttributeSwap stderr_swap() {
    return AttributeSwap{sys_module(), "stderr",
                         [](py::object current) { return make_stream_proxy(current); }, true};
}

}  // namespace

bool lies_below(std::string_view filename, std::string_view folder) {
    // The folder comes from Path.parent, so it has no trailing separator;
    // only the root would, and a root folder would claim every file (and
    // drop every write), so it claims none, as in the traceback cleaning.
    if (folder.empty() || folder.back() == '/') return false;
    if (filename.size() <= folder.size() + 1) return false;
    if (filename.compare(0, folder.size(), folder) != 0) return false;
    return filename[folder.size()] == '/';
}

bool file_lies_below(py::handle filename, std::string_view folder) {
    if (!PyUnicode_Check(filename.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(filename.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();  // lone surrogates: not a file of ours
        return false;
    }
    return lies_below(std::string_view(text, static_cast<size_t>(size)), folder);
}

const std::string& package_folder_text() {
    // A plain string, not a Python object: it may be read while the
    // interpreter shuts down (a proxy kept by someone), and it never changes.
    static std::string folder;
    static bool known = false;
    if (!known) {
        folder = py::str(package_folder()).cast<std::string>();
        known = true;
    }
    return folder;
}

py::object stream_to_restore(py::handle installed, py::object saved) {
    py::object proxy_class = stream_state().proxy_class;
    if (PyObject_IsInstance(installed.ptr(), proxy_class.ptr()) == 1) {
        py::setattr(installed, "_retired", py::bool_(true));
    }
    // Two threads whose blocks overlap restore out of order: the second one
    // to leave would put back the first one's proxy, which nobody would
    // remove again. A proxy whose block is over stands for what it wraps.
    while (PyObject_IsInstance(saved.ptr(), proxy_class.ptr()) == 1 &&
           py::bool_(py::getattr(saved, "_retired", py::bool_(false)))) {
        saved = wrapped_stream(saved);
    }
    return saved;
}

py::object make_stream_proxy(py::object wrapped) { return stream_state().proxy_class(wrapped); }

py::object with_stderr_proxied(const std::function<py::object()>& work) {
    AttributeSwap swap = stderr_swap();
    swap.enter();
    py::object result;
    try {
        result = work();
    } catch (...) {
        swap.exit();
        throw;
    }
    swap.exit();
    return result;
}

void bind_glue_streams(py::module_ glue) {
    py::object proxy_class = build_proxy_class(glue);
    State::get().slot<StreamState>().proxy_class = proxy_class;
    glue.attr("StreamProxy") = proxy_class;

    glue.def(
        "is_patched_frame",
        [](py::object frame) {
            py::object globals = frame.attr("f_globals");
            return globals.contains(patched_key);
        },
        py::arg("frame"), "True when the frame runs code of a module marked by mark_patched.");

    glue.def(
        "mark_patched",
        [](py::object target, py::str attribute_name, py::object replacement) {
            py::setattr(target, attribute_name, replacement);
            py::object globals = replacement.attr("__globals__");
            globals[patched_key] = py::bool_(true);
        },
        py::arg("target"), py::arg("attribute_name"), py::arg("replacement"),
        "Installs `replacement` as an attribute of `target` and marks its module as patched.");

    py::class_<AttributeSwap>(glue, "_AttributeSwap")
        .def("__enter__", [](AttributeSwap& self) { self.enter(); })
        .def("__exit__", [](AttributeSwap& self, py::args) { self.exit(); });

    glue.def(
        "stderr_proxied", []() { return stderr_swap(); },
        "A context manager: sys.stderr is a new StreamProxy over the current stream for "
        "the block, and the previous stream afterwards.");
    glue.def(
        "initial_stderr",
        []() {
            return AttributeSwap{sys_module(), "stderr",
                                 [](py::object) { return sys_module().attr("__stderr__"); }, true};
        },
        "A context manager: sys.stderr is sys.__stderr__ for the block.");
    glue.def(
        "warnings_silenced",
        []() {
            return AttributeSwap{py::module_::import("warnings"), "warn",
                                 [](py::object) -> py::object {
                                     return py::cpp_function([](py::args, py::kwargs) {},
                                                             py::name("warn"));
                                 },
                                 false};
        },
        "A context manager: warnings.warn does nothing for the block.");
}

}  // namespace ts
