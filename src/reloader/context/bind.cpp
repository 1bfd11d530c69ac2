#include "bindings.hpp"

namespace ts {

void bind_context(py::module_& extension) {
    (void)extension;
}

}  // namespace ts
