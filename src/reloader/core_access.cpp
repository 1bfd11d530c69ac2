#include "core_access.hpp"

#include "context/constants.hpp"
#include "support/own_code.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

[[noreturn]] void raise_not_ready() {
    PyErr_SetString(PyExc_RuntimeError, "Core not ready");
    throw py::error_already_set();
}

bool truth(py::handle value) { return check(PyObject_IsTrue(value.ptr())) == 1; }

// get_core: wait (if asked) through the core's own class operations, then
// take the stored core.
//
// The wait itself is Core.wait_for_ready's: it checks Core.is_started() every
// 0.1 s and must release the GIL between checks, so that the program's other
// threads go on while a caller waits here. It may also return when the core
// has recorded a failed start. Blocking for good there would hang every
// caller without a word, so a wait that ends with the core still not started
// is reported as "Core not ready" instead of handing out a core that never
// came up.
py::object get_core(py::object wait_for_ready) {
    py::object core_class = py::module_::import(kCoreModuleName).attr("Core");
    bool waited = truth(wait_for_ready);
    if (waited) {
        bool started;
        {
            OwnCodeScope own;
            core_class.attr("wait_for_ready")();
            started = truth(core_class.attr("is_started")());
        }
        if (!started) raise_not_ready();
    }
    py::object core;
    {
        OwnCodeScope own;
        core = core_class.attr("current")();
    }
    if (!truth(core)) {
        // Raised whatever the interpreter's optimisation level: callers rely
        // on never receiving a missing core.
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    return core;
}

}  // namespace

py::object stored_core() {
    py::object name = program_constant("CORE_BUILTIN_NAME");
    py::module_ builtins = py::module_::import("builtins");
    PyObject* value = PyObject_GetAttr(builtins.ptr(), name.ptr());
    if (value == nullptr) {
        // Only a missing attribute means "no core"; anything else is a fault.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object running_core() {
    py::object core = stored_core();
    if (core.is_none()) raise_not_ready();
    return core;
}

bool has_core() { return truth(stored_core()); }

void bind_core_access(py::module_& extension) {
    py::module_ module =
        make_submodule(extension, "core_access", "Access to the running reload core.");

    py::object core_access_class =
        ClassBuilder(module, "CoreAccess")
            .doc(
                "Reads the running core from builtins on every call; keeps nothing.\n\n"
                "Use the module's instance `core_access`.")
            .property("core", [](py::object) { return running_core(); })
            .method("has_core", [](py::object) { return py::bool_(has_core()); })
            .method(
                "get_core",
                [](py::object, py::object wait_for_ready) { return get_core(wait_for_ready); },
                py::arg("wait_for_ready"))
            .build();
    module.attr("CoreAccess") = core_access_class;
    module.attr("core_access") = core_access_class();
}

}  // namespace ts
