// InjectedCode (see the header).
//
// Guarded function bodies are compiled twice (frames/guards.cpp), so a
// nested guarded code object appears twice among its parent's constants.
// The two are equal code objects and share one entry of `children`; the
// rebuild swaps both for the one rebuilt child instead of appending the
// child's metadata twice.
#include "frames/injected_code.hpp"

#include <string>

#include "cpython/code_layout.hpp"
#include "frames/frame_metadata.hpp"
#include "frames/names.hpp"
#include "runtime_utils/code_object_tools.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"

namespace ts::frames {

bool is_injected(py::handle code) noexcept {
    if (!PyCode_Check(code.ptr())) return false;
    PyObject* consts = cpython::code_constants(code.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts, i);
        if (PyUnicode_CheckExact(item) && PyUnicode_CompareWithASCIIString(item, kModeLocal) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

void replace_consts(py::object self, py::list consts) {
    py::dict changes;
    changes["co_consts"] = py::tuple(consts);
    self.attr("code") = replace_code_fields(self.attr("code"), changes);
}

// Appends the entry of `node` (a source key: dotted_name, qualified_name).
void add_metadata(py::object self, py::object node) {
    py::list consts(self.attr("code").attr("co_consts"));
    consts.append(metadata_entry(node.attr("dotted_name"), node.attr("qualified_name")));
    replace_consts(self, consts);
}

void rebuild_with_metadata(py::object self, py::object by_line, py::object injected_class) {
    py::object entry = by_line.attr("get")(self.attr("code").attr("co_firstlineno"));
    py::dict children = self.attr("children");
    py::dict rebuilt;  // child record -> its new code, by record identity
    py::list consts;
    for (py::handle constant : py::tuple(self.attr("code").attr("co_consts"))) {
        py::object child = py::reinterpret_borrow<py::object>(
            PyCode_Check(constant.ptr()) ? PyDict_GetItemWithError(children.ptr(), constant.ptr())
                                         : nullptr);
        if (!child && PyErr_Occurred()) throw py::error_already_set();
        if (child && check(PyObject_IsInstance(child.ptr(), injected_class.ptr())) == 1) {
            py::int_ id(reinterpret_cast<uintptr_t>(child.ptr()));
            if (!rebuilt.contains(id)) {
                rebuild_with_metadata(child, by_line, injected_class);
                rebuilt[id] = child.attr("code");
            }
            consts.append(rebuilt[id]);
        } else {
            consts.append(constant);
        }
    }
    replace_consts(self, consts);
    if (!entry.is_none()) add_metadata(self, entry);
}

}  // namespace

py::object build_injected_code(py::module_& module) {
    py::object record_class =
        py::module_::import("tessaro.reloader.runtime_utils.code_object_tools").attr("CodeRecord");
    // Filled in after the class exists: the methods refer to it.
    auto injected = std::make_shared<py::object>();
    py::object cls =
        ClassBuilder(module, "InjectedCode", py::make_tuple(record_class))
            .doc("The record of guarded code; rebuilds its code tree with frame metadata.")
            .classmethod("create",
                         [record_class, injected](py::object, py::object code, py::args args,
                                                  py::kwargs kwargs) {
                             py::tuple all(py::len(args) + 1);
                             all[0] = code;
                             for (size_t i = 0; i < py::len(args); ++i) all[i + 1] = args[i];
                             py::object target = is_injected(code) ? *injected : record_class;
                             return target(*all, **kwargs);
                         })
            .method("add_metadata", &add_metadata, py::arg("node"))
            .method(
                "rebuild_with_metadata",
                [injected](py::object self, py::object by_line) {
                    rebuild_with_metadata(self, by_line, *injected);
                },
                py::arg("by_line"))
            .build();
    cls = dataclass_maker()(py::arg("eq") = false, py::arg("repr") = false)(cls);
    *injected = cls;
    return cls;
}

}  // namespace ts::frames
