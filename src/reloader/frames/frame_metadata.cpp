// FrameMetadata and its entry format (see the header).
#include "frames/frame_metadata.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::frames {

namespace {

// Copies the text out, because the buffer belongs to the str object. The explicit size keeps
// embedded NULs, and text that can't be encoded, such as a lone surrogate, raises.
std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// Strict decoding makes damaged bytes raise instead of yielding an altered name.
py::str decode(std::string_view bytes) {
    return py::reinterpret_steal<py::str>(
        check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict")));
}

// The record of the last entry among the code's constants, or None.
py::object load(py::object cls, py::handle code) {
    if (!PyCode_Check(code.ptr())) {
        throw py::type_error("FrameMetadata.load expects a code object, got " +
                             std::string(Py_TYPE(code.ptr())->tp_name));
    }
    py::tuple consts = code.attr("co_consts");
    const size_t marker_size = std::strlen(kMetadataMarker);
    // Walking backwards lets the last entry win over an earlier constant that also starts with the
    // marker. The signed index starts at -1 for an empty tuple, so the loop is skipped.
    for (Py_ssize_t i = PyTuple_GET_SIZE(consts.ptr()) - 1; i >= 0; --i) {
        PyObject* item = PyTuple_GET_ITEM(consts.ptr(), i);
        if (!PyBytes_CheckExact(item)) continue;
        std::string_view data(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
        // substr clamps, so a constant shorter than the marker just compares unequal.
        if (data.substr(0, marker_size) != kMetadataMarker) continue;
        std::string_view rest = data.substr(marker_size);
        // The first NUL splits the names: "pkg.mod.A.f\0A.f" gives "pkg.mod.A.f" and "A.f". With
        // nothing after the NUL, the local name is empty, which source_node takes as the module
        // body.
        size_t split = rest.find('\0');
        if (split == std::string_view::npos) {
            throw py::value_error("damaged frame metadata entry in the constants of " +
                                  std::string(py::str(code.attr("co_qualname"))));
        }
        return cls(decode(rest.substr(0, split)), decode(rest.substr(split + 1)));
    }
    return py::none();
}

}  // namespace

py::bytes metadata_entry(py::handle full_name, py::handle local_name) {
    std::string entry = kMetadataMarker;
    entry += utf8(full_name);
    // A char, not the literal "\0", which would append nothing as a C string.
    entry += '\0';
    entry += utf8(local_name);
    return py::bytes(entry);
}

py::object build_frame_metadata(py::module_& module) {
    py::object str_type = py::module_::import("builtins").attr("str");
    // Annotation order sets the constructor's order, and load passes the full name first, by
    // position. Hashing the full name alone agrees with equality over both fields.
    py::object cls =
        ClassBuilder(module, "FrameMetadata")
            .doc(
                "Which definition a guarded code object belongs to: its full dotted name and "
                "its dotted name inside the module.")
            .annotation("full_name", str_type)
            .annotation("local_name", str_type)
            .attr("marker", py::bytes(kMetadataMarker))
            .method("__hash__", [](py::object self) { return py::hash(self.attr("full_name")); })
            .method("__post_init__", [](py::object) {})
            .method("to_bytes",
                    [](py::object self) {
                        return metadata_entry(self.attr("full_name"), self.attr("local_name"));
                    })
            .classmethod("load", &load, py::arg("code"))
            .build();
    cls = dataclass_maker()(cls);
    return cls;
}

}  // namespace ts::frames
