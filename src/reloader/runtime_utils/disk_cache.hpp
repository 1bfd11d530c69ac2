// The disk cache: data derived from each user source file, kept from one run
// to the next under <root>/.tessaro/<name>/.
//
// One folder per cache: "info.json" stamps it with the package version and the
// interpreter's bytecode magic number, and one pickle file per source file,
// named by the MD5 digest of the path's text, holds that file's entry. An entry
// is valid while the source file's bytes are unchanged: one stat per lookup,
// and a read and hash only when the modification time moved. A caller that
// holds the bytes it read passes them (`load(path, source_bytes=,
// source_mtime=)`): the entry is then checked against those, with no stat.
//
// Entries come back through a restricted unpickler that admits only the
// cache's own entry class and the node classes it declares (by __module__ and
// __qualname__); a file that names anything else is removed and counts as a
// miss. Folders the cache creates are private (0700), and an existing folder
// that another user owns or can write is not used as found.
//
// Python module tessaro.reloader.runtime_utils.disk_cache: CacheEntry (a
// dataclass that users subclass with fields of their own), CacheInfo (a
// TypedDict), DiskCache (a generic dataclass over its entry type E, subclassed
// once per cache). Its __all__ holds DiskCache only.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Registers the module under `runtime_utils`. GIL: held.
void bind_disk_cache(py::module_& runtime_utils);

}  // namespace ts
