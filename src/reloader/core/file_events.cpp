// The core's file-event handlers, the reload entry with its rollback, the
// desync decision and the full reload.
//
// Two rules shape the desync handling. A desync that a reload raised (a
// change that cannot be applied in place, an unexpected error) undoes that
// reload's actions; one that no reload caused (a deleted or moved file, or
// files saved together under full_reload_on_desync) undoes nothing, since
// the latest patches belong to an edit that worked minutes ago. And an undo
// undoes a run only once: the patcher registry marks its run undone.
#include "core/core_ops.hpp"
#include "core/core_support.hpp"
#include "support/ref.hpp"
#include "support/switching.hpp"

namespace ts::core {

namespace {

void log_info(const char* message, py::object fields = py::none()) {
    nb::logger().attr("info")(message, py::arg("extra") = fields);
}

py::dict reason(const char* text) {
    py::dict fields;
    fields["reason"] = text;
    return fields;
}

py::list one_path(py::handle path) {
    py::list paths;
    paths.append(path);
    return paths;
}

// "Why: Function deleted (in "/project/mod.py")": the desync's reason and
// the files it concerns; none without a reason. The other fields are the
// logged ones, whose names are anonymised: no use to the user reading this.
py::object reason_line(py::handle fields, py::handle paths) {
    if (!fields || !PyDict_Check(fields.ptr())) return py::none();
    py::dict mapping = py::reinterpret_borrow<py::dict>(fields);
    if (!mapping.contains("reason")) return py::none();
    py::str text = py::str("Why: ") + py::str(mapping["reason"]);
    if (!paths || !PyList_Check(paths.ptr()) || PyList_GET_SIZE(paths.ptr()) == 0) return text;
    py::list shown;
    for (py::handle path : paths) shown.append(py::str("\"{}\"").format(py::str(path)));
    return text + py::str(" (in ") + py::str(", ").attr("join")(shown) + py::str(")");
}

// The notice after a desync or a rollback whose undo failed, in colour on
// the initial error stream and at the message level, and the line saying
// why, where the desync gave a reason: a refusal must not leave a user
// guessing what to change.
void show_rollback_notice(py::object fields, py::object paths = py::none()) {
    nb::logger().attr("message")(nb::constant("ROLLBACK_TEXT"), py::arg("extra") = fields,
                                 py::arg("print_error") = true);
    py::object why = reason_line(fields, paths);
    if (!why.is_none())
        nb::logger().attr("message")(why, py::arg("extra") = fields, py::arg("print_error") = true);
}

// Undoes the patcher registry's latest run. A failing undo step has been
// reported by the registry (HandledError); the rest was still undone.
void undo_latest_run(py::object self) {
    try {
        self.attr("patcher_registry").attr("undo")();
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

void roll_back(py::object self, py::object path) {
    py::object registry = self.attr("patcher_registry");
    py::object actions;
    run_hook([&] {
        py::list described;
        for (py::handle action : registry.attr("applied_actions"))
            described.append(action.attr("public_kind")());
        actions = described;
        user_config().attr("before_rollback")(path, actions);
    });
    bool undo_failed = false;
    try {
        registry.attr("undo")();
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
        undo_failed = true;
    }
    if (undo_failed) show_rollback_notice(py::none());
    if (actions) run_hook([&] { user_config().attr("after_rollback")(path, actions); });
}

// Where the supervising parent asked for it, the mark that this exit with
// status 3 is a full reload and not the program's own sys.exit(3).
void write_full_reload_marker() {
    py::object marker = py::module_::import("os").attr("environ").attr("get")("TS_FULLRELOAD");
    if (marker.is_none() || py::len(marker) == 0) return;
    py::module_::import("pathlib").attr("Path")(marker).attr("write_text")("full reload");
}

}  // namespace

void on_any_file_event(py::object, py::object) {}

void on_file_created(py::object, py::object path) {
    py::dict fields;
    fields["path"] = display_path(path);
    log_info("File created", fields);
}

void on_file_deleted(py::object self, py::object path) {
    py::dict fields;
    fields["path"] = display_path(path);
    log_info("File delete", fields);
    self.attr("handle_desync")(one_path(path), reason("File Deleted"));
}

void on_file_moved(py::object self, py::object source, py::object destination) {
    log_info("Multiple files edited at once");
    py::list paths;
    paths.append(source);
    paths.append(destination);
    self.attr("handle_desync")(paths, reason("File Moved"));
}

// Each file of the pair gets its own modification event and its own reload
// (the first one has been reloaded already, the second follows), so nothing
// is rolled back. This used to show the rollback notice, which told the user
// that the program kept its old code while both edits went in. What may be
// wrong is the order: a reload of one file against the other's old text.
// With full_reload_on_desync that is worth a restart, as before.
void on_multiple_files_modified(py::object self, py::object paths) {
    log_info("Multiple files edited at once");
    py::list shown;
    for (py::handle path : paths) shown.append(display_path(path));
    py::dict fields = reason("Multiple files edited at once");
    fields["paths"] = shown;
    if (nb::truthy(core_settings().attr("full_reload_on_desync"))) {
        self.attr("handle_desync")(paths, fields);
        return;
    }
    nb::logger().attr("message")(nb::constant("MULTI_EDIT_TEXT"), py::arg("extra") = fields,
                                 py::arg("print_error") = true);
}

void on_other_file_modified(py::object self, py::object path) {
    try {
        self.attr("notify_other_file_modified")(path);
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

void notify_other_file_modified(py::object self, py::object path) {
    self.attr("plugin_manager").attr("on_other_modify")(path);
}

namespace {

// A save of a module whose import is still running is no reload yet: the
// live module holds only what its body bound so far, and comparing the new
// text with that lost the edit for good. The import hook hands the event on
// again once the body has run (see imports/reloading_loader.cpp).
bool waits_for_import(py::handle path) {
    if (!nb::truthy(member(kImportHook, "save_waits_for_import")(path))) return false;
    // Said, not only logged: a module whose body never ends (a loop run at
    // its import) is never reloaded, and the user should know why.
    py::dict fields;
    fields["path"] = display_path(path);
    py::str text =
        py::str("Tessaro reloads \"{}\" once its import has ended.").format(py::str(path));
    nb::logger().attr("message")(text, py::arg("extra") = fields);
    return true;
}

}  // namespace

void on_file_modified(py::object self, py::object path) {
    if (waits_for_import(path)) return;
    const ErrorTypes& types = error_types();
    // The reload and its rollback run with a short switch interval, so that
    // busy user threads do not make each of its waits for the GIL long.
    BusyWindow window;
    try {
        self.attr("reload_file")(path);
    } catch (py::error_already_set& error) {
        if (error.matches(types.detailed)) {
            py::object fields = error.value().attr("fields");
            self.attr("handle_desync")(one_path(path), fields, py::arg("undo_reload") = true);
        } else if (error.matches(types.user_code)) {
            roll_back(self, path);
        } else if (error.matches(types.handled)) {
            // Reported where it happened.
        } else if (error.matches(PyExc_Exception)) {
            handle_exception(nb::exception_object(error), false);
            self.attr("handle_desync")(one_path(path), reason("Unexepected error"),
                                       py::arg("undo_reload") = true);
        } else {
            throw;
        }
    }
}

void handle_desync(py::object self, py::object paths, py::object log_fields, bool undo_reload) {
    if (nb::truthy(core_settings().attr("full_reload_on_desync"))) {
        self.attr("full_reload")(paths, log_fields);
        return;
    }
    if (undo_reload) undo_latest_run(self);
    show_rollback_notice(log_fields, paths);
}

void full_reload(py::object, py::object paths, py::object log_fields) {
    run_hook([&] { user_config().attr("before_full_reload")(paths); });
    nb::logger().attr("message")(nb::constant("FULL_RELOAD_TEXT"), py::arg("extra") = log_fields,
                                 py::arg("print_error") = true);
    test_hooks().attr("before_full_reload_exit")();
    write_full_reload_marker();
    nb::glue("exit_with_code")(3);
    // Only a replaced os._exit gets here.
    PyErr_SetObject(PyExc_SystemExit, py::int_(3).ptr());
    throw py::error_already_set();
}

}  // namespace ts::core
