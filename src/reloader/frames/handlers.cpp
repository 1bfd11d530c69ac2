// The frame reload handlers and the error breakpoints (see the header).
//
// A handler has two phases. Locating (which tracked frame, which new code,
// the mementos restored) runs under the error guard: a failure there is an
// engine failure, reported once and raised into the frame at its guard line
// as HandledError. Running (the new code) is the user's: an Exception there
// is shown, an error breakpoint is set, and it comes back in the result's
// `error`, which parks the frame in its guard. Anything that is not an
// Exception (KeyboardInterrupt, SystemExit) passes both phases untouched.
//
// The handler finds its frame on its own stack. It is a C++ function, so
// the innermost Python frame is the guarded frame that called it
// (first_frame_outside_engine); sys._getframe(1) would be that frame's
// caller, which restarted the wrong function when two tracked frames of one
// stack were both restartable.
#include "frames/handlers.hpp"

#include <frameobject.h>

#include "core_access.hpp"
#include "cpython/frames.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "frames/frame_reloader.hpp"
#include "frames/names.hpp"
#include "reload_model/node_support.hpp"
#include "runtime_utils/frame_utils.hpp"
#include "runtime_utils/interpreter_glue.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::frames {

using objects::is_a;
using objects::require;
using objects::truthy;

namespace {

struct HandlerState {
    py::object result_class;
    py::object cell_filler_class;
    py::object last_removal;  // the removal thread of the latest error breakpoint
    py::object last_bridge;   // the bridge it waits on
    bool exit_hook_registered = false;
};

HandlerState& handler_state() { return State::get().slot<HandlerState>(); }

py::object result(py::object ret, py::object error) {
    return handler_state().result_class(py::arg("ret") = ret, py::arg("error") = error);
}

py::object frame_reloader() {
    py::object reloader = py::getattr(running_core(), "frame_reloader", py::none());
    require(truthy(reloader));
    return reloader;
}

// The frame has passed its guard: its mark no longer arms every guard, and
// a frame that left its park by a jump is parked no more.
void release_mark(py::handle reloader, py::handle frame) {
    py::object injector = py::getattr(reloader, "code_injector", py::none());
    if (injector.is_none()) return;
    injector.attr("release_mark")(frame);
    injector.attr("unpark_frame")(frame);
}

// The new code ran: a frame that retried from its park has left it.
void forget_park(py::handle reloader, py::handle frame) {
    py::object injector = py::getattr(reloader, "code_injector", py::none());
    if (!injector.is_none()) injector.attr("forget_park")(frame);
}

void mark_stale(py::handle frame, bool write_back) {
    py::object locals = frame.attr("f_locals");
    locals[py::str(kModeLocal)] = py::str(kStale);
    if (write_back) write_back_locals(frame);
}

void restore_all(py::handle mementos) {
    for (py::handle memento : py::list(py::reinterpret_borrow<py::object>(mementos)))
        memento.attr("restore")();
}

// The new code's own failure: an Exception, or a UserCodeError (the user
// guard's wrapper of a failure to prepare the user's new text).
bool is_user_failure(const py::error_already_set& error) {
    return error.matches(PyExc_Exception) || error.matches(error_types().user_code);
}

py::object error_value(const py::error_already_set& error) {
    py::object value = error.value();
    if (error.matches(error_types().user_code)) {
        py::object inner = py::getattr(value, "exception", py::none());
        if (!inner.is_none()) return inner;
    }
    return value;
}

// The restart's temporary breakpoint has had its chance once the new code
// has run, whichever way it ended. Best effort, like set_step_stop: the new
// code's value or error must reach the guard whatever happens here.
void end_restart(py::handle reloader) {
    try {
        py::object debugger = py::getattr(reloader, "debugger", py::none());
        if (debugger.is_none()) return;
        debugger.attr("end_restart")(py::int_(PyThread_get_thread_ident()));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logger().attr("debug")("Could not remove the restart's breakpoint");
    }
}

// Runs the new code; a failure of it is shown and parks the frame.
template <class Run>
py::object run_new_code(py::handle cls, py::handle reloader, Run&& run) {
    py::object ret;
    try {
        ret = run();
    } catch (py::error_already_set& error) {
        end_restart(reloader);
        if (!is_user_failure(error)) throw;
        py::object value = error_value(error);
        if (error.trace() && value.is(error.value()))
            PyException_SetTraceback(value.ptr(), error.trace().ptr());
        cls.attr("on_frame_error")(value);
        return result(py::none(), value);
    }
    end_restart(reloader);
    return ret;
}

// pydevd keeps its step state per thread; the step frame is the old frame,
// so that stepping out of the new code lands in its caller. Best effort: the
// new code has run, and its value must reach the caller whatever happens
// here.
void set_step_stop(py::handle thread, py::handle frame) {
    try {
        py::object info = py::getattr(thread, "additional_info", py::none());
        if (info.is_none()) return;
        info.attr("pydev_step_stop") = frame;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logger().attr("debug")("Could not set the debugger's step frame");
    }
}

// The function node whose live code carries the frame's full name: looked up
// by that name in the module's flattened tree, else by a walk over it.
py::object find_function_node(py::handle module, py::handle full_name) {
    py::object function_kind =
        cached_import("tessaro.reloader.reload_model.object_kinds").attr("FunctionObject");
    py::object load = cached_import(kFrameReloadModule).attr("FrameMetadata").attr("load");
    py::dict nodes = module.attr("flatten")();
    auto carries = [&](py::handle node) {
        if (!is_a(node, function_kind)) return false;
        py::object metadata = load(node.attr("get_code")());
        return truthy(metadata) && objects::equal(metadata.attr("full_name"), full_name);
    };
    py::object direct = nodes.attr("get")(full_name);
    if (!direct.is_none() && carries(direct)) return direct;
    for (py::handle node : nodes.attr("values")()) {
        if (carries(node)) return py::reinterpret_borrow<py::object>(node);
    }
    return py::none();
}

py::object function_handler(py::object cls, py::object function, py::list args, py::dict kwargs,
                            py::object mementos, bool by_name) {
    py::object thread, caller, tracked, reloader;
    run_error_guarded([&] {
        reloader = frame_reloader();
        tracked = reloader.attr("current_tracked_frame")();
        if (by_name) {
            mark_stale(tracked.attr("frame"), false);
            release_mark(reloader, tracked.attr("frame"));
            py::object metadata = tracked.attr("metadata");
            py::object module = tracked.attr("mod");
            py::object node = find_function_node(module, metadata.attr("full_name"));
            if (node.is_none()) {
                py::dict fields;
                fields["Module"] =
                    anonymiser().attr("anonymise_dotted_name")(module.attr("full_name"));
                logger().attr("error")("Could not retrieve method from module.",
                                       py::arg("extra") = fields);
            }
            require(!node.is_none());
            function = node.attr("get_function")();
            require(truthy(function));
        } else {
            release_mark(reloader, tracked.attr("frame"));
        }
        thread = py::module_::import("threading").attr("current_thread")();
        caller = first_frame_outside_engine();
        restore_all(mementos);
    });
    return run_new_code(cls, reloader, [&] {
        py::object ret = function(*args, **kwargs);
        forget_park(reloader, tracked.attr("frame"));
        set_step_stop(thread, caller);
        return result(ret, py::none());
    });
}

// The registry's module object of the frame's module, by file and name.
py::object registered_module(py::handle globals) {
    py::object file = globals["__file__"];
    py::object name = globals["__name__"];
    py::object path = cached_import("pathlib").attr("Path")(file).attr("absolute")();
    py::object entry = running_core().attr("module_registry")[path][name];
    return entry;
}

py::object module_handler(py::object cls, py::object mementos) {
    py::object tracked, entry, globals, reloader;
    run_error_guarded([&] {
        reloader = frame_reloader();
        tracked = reloader.attr("current_tracked_frame")();
        py::object frame = tracked.attr("frame");
        globals = frame.attr("f_globals");
        mark_stale(frame, true);
        release_mark(reloader, frame);
        entry = registered_module(globals);
        if (!truthy(entry)) {
            py::dict fields;
            fields["file"] = anonymiser().attr("anonymise_path")(globals["__file__"]);
            fields["fullname"] = anonymiser().attr("anonymise_dotted_name")(globals["__name__"]);
            logger().attr("error")("Could not retrieve module.", py::arg("extra") = fields);
        }
        require(truthy(entry));
        restore_all(mementos);
    });
    return run_new_code(cls, reloader, [&] {
        py::object fresh;
        try {
            entry.attr("parse")();
            fresh = cached_import("importlib.util").attr("module_from_spec")(globals["__spec__"]);
            // The running module's own name object. (The main script's body
            // never gets here: the frame scan keeps it.)
            fresh.attr("__name__") = globals["__name__"];
            entry.attr("py_obj") = fresh;
            entry.attr("load_module")();
        } catch (py::error_already_set& error) {
            // The new body ended itself early; what it defined is the result.
            if (fresh.ptr() == nullptr || !error.matches(error_types().stop)) throw;
        }
        return result(fresh, py::none());
    });
}

// A class body's methods that use super() hold the new body's `__class__`
// cell. The old body ends by storing its own cell as `__classcell__`, which
// type.__new__ fills; the new cell would stay empty and super() in every new
// method fail with "empty __class__ cell". The filler stands in the
// namespace as a descriptor (so an Enum takes it for no member) and fills
// the new cell when the class is created, then leaves the class.
py::object build_cell_filler(py::module_& module) {
    return ClassBuilder(module, "ClassCellFiller")
        .doc("Fills a restarted class body's new __class__ cell with the created class.")
        .method(
            "__init__", [](py::object self, py::object cell) { self.attr("cell") = cell; },
            py::arg("cell"))
        .method(
            "__set_name__",
            [](py::object self, py::object owner, py::object name) {
                self.attr("cell").attr("cell_contents") = owner;
                py::delattr(owner, name);
            },
            py::arg("owner"), py::arg("name"))
        .method(
            "__get__", [](py::object self, py::object, py::object) { return self; },
            py::arg("instance"), py::arg("owner") = py::none())
        .build();
}

// Whether the module's file holds other bytes than its parsed source read.
bool source_outdated(py::handle entry) {
    py::object parsed = py::getattr(entry, "parsed_module", py::none());
    if (parsed.is_none()) return true;
    py::object read = py::getattr(parsed, "source_bytes", py::none());
    py::object now = cached_import("pathlib").attr("Path")(entry.attr("path")).attr("read_bytes")();
    return read.is_none() || !objects::equal(read, now);
}

py::object class_handler(py::object cls, py::object mementos) {
    py::object tracked, record, reloader;
    run_error_guarded([&] {
        reloader = frame_reloader();
        tracked = reloader.attr("current_tracked_frame")();
        py::object frame = tracked.attr("frame");
        py::object locals = frame.attr("f_locals");
        mark_stale(frame, false);
        release_mark(reloader, frame);
        py::object entry = registered_module(frame.attr("f_globals"));
        // The core restarts a module's bodies before it reloads the module
        // (a restarted body runs the new text itself): the parsed source
        // may still be the old text, which would run the old class body.
        if (source_outdated(entry)) entry.attr("parse")();
        py::object code = entry.attr("prepare_code")();
        py::object records = cached_import("tessaro.reloader.runtime_utils.code_object_tools")
                                 .attr("CodeRecord")(code)
                                 .attr("descendants");
        py::object qualname = locals["__qualname__"];
        record = py::none();
        for (py::handle candidate : records.attr("values")()) {
            if (objects::equal(candidate.attr("dotted_name"), qualname)) {
                record = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        require(truthy(record));
        restore_all(mementos);
    });
    return run_new_code(cls, reloader, [&] {
        py::dict namespace_;
        py::module_::import("builtins")
            .attr("exec")(record.attr("code"), tracked.attr("frame").attr("f_globals"), namespace_);
        if (namespace_.contains("__classcell__")) {
            py::object cell = namespace_.attr("pop")("__classcell__");
            namespace_["__ts_classcell__"] = handler_state().cell_filler_class(cell);
        }
        return result(namespace_, py::none());
    });
}

template <class Body>
py::object handler_class(py::module_& module, const char* name, py::object base, bool with_lock,
                         const char* doc, Body body) {
    ClassBuilder builder(module, name, py::make_tuple(base));
    builder.doc(doc).staticmethod("__new__", std::move(body));
    if (with_lock) builder.attr("handler_lock", py::module_::import("threading").attr("Lock")());
    return builder.build();
}

// --- error breakpoints ------------------------------------------------------------

py::object debugger_bridge() {
    py::object bridge = py::getattr(running_core(), "debugger_bridge", py::none());
    require(truthy(bridge));
    return bridge;
}

py::object add_error_breakpoint(py::object) {
    py::object tracked = frame_reloader().attr("current_tracked_frame")();
    py::object frame = tracked.attr("frame");
    // The guard's line, where the parked frame loops: the debugger stops the
    // parked frame itself there. For a decorated function co_firstlineno is
    // the first decorator's line, which the frame never runs.
    int guard_line = cpython::frame_guard_line(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    py::object spec =
        py::module_::import("tessaro.reloader.debugger_bridge")
            .attr("BreakpointSpec")(
                py::arg("file") = tracked.attr("mod").attr("path"),
                py::arg("line") = py::int_(guard_line),
                py::arg("func_name") = tracked.attr("code").attr("code").attr("co_name"),
                py::arg("condition") = py::none(), py::arg("expression") = "",
                // Once (pydevd stops when the hit condition or
                // the condition holds): the parked frame loops
                // through that line until its removal.
                py::arg("hit_condition") = "@HIT@ == 1");
    logger().attr("info")("Adding error breakpoint", py::arg("extra") = spec.attr("to_log_dict")());
    debugger_bridge().attr("add_breakpoint")(spec);
    return spec;
}

void remove_when_hit(py::object spec) {
    try {
        run_error_guarded([&] {
            py::object bridge = debugger_bridge();
            bridge.attr("wait_for_hit")(spec);
            if (!py::list(bridge.attr("get_breakpoints")()).contains(spec)) return;
            logger().attr("info")("Deleting error breakpoint",
                                  py::arg("extra") = spec.attr("to_log_dict")());
            bridge.attr("remove_breakpoint")(spec);
        });
    } catch (py::error_already_set& error) {
        // Reported and logged by the guard already; the thread just ends.
        if (!error.matches(error_types().handled)) throw;
    }
}

// At exit, before the interpreter waits for its threads: the removal thread
// stops waiting and ends while it can still take the GIL. A daemon thread
// stopped later, during finalisation, would unwind through C++ frames
// whose destructors touch Python objects.
void end_removal_wait() {
    HandlerState& s = handler_state();
    py::object thread = s.last_removal;
    py::object bridge = s.last_bridge;
    s.last_removal = py::none();
    s.last_bridge = py::none();
    if (!thread || thread.is_none() || !truthy(thread.attr("is_alive")())) return;
    try {
        // The bridge the thread waits on: by exit the core may be gone.
        if (bridge && !bridge.is_none()) bridge.attr("cancel_hit_wait")();
        thread.attr("join")(py::arg("timeout") = 1.0);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("ending the error breakpoint's removal");
    }
}

void on_frame_error(py::object cls, py::object exception) {
    run_error_guarded([&] {
        py::object bridge = debugger_bridge();
        logger().attr("info")("Exception during executing new frame code.");
        bridge.attr("cancel_hit_wait")();
        // The cancelled thread still removes its breakpoint; a new one on
        // the same line (the same frame failing again) compares equal, so
        // that removal must be over before the new breakpoint is set.
        py::object previous = handler_state().last_removal;
        if (previous && !previous.is_none() && truthy(previous.attr("is_alive")()))
            previous.attr("join")(py::arg("timeout") = 1.0);
        print_clean_traceback(exception);
        print_error(
            cached_import("tessaro.reloader.context.constants").attr("FRAME_CODE_ERROR_TEXT"));
        py::object spec = cls.attr("add_error_breakpoint")();
        // A daemon: a process that ends meanwhile does not wait up to 5 s.
        py::cpp_function target([spec]() { remove_when_hit(spec); }, py::name("remove_when_hit"));
        py::module_ threading = py::module_::import("threading");
        if (!handler_state().exit_hook_registered) {
            threading.attr("_register_atexit")(py::cpp_function(&end_removal_wait));
            handler_state().exit_hook_registered = true;
        }
        handler_state().last_removal = debugger::start_hidden(
            threading.attr("Thread")(py::arg("target") = target, py::arg("daemon") = true));
        handler_state().last_bridge = bridge;
    });
}

}  // namespace

void build_handlers(py::module_& module) {
    py::object result_cls =
        ClassBuilder(module, "FrameReloadResult")
            .doc(
                "What a frame reload handler gives back to its guard: `ret`, what the new code "
                "produced, and `error`, true when the new code failed.")
            .annotation("ret", py::str("Any"))
            .annotation("error", py::str("Any"))
            .attr("ret", py::none())
            .attr("error", py::none())
            .build();
    result_cls = dataclass_maker()(py::arg("repr") = false)(result_cls);
    module.attr("FrameReloadResult") = result_cls;
    handler_state().result_class = result_cls;
    handler_state().cell_filler_class = build_cell_filler(module);
    module.attr("ClassCellFiller") = handler_state().cell_filler_class;

    py::object breakpoints =
        ClassBuilder(module, "ErrorBreakpoints")
            .doc(
                "Base of the frame reload handlers: the error breakpoints set when a frame's new "
                "code fails.")
            .classmethod("add_error_breakpoint", &add_error_breakpoint)
            .classmethod("on_frame_error", &on_frame_error, py::arg("exc"))
            .build();
    module.attr("ErrorBreakpoints") = breakpoints;
    module.attr("MethodFrameReloadHandler") = handler_class(
        module, "MethodFrameReloadHandler", breakpoints, true,
        "Re-runs a function or method frame: called with the argument list, the keyword "
        "dict and the frame's mementos.",
        [](py::object cls, py::list args, py::dict kwargs, py::object mementos) {
            return function_handler(cls, py::none(), args, kwargs, mementos, true);
        });
    module.attr("FunctionFrameReloadHandler") = handler_class(
        module, "FunctionFrameReloadHandler", breakpoints, true,
        "Re-runs a given function: called with it, the argument list, the keyword dict and "
        "the mementos.",
        [](py::object cls, py::object function, py::list args, py::dict kwargs,
           py::object mementos) {
            return function_handler(cls, function, args, kwargs, mementos, false);
        });
    module.attr("ModuleFrameReloadHandler") =
        handler_class(module, "ModuleFrameReloadHandler", breakpoints, false,
                      "Re-runs a module body: called with the frame's mementos.", &module_handler);
    module.attr("ClassFrameReloadHandler") =
        handler_class(module, "ClassFrameReloadHandler", breakpoints, false,
                      "Re-runs a class body: called with the frame's mementos.", &class_handler);
    // One step of a parked frame's wait: time.sleep(0.1), bound with
    // functools.partial, so that no C++ frame is on a parked thread's stack.
    // A daemon thread still parked when the interpreter ends is stopped by
    // it inside its sleep; in C++ frames that stop unwinds through
    // destructors that would touch Python objects without the GIL.
    module.attr("reload_wait_step") =
        py::module_::import("functools")
            .attr("partial")(py::module_::import("time").attr("sleep"), 0.1);
}

}  // namespace ts::frames
