// LogLevel is (int, Enum) rather than IntEnum on purpose: on 3.11 str() and
// format() of an IntEnum member give "25", of an (int, Enum) member
// "LogLevel.MSG". Members still equal and hash as their integers, which the
// logging library's level-name registry relies on (addLevelName(MSG, ...)
// names every record at 25, made with the member or with a plain 25).
#include "context/enums.hpp"

#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_enums(py::module_& context_package) {
    py::module_ module =
        make_submodule(context_package, "enums", "The shared enumerations of the program context.");
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object enum_base = py::module_::import("enum").attr("Enum");
    // The library's own values, written out: its constants are fixed, and
    // reading them would import the logging library long before a record is
    // made.
    module.attr("LogLevel") = ClassBuilder(module, "LogLevel", py::make_tuple(int_type, enum_base))
                                  .doc("Levels of the system's records; MSG (25) is its own.")
                                  .attr("DEBUG", py::int_(10))
                                  .attr("INFO", py::int_(20))
                                  .attr("MSG", py::int_(25))
                                  .attr("WARNING", py::int_(30))
                                  .attr("ERROR", py::int_(40))
                                  .attr("CRITICAL", py::int_(50))
                                  .build();
}

}  // namespace ts
