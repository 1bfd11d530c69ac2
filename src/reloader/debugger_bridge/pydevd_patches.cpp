// The stack-listing filter, the frame-exit trace dispatch and the silenced
// log functions (see the header).
//
// The listing used to be built here in full, element text included, in place
// of pydevd's make_thread_stack_str. pydevd 2.9.5 builds its listings from a
// FramesList through _iter_visible_frames_info, which also feeds its JSON
// factory and keeps its quoting and chained exceptions, so the filter now sits
// on that iterator and lets pydevd format what it passes.
#include "debugger_bridge/pydevd_patches.hpp"

#include <string>
#include <string_view>

#include "context/run_profile.hpp"
#include "runtime_utils/streams.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts::debugger {

namespace {

bool text_equals(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// ---------------------------------------------------------------------------
// Which frames the IDE sees.

struct ListingRules {
    std::string package_folder;
    py::object mode_name;  // CodeInjector.mode_local_name
};

bool is_own_code(py::handle code, const ListingRules& rules) {
    return file_lies_below(code.attr("co_filename"), rules.package_folder);
}

// A caller frame left out of the listing, by what it is: the engine's own,
// one waiting in a frame reload, pydevd's, the import machinery. It used to
// hide any frame standing on line 1 too, which dropped the user's call made
// from line 1 of a module. f_locals is only read: on 3.11 it is a snapshot,
// and writing it back could undo what the frame did since.
bool is_hidden(py::handle frame, const ListingRules& rules) {
    py::object code = frame.attr("f_code");
    if (is_own_code(code, rules)) return true;
    py::object locals = frame.attr("f_locals");
    if (truthy(locals.attr("get")(rules.mode_name))) return true;
    if (locals.contains("pydevd")) return true;
    py::object file = frame.attr("f_globals").attr("get")("__file__");
    if (PyUnicode_Check(file.ptr()) && truthy(file) &&
        py::str(file).attr("__contains__")("_bootstrap.py").cast<bool>()) {
        return true;
    }
    return text_equals(code.attr("co_name"), "_call_with_frames_removed");
}

// The listing ends with the first frame that has no caller, or with a module
// body that was not run by another module body (the user's main module, or a
// module the import machinery runs).
bool is_bottom(py::handle frame) {
    py::object back = frame.attr("f_back");
    if (back.is_none()) return true;
    return text_equals(frame.attr("f_code").attr("co_name"), "<module>") &&
           !text_equals(back.attr("f_code").attr("co_name"), "<module>");
}

// pydevd's elements of one listing, filtered. pydevd walks the FramesList and
// then, when flattening, the lists of the exception's causes, skipping its own
// frames; the filter follows it by finding each element's frame in the list
// it walks (test_chained_exceptions_keep_their_frames).
struct VisibleFrames {
    py::object source;
    ListingRules rules;
    py::object frames_list;
    py::list frames;
    size_t position = 0;
    bool listed = false;
    bool ended = false;

    VisibleFrames(py::object source_, ListingRules rules_, py::object frames_list_)
        : source(std::move(source_)),
          rules(std::move(rules_)),
          frames_list(std::move(frames_list_)) {
        frames = py::list(frames_list);
    }

    static long find(const py::list& frames, size_t from, py::handle frame) {
        for (size_t i = from; i < py::len(frames); ++i) {
            if (py::object(frames[i]).is(frame)) return static_cast<long>(i);
        }
        return -1;
    }

    void locate(py::handle frame) {
        long found = find(frames, position, frame);
        if (found >= 0) {
            position = static_cast<size_t>(found) + 1;
            return;
        }
        py::object chained = py::getattr(frames_list, "chained_frames_list", py::none());
        while (!chained.is_none()) {
            py::list chained_frames(chained);
            found = find(chained_frames, 0, frame);
            if (found >= 0) {
                frames_list = chained;
                frames = chained_frames;
                position = static_cast<size_t>(found) + 1;
                listed = false;
                ended = false;
                in_cause = true;
                return;
            }
            chained = py::getattr(chained, "chained_frames_list", py::none());
        }
    }

    // On 3.11 a frame may have no line number yet; its code's first line
    // stands in (pydevd would show "None").
    static py::object with_line(py::object item, py::handle frame) {
        py::tuple fields(item);
        if (py::len(fields) < 6 || !fields[5].is_none()) return item;
        py::list copy(fields);
        copy[5] = py::getattr(frame.attr("f_code"), "co_firstlineno", py::none());
        return py::tuple(copy);
    }

    py::object next() {
        if (failed) throw py::stop_iteration();
        while (true) {
            py::object item = source.attr("__next__")();  // StopIteration ends it
            try {
                py::object frame = item[py::int_(1)];
                locate(frame);
                if (in_cause) {
                    // A cause's list holds its traceback entries, outermost
                    // first, each without a caller: the bottom rule would
                    // cut it to one entry, so only the hidden frames go.
                    if (is_hidden(frame, rules)) continue;
                    return with_line(item, frame);
                }
                if (ended) continue;
                // The frame handed in is always listed; only its callers hide.
                if (listed && is_hidden(frame, rules)) continue;
                listed = true;
                if (is_bottom(frame)) ended = true;
                return with_line(item, frame);
            } catch (py::error_already_set& error) {
                // A frame the rules cannot read (a broken f_locals): the
                // listing keeps what it has, and the error goes to stderr.
                failed = true;
                py::module_::import("traceback")
                    .attr("print_exception")(error.type(), error.value(), error.trace());
                throw py::stop_iteration();
            }
        }
    }

    bool failed = false;
    bool in_cause = false;
};

// pydevd drops its own frames before the filter sees them. One of them stays
// visible: a frame of pydevd's whose "__exception__" local holds a
// SyntaxError, which is where a syntax error of the user's file surfaces.
// pydevd is handed a view of its debugger that files such frames as the
// user's.
struct ShownFrames {
    py::object target;
    py::list shown;
};

py::list syntax_error_frames(py::handle py_db, py::handle frames_list) {
    py::list shown;
    py::object pydev_file = py::getattr(py_db, "PYDEV_FILE", py::none());
    py::object get_file_type = py::getattr(py_db, "get_file_type", py::none());
    if (pydev_file.is_none() || get_file_type.is_none()) return shown;
    py::object syntax_error = py::reinterpret_borrow<py::object>(PyExc_SyntaxError);
    py::object current = py::reinterpret_borrow<py::object>(frames_list);
    while (!current.is_none()) {
        for (py::handle frame : current) {
            if (!get_file_type(frame).equal(pydev_file)) continue;
            py::object exception = frame.attr("f_locals").attr("get")("__exception__");
            if (!truthy(exception)) continue;
            if (py::object(exception[py::int_(0)]).is(syntax_error)) shown.append(frame);
        }
        current = py::getattr(current, "chained_frames_list", py::none());
    }
    return shown;
}

py::object listing_wrapper(py::object original, py::object injector_class) {
    return as_instance_method(py::cpp_function(
        [original, injector_class](py::object factory, py::args args, py::kwargs kwargs) {
            // (py_db, frames_list, flatten_chained=False), by position or keyword.
            py::list positional(args);
            bool db_by_keyword = py::len(positional) == 0;
            py::object py_db =
                db_by_keyword ? py::object(kwargs["py_db"]) : py::object(positional[0]);
            py::object frames_list = py::len(positional) > 1 ? py::object(positional[1])
                                                             : py::object(kwargs["frames_list"]);
            py::list shown = syntax_error_frames(py_db, frames_list);
            if (py::len(shown) > 0) {
                py::object view = py::cast(ShownFrames{py_db, shown});
                if (db_by_keyword) {
                    kwargs["py_db"] = view;
                } else {
                    positional[0] = view;
                }
            }
            py::object source = original(factory, *positional, **kwargs);
            ListingRules rules{package_folder_text(), injector_class.attr("mode_local_name")};
            return py::cast(VisibleFrames(py::iter(source), std::move(rules), frames_list));
        },
        py::name("_iter_visible_frames_info")));
}

// ---------------------------------------------------------------------------
// The trace dispatch. It runs on every trace event of every traced frame, so
// it is a vectorcall entry that compares the event with interned strings by
// pointer first and touches the hook list only on "return" and "exception".

// self: (bridge, replaced dispatch, "return", "exception", "event", "frame"),
// the strings interned.
enum DispatchSlot { kBridge, kReplaced, kReturn, kException, kEventName, kFrameName, kSlots };

bool is_keyword(PyObject* name, PyObject* interned, const char* text) {
    return name == interned || PyUnicode_CompareWithASCIIString(name, text) == 0;
}

int is_exit_event(PyObject* self, PyObject* event) {
    if (event == PyTuple_GET_ITEM(self, kReturn) || event == PyTuple_GET_ITEM(self, kException))
        return 1;
    if (!PyUnicode_Check(event)) return 0;
    return PyUnicode_CompareWithASCIIString(event, "return") == 0 ||
           PyUnicode_CompareWithASCIIString(event, "exception") == 0;
}

// PyObject_Length, raising its error. GIL: held; may run Python (__len__).
Py_ssize_t checked_length(PyObject* object) {
    Py_ssize_t size = PyObject_Length(object);
    if (size < 0) throw py::error_already_set();
    return size;
}

PyObject* dispatch_with_exit_hooks(PyObject* self, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    PyObject* event = nullptr;
    PyObject* frame = nullptr;
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[count + i];
            bool is_event = is_keyword(name, PyTuple_GET_ITEM(self, kEventName), "event");
            bool is_frame =
                !is_event && is_keyword(name, PyTuple_GET_ITEM(self, kFrameName), "frame");
            if (!is_event && !is_frame) continue;
            int true_value = PyObject_IsTrue(value);
            if (true_value < 0) return nullptr;
            if (true_value == 0) continue;
            (is_event ? event : frame) = value;
        }
    }
    if (event == nullptr && count > 2) event = args[2];
    if (frame == nullptr && count > 1) frame = args[1];
    if (event != nullptr && is_exit_event(self, event) == 1) {
        // A C entry point: a failure leaves here as a pending error and NULL.
        try {
            Ref<> hooks =
                Ref<>::steal(PyObject_GetAttrString(PyTuple_GET_ITEM(self, kBridge), "hooks"));
            Ref<> callbacks = Ref<>::steal(PyObject_GetAttrString(hooks.get(), "on_frame_exit"));
            // Callbacks appended while we call are called too, as the list is
            // read afresh at each index.
            PyObject* passed = frame != nullptr ? frame : Py_None;
            for (Py_ssize_t i = 0; i < checked_length(callbacks.get()); ++i) {
                Ref<> callback = Ref<>::steal(PySequence_GetItem(callbacks.get(), i));
                Ref<>::steal(PyObject_CallOneArg(callback.get(), passed));
            }
        } catch (py::error_already_set& error) {
            error.restore();
            return nullptr;
        }
    }
    return PyObject_Vectorcall(PyTuple_GET_ITEM(self, kReplaced), args, nargsf, kwnames);
}

