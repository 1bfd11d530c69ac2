// The settings variables and groups: VarType, BaseVar, FinalVar, Var,
// ComputedMixin and VarGroup, all genuine Python classes, and the few
// helpers that the flavours (environ, ctx, secrets) share with them.
//
// No C++ object holds an instance: a tree's state lives in the instances'
// __dict__, and its _root/_parent cycles are the collector's to break.
#pragma once

#include <pybind11/pybind11.h>

#include "support/ref.hpp"

namespace ts::varbank {

namespace py = pybind11;

// The classes of the module, kept in the module state once they are made.
struct VarClasses {
    py::object var_type;
    py::object base_var;
    py::object final_var;
    py::object var;
    py::object computed_mixin;
    py::object var_group;
};

// GIL: held. Valid once bind_vars has run.
VarClasses& var_classes();

// super(cls, self): the cooperative next class after `cls` on the MRO of
// `self`. C++ method bodies use it where a Python method would call super().
// GIL: held; returns a new reference.
py::object next_of(py::handle cls, py::handle self);

// The interpreter's truth test (one definition, in support/ref.hpp).
using ts::truthy;

// object.__setattr__: stores past any __setattr__ hook of the object's class.
// GIL: held; may raise.
void plain_store(py::handle object, const char* name, py::handle value);

// The attribute as inspect.getattr_static finds it on an instance (its own
// __dict__ unless the class holds a data descriptor of that name, else the
// class chain), without calling descriptors or attribute hooks. A null object
// when there is none. GIL: held; may raise only on a broken __dict__.
py::object static_lookup(py::handle instance, py::handle name);

// Creates and fills `<package>.vars`; needs `<package>.exceptions`.
// GIL: held.
py::module_ bind_vars(py::module_& package);

}  // namespace ts::varbank
