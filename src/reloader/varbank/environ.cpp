/*
 * Builds the Python classes of the environment settings and binds them, with two factory
 * functions, to the module environ. When an Environ is built, its constructor checks the name,
 * sets the flags, makes itself the root, runs _process over the tree and, with `load` set,
 * validates. A variable's _init_value then takes its text from os.environ under the name
 * _get_env_name derives, or falls back to the default. Exports go the other way: they walk _flat
 * and use the same _get_env_name, so that a written value is found again under the name it is read
 * from.
 */
#include "varbank/environ.hpp"

#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "varbank/exceptions.hpp"
#include "varbank/vars.hpp"

namespace ts::varbank {

namespace {

constexpr const char* module_doc =
    "Settings read from the process environment.\n"
    "\n"
    "A settings class derives from Environ (the root) or EnvGroup (a nested group) and\n"
    "declares annotated members made with env_var or computed_env_var. Each variable is\n"
    "read once, when the root is built, from its environment name: the full name with\n"
    "underscores removed, dots turned into underscores, upper-cased (a raw variable: its\n"
    "member name upper-cased). A missing entry, the text \"None\" and the empty text all\n"
    "mean unset; booleans are true only for the exact text \"True\".\n"
    "\n"
    "An export (get_env_vars, save_to_os_environ, dump) read back by another process gives\n"
    "the same booleans, numbers, texts and absent values, with one exception: a text\n"
    "variable holding \"\" or \"None\" is exported as that text, which reads back as unset\n"
    "(its default).";

// Only the module is cached: the attribute is looked up on each call, so a mapping the program has
// put in place of os.environ is the one used.
py::object os_environ() { return cached_import("os").attr("environ"); }

}  // namespace

EnvClasses& env_classes() { return built_slot("varbank.environ", &EnvClasses::env_var); }

py::module_ bind_environ(py::module_& package) {
    py::module_ module = make_submodule(package, "environ", module_doc);
    auto& vars = var_classes();
    auto& classes = env_classes();
    py::object bool_type = cached_import("builtins").attr("bool");
    set_all(module, {"env_var", "Environ", "computed_env_var", "EnvGroup"});

    // The classes are built bases first: ComputedEnvVar derives from this one, EnvGroup is made
    // from var_group subscripted with it, and Environ derives from EnvGroup. The class attribute
    // _raw = False lets _raw be read on an instance before __init__ has set it.
    classes.env_var =
        ClassBuilder(module, "EnvVar", py::make_tuple(vars.var))
            .doc("A variable read from the process environment.")
            .annotation("_raw", bool_type)
            .attr("_raw", py::bool_(false))
            .method(
                "__init__",
                [](py::object self, py::object default_, py::object default_factory,
                   py::object raw) {
                    next_of(env_classes().env_var, self)
                        .attr("__init__")(py::arg("default") = default_,
                                          py::arg("default_factory") = default_factory);
                    self.attr("_raw") = raw;
                },
                py::arg("default") = py::none(), py::arg("default_factory") = py::none(),
                py::arg("raw") = false)
            .property("_fullname",
                      [](py::object self) -> py::object {
                          // A raw variable drops the prefix of its groups and goes by its member
                          // name alone.
                          if (truthy(self.attr("_raw"))) return self.attr("_name");
                          return next_of(env_classes().env_var, self).attr("_fullname");
                      })
            .method("_init_value",
                    [](py::object self) {
                        // Only the group that holds the variable decides
                        // whether the environment is read.
                        if (truthy(self.attr("_parent").attr("_load"))) {
                            // `get` without a fallback gives None for a missing entry, which the
                            // test below treats like the empty text.
                            py::object text =
                                os_environ().attr("get")(self.attr("_get_env_name")());
                            py::object value = py::none();
                            // Only these exact forms count as unset. "0", "False" and "none" are
                            // non-empty texts other than "None", so they go to _from_str.
                            if (!text.is_none() && !text.equal(py::str("None")) && truthy(text)) {
                                value = self.attr("_from_str")(text);
                            }
                            // Stored even when it is None, so that an unset entry replaces any
                            // earlier value and the default is taken next.
                            self.attr("_value") = value;
                        }
                        // Also runs when the group does not load: a value that is already there
                        // then stays, and only None gives way to the default.
                        if (py::object(self.attr("_value")).is_none())
                            self.attr("_value") = self.attr("_default");
                    })
            .method(
                "_get_env_name",
                [](py::object self) -> py::object {
                    // Underscores stay in a raw name: the member api_key reads API_KEY.
                    if (truthy(self.attr("_raw")))
                        return py::str(self.attr("_name")).attr("upper")();
                    // "app.data_base.host" becomes "app.database.host", then "app_database_host",
                    // then APP_DATABASE_HOST. Dropping underscores can make two names meet:
                    // "app.a_b" and "app.ab" both give APP_AB, which the root's `errors` reports.
                    py::object name = py::str(self.attr("_fullname"));
                    // Underscores go before dots become underscores, so
                    // the only underscores left separate the levels.
                    return name.attr("replace")("_", "").attr("replace")(".", "_").attr("upper")();
                })
            .build();

    // The mixin is listed before env_var, so where both define a method the mixin's is the one
    // found.
    classes.computed_env_var =
        ClassBuilder(module, "ComputedEnvVar", py::make_tuple(vars.computed_mixin, classes.env_var))
            .doc("A computed variable with an environment name; it never reads the environment.")
            .method(
                "__init__",
                [](py::object self, py::object fget, py::object fset, py::object raw) {
                    next_of(env_classes().computed_env_var, self)
                        .attr("__init__")(py::arg("fget") = fget, py::arg("fset") = fset);
                    // Once more for the flag alone; the getter and setter
                    // belong to the mixin and survive.
                    env_classes().env_var.attr("__init__")(self, py::arg("raw") = raw);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none(), py::arg("raw") = false)
            .build();

    classes.env_group =
        ClassBuilder(module, "EnvGroup", py::make_tuple(vars.var_group[classes.env_var]))
            .doc(
                "A nested group of environment settings. `load` tells whether the variables it\n"
                "holds directly read the environment; `raw` starts a fresh name prefix.")
            .annotation("_raw", bool_type)
            .annotation("_load", bool_type)
            .method(
                "__init__",
                [](py::object self, py::object name, py::object raw, py::object load) {
                    next_of(env_classes().env_group, self).attr("__init__")(name);
                    // Both flags must be set by the time the root runs _process, because
                    // _init_value reads _load from its parent group and the names depend on _raw.
                    // A nested group has its own _load; it does not take over the root's.
                    self.attr("_load") = load;
                    self.attr("_raw") = raw;
                },
                py::arg("name") = py::none(), py::arg("raw") = false, py::arg("load") = true)
            .property("_fullname",
                      [](py::object self) -> py::object {
                          // The prefix restarts here: a raw group db inside the root app gives its
                          // variable host the name DB_HOST instead of APP_DB_HOST.
                          if (truthy(self.attr("_raw"))) return self.attr("_name");
                          return next_of(env_classes().env_group, self).attr("_fullname");
                      })
            .build();

    classes.environ =
        ClassBuilder(module, "Environ", py::make_tuple(classes.env_group))
            .doc(
                "The root of an environment settings tree. Building it names, types and reads\n"
                "every variable once, and with `load` set validates the tree.\n"
                "\n"
                "`load` defaults to true, as for a nested EnvGroup, so that a root reads its own\n"
                "variables like the groups beneath it. Exports round-trip except for a text\n"
                "holding \"\" or \"None\", which reads back as unset.")
            .method(
                "__init__",
                [](py::object self, py::object name, py::object raw, py::object load) {
                    // None and "" are both refused, before anything is set on the object.
                    if (!truthy(name)) {
                        raise_error(
                            error_classes().varbank_error(py::str("Root needs to have a name")));
                    }
                    // Reaches the constructor of EnvGroup, which stores `load` and `raw` on the
                    // root as on any group.
                    next_of(env_classes().environ, self)
                        .attr("__init__")(py::arg("name") = name, py::arg("load") = load,
                                          py::arg("raw") = raw);
                    // Has to precede _process, so that the work on the tree already finds its
                    // root. Validation comes last because it needs the values _process has filled
                    // in.
                    self.attr("_root") = self;
                    self.attr("_process")();
                    if (truthy(self.attr("_load"))) self.attr("_validate")();
                },
                py::arg("name") = py::none(), py::arg("raw") = false, py::arg("load") = true)
            .method("get_env_vars",
                    [](py::object self) -> py::object { return self.attr("_get_env_vars")(); })
            .method("validate", [](py::object self) { self.attr("_validate")(); })
            .method(
                "dump", [](py::object self, py::object path) { self.attr("_dump")(path); },
                py::arg("path"))
            .method("save_to_os_environ",
                    [](py::object self) {
                        py::object environ = os_environ();
                        // The whole mapping is built, and validated, before the first write, so a
                        // failure there leaves the environment untouched. Going through the public
                        // method lets a subclass change what is saved.
                        py::object mapping = self.attr("get_env_vars")();
                        for (py::handle item : mapping.attr("items")()) {
                            // Borrowed without a type check, so a get_env_vars override must
                            // return a mapping whose items() yields tuples.
                            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
                            environ[entry[0]] = entry[1];
                        }
                    })
            .method("_get_env_vars",
                    [](py::object self) -> py::object {
                        self.attr("_validate")();
                        py::dict by_name;
                        for (py::handle leaf : py::iter(self.attr("_flat"))) {
                            // Values are exported as text: True becomes "True" and an absent value
                            // "None", which _init_value reads as unset. If two leaves share a
                            // name, the later one replaces the earlier.
                            by_name[leaf.attr("_get_env_name")()] =
                                py::str(leaf.attr("_get_value")());
                        }
                        py::dict exported;
                        // Keys that differ only in case fall together here, and the later one
                        // wins.
                        for (auto [key, value] : by_name) exported[key.attr("upper")()] = value;
                        return exported;
                    })
            .property("errors",
                      [](py::object self) -> py::object {
                          py::list found;
                          py::list seen;
                          for (py::handle leaf : py::iter(self.attr("_flat"))) {
                              py::object name = leaf.attr("_get_env_name")();
                              // The first holder of a name is not reported, each further one is:
                              // three variables sharing APP_AB add two errors. A variable's own
                              // errors follow its duplicate error, so the list keeps the order of
                              // _flat.
                              if (seen.contains(name))
                                  found.append(error_classes().redefined_var(name));
                              seen.append(name);
                              for (py::handle error : py::iter(leaf.attr("_get_errors")()))
                                  found.append(error);
                          }
                          return found;
                      })
            .build();

    // EnvVar, ComputedEnvVar and Group can be reached on this module but are missing from the list
    // given to set_all, so they are not part of what the package varbank re-exports.
    module.attr("EnvVar") = classes.env_var;
    module.attr("ComputedEnvVar") = classes.computed_env_var;
    module.attr("EnvGroup") = classes.env_group;
    module.attr("Environ") = classes.environ;
    module.attr("Group") = vars.var_group;
    module.attr("env_var") = py::cpp_function(
        [](py::object default_, py::object raw, py::object default_factory) {
            // Passed by keyword because the orders differ: here `raw` is second, in EnvVar's
            // constructor it is third. env_var(5, True) therefore declares a raw variable with the
            // default 5, while a positional hand-over would make True the default_factory.
            return env_classes().env_var(py::arg("default") = default_,
                                         py::arg("default_factory") = default_factory,
                                         py::arg("raw") = raw);
        },
        py::name("env_var"), py::scope(module), py::arg("default") = py::none(),
        py::arg("raw") = false, py::arg("default_factory") = py::none(),
        "Declares an environment variable member: `name: type = env_var(default)`.");
    module.attr("computed_env_var") = py::cpp_function(
        [](py::object fget, py::object fset, py::object raw) {
            // Positional, as the constructor of ComputedEnvVar takes the three in this same order.
            return env_classes().computed_env_var(fget, fset, raw);
        },
        py::name("computed_env_var"), py::scope(module), py::arg("fget") = py::none(),
        py::arg("fset") = py::none(), py::arg("raw") = false,
        "Declares a computed member; the getter and setter receive the root.");
    return module;
}

}  // namespace ts::varbank
