#include "bindings.hpp"

namespace ts {

void bind_utils(py::module_& extension) {
    (void)extension;
}

}  // namespace ts
