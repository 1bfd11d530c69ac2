#include "plugins/django_transaction_guard.hpp"

#include "context/lookup.hpp"
#include "plugins/framework_support.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

py::module_ transaction() { return py::module_::import("django.db.transaction"); }

void leave(py::object self) {
    py::object none = py::none();
    self.attr("atomic_block").attr("__exit__")(none, none, none);
}

// How many atomic blocks of the connection stand above the guard's: Django
// keeps one savepoint entry per nested block (savepoint_ids), the guard
// noted the count once its block was entered. Negative when the guard's
// block is gone already.
Py_ssize_t blocks_above(py::handle self) {
    py::object connection = self.attr("connection");
    if (!truthy(connection.attr("in_atomic_block"))) return -1;
    return static_cast<Py_ssize_t>(py::len(connection.attr("savepoint_ids"))) -
           self.attr("depth").cast<Py_ssize_t>();
}

// Whether the guard may leave its block now; marks it left when so, so a
// failing exit is not tried again.
bool take_block(py::object self, bool restoring) {
    if (truthy(self.attr("rolled_back")) || truthy(self.attr("left"))) return false;
    Py_ssize_t above = blocks_above(self);
    if (above > 0 && !restoring) {
        // An exception event inside a block the frame opened itself: that
        // block is still running, and leaving ours now would pop its
        // savepoint. The frame's return event comes later.
        return false;
    }
    self.attr("left") = py::bool_(true);
    if (above < 0) return false;
    if (above > 0) {
        // A restart jumped out of blocks the frame opened, skipping their
        // exits. Rolling back to the guard's savepoint (or the whole
        // transaction) discards them in the database; their entries go
        // too, so the guard's exit finds its own.
        py::object ids = self.attr("connection").attr("savepoint_ids");
        ids.attr("__delitem__")(py::slice(self.attr("depth").cast<Py_ssize_t>(), py::len(ids), 1));
    }
    return true;
}

py::object build_guard(py::module_& module) {
    py::object base = import_submodule("plugins.plugin_base").attr("PluginMemento");
    using plugins::state_field;
    py::object any = cached_import("typing").attr("Any");
    py::object cls =
        ClassBuilder(module, "DjangoTransactionGuard", py::make_tuple(base))
            .doc(
                "Runs a frame inside an atomic block of Django's default database: restore()\n"
                "rolls the block back, cleanup() keeps its writes; each leaves it once.")
            .annotation("atomic_block", any)
            .attr("atomic_block", state_field(py::none()))
            .annotation("rolled_back", any)
            .attr("rolled_back", state_field(py::bool_(false)))
            .annotation("left", any)
            .attr("left", state_field(py::bool_(false)))
            .annotation("connection", any)
            .attr("connection", state_field(py::none()))
            .annotation("depth", any)
            .attr("depth", state_field(py::int_(0)))
            .method("__post_init__",
                    [base](py::object self) {
                        base.attr("__post_init__")(self);
                        py::module_ django = transaction();
                        py::object block = django.attr("atomic")();
                        block.attr("__enter__")();
                        self.attr("atomic_block") = block;
                        py::object connection = django.attr("get_connection")();
                        self.attr("connection") = connection;
                        self.attr("depth") = py::len(connection.attr("savepoint_ids"));
                    })
            .method("restore",
                    [base](py::object self) {
                        base.attr("restore")(self);
                        if (!take_block(self, true)) return;
                        self.attr("rolled_back") = py::bool_(true);
                        transaction().attr("set_rollback")(true);
                        leave(self);
                    })
            .method("cleanup",
                    [base](py::object self) {
                        base.attr("cleanup")(self);
                        if (take_block(self, false)) leave(self);
                    })
            .build();
    return plugins::record_dataclass(cls);
}

}  // namespace

void register_django_transaction_guard(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "django_transaction_guard",
                       "The memento that runs a debugged frame in a Django transaction.");
    module.attr("DjangoTransactionGuard") = build_guard(module);
    set_all(module, {"DjangoTransactionGuard"});
}

}  // namespace ts
