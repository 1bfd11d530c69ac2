// The module tessaro.reloader.plugins.pandas_plugin: PandasPlugin and its two
// object kinds, PandasDataFrameComparer and PandasSeriesComparer.
//
// The kinds recognise a value whose type is exactly pandas' DataFrame or
// Series (a subclass is left to the built-in kinds) and count two values as
// unchanged when pandas' own `equals` says so (shape, elements and dtypes;
// NaNs in the same places are equal). They derive from FrameworkValueObject
// (rank 100, above plain variables).
//
// pandas is never imported here: importing it costs about 0.3 s. The kinds
// look the classes up in sys.modules when they recognise a value, and the
// plug-in becomes active only once the program has imported pandas.
#pragma once

#include <pybind11/pybind11.h>

namespace ts {

namespace py = pybind11;

// Creates `<plugins>.pandas_plugin`. GIL: held; may raise.
void register_pandas_plugin(py::module_& plugins_package);

}  // namespace ts
