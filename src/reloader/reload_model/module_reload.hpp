// The module tessaro.reloader.reload_model.module_reload: the module kind,
// the sandbox, the module update and the module registry (module_parts.hpp),
// and the module bytecode snapshot, a module's compiled code kept on disk
// between runs.
//
// ModuleBytecode is a CacheEntry holding the marshalled code; BytecodeCache
// is the DiskCache of those entries (one per core, kind "bytecode"). Entries
// come back through the disk cache's restricted unpickler, which admits
// ModuleBytecode by its dotted name. The marshalled bytes are checked when
// the entry is read: a snapshot whose code cannot be restored is refused as
// foreign data, so the cache removes its file and answers a miss. The cache's
// version text carries importlib.util.MAGIC_NUMBER, so a snapshot of another
// interpreter's bytecode is never read.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<package>.module_reload` (package: tessaro.reloader.reload_model);
// imports the disk cache by its dotted name. GIL: held; may raise.
void register_module_reload(py::module_& package);

}  // namespace ts
