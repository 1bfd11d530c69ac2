// The package's own modules: config, environ and public.
#include "bindings.hpp"
#include "config.hpp"
#include "core_access.hpp"
#include "environ.hpp"
#include "memento_base.hpp"
#include "public.hpp"

namespace ts {

void bind_top(py::module_& extension) {
    // public first: BaseConfig's annotations name its Action.
    bind_public(extension);
    bind_config(extension);
    bind_core_access(extension);
    bind_memento_base(extension);
    bind_environ_settings(extension);
    (void)extension;
}

}  // namespace ts
