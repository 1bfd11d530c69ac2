// FrameMetadata: which source definition a guarded code object belongs to,
// carried inside the code object as its last bytes constant.
//
// The entry is our own format, not a pickle: code constants end up in the
// on-disk bytecode cache, and nothing read back from disk is unpickled. An
// entry is the marker, the UTF-8 full name, one NUL byte and the UTF-8 local
// name (dotted names hold no NUL). Only a bytes constant that starts with the
// marker is an entry, so a user's bytes literal that merely contains the
// marker is not taken for one.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::frames {

namespace py = pybind11;

inline constexpr const char* kMetadataMarker = "__ts_frame_metadata__";

// Declares FrameMetadata in `module` and returns the class. GIL: held; may
// raise.
py::object build_frame_metadata(py::module_& module);

// The entry bytes of a record with these names. GIL: held; raises
// UnicodeEncodeError for lone surrogates. New reference.
py::bytes metadata_entry(py::handle full_name, py::handle local_name);

}  // namespace ts::frames
