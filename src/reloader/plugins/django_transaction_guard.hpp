// The module tessaro.reloader.plugins.django_transaction_guard:
// DjangoTransactionGuard, the memento that runs a debugged function's frame
// inside an atomic block of Django's default database.
//
// Creating the guard enters `transaction.atomic()` (a savepoint when the
// connection is already in a transaction or an atomic block). `restore`,
// before the frame restarts, marks the block for rollback and leaves it, so
// the first run's writes are gone; `cleanup`, when the frame ends, leaves it
// normally and the writes stay. A guard leaves its block at most once: after
// either operation both only log, so a frame settled at an exception event
// and later restarted or returning marks no other block for rollback.
//
// The guard watches the blocks the frame itself opens above its own (the
// connection's savepoint entries beyond the count it noted):
// - `cleanup` at an exception event caught inside such a block leaves
//   nothing (leaving now would pop the user's savepoint); the frame's
//   return event leaves the guard's block once the user's has ended;
// - `restore` after a restart that jumped out of such blocks drops their
//   entries and rolls back to the guard's savepoint, which discards them.
//
// A dataclass over PluginMemento: two fresh guards of one plug-in compare
// equal, so a guard is never looked up by equality.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.django_transaction_guard`. Imports no framework (Django
// is imported when a guard is made). GIL: held; may raise.
void register_django_transaction_guard(py::module_& plugins_package);

}  // namespace ts
