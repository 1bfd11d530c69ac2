// The module word_lists: FOOD_WORDS and WORDS, the replacement words of the
// path anonymiser.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<errors_package>.word_lists` and fills both lists. GIL: held; may
// raise (allocation only).
void register_word_lists(py::module_& errors_package);

}  // namespace ts
