#include "plugins/pandas_plugin.hpp"

#include <string>

#include "context/lookup.hpp"
#include "plugins/framework_support.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Whether the value's type is exactly pandas.<type_name>; false while the
// program has not imported pandas.
bool exactly(py::handle value, const char* type_name) {
    py::object pandas = module_if_loaded("pandas");
    if (pandas.is_none()) return false;
    py::object type = py::getattr(pandas, type_name, py::none());
    return !type.is_none() && reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type.ptr();
}

py::object build_kind(py::module_& module, py::object base, const char* class_name,
                      const char* type_name, const char* pandas_type, const char* doc) {
    std::string accepted = pandas_type;
    py::object cls =
        ClassBuilder(module, class_name, py::make_tuple(base))
            .doc(doc)
            .attr("type_name", py::str(type_name))
            .classmethod(
                "is_kind_of",
                [accepted](py::object, py::object, py::object py_obj, py::object) {
                    return exactly(py_obj, accepted.c_str());
                },
                py::arg("obj_name"), py::arg("py_obj"), py::arg("parent") = py::none())
            .method(
                "is_unchanged",
                [](py::object self, py::object new_node) {
                    return truthy(self.attr("py_obj").attr("equals")(new_node.attr("py_obj")));
                },
                py::arg("new"))
            .build();
    return plugins::record_dataclass(cls);
}

py::object build_plugin(py::module_& module, py::object frame_kind, py::object series_kind) {
    py::object base = import_submodule("plugins.plugin_base").attr("FrameworkPlugin");
    py::object cls =
        ClassBuilder(module, "PandasPlugin", py::make_tuple(base))
            .doc("The plug-in for pandas: DataFrame and Series values compare with pandas' equals.")
            .attr("name", py::str("Pandas"))
            .method("get_object_kinds",
                    [frame_kind, series_kind](py::object) {
                        py::list kinds;
                        kinds.append(frame_kind);
                        kinds.append(series_kind);
                        return kinds;
                    })
            .build();
    return plugins::plugin_dataclass(cls);
}

}  // namespace

void register_pandas_plugin(py::module_& plugins_package) {
    py::module_ module =
        make_submodule(plugins_package, "pandas_plugin", "The framework plug-in for pandas.");
    py::object base = import_submodule("reload_model.object_kinds").attr("FrameworkValueObject");
    py::object frame_kind =
        build_kind(module, base, "PandasDataFrameComparer", "Dataframe", "DataFrame",
                   "A pandas DataFrame (exactly that type), unchanged when `equals` holds.");
    py::object series_kind =
        build_kind(module, base, "PandasSeriesComparer", "Series", "Series",
                   "A pandas Series (exactly that type), unchanged when `equals` holds.");
    module.attr("PandasDataFrameComparer") = frame_kind;
    module.attr("PandasSeriesComparer") = series_kind;
    module.attr("PandasPlugin") = build_plugin(module, frame_kind, series_kind);
    set_all(module, {"PandasPlugin", "PandasDataFrameComparer", "PandasSeriesComparer"});
}

}  // namespace ts
