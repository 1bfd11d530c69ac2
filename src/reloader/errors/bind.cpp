#include "bindings.hpp"
#include "errors/test_hooks.hpp"
#include "errors/test_kinds.hpp"

namespace ts {

// The kinds of test run are declared with the hooks that read them.
void build_test_hooks(py::module_& errors) {
    register_test_kinds(errors);
    bind_test_hooks(errors);
}

}  // namespace ts