PyMethodDef kDispatchDef = {
    "trace_dispatch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_with_exit_hooks)),
    METH_FASTCALL | METH_KEYWORDS, "pydevd's trace dispatch, after the bridge's frame-exit hooks."};

py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(check(PyUnicode_InternFromString(text)));
}

}  // namespace

void patch_thread_stack_listing(py::handle) {
    py::object injector_class =
        py::module_::import("tessaro.reloader.frames.frame_reload").attr("CodeInjector");
    if (truthy(current_profile().attr("debug"))) return;
    py::object factory = py::module_::import("_pydevd_bundle.pydevd_net_command_factory_xml")
                             .attr("NetCommandFactory");
    py::object original = factory.attr("_iter_visible_frames_info");
    py::setattr(factory, "_iter_visible_frames_info", listing_wrapper(original, injector_class));
}

void patch_trace_dispatch(py::handle bridge) {
    py::object frame_class = py::module_::import("_pydevd_bundle.pydevd_frame").attr("PyDBFrame");
    py::object replaced = frame_class.attr("trace_dispatch");
    py::tuple self = py::make_tuple(bridge, replaced, interned("return"), interned("exception"),
                                    interned("event"), interned("frame"));
    py::setattr(frame_class, "trace_dispatch", as_instance_method(c_function(kDispatchDef, self)));
}

