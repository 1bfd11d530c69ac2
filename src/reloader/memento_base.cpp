#include "memento_base.hpp"

#include "context/logging_facility.hpp"
#include "support/dataclass.hpp"
#include "support/own_code.hpp"
#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Through the program-wide logger, looked up when used: the logging facility
// may be set up (or replaced by a test) after this module was made.
void log_info(const char* message) {
    OwnCodeScope own;
    shared_logger().attr("info")(message);
}

}  // namespace

void bind_memento_base(py::module_& extension) {
    py::module_ module = make_submodule(extension, "memento_base",
                                        "The base of restorable snapshots of live state.");

    py::object memento =
        ClassBuilder(module, "Memento")
            .doc(
                "A snapshot of live state that can be restored, then cleaned up.\n\n"
                "Subclasses are dataclasses with fields of their own and override\n"
                "restore() and cleanup(). The generated __init__ calls __post_init__\n"
                "after the fields are set, which logs \"Creating memento\"; a subclass\n"
                "that defines its own __post_init__ must call super().__post_init__()\n"
                "to keep that line.\n\n"
                "Mementos compare by class and fields and are unhashable, so they\n"
                "cannot go into sets or serve as dict keys.")
            .method("__post_init__", [](py::object) { log_info("Creating memento"); })
            .method("restore", [](py::object) { log_info("Restoring memento"); })
            .method("cleanup", [](py::object) { log_info("Cleaning up memento"); })
            .build();
    module.attr("Memento") = dataclass_maker()(py::arg("repr") = false)(memento);
}

}  // namespace ts
