// Everything under cpython/ relies on the layout and behaviour of one
// interpreter version. Other folders call it through named functions only.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "src/reloader/cpython supports CPython 3.11 only"
#endif
