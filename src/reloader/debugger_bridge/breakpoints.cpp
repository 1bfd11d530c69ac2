// Breakpoint records and operations (see the header).
//
// Setting and removing go through pydevd's own command processing, as if the
// IDE had sent the command; nothing is written to the IDE's connection.
//
// Two hazards shaped this file:
// - In line mode pydevd holds one breakpoint per line, and the breakpoint's
//   id is its line. A temporary breakpoint set where the user has one used to
//   replace it, and its removal then deleted the user's breakpoint for good.
//   So the bridge sets nothing where a breakpoint it did not set already
//   stands, and removes only what it set (`BridgeState::added`);
//   test_error_breakpoint_leaves_the_users_alone covers it.
// - The command text is TAB-separated and pydevd evaluates the condition
//   field as Python in the user's frame. A file or function name holding a
//   TAB or line break would shift a piece of itself into that field, so such
//   a record is refused before anything is sent; condition and expression
//   travel in pydevd's own escaped form.
#include "debugger_bridge/breakpoints.hpp"

#include <string>

#include "debugger_bridge/pydevd_access.hpp"
#include "errors/neighbours.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::debugger {

namespace nb = ts::neighbours;

namespace {

constexpr double kHitPollStep = 0.1;
constexpr double kHitWaitLimit = 5.0;
constexpr double kCancelPollStep = 0.01;

struct ClassesSlot {
    DebuggerClasses classes;
    bool built = false;
};

bool equal(py::handle a, py::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

py::object path_of(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

py::object py_db_of(py::handle bridge) { return bridge.attr("py_db"); }

// A snapshot of a mapping's (key, value) pairs. pydevd's threads change the
// table while we walk it, and the walk runs Python code that lets them in.
py::list entries_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

// None travels as the text "None", as pydevd reads it.
py::str field_text(py::handle value) { return value.is_none() ? py::str("None") : py::str(value); }

bool holds_separator(const std::string& text) {
    return text.find_first_of("\t\r\n") != std::string::npos;
}

// pydevd restores these markers in the condition and the expression.
py::str escaped(py::handle value) {
    py::str text = field_text(value);
    return text.attr("replace")("\n", "@_@NEW_LINE_CHAR@_@")
        .attr("replace")("\t", "@_@TAB_CHAR@_@");
}

py::str joined(std::initializer_list<py::object> fields) {
    py::list parts;
    for (const py::object& field : fields) parts.append(field);
    return py::str("\t").attr("join")(parts);
}

[[noreturn]] void raise_not_found(py::handle spec, const char* reason) {
    std::string message = std::string(reason) +
                          " (file:" + std::string(py::str(spec.attr("file"))) +
                          ", line:" + std::string(py::str(spec.attr("line"))) + ")";
    PyErr_SetString(debugger_classes().not_found.ptr(), message.c_str());
    throw py::error_already_set();
}

py::object find_in(py::handle spec, py::handle debugger) {
    py::object wanted = path_of(canonical_path(spec.attr("file")));
    py::object line = spec.attr("line");
    for (py::handle entry : entries_of(debugger.attr("breakpoints"))) {
        if (!equal(path_of(entry[py::int_(0)]), wanted)) continue;
        for (py::handle item : entries_of(entry[py::int_(1)])) {
            if (equal(line, item[py::int_(0)])) return item[py::int_(1)];
        }
    }
    raise_not_found(spec, "Can't find breakpoint");
}

// pydevd's object for the record, or an empty object when there is none.
py::object lookup(py::handle spec, py::handle debugger) {
    try {
        return find_in(spec, debugger);
    } catch (py::error_already_set& error) {
        if (!error.matches(debugger_classes().not_found)) throw;
        return py::object();
    }
}

py::object location_key(py::handle spec) {
    return py::make_tuple(canonical_path(spec.attr("file")), spec.attr("line"));
}

void check_fields(py::handle spec) {
    for (const char* name : {"file", "func_name", "hit_condition", "suspend_policy"}) {
        if (holds_separator(field_text(spec.attr(name)))) {
            raise_not_found(spec, "Can't set breakpoint with a tab or line break in a field");
        }
    }
}

// pydevd's id of the breakpoint object: its own, else (line mode) its line.
py::object breakpoint_id(py::handle found, py::handle spec) {
    py::object id = py::getattr(found, "breakpoint_id", py::none());
    return id.is_none() ? py::reinterpret_borrow<py::object>(spec.attr("line")) : id;
}

void send_remove(py::handle bridge, py::handle spec, py::handle found) {
    py::str text = joined({py::str("python-line"),
                           py::str(py::module_::import("os").attr("fspath")(spec.attr("file"))),
                           py::str(breakpoint_id(found, spec))});
    send_command(py_db_of(bridge), "CMD_REMOVE_BREAK", py::str(""), text, true);
    py::object key = location_key(spec);
    py::dict& added = bridge_state(bridge).added;
    if (added.contains(key)) check(PyDict_DelItem(added.ptr(), key.ptr()));
}

void sleep(double seconds) { nb::glue("sleep_for")(seconds); }

// The change-logging wrapper around one class's on_breakpoints_changed.
py::object changes_wrapper(py::object bridge, py::object saved) {
    return as_instance_method(py::cpp_function(
        [bridge, saved](py::object db, py::args args, py::kwargs kwargs) -> py::object {
            py::object result = saved(db, *args, **kwargs);
            // Our logging must never break pydevd's call.
            if (py_db_of(bridge).is_none()) return result;
            py::dict fresh = breakpoints_copy(bridge);
            py::dict last = bridge.attr("last_breakpoints");
            if (equal(last, fresh)) return result;
            // In place: other modules hold the same mapping.
            last.attr("clear")();
            last.attr("update")(breakpoints_copy(bridge));
            nb::logger().attr("info")("Breakpoints changed",
                                      py::arg("extra") = describe_breakpoints(bridge));
            return result;
        },
        py::name("on_breakpoints_changed")));
}

}  // namespace

BridgeState& bridge_state(py::handle bridge) { return bridge.attr("_state").cast<BridgeState&>(); }

const DebuggerClasses& debugger_classes() {
    return built_slot("debugger_bridge", &ClassesSlot::built).classes;
}

void build_breakpoint_spec(py::module_& module) {
    py::object exception_base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::object not_found =
        ClassBuilder(module, "BreakpointNotFound", py::make_tuple(exception_base))
            .doc("pydevd holds no breakpoint for a record's file and line.")
            .build();
    py::object typing = py::module_::import("typing");
    py::object optional_text = typing.attr("Optional")[py::module_::import("builtins").attr("str")];
    py::object cls =
        ClassBuilder(module, "BreakpointSpec")
            .doc(
                "One pydevd line breakpoint as the system reads and writes it. Two records are "
                "equal when their files (as paths) and lines are.")
            .annotation("file", py::module_::import("pathlib").attr("Path"))
            .annotation("line", py::module_::import("builtins").attr("int"))
            .annotation("func_name", py::module_::import("builtins").attr("str"))
            .annotation("condition", optional_text)
            .annotation("expression", optional_text)
            .annotation("hit_condition", optional_text)
            .annotation("is_logpoint", py::module_::import("builtins").attr("bool"))
            .annotation("suspend_policy", py::module_::import("builtins").attr("str"))
            .attr("condition", py::none())
            .attr("expression", py::none())
            .attr("hit_condition", py::none())
            .attr("is_logpoint", py::bool_(false))
            .attr("suspend_policy", py::str("THREAD"))
            .method("__post_init__",
                    [](py::object self) {
                        py::object path_type = py::module_::import("pathlib").attr("Path");
                        if (!py::isinstance(self.attr("file"), path_type)) {
                            self.attr("file") = path_type(self.attr("file"));
                        }
                    })
            .method(
                "__eq__",
                [](py::object self, py::object other) {
                    if (check(PyObject_IsInstance(other.ptr(), debugger_classes().spec.ptr())) !=
                        1) {
                        return false;
                    }
                    return equal(self.attr("line"), other.attr("line")) &&
                           equal(path_of(self.attr("file")), path_of(other.attr("file")));
                },
                py::arg("other"))
            .attr("__hash__", py::none())
            .method(
                "find_pydevd_breakpoint",
                [](py::object self, py::object debugger) { return find_in(self, debugger); },
                py::arg("debugger"))
            .method("to_log_dict",
                    [](py::object self) {
                        py::object anonymiser = nb::anonymiser();
                        py::dict fields;
                        fields["file"] = anonymiser.attr("anonymise_path")(self.attr("file"));
                        fields["line"] = self.attr("line");
                        fields["func_name"] =
                            anonymiser.attr("anonymise_dotted_name")(self.attr("func_name"));
                        return fields;
                    })
            .build();
    cls = dataclass_maker()(py::arg("eq") = false)(cls);
    module.attr("BreakpointNotFound") = not_found;
    module.attr("BreakpointSpec") = cls;
    auto& slot = State::get().slot<ClassesSlot>();
    slot.classes.spec = cls;
    slot.classes.not_found = not_found;
    slot.built = true;
}

py::dict breakpoints_copy(py::handle bridge) {
    // builtins.dict always copies; py::dict of a dict would be that dict.
    return py::module_::import("builtins").attr("dict")(py_db_of(bridge).attr("breakpoints"));
}

py::set get_breakpoint_files(py::handle bridge) {
    py::set files;
    py::object db = py_db_of(bridge);
    if (db.is_none() || !truthy(db)) return files;
    for (py::handle entry : entries_of(db.attr("breakpoints")))
        files.add(path_of(entry[py::int_(0)]));
    return files;
}

py::list get_breakpoints(py::handle bridge) {
    py::list result;
    py::object spec = debugger_classes().spec;
    for (py::handle entry : entries_of(py_db_of(bridge).attr("breakpoints"))) {
        py::object file = path_of(entry[py::int_(0)]);
        for (py::handle found : py::list(entry[py::int_(1)].attr("values")())) {
            result.append(spec(py::arg("file") = file, py::arg("line") = found.attr("line"),
                               py::arg("func_name") = found.attr("func_name"),
                               py::arg("condition") = found.attr("condition"),
                               py::arg("expression") = found.attr("expression"),
                               py::arg("hit_condition") = found.attr("hit_condition"),
                               py::arg("is_logpoint") = found.attr("is_logpoint"),
                               py::arg("suspend_policy") = found.attr("suspend_policy")));
        }
    }
    return result;
}

py::dict describe_breakpoints(py::handle bridge) {
    py::object anonymiser = nb::anonymiser();
    py::dict result;
    for (py::handle entry : entries_of(py_db_of(bridge).attr("breakpoints"))) {
        py::object key = anonymiser.attr("anonymise_path")(entry[py::int_(0)]);
        if (!result.contains(key)) result[key] = py::dict();
        py::dict lines = result[key];
        for (py::handle item : entries_of(entry[py::int_(1)])) {
            py::object found = item[py::int_(1)];
            py::dict shown;
            shown["func_name"] = anonymiser.attr("anonymise_word")(found.attr("func_name"));
            for (const char* name : {"condition", "expression", "hit_condition"}) {
                shown[name] = py::bool_(truthy(found.attr(name)));
            }
            lines[item[py::int_(0)]] = shown;
        }
    }
    return result;
}

void add_breakpoint(py::handle bridge, py::handle spec) {
    check_fields(spec);
    py::object db = py_db_of(bridge);
    BridgeState& state = bridge_state(bridge);
    py::object key = location_key(spec);
    bool ours = state.added.contains(key);
    // A breakpoint there that this bridge did not set is the user's: setting
    // ours would replace it (line mode) or shadow its condition.
    if (!ours && lookup(spec, db)) return;
    py::object file = py::module_::import("os").attr("fspath")(spec.attr("file"));
    py::str line(spec.attr("line"));
    py::str text;
    if (truthy(py::getattr(db, "_set_breakpoints_with_id", py::bool_(false)))) {
        // With ids pydevd reads the first field as the id, so the line form
        // would make it read "python-line" as one.
        py::object id =
            ours ? py::reinterpret_borrow<py::object>(state.added[key]) : py::int_(state.next_id--);
        text = joined({py::str(id), py::str("python-line"), py::str(file), line,
                       field_text(spec.attr("func_name")), escaped(spec.attr("condition")),
                       escaped(spec.attr("expression")), field_text(spec.attr("hit_condition")),
                       py::str(truthy(spec.attr("is_logpoint")) ? "True" : "False"),
                       field_text(spec.attr("suspend_policy"))});
    } else {
        text = joined({py::str("python-line"), py::str(file), line,
                       field_text(spec.attr("func_name")), field_text(spec.attr("suspend_policy")),
                       escaped(spec.attr("condition")), escaped(spec.attr("expression"))});
    }
    send_command(db, "CMD_SET_BREAK", py::str(""), text, true);
    py::object found = find_in(spec, db);
    found.attr("hit_condition") = spec.attr("hit_condition");
    found.attr("condition") = spec.attr("condition");
    state.added[key] = breakpoint_id(found, spec);
}

void add_breakpoints(py::handle bridge, py::handle specs) {
    for (py::handle spec : specs) add_breakpoint(bridge, spec);
}

void remove_breakpoint(py::handle bridge, py::handle spec) {
    if (!bridge_state(bridge).added.contains(location_key(spec))) return;
    py::object found = lookup(spec, py_db_of(bridge));
    if (!found) {
        // pydevd dropped it already (the IDE removed that line).
        check(PyDict_DelItem(bridge_state(bridge).added.ptr(), location_key(spec).ptr()));
        return;
    }
    send_remove(bridge, spec, found);
}

py::list remove_all_breakpoints(py::handle bridge) {
    py::list removed;
    // Bounded by the starting count: a removal that pydevd refuses must not
    // make this loop for ever.
    size_t passes = py::len(get_breakpoints(bridge));
    for (size_t pass = 0; pass < passes; ++pass) {
        py::list current = get_breakpoints(bridge);
        if (py::len(current) == 0) break;
        py::object first = current[0];
        removed.append(first);
        py::object found = lookup(first, py_db_of(bridge));
        if (found) send_remove(bridge, first, found);
    }
    return removed;
}

void wait_for_hit(py::handle bridge, py::handle spec) {
    BridgeState& state = bridge_state(bridge);
    state.stop.store(false);
    state.waiting.store(true);
    try {
        // The elapsed time is the sum of the steps, not a clock: a wait that
        // sees no hit polls 51 times.
        double elapsed = 0.0;
        while (elapsed < kHitWaitLimit && !state.stop.load()) {
            py::object found = lookup(spec, py_db_of(bridge));
            if (!found) {
                elapsed += kHitPollStep;
                continue;
            }
            if (!truthy(found) || truthy(found.attr("_hit_count"))) break;
            elapsed += kHitPollStep;
            sleep(kHitPollStep);
        }
    } catch (...) {
        state.waiting.store(false);
        state.stop.store(false);
        throw;
    }
    state.waiting.store(false);
    state.stop.store(false);
}

void cancel_hit_wait(py::handle bridge) {
    BridgeState& state = bridge_state(bridge);
    if (!state.waiting.load()) return;
    state.stop.store(true);
    while (state.waiting.load()) sleep(kCancelPollStep);
}

void patch_breakpoints_changed(py::handle bridge) {
    py::list classes;
    // Looked up, not imported: a debugger has loaded pydevd, and importing it
    // without one costs a fifth of a second and prints a warning.
    py::object loaded = py::module_::import("sys").attr("modules").attr("get")("pydevd");
    py::object pydb_class = loaded.is_none() ? py::none() : py::getattr(loaded, "PyDB", py::none());
    if (!pydb_class.is_none()) classes.append(pydb_class);
    py::object live = global_debugger();
    if (!live.is_none()) {
        py::object live_class = py::type::of(live);
        if (!live_class.is(pydb_class)) classes.append(live_class);
    }
    if (py::len(classes) == 0) {
        PyErr_SetString(PyExc_AttributeError, "pydevd has no PyDB class");
        throw py::error_already_set();
    }
    for (py::handle cls : classes) {
        py::object saved = cls.attr("on_breakpoints_changed");
        py::setattr(cls, "on_breakpoints_changed",
                    changes_wrapper(py::reinterpret_borrow<py::object>(bridge), saved));
    }
}

}  // namespace ts::debugger
