#include "bindings.hpp"

namespace ts {

void bind_errors(py::module_& extension) {
    (void)extension;
}

}  // namespace ts
