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
    py::module_ logging = py::module_::import("logging");
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object enum_base = py::module_::import("enum").attr("Enum");
    // The standard values come from the library's constants, in table order.
    module.attr("LogLevel") = ClassBuilder(module, "LogLevel", py::make_tuple(int_type, enum_base))
                                  .doc("Levels of the system's records; MSG (25) is its own.")
                                  .attr("DEBUG", logging.attr("DEBUG"))
                                  .attr("INFO", logging.attr("INFO"))
                                  .attr("MSG", py::int_(25))
                                  .attr("WARNING", logging.attr("WARNING"))
                                  .attr("ERROR", logging.attr("ERROR"))
                                  .attr("CRITICAL", logging.attr("CRITICAL"))
                                  .build();
}

}  // namespace ts
