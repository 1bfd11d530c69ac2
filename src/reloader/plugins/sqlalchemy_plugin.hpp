// The module tessaro.reloader.plugins.sqlalchemy_plugin: SqlAlchemyPlugin
// and its memento SqlAlchemyTransactionGuard.
//
// When `sqlalchemy.engine.base` is announced, Engine.__init__ becomes a
// wrapper (through mark_patched) that appends each engine made afterwards to
// the plug-in's live list `engines`; a failing initialiser adds nothing, and
// a failure of the recording itself is reported and logged without failing
// the user's engine.
//
// Under the debugger, a function frame that holds a breakpoint gets a guard
// that begins a nested transaction (SAVEPOINT) in each active session the
// frame can reach: the Session objects among its locals and globals, those
// values' `session` attributes (read from their __dict__, so no descriptor
// runs; Flask-SQLAlchemy's db.session), and this thread's session of any
// scoped_session among them that has one. It never walks SQLAlchemy's
// registry of every session of the process: restoring another thread's
// savepoint would discard that thread's writes, and a Session used from two
// threads is corrupted.
//
// restore() rolls the savepoints back and cleanup() releases them, newest
// first, each entry taken out of the live list `nested_transactions` before
// it is settled; one whose transaction has ended already is skipped. A
// failing rollback or commit is reported and logged, and the others are
// still settled.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.sqlalchemy_plugin`. Imports no framework. GIL: held;
// may raise.
void register_sqlalchemy_plugin(py::module_& plugins_package);

}  // namespace ts
