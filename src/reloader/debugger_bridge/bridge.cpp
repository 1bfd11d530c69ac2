// DebuggerHooks, DebuggerInterface and DebuggerBridge (see the header).
#include "debugger_bridge/bridge.hpp"

#include <functional>
#include <string>

#include "debugger_bridge/breakpoints.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "debugger_bridge/pydevd_patches.hpp"
#include "errors/neighbours.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::debugger {

namespace nb = ts::neighbours;

namespace {

// jump_on_thread waits up to 2 s for the held thread to make its jump.
constexpr int kJumpPolls = 200;
constexpr double kJumpPollStep = 0.01;

// pydevd counts a breakpoint's hits and stops when this holds or its
// condition does, so it has none: the temporary breakpoint stops once. Its removal follows the hit
// by up to a poll step, and an IDE that resumed at once used to stop there again on the function's
// next call.
constexpr const char* kStopOnce = "@HIT@ == 1";

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool at_most(py::handle a, py::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE)) == 1;
}

// A replacement step that this pydevd cannot take is left out; the core still
// gets its bridge. Any other error is the system's own and propagates.
void patch_step(const char* step, const std::function<void()>& work) {
    try {
        work();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
        nb::logger().attr("debug")(std::string("Debugger patch left out: ") + step + " (" +
                                   std::string(py::str(error.value())) + ")");
    }
}

void construct(py::object self) {
    py::module_ module = py::module_::import(kBridgeModule);
    module.attr("DebuggerInterface").attr("__init__")(self);
    self.attr("_state") = module.attr("_BridgeState")();
    self.attr("breakpoint_files") = py::set();
    self.attr("last_breakpoints") = py::dict();
    patch_step("patch_thread_stack_listing", [&] { self.attr("patch_thread_stack_listing")(); });
    patch_step("patch_breakpoints_changed", [&] { self.attr("patch_breakpoints_changed")(); });
    patch_step("patch_trace_dispatch", [&] { self.attr("patch_trace_dispatch")(); });
    patch_step("patch_variables_view", [&] { self.attr("patch_variables_view")(); });
    patch_step("silence_pydevd_logs", [&] { self.attr("silence_pydevd_logs")(); });
    self.attr("breakpoint_files").attr("update")(self.attr("get_breakpoint_files")());
}

void log_initial_breakpoints(py::object self) {
    if (truthy(self.attr("last_breakpoints"))) return;
    if (self.attr("py_db").is_none()) return;
    nb::logger().attr("info")("Initial breakpoints",
                              py::arg("extra") = self.attr("describe_breakpoints")());
}

void thread_command(py::object self, py::object thread_id, const char* command, int seq) {
    py::object pydevd_id = pydevd_thread_id(thread_id);
    send_command(self.attr("py_db"), command, py::int_(seq), pydevd_id, false);
}

// The held thread makes the jump itself and stays held: since 3.10 only a
// frame's own thread may set its f_lineno, from inside its trace callback
// (frame_setlineno reads the calling thread's tracing event). A thread
// stopped in pydevd runs the internal commands posted to it from its wait
// loop, which it entered from that callback, so the jump is posted as one.
//
// This used to send CMD_SET_NEXT_STATEMENT and wait until f_lineno equalled
// the target. Both halves were wrong: a parked frame (its new code failed)
// already stands on its guard's line, so the wait ended before pydevd had
// jumped, the resume that followed overtook the queued jump, and the frame
// looped in its park for ever; and pydevd answers a set-next with a stop of
// its own (reason 127) on the old frame, which the IDE could not inspect
// once the restart had run. Now the command reports its outcome itself and
// pydevd sends nothing. A command that has not run in time is cancelled, so
// it cannot jump a frame that the caller has given up on.
bool jump_on_thread(py::object self, py::object thread_id, py::object frame, py::object line) {
    py::object pydevd_id = pydevd_thread_id(thread_id);
    py::object py_db = self.attr("py_db");
    // Touched only with the GIL held, by this thread and the held one.
    py::dict outcome;
    outcome["done"] = false;
    outcome["cancelled"] = false;
    outcome["jumped"] = false;
    py::cpp_function jump(
        [outcome, frame, line](py::object dbg) mutable {
            if (truthy(outcome["cancelled"])) return;
            try {
                // pydevd's own set-next does the same: a frame the thread
                // was stopped in by a step may have no trace function yet.
                if (frame.attr("f_trace").is_none())
                    frame.attr("f_trace") = dbg.attr("trace_dispatch");
                frame.attr("f_lineno") = line;
                outcome["jumped"] = true;
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_ValueError)) {
                    outcome["done"] = true;
                    throw;
                }
                outcome["reason"] = py::str(error.value());
            }
            outcome["done"] = true;
        },
        py::name("tessaro_jump_to_guard"));
    py_db.attr("post_method_as_internal_command")(pydevd_id, jump);
    py::object sleep_for = nb::glue("sleep_for");
    for (int poll = 0; !truthy(outcome["done"]); ++poll) {
        if (poll == kJumpPolls) {
            outcome["cancelled"] = true;
            return false;
        }
        sleep_for(kJumpPollStep);
    }
    return truthy(outcome["jumped"]);
}

