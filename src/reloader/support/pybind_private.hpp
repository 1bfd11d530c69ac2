// The parts of pybind11 that are not its public API, named in one place.
//
// Two things of ours need them. The source model's classes build their C++
// object into an instance that Python has allocated (a constructor that
// receives pybind11's value-and-holder slot instead of `self`), so that the
// instance is complete before its own construction hands it out; and the
// model's walks read the C++ object of an instance straight from its
// layout, without the type lookups of a cast, which they did thousands of
// times per file (source/native.hpp says why each step is safe).
//
// These are pybind11's `detail` names of Debian's 2.10 (pybind11/detail/
// common.h, pybind11/detail/type_caster_base.h). They may change with
// another version: then this header is what changes, and the compiler names
// each use that no longer fits.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace ts::pybind_private {

namespace py = pybind11;

// An instance's layout: its value pointers, holders and flags.
using instance = py::detail::instance;
// One value of an instance with its holder, and all of them.
using value_and_holder = py::detail::value_and_holder;
using values_and_holders = py::detail::values_and_holders;
// pybind11's record of a registered class.
using type_info = py::detail::type_info;
// Marks a constructor that receives a value_and_holder& as its first
// argument (what py::init does underneath).
using is_new_style_constructor = py::detail::is_new_style_constructor;

// The record of the class registered for `type`, or nullptr. GIL: held.
inline type_info* registered_type(const std::type_info& type) {
    return py::detail::get_type_info(type);
}

// The layout of an instance of a pybind11 class. No check: the caller knows
// the object's type is one.
inline instance* as_instance(PyObject* object) { return reinterpret_cast<instance*>(object); }

}  // namespace ts::pybind_private
