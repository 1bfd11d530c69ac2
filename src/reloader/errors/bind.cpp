#include "bindings.hpp"
#include "errors/test_kinds.hpp"
#include "errors/word_lists.hpp"
#include "errors/error_guards.hpp"
#include "errors/crash_reporter.hpp"
#include "errors/test_hooks.hpp"
#include "support/submodule.hpp"

namespace ts {

void bind_errors(py::module_& extension) {
    (void)extension;
    {
        py::module_ errors = make_submodule(extension, "errors", nullptr, ModuleKind::package);
        register_word_lists(errors);
        register_test_kinds(errors);
    }
    {
        py::module_ errors = make_submodule(extension, "errors", nullptr, ModuleKind::package);
        bind_error_guards(errors);
        bind_crash_reporter(errors);
        bind_test_hooks(errors);
    }
}

}  // namespace ts
