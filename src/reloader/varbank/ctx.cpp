/*
 * Builds the four Python classes of the context settings, each from bases in var_classes() or from
 * a class built before it, then binds them and two factory functions to the module ctx. The
 * classes live in the CtxClasses slot, where the methods and factories look them up at call time.
 * Building a Ctx is what turns declarations into a usable tree: its constructor makes the object
 * its own root and then runs _process.
 */
#include "varbank/ctx.hpp"

#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "varbank/vars.hpp"

namespace ts::varbank {

CtxClasses& ctx_classes() { return built_slot("varbank.ctx", &CtxClasses::ctx_var); }

py::module_ bind_ctx(py::module_& package) {
    py::module_ module =
        make_submodule(package, "ctx",
                       "Settings held by the program itself: values come from the declarations\n"
                       "and from assignments in code; nothing is read or asked.");
    auto& vars = var_classes();
    auto& classes = ctx_classes();
    // CtxVar, ComputedCtxVar and Group are bound to the module below but not listed, so the
    // package varbank, which takes over the listed names, does not get them from here.
    set_all(module, {"ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"});

    classes.ctx_var = ClassBuilder(module, "CtxVar", py::make_tuple(vars.var))
                          .doc("A plain settings variable of a context tree.")
                          .build();

    classes.computed_ctx_var =
        ClassBuilder(module, "ComputedCtxVar", py::make_tuple(vars.computed_mixin, classes.ctx_var))
            .doc("A computed variable of a context tree; the getter and setter receive the root.")
            .method(
                "__init__",
                [](py::object self, py::object fget, py::object fset) {
                    // The mixin stands first among the bases, so this call reaches it with the
                    // getter and setter.
                    next_of(ctx_classes().computed_ctx_var, self)
                        .attr("__init__")(py::arg("fget") = fget, py::arg("fset") = fset);
                    // Called on the class itself, since the call above carries only the getter and
                    // setter. With nothing but self passed, the variable part is set up without a
                    // default.
                    ctx_classes().ctx_var.attr("__init__")(self);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none())
            .build();

    classes.ctx_group =
        ClassBuilder(module, "CtxGroup", py::make_tuple(vars.var_group[classes.ctx_var]))
            .doc("A nested group of a context tree.")
            .build();

    classes.ctx =
        ClassBuilder(module, "Ctx", py::make_tuple(classes.ctx_group))
            .doc(
                "The root of a context tree. Building it names, types and initialises every\n"
                "variable; it validates only when asked.")
            .method(
                "__init__",
                [](py::object self, py::object name) {
                    // The empty name is accepted here, unlike in Environ.
                    next_of(ctx_classes().ctx, self).attr("__init__")(py::arg("name") = name);
                    // Set before _process runs, so that the work on the tree already finds its
                    // root. No validation follows; that waits for a call of validate.
                    self.attr("_root") = self;
                    self.attr("_process")();
                },
                py::arg("name") = py::str(""))
            .method("validate", [](py::object self) { self.attr("_validate")(); })
            .property("errors", [](py::object self) -> py::object { return self.attr("_errors"); })
            .build();

    module.attr("CtxVar") = classes.ctx_var;
    module.attr("ComputedCtxVar") = classes.computed_ctx_var;
    module.attr("CtxGroup") = classes.ctx_group;
    module.attr("Ctx") = classes.ctx;
    module.attr("Group") = vars.var_group;
    module.attr("ctx_var") = py::cpp_function(
        [](py::object default_, py::object default_factory) {
            return ctx_classes().ctx_var(py::arg("default") = default_,
                                         py::arg("default_factory") = default_factory);
        },
        py::name("ctx_var"), py::scope(module), py::arg("default") = py::none(),
        py::arg("default_factory") = py::none(), "Declares a context variable member.");
    module.attr("computed_ctx_var") = py::cpp_function(
        [](py::object fget, py::object fset) { return ctx_classes().computed_ctx_var(fget, fset); },
        py::name("computed_ctx_var"), py::scope(module), py::arg("fget") = py::none(),
        py::arg("fset") = py::none(),
        "Declares a computed context member; the getter and setter receive the root.");
    return module;
}

}  // namespace ts::varbank
