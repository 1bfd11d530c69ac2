#include "bindings.hpp"

namespace ts {

void bind_varbank(py::module_& extension) {
    (void)extension;
}

}  // namespace ts
