/*
 * Adds the kind of settings tree whose values are typed in by the user while the root object is
 * being built. The variable classes extend those of the variable module with one flag that says
 * whether to ask. The root's constructor processes the tree, walks its leaves, prompts for each
 * flagged one and assigns the converted answer through the owning group, so that a computed
 * variable's setter receives it. The prompt function is looked up on the module for each question,
 * and a module-level attribute hook loads it on the first read. The variable module must be bound
 * before this one, because its classes serve as bases here.
 */
#include "varbank/secrets.hpp"

#include "support/pyclass.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "varbank/vars.hpp"

namespace ts::varbank {

namespace {

// The name is used for the error text and also to import the module again for each question, so it
// has to equal the name under which the module is registered.
constexpr const char* module_name = "tessaro.reloader.varbank.secrets";

// The module's `getpass` is the standard prompt, bound on first read: the
// settings of a run import this package at start, and the prompt's module
// (with the terminal's) is wanted only when a secret is asked.
PyObject* secrets_getattr(PyObject* module, PyObject* name) noexcept {
    // Python calls a module's __getattr__ only after the normal lookup has failed. Other names
    // must end in AttributeError, since hasattr() and from-imports rely on that.
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "getpass") != 0) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%S'", module_name, name);
        return nullptr;
    }
    PyObject* prompt_module = PyImport_ImportModule("getpass");
    if (prompt_module == nullptr) return nullptr;
    // The standard module and its function share one name, so the requested name also serves to
    // fetch the function.
    PyObject* prompt = PyObject_GetAttr(prompt_module, name);
    Py_DECREF(prompt_module);
    // Storing the function makes later reads find it without coming back here. If the store fails,
    // the reference is dropped and null goes out with the error still pending.
    if (prompt != nullptr && PyObject_SetAttr(module, name, prompt) < 0) Py_CLEAR(prompt);
    return prompt;
}

// A function object made from a PyMethodDef keeps a pointer to it, so the definition needs static
// storage.
PyMethodDef secrets_getattr_def{"__getattr__", secrets_getattr, METH_O,
                                "__getattr__(name: str) -> object\n"};

// dir() lists `getpass` before its first read as after it.
PyObject* secrets_dir(PyObject* module, PyObject* /*unused*/) noexcept {
    // PyDict_Keys makes a new list, so the append and sort below leave the module's dictionary
    // alone.
    PyObject* names = PyDict_Keys(PyModule_GetDict(module));
    if (names == nullptr) return nullptr;
    PyObject* prompt_name = PyUnicode_FromString("getpass");
    // The result is 1 for present, 0 for absent and -1 for an error, including the case where the
    // name string could not be made.
    int listed = prompt_name == nullptr ? -1 : PySequence_Contains(names, prompt_name);
    if (listed < 0 || (listed == 0 && PyList_Append(names, prompt_name) < 0) ||
        PyList_Sort(names) < 0) {
        // Clearing the list turns the result into null, which tells Python that the pending error
        // is to be raised.
        Py_CLEAR(names);
    }
    Py_XDECREF(prompt_name);
    return names;
}

PyMethodDef secrets_dir_def{"__dir__", secrets_dir, METH_NOARGS, "__dir__() -> list\n"};

}  // namespace

SecretClasses& secret_classes() {
    return built_slot("varbank.secrets", &SecretClasses::secret_var);
}

