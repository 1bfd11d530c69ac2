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

// Whether the guard still holds its block; marks it left either way, so a
// failing exit is not tried again.
bool take_block(py::object self) {
    if (truthy(self.attr("rolled_back")) || truthy(self.attr("left"))) return false;
    self.attr("left") = py::bool_(true);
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
            .method("__post_init__",
                    [base](py::object self) {
                        base.attr("__post_init__")(self);
                        py::object block = transaction().attr("atomic")();
                        block.attr("__enter__")();
                        self.attr("atomic_block") = block;
                    })
            .method("restore",
                    [base](py::object self) {
                        base.attr("restore")(self);
                        if (!take_block(self)) return;
                        self.attr("rolled_back") = py::bool_(true);
                        transaction().attr("set_rollback")(true);
                        leave(self);
                    })
            .method("cleanup",
                    [base](py::object self) {
                        base.attr("cleanup")(self);
                        if (take_block(self)) leave(self);
                    })
            .build();
    return plugins::record_dataclass(cls);
}

}  // namespace

void register_django_transaction_guard(py::module_& plugins_package) {
    py::module_ module = make_submodule(plugins_package, "django_transaction_guard",
                                        "The memento that runs a debugged frame in a Django transaction.");
    module.attr("DjangoTransactionGuard") = build_guard(module);
    set_all(module, {"DjangoTransactionGuard"});
}

}  // namespace ts