// pydevd compares a breakpoint's function name with the frame's co_name and
// reads "<module>" and "<lambda>" as ''; "None" matches any function. A module
// body or lambda given by name would never stop.
py::str temporary_func_name(py::handle frame_info) {
    py::object kind = py::getattr(frame_info, "kind", py::none());
    py::str name(frame_info.attr("name"));
    std::string text = name;
    bool unnamed = text == "<module>" || text == "<lambda>";
    if (!kind.is_none() &&
        (py::str(kind).equal(py::str("Module")) || py::str(kind).equal(py::str("Lambda")))) {
        unnamed = true;
    }
    return unnamed ? py::str("None") : name;
}

void run_and_break_in_line(py::object self, py::object line, py::object thread_id,
                           py::object frame_info) {
    py::object first_line = frame_info.attr("span").attr("lineno");
    py::object file = frame_info.attr("root").attr("path");
    py::object path_type = py::module_::import("pathlib").attr("Path");
    py::object wanted = path_type(canonical_path(file));
    // A breakpoint of the user's covers the restart when the new code runs
    // through its line before the target line. A function's or class's own
    // first line (its `def` or `class` line) is not run by the restarted
    // body, whose guard carries no line event of its own: a breakpoint that
    // an edit moved onto it used to count, and the frame then stopped on
    // the `def` line instead of at its statement.
    py::object kind = py::getattr(frame_info, "kind", py::none());
    bool whole_module = !kind.is_none() && py::str(kind).equal(py::str("Module"));
    bool covered = false;
    for (py::handle spec : self.attr("get_breakpoints")()) {
        py::object at = spec.attr("line");
        bool inside = whole_module ? at_most(first_line, at) : !at_most(at, first_line);
        if (inside && at_most(at, line) &&
            path_type(canonical_path(spec.attr("file"))).equal(wanted)) {
            covered = true;
            break;
        }
    }
    py::dict data;
    data["line"] = line;
    data["thread_id"] = thread_id;
    nb::logger().attr("info")("Run and break in line", py::arg("extra") = data);
    py::object temporary =
        py::module_::import(kBridgeModule)
            .attr("BreakpointSpec")(py::arg("file") = file, py::arg("line") = line,
                                    py::arg("func_name") = temporary_func_name(frame_info),
                                    py::arg("condition") = py::none(), py::arg("expression") = "",
                                    py::arg("hit_condition") = kStopOnce);
    if (covered) {
        self.attr("resume_thread")(thread_id);
        return;
    }
    self.attr("add_breakpoint")(temporary);
    py::dict& restarts = bridge_state(self).restarts;
    restarts[thread_id] = temporary;
    auto forget = [&] {
        if (restarts.contains(thread_id) && py::object(restarts[thread_id]).is(temporary))
            check(PyDict_DelItem(restarts.ptr(), thread_id.ptr()));
    };
    try {
        self.attr("resume_thread")(thread_id);
        self.attr("wait_for_hit")(temporary);
    } catch (py::error_already_set&) {
        // The temporary breakpoint (condition "True") would stop every later
        // run of that line; it goes, and the first error is the one reported.
        try {
            forget();
            self.attr("remove_breakpoint")(temporary);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    forget();
    self.attr("remove_breakpoint")(temporary);
}

// The restarted frame of `thread_id` has run its new code (returned or
// raised) without reaching the temporary breakpoint's line: the breakpoint
// goes now, on the frame's own thread, before its caller runs on. Left to
// the wait, it stopped the function's next call, a stop nobody asked for,
// whenever that came within the wait's 5 s. The wait then sees the
// breakpoint gone and ends.
void end_restart(py::object self, py::object thread_id) {
    py::dict& restarts = bridge_state(self).restarts;
    if (!restarts.contains(thread_id)) return;
    py::object temporary = restarts[thread_id];
    check(PyDict_DelItem(restarts.ptr(), thread_id.ptr()));
    self.attr("remove_breakpoint")(temporary);
}

}  // namespace

void build_bridge_classes(py::module_& module) {
    py::object field = dataclass_field();
    py::object list_type = py::module_::import("builtins").attr("list");
    py::object hooks = ClassBuilder(module, "DebuggerHooks")
                           .doc("The callbacks that the bridge's replacements inside pydevd call.")
                           .annotation("on_frame_exit", list_type)
                           .attr("on_frame_exit", field(py::arg("default_factory") = list_type,
                                                        py::arg("init") = false))
                           .build();
    hooks = dataclass_maker()(hooks);
    module.attr("DebuggerHooks") = hooks;

    py::object interface =
        ClassBuilder(module, "DebuggerInterface")
            .doc("What the frame reload engine needs of the debugger.")
            .annotation("hooks", hooks)
            .attr("hooks", field(py::arg("default_factory") = hooks, py::arg("init") = false))
            .method(
                "run_and_break_in_line",
                [](py::object, py::object, py::object, py::object) { raise_not_implemented(); },
                py::arg("line"), py::arg("thread_id"), py::arg("frame_info"))
            .method(
                "jump_on_thread",
                [](py::object, py::object, py::object, py::object) { raise_not_implemented(); },
                py::arg("thread_id"), py::arg("frame"), py::arg("line"))
            .method(
                "end_restart", [](py::object, py::object) {}, py::arg("thread_id"))
            .build();
    interface = dataclass_maker()(py::arg("eq") = false)(interface);
    module.attr("DebuggerInterface") = interface;

    py::class_<BridgeState>(module, "_BridgeState").def(py::init<>());

    auto flag = [](bool waiting) {
        return [waiting](py::object self) {
            BridgeState& state = bridge_state(self);
            return (waiting ? state.waiting : state.stop).load();
        };
    };
    auto set_flag = [](bool waiting) {
        return [waiting](py::object self, bool value) {
            BridgeState& state = bridge_state(self);
            (waiting ? state.waiting : state.stop).store(value);
        };
    };
    py::object bridge =
        ClassBuilder(module, "DebuggerBridge", py::make_tuple(interface))
            .doc(
                "The system's access to pydevd: its line breakpoints, its threads and the "
                "replacements that keep its views right across reloads.")
            .method("__init__", &construct)
            .property("py_db", [](py::object) { return global_debugger(); })
            .property("waiting_for_hit", flag(true), set_flag(true))
            .property("stop_waiting", flag(false), set_flag(false))
            .method("log_initial_breakpoints", &log_initial_breakpoints)
            .method("breakpoints_copy", [](py::object self) { return breakpoints_copy(self); })
            .method("get_breakpoint_files",
                    [](py::object self) { return get_breakpoint_files(self); })
            .method("get_breakpoints", [](py::object self) { return get_breakpoints(self); })
            .method("describe_breakpoints",
                    [](py::object self) { return describe_breakpoints(self); })
            .method(
                "add_breakpoint",
                [](py::object self, py::object spec) { add_breakpoint(self, spec); },
                py::arg("spec"))
            .method(
                "add_breakpoints",
                [](py::object self, py::object specs) { add_breakpoints(self, specs); },
                py::arg("specs"))
            .method(
                "remove_breakpoint",
                [](py::object self, py::object spec) { remove_breakpoint(self, spec); },
                py::arg("spec"))
            .method("remove_all_breakpoints",
                    [](py::object self) { return remove_all_breakpoints(self); })
            .method(
                "wait_for_hit", [](py::object self, py::object spec) { wait_for_hit(self, spec); },
                py::arg("spec"))
            .method("cancel_hit_wait", [](py::object self) { cancel_hit_wait(self); })
            .method(
                "resume_thread",
                [](py::object self, py::object thread_id) {
                    thread_command(self, thread_id, "CMD_THREAD_RUN", 1);
                },
                py::arg("thread_id"))
            .method(
                "step_return",
                [](py::object self, py::object thread_id) {
                    thread_command(self, thread_id, "CMD_STEP_RETURN", 0);
                },
                py::arg("thread_id"))
            .method("jump_on_thread", &jump_on_thread, py::arg("thread_id"), py::arg("frame"),
                    py::arg("line"))
            .method("run_and_break_in_line", &run_and_break_in_line, py::arg("line"),
                    py::arg("thread_id"), py::arg("frame_info"))
            .method("end_restart", &end_restart, py::arg("thread_id"))
            .method("patch_thread_stack_listing",
                    [](py::object self) { patch_thread_stack_listing(self); })
            .method("patch_breakpoints_changed",
                    [](py::object self) { patch_breakpoints_changed(self); })
            .method("patch_trace_dispatch", [](py::object self) { patch_trace_dispatch(self); })
            .method("patch_variables_view", [](py::object self) { patch_variables_view(self); })
            .method("silence_pydevd_logs", [](py::object) { silence_pydevd_logs(); })
            .build();
    module.attr("DebuggerBridge") = bridge;
}

}  // namespace ts::debugger