py::module_ bind_secrets(py::module_& package) {
    py::module_ module = make_submodule(
        package, "secrets",
        "Settings asked of the user, without echo, when their tree is built.\n"
        "\n"
        "Each question calls this module's `getpass` afresh, so a replacement bound to\n"
        "that name takes the place of the standard prompt.");
    auto& vars = var_classes();
    auto& classes = secret_classes();
    set_all(module, {"secret", "Secrets", "computed_secret", "SecretsGroup"});
    // Bound to the module, which holds them in turn: the extension's modules
    // live as long as the process.
    module.attr("__getattr__") = c_function(secrets_getattr_def, module);
    module.attr("__dir__") = c_function(secrets_dir_def, module);

    classes.secret_var =
        ClassBuilder(module, "SecretVar", py::make_tuple(vars.var))
            .doc("A variable of a secrets tree; asked of the user when `_value_from_input` is set.")
            .annotation("_value_from_input", cached_import("builtins").attr("bool"))
            .method(
                "__init__",
                [](py::object self, py::object default_, py::object default_factory,
                   py::object value_from_input) {
                    // For a plain SecretVar the next constructor is Var's. In a ComputedSecretVar
                    // this constructor is itself reached from ComputedMixin's, because the mixin
                    // stands first among the bases.
                    next_of(secret_classes().secret_var, self)
                        .attr("__init__")(py::arg("default") = default_,
                                          py::arg("default_factory") = default_factory);
                    self.attr("_value_from_input") = value_from_input;
                },
                py::arg("default") = py::none(), py::arg("default_factory") = py::none(),
                py::arg("value_from_input") = true)
            .build();

    classes.computed_secret_var =
        ClassBuilder(module, "ComputedSecretVar",
                     py::make_tuple(vars.computed_mixin, classes.secret_var))
            .doc(
                "A computed variable of a secrets tree; the answer goes to the setter.\n"
                "\n"
                "Beware: when the getter fails, validation reports a ComputedVarError whose\n"
                "message holds repr() of the getter's error. A getter that computes a secret can\n"
                "put it into that text, and from there into logs.")
            .method(
                "__init__",
                [](py::object self, py::object fget, py::object fset, py::object value_from_input) {
                    // This chain passes through SecretVar's constructor without a flag, which
                    // leaves the flag at its default of true until the next call corrects it.
                    next_of(secret_classes().computed_secret_var, self)
                        .attr("__init__")(py::arg("fget") = fget, py::arg("fset") = fset);
                    // SecretVar's constructor is called directly because ComputedMixin's takes no
                    // flag to pass on. The base fields are initialised a second time, but none of
                    // those constructors touches _fget or _fset, so both survive.
                    secret_classes().secret_var.attr("__init__")(
                        self, py::arg("value_from_input") = value_from_input);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none(),
                py::arg("value_from_input") = true)
            .build();

    classes.secrets_group =
        ClassBuilder(module, "SecretsGroup", py::make_tuple(vars.var_group[classes.secret_var]))
            .doc("A nested group of a secrets tree.")
            .build();

    classes.secrets =
        ClassBuilder(module, "Secrets", py::make_tuple(classes.secrets_group))
            .doc(
                "The root of a secrets tree. Building it processes the tree, then asks every\n"
                "variable whose flag is set, in full-name order.")
            .method(
                "__init__",
                [](py::object self, py::object name) {
                    next_of(secret_classes().secrets, self)
                        .attr("__init__")(py::arg("name") = name);
                    // The root points to itself, and this has to come before _process, which
                    // copies the link into every node below.
                    self.attr("_root") = self;
                    self.attr("_process")();
                    // Questions need a processed tree: the prompt uses the full name and the
                    // conversion uses the declared type, and _process sets up both.
                    self.attr("_get_secrets_from_input")();
                },
                py::arg("name") = py::str(""))
            .method("validate", [](py::object self) { self.attr("_validate")(); })
            .method("_get_secrets_from_input",
                    [](py::object self) {
                        // The list is taken once, before the first question.
                        py::object flat = self.attr("_flat");
                        for (py::handle leaf : py::iter(flat)) {
                            // Each leaf must have this flag, so a tree built from plain Var
                            // members fails here with an AttributeError.
                            if (!truthy(leaf.attr("_value_from_input"))) continue;
                            // With a root named app and a member token, the prompt is "app.token:
                            // ".
                            py::object prompt =
                                py::str("{}: ").format(py::str(leaf.attr("_fullname")));
                            py::object ask = py::module_::import(module_name).attr("getpass");
                            // An exception from the prompt leaves the constructor at once, and the
                            // remaining variables are not asked.
                            py::object answer = ask(prompt);
                            // The answer is never logged or echoed; it goes
                            // through the group, as an assignment in code.
                            py::setattr(leaf.attr("_parent"), leaf.attr("_name"),
                                        leaf.attr("_from_str")(answer));
                        }
                    })
            .property("errors", [](py::object self) -> py::object { return self.attr("_errors"); })
            .build();

    module.attr("SecretVar") = classes.secret_var;
    module.attr("ComputedSecretVar") = classes.computed_secret_var;
    module.attr("SecretsGroup") = classes.secrets_group;
    module.attr("Secrets") = classes.secrets;
    module.attr("Group") = vars.var_group;
    // The rule about defaults belongs to this function and not to SecretVar. secret(default="x")
    // is not asked even if value_from_input=True is passed, while a default of "", 0 or None
    // leaves the flag as given. A default_factory has no influence on it.
    module.attr("secret") = py::cpp_function(
        [](py::object default_, py::object default_factory, py::object value_from_input) {
            // A usable default is kept rather than asked.
            if (truthy(default_)) value_from_input = py::bool_(false);
            return secret_classes().secret_var(py::arg("default") = default_,
                                               py::arg("default_factory") = default_factory,
                                               py::arg("value_from_input") = value_from_input);
        },
        py::name("secret"), py::scope(module), py::arg("default") = py::none(),
        py::arg("default_factory") = py::none(), py::arg("value_from_input") = true,
        "Declares a secret member; a default that is true is kept and not asked.");
    module.attr("computed_secret") = py::cpp_function(
        [](py::object fget, py::object fset, py::object value_from_input) {
            // No default is examined here, so the user is asked unless the caller passes
            // value_from_input=False.
            return secret_classes().computed_secret_var(
                py::arg("fget") = fget, py::arg("fset") = fset,
                py::arg("value_from_input") = value_from_input);
        },
        py::name("computed_secret"), py::scope(module), py::arg("fget") = py::none(),
        py::arg("fset") = py::none(), py::arg("value_from_input") = true,
        "Declares a computed secret member.");
    return module;
}

}  // namespace ts::varbank
