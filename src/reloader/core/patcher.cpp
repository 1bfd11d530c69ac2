// PatcherRegistry: the core's unit of work for patching the live modules of
// one changed file, and for undoing that work as a whole.
//
// One run records every action that began (the module updates and all the
// actions they ran) in `applied_actions`; a module whose update was undone
// waits in `pending_modules` and is patched again by the next run, after the
// changed file. Runs of one path are serialised by a lock of that path.
#include <vector>

#include "core/core.hpp"
#include "core/core_support.hpp"
#include "support/dataclass.hpp"
#include "support/held_lock.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using core::kModuleReload;
using core::member;
namespace nb = neighbours;

py::object module_update_class() { return member(kModuleReload, "ModuleUpdate"); }

void post_init(py::object self) {
    // Set apart from the record's fields: whether the latest run was undone.
    self.attr("undone") = false;
    nb::logger().attr("info")("Creating Patcher");
}

// The latest run's list is what undo needs, and nothing needs it once a new
// run begins: each action lets go of what it owns (a module update its
// sandbox and that tree), which would otherwise be left as cycles that
// only a full collection frees. Until then the list, and everything its
// undo reads, stays whole.
void clear(py::object self) {
    py::object previous = py::getattr(self, "applied_actions", py::none());
    self.attr("applied_actions") = py::list();
    self.attr("undone") = false;
    if (!PyList_Check(previous.ptr())) return;
    for (py::handle action : py::list(previous)) {
        py::object release = py::getattr(action, "release", py::none());
        if (!release.is_none()) release();
    }
}

// The module updates of `path`, in the module registry's order, each executed
// with the run's list. `skipped` holds module objects whose update another
// step of this reload made already (a module body re-run in its frame).
void patch_file(py::object self, py::object path, py::object skipped) {
    py::object actions = self.attr("applied_actions");
    for (py::handle update : module_update_class().attr("create_for")(path)) {
        if (!skipped.is_none() &&
            check(PySequence_Contains(skipped.ptr(), py::object(update.attr("module")).ptr())) ==
                1) {
            continue;
        }
        update.attr("execute")(actions);
    }
}

py::object run_patch(py::object self, py::object path, py::object skipped) {
    clear(self);
    patch_file(self, path, skipped);
    py::list pending = self.attr("pending_modules");
    while (py::len(pending) > 0) {
        py::object module = pending.attr("pop")(0);
        if (nb::truthy(module.attr("is_in_updates")(self.attr("applied_actions")))) continue;
        patch_file(self, module.attr("path"), py::none());
    }
    return self.attr("applied_actions");
}

// The path's lock is a Python lock: its acquire lets go of the GIL while it
// waits, and user code (module bodies) runs while it is held.
py::object reload(py::object self, py::object path, py::object skipped) {
    HeldLock held(self.attr("file_locks")[path]);
    return run_patch(self, path, skipped);
}

// Undoes the latest run once. A failing step does not stop the others: the
// rest of the actions are still undone and the queue still reversed, so the
// program is never left half patched; the first failure is then reported
// through an error guard, which raises HandledError to the caller.
void undo(py::object self) {
    if (nb::truthy(self.attr("undone"))) return;
    self.attr("undone") = true;
    py::list actions = self.attr("applied_actions");
    // Looked up only when there is something to undo.
    py::object update_class = actions.empty() ? py::none() : module_update_class();
    py::list pending = self.attr("pending_modules");
    std::vector<py::object> failures;
    auto attempt = [&](auto&& step) {
        if (auto error = nb::run_catching(step)) {
            if (!error->matches(PyExc_Exception)) throw std::move(*error);
            failures.push_back(nb::exception_object(*error));
        }
    };
    for (py::handle action : actions) {
        if (py::isinstance(action, update_class)) pending.append(action.attr("module"));
        attempt([&] { action.attr("before_undo")(); });
    }
    for (Py_ssize_t i = py::len(actions) - 1; i >= 0; --i) {
        py::object action = actions[i];
        attempt([&] { action.attr("undo")(); });
    }
    pending.attr("reverse")();
    if (failures.empty()) return;
    if (failures.size() > 1) {
        nb::logger().attr("info")(py::str("{} steps of the undo failed").format(failures.size()));
    }
    run_error_guarded([&] { nb::reraise(failures.front()); });
}

}  // namespace

void register_patcher(py::module_& core_package) {
    py::module_ module =
        make_submodule(core_package, "patcher", "The patcher registry of the reload core.");
    set_all(module, {"PatcherRegistry"});
    py::module_ typing = py::module_::import("typing");
    py::object field = dataclass_field();
    py::object list_type = py::module_::import("builtins").attr("list");
    auto new_list = [&] {
        return field(py::arg("default_factory") = list_type, py::arg("init") = false);
    };
    py::object new_locks = py::cpp_function([] {
        return py::module_::import("collections")
            .attr("defaultdict")(py::module_::import("threading").attr("Lock"));
    });
    py::object any = typing.attr("Any");
    py::object cls =
        ClassBuilder(module, "PatcherRegistry")
            .doc(
                "Patches the modules loaded from one changed file and undoes a run as a whole, "
                "last\n"
                "action first. Undone modules are patched again by the next run.")
            .annotation("core", any)
            .annotation("applied_actions", typing.attr("List")[any])
            .attr("applied_actions", new_list())
            .annotation("pending_modules", typing.attr("List")[any])
            .attr("pending_modules", new_list())
            .annotation("file_locks", typing.attr("Dict")[py::make_tuple(any, any)])
            .attr("file_locks",
                  field(py::arg("default_factory") = new_locks, py::arg("init") = false,
                        py::arg("repr") = false, py::arg("compare") = false))
            .method("__post_init__", &post_init)
            .method("reload", &reload, py::arg("path"), py::arg("skipped_modules") = py::none())
            .method("run_patch", &run_patch, py::arg("path"),
                    py::arg("skipped_modules") = py::none())
            .method("patch_file", &patch_file, py::arg("path"),
                    py::arg("skipped_modules") = py::none())
            .method("clear", &clear)
            .method("undo", &undo)
            .build();
    module.attr("PatcherRegistry") = dataclass_maker()(cls);
}

}  // namespace ts
