// Frame utilities. No state beyond two cached file locations, taken once:
// where pydevd is installed and the debugger bridge's file.
#include "runtime_utils/frame_utils.hpp"

#include <string>
#include <string_view>

#include "cpython/frames.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

struct DebuggerFiles {
    bool located = false;
    // The folder that holds pydevd.py. Debian installs pydevd straight into
    // dist-packages, beside its folders _pydevd_bundle/, _pydev_bundle/,
    // pydevd_plugins/ and its top-level helper modules; their names all
    // start with "pydev" or "_pydev".
    std::string pydevd_home;
    // __file__ of the debugger bridge, when the bridge is built and has one.
    bool bridge_looked_up = false;
    py::object bridge_file;
};

DebuggerFiles& files_slot() { return State::get().slot<DebuggerFiles>(); }

// The slot with pydevd located: a search of sys.path, made once.
DebuggerFiles& debugger_files() {
    auto& files = files_slot();
    if (!files.located) {
        files.located = true;
        // find_spec does not import pydevd (importing it has side effects).
        py::object spec = py::none();
        try {
            spec = py::module_::import("importlib.util").attr("find_spec")("pydevd");
        } catch (py::error_already_set&) {
            spec = py::none();
        }
        if (!spec.is_none()) {
            py::object origin = spec.attr("origin");
            if (py::isinstance<py::str>(origin)) {
                std::string path = origin.cast<std::string>();
                auto slash = path.rfind('/');
                if (slash != std::string::npos) files.pydevd_home = path.substr(0, slash);
            }
        }
    }
    return files;
}

// The bridge's file is read once the bridge is built. Until then no frame
// can run its code, so there is nothing to compare with: the bridge is not
// built for the question (building it cost a first reload some milliseconds),
// and it is asked again next time. A build that leaves the debugger folder
// out has no bridge at all.
py::object bridge_file() {
    // Without locating pydevd: its search of sys.path lists every folder on
    // it, which a reload's first frame test paid for.
    auto& files = files_slot();
    if (!files.bridge_looked_up) {
        py::dict modules = py::module_::import("sys").attr("modules");
        if (!modules.contains("tessaro.reloader.debugger_bridge")) return py::none();
        py::object bridge = modules["tessaro.reloader.debugger_bridge"];
        files.bridge_file =
            bridge.is_none() ? py::none() : py::getattr(bridge, "__file__", py::none());
        files.bridge_looked_up = true;
    }
    return files.bridge_file;
}

bool has_component(std::string_view path, std::string_view name) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

bool in_pydevd_home(std::string_view path, const std::string& home) {
    if (home.empty() || path.size() <= home.size() + 1) return false;
    if (path.substr(0, home.size()) != home || path[home.size()] != '/') return false;
    std::string_view rest = path.substr(home.size() + 1);
    return rest.substr(0, 5) == "pydev" || rest.substr(0, 6) == "_pydev";
}

// A lazy walk along f_back: the next frame is read only when asked for.
struct FrameWalk {
    py::object current;
    bool skip_debugger_frames = false;
    bool produced = false;

    py::object next() {
        if (produced) {
            current = back_of(current);
            produced = false;
        }
        while (!current.is_none()) {
            if (skip_debugger_frames && is_debugger_frame(current)) {
                current = back_of(current);
                continue;
            }
            produced = true;
            return current;
        }
        throw py::stop_iteration();
    }

    static py::object back_of(py::handle frame) {
        if (PyFrame_Check(frame.ptr())) {
            Ref<PyFrameObject> back =
                cpython::frame_back(reinterpret_cast<PyFrameObject*>(frame.ptr()));
            return back ? back.object() : py::none();
        }
        return frame.attr("f_back");
    }
};

}  // namespace

bool is_debugger_frame(py::handle frame) {
    py::object filename = frame.attr("f_code").attr("co_filename");
    if (py::isinstance<py::str>(filename)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(filename.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            std::string_view path(text, static_cast<size_t>(size));
            if (has_component(path, "pydev") || has_component(path, "pydevd")) return true;
            // Only a path with such a name in it can be one of pydevd's
            // files: locating pydevd (a search of sys.path) waits for one.
            bool named_like_pydevd = path.find("/pydev") != std::string_view::npos ||
                                     path.find("/_pydev") != std::string_view::npos;
            if (named_like_pydevd && in_pydevd_home(path, debugger_files().pydevd_home))
                return true;
        }
    }
    py::object bridge = bridge_file();
    if (bridge.is_none()) return false;
    return filename.equal(bridge);
}

py::object get_main_frame() {
    py::object ident = py::module_::import("threading").attr("main_thread")().attr("ident");
    if (ident.is_none() || !py::bool_(ident)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    auto no_main_frame = []() {
        PyErr_SetString(PyExc_RuntimeError, "Could not retrieve main frame");
        return py::error_already_set();
    };
    py::dict frames = py::module_::import("sys").attr("_current_frames")();
    // A main thread that runs only C++ code has no Python frame and is left
    // out of the table.
    if (!frames.contains(ident)) throw no_main_frame();
    py::object frame = frames[ident];
    while (is_debugger_frame(frame)) {
        py::object back = frame.attr("f_back");
        if (back.is_none()) throw no_main_frame();
        frame = back;
    }
    return frame;
}

void write_back_locals(py::handle frame) {
    if (!PyFrame_Check(frame.ptr())) {
        throw py::type_error("write_back_locals expects a frame, got " +
                             std::string(Py_TYPE(frame.ptr())->tp_name));
    }
    cpython::locals_to_fast(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

void bind_frame_utils(py::module_ package) {
    py::module_ module =
        make_submodule(package, "frame_utils", "Operations on live interpreter frames.");
    py::class_<FrameWalk>(module, "_FrameWalk")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameWalk::next);
    module.def(
        "walk_frames",
        [](py::object frame, bool skip_debugger_frames) {
            return FrameWalk{frame, skip_debugger_frames, false};
        },
        py::arg("frame"), py::arg("skip_debugger_frames") = false,
        "The frame, then its caller, and so on outward; lazily.");
    module.def("get_main_frame", &get_main_frame,
               "The frame the main thread runs now, passing over debugger frames.");
    module.def(
        "is_debugger_suspend_frame",
        [](py::object frame) {
            py::object code = frame.attr("f_code");
            std::string filename = py::str(code.attr("co_filename"));
            if (filename.find("pydevd.py") == std::string::npos) return false;
            std::string name = py::str(code.attr("co_name"));
            return name.find("do_wait_suspend") != std::string::npos;
        },
        py::arg("frame"), "Whether the frame is pydevd's wait loop for a suspended program.");
    module.def(
        "is_debugger_frame", [](py::object frame) { return is_debugger_frame(frame); },
        py::arg("frame"), "Whether the frame belongs to pydevd or to the debugger bridge.");
    module.def(
        "write_back_locals", [](py::object frame) { write_back_locals(frame); }, py::arg("frame"),
        "Writes the frame's f_locals mapping back into the running frame.");
    set_all(module, {"walk_frames", "get_main_frame", "is_debugger_suspend_frame",
                     "is_debugger_frame", "write_back_locals"});
}

}  // namespace ts
