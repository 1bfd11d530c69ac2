/*
 * Passes microseconds straight to and from the interpreter's private accessors, without conversion
 * or range check.
 */
#include "cpython/switch_interval.hpp"

namespace ts::cpython {

unsigned long switch_interval_us() noexcept { return _PyEval_GetSwitchInterval(); }

void set_switch_interval_us(unsigned long microseconds) noexcept {
    _PyEval_SetSwitchInterval(microseconds);
}

}  // namespace ts::cpython
