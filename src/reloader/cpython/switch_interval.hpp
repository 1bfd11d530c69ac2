// The interpreter's switch interval, read and set from a thread that does
// not hold the GIL.
//
// sys.getswitchinterval and sys.setswitchinterval need the GIL, and a thread
// that has to take it first waits for exactly what it wants to shorten.
// _PyEval_GetSwitchInterval and _PyEval_SetSwitchInterval
// (Include/cpython/ceval.h) are a plain load and store of the interval that
// take_gil reads at each round of waiting (Python/ceval_gil.h, 3.11);
// sys.setswitchinterval does the same store, under the GIL but not under the
// mutex that guards the waiters, so a store from another thread is no new
// race. A waiting thread sees a new value at its next round.
#pragma once

#include "cpython/version.hpp"

namespace ts::cpython {

// In microseconds. GIL: not needed; runs no Python code; cannot fail.
unsigned long switch_interval_us() noexcept;
void set_switch_interval_us(unsigned long microseconds) noexcept;

}  // namespace ts::cpython
