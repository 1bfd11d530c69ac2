#include "runtime_utils/profile_access.hpp"

namespace ts {

py::object profile_field(const char* field) {
    py::module_ module;
    try {
        module = py::module_::import("tessaro.reloader.context.run_profile");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    py::object profile = module.attr("current_profile")();
    return py::getattr(profile, field, py::none());
}

}  // namespace ts