void patch_variables_view(py::handle) {
    py::object xml = py::module_::import("_pydevd_bundle.pydevd_xml");
    py::object original = xml.attr("frame_vars_to_xml");
    py::cpp_function wrapper(
        [original](py::object locals, py::args args, py::kwargs kwargs) {
            // A copy without the engine's names: the frame's own mapping is
            // only read (on 3.11 a write-back could undo the frame's work).
            py::dict shown;
            bool dropped = false;
            for (auto [key, value] : py::dict(locals)) {
                if (PyUnicode_Check(key.ptr()) &&
                    PyUnicode_Tailmatch(key.ptr(), py::str("__ts_").ptr(), 0, PY_SSIZE_T_MAX, -1) ==
                        1) {
                    dropped = true;
                    continue;
                }
                shown[key] = value;
            }
            return original(dropped ? py::object(shown) : locals, *args, **kwargs);
        },
        py::name("frame_vars_to_xml"));
    py::setattr(xml, "frame_vars_to_xml", wrapper);
}

void silence_pydevd_logs() {
    // Either import failing leaves everything as it is (the construction
    // logs the step as left out).
    py::module_::import("_pydev_bundle");
    py::object net_commands = py::module_::import("_pydevd_bundle.pydevd_process_net_command");
    py::module_::import("pydevd_tracing");
    // pydevd calls these with format arguments (error_once(fmt, a, b)), so
    // the stand-ins take anything.
    py::cpp_function ignore([](py::args, py::kwargs) {}, py::name("ignore_log_call"));
    py::object log = net_commands.attr("pydev_log");
    for (const char* name : {"log_error", "warn", "log_info", "error_once"}) {
        if (py::hasattr(log, name)) py::setattr(log, name, ignore);
    }
    py::object bundle_log = py::module_::import("_pydev_bundle.pydev_log");
    if (py::hasattr(bundle_log, "error")) py::setattr(bundle_log, "error", ignore);
}

void build_patch_types(py::module_& module) {
    py::class_<VisibleFrames>(module, "_VisibleFrames")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &VisibleFrames::next);
    py::class_<ShownFrames>(module, "_ShownFramesDebugger")
        .def("__getattr__", [](ShownFrames& self, py::str name) { return self.target.attr(name); })
        .def("get_file_type",
             [](ShownFrames& self, py::object frame, py::args args,
                py::kwargs kwargs) -> py::object {
                 for (py::handle shown : self.shown) {
                     if (shown.is(frame)) return py::none();
                 }
                 return self.target.attr("get_file_type")(frame, *args, **kwargs);
             });
}

}  // namespace ts::debugger
