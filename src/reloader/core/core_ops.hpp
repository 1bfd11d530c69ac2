// The operations of Core, by file: creation and lifecycle (core_object.cpp),
// file events, rollback and full reload (file_events.cpp), the hot reload of
// one file (hot_reload.cpp). Each takes the core as `self`; bind.cpp puts
// them on the class. All: GIL held; they run Python code (user hooks among
// it) and raise as the owning file says.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::core {

namespace py = pybind11;

// core_object.cpp
void create_core(py::object self, py::object root, py::object target);
void start(py::object self);
void run(py::object self);
void run_target(py::object self);
void stop(py::object self);
[[noreturn]] void on_sigint(py::object self, py::object signum, py::object frame);
// Core.class_index: made on first read and kept in the instance; a set
// value replaces it.
py::object class_index_of(py::object self);
void set_class_index(py::object self, py::object index);
py::object current_core(py::object cls);
bool is_started(py::object cls);
void wait_for_ready(py::object cls);
py::object make_plugin_manager(py::object core);
py::object make_debugger_bridge();
void bind_plugin_manager_stand_in(py::module_& module);

// file_events.cpp
void on_any_file_event(py::object self, py::object path);
void on_file_created(py::object self, py::object path);
void on_file_deleted(py::object self, py::object path);
void on_file_moved(py::object self, py::object source, py::object destination);
void on_multiple_files_modified(py::object self, py::object paths);
void on_other_file_modified(py::object self, py::object path);
void notify_other_file_modified(py::object self, py::object path);
void on_file_modified(py::object self, py::object path);
void handle_desync(py::object self, py::object paths, py::object log_fields, bool undo_reload);
[[noreturn]] void full_reload(py::object self, py::object paths, py::object log_fields);

// hot_reload.cpp
void reload_file(py::object self, py::object path);

}  // namespace ts::core
