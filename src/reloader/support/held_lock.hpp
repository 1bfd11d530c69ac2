// Holding a Python lock (threading.Lock or RLock) for a C++ scope.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "support/ref.hpp"

namespace ts {

namespace py = pybind11;

// Acquires on construction, releases on every way out. A thread that has to
// wait blocks inside the lock's acquire, which lets go of the GIL meanwhile,
// so the lock may be held across calls into Python. A failing release is
// reported as unraisable: it must not replace the error that is unwinding.
// GIL: held.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~HeldLock() {
        ErrorStash stash;
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("releasing a lock");
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    py::object lock_;
};

}  // namespace ts
