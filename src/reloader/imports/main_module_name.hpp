// MainModuleName: a str subclass that a main module carries as its __name__
// when it is also known by its own dotted name (a `-m` target, or the
// sandbox that stands for the main module).
//
// It must pass both tests user code makes of a module name: it equals
// "__main__" (so the main guard runs as it would), and it equals its own
// text (so `sys.modules[__name__]` and pickling by module name find the
// module). Its hash is that of its text, and `__class__` reports plain str.
// Pickled, it becomes its plain text: unpickling must not need this class.
//
// Trap: `==` is not transitive here: MainModuleName("app") equals both
// "app" and "__main__", which differ. Only the name itself may be compared
// both ways; never use it as a key beside those two texts.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::imports {

namespace py = pybind11;

// Builds the class in `module` and binds it there. GIL: held; may raise.
void bind_main_module_name(py::module_& module);

}  // namespace ts::imports
