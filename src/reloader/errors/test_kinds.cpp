// The kinds of test run. The run profile holds one member or None, and its
// readers compare it with members and with plain text ("cluster"), so the
// class is a genuine str-and-Enum class: members equal their values and
// TestKind("e2e") finds a member by value.
#include "errors/test_kinds.hpp"

#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

void register_test_kinds(py::module_& errors_package) {
    py::module_ hooks = make_submodule(errors_package, "test_hooks",
                                       "Kinds of test run and the hooks a test harness drives.");
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object enum_base = py::module_::import("enum").attr("Enum");
    // Members in declaration order: the enum metaclass records them in the
    // order the namespace receives them.
    py::object test_kind = ClassBuilder(hooks, "TestKind", py::make_tuple(str_type, enum_base))
                               .doc("The kind of automated test run a profile names.")
                               .attr("unit", py::str("unit"))
                               .attr("integr", py::str("integr"))
                               .attr("e2e", py::str("e2e"))
                               .attr("cluster", py::str("cluster"))
                               .build();
    hooks.attr("TestKind") = test_kind;
    // The hook object joins __all__ when it is defined beside the kinds.
    if (!py::hasattr(hooks, "__all__")) set_all(hooks, {"TestKind"});
}

}  // namespace ts
