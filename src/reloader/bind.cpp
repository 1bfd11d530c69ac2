// The package's own modules: config, environ and public.
#include "bindings.hpp"

namespace ts {

void bind_top(py::module_& extension) {
    (void)extension;
}

}  // namespace ts
