// Waiting without the GIL.
#pragma once

#include <Python.h>

#include <exception>

namespace ts {

// Runs `wait` without the GIL and takes it back after. Not a guard object on
// purpose: while the interpreter exits, taking the GIL back ends a daemon
// thread with a forced unwind, and one that starts in a destructor
// (noexcept) aborts the process instead ("terminate called without an
// active exception"). `wait` must not touch Python; its own locks are
// released before the GIL is taken back (mutex first, GIL second).
// GIL: held on entry and on return. Returns what `wait` returns.
template <class Wait>
auto without_gil(Wait&& wait) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        auto result = wait();
        PyEval_RestoreThread(state);
        return result;
    } catch (const std::exception&) {
        PyEval_RestoreThread(state);
        throw;
    }
}

}  // namespace ts
