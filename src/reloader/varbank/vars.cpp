/*
 * Implements the settings tree: variables and nested groups declared as class members, which read
 * and assign like plain values once the tree is processed. Constructing a group copies the
 * declared nodes into the instance; _process then names and links them, derives types from the
 * annotations, sets initial values and marks each node ready. From then on the group's attribute
 * hooks forward reads and writes to the variable's _get_value and _set_value. Validation and
 * dumping work from the processed tree, through the flat list of leaves or the root's export. The
 * _ready flag steers all this: while it is false a variable is handed out as the object itself.
 * The exceptions module has to be bound first.
 */
#include "varbank/vars.hpp"

#include <utility>

#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "varbank/exceptions.hpp"

namespace ts::varbank {

namespace {

py::object builtin(const char* name) { return cached_import("builtins").attr(name); }

// This is the object's real type, not its __class__ attribute, which Python code can override. The
// type pointer is borrowed, so a reference is added.
py::object type_of(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Runs the body of a raw C function and turns a C++ exception into the
// pending Python error, as pybind11 does for its own functions.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        // A null result means the body has already set a Python error, and it is passed on
        // unchanged.
        return body();
    } catch (py::error_already_set& error) {
        // restore() makes the caught error pending again, so the caller sees the original
        // exception. The two specific handlers must stay ahead of the std::exception one, which
        // would otherwise take these errors and turn them into a RuntimeError.
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// An attribute that is absent counts as false: a half-constructed variable
// (or a group whose constructor has not run) is not ready.
bool attribute_is_true(PyObject* object, PyObject* name) {
    PyObject* raw = PyObject_GetAttr(object, name);
    if (raw == nullptr) {
        // Only a missing attribute counts as false. Another failure, such as one raised by a
        // property, is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Ref<> value = Ref<>::steal(raw);
    // Truth testing can run a __bool__ written in Python and fail, so the result is checked before
    // it is compared.
    return check(PyObject_IsTrue(value.get())) != 0;
}

// The group's read and assignment hooks and Var._get_value run on almost
// every attribute access of a settings tree, so they are raw METH_FASTCALL
// functions rather than pybind11 ones: no argument conversion, no lookup of
// the classes in the module state. What they need travels in the function's
// own `self` slot, a tuple made when the class is built:
//   __getattribute__: (FinalVar, "_ready", "_get_value")
//   __setattr__:      (FinalVar, "_ready", "_set_value", "_fullname", UndefinedVarError)
//   _get_value:       ("_value",)
// The FinalVar test is a real subtype test: a class registered as a virtual
// subclass of FinalVar holds no variable state, so it is not treated as one.

PyObject* group_getattribute(PyObject* data, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        // A METH_FASTCALL function receives a bare array, so the count has to be verified before
        // an element is read.
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError,
                            "__getattribute__ takes the group and an attribute name");
            return nullptr;
        }
        // A missing name (hasattr() on a group, for one) is returned as the
        // error it is, not thrown and caught again.
        PyObject* raw = PyObject_GenericGetAttr(args[0], args[1]);
        if (raw == nullptr) return nullptr;
        Ref<> found = Ref<>::steal(raw);
        auto* final_var = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(data, 0));
        // Nested groups, methods and ordinary fields leave here untouched; only instances of
        // FinalVar go on.
        if (!PyType_IsSubtype(Py_TYPE(found.get()), final_var)) return found.release();
        // A variable that is not ready is returned as the object itself. _process and a computed
        // variable's own getter depend on this.
        if (!attribute_is_true(found.get(), PyTuple_GET_ITEM(data, 1))) return found.release();
        // The method is looked up on the variable, so a computed member runs its getter here while
        // a plain one returns its stored value.
        return PyObject_CallMethodNoArgs(found.get(), PyTuple_GET_ITEM(data, 2));
    });
}

PyObject* group_setattr(PyObject* data, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "__setattr__ takes the group, a name and a value");
            return nullptr;
        }
        PyObject* self = args[0];
        PyObject* key = args[1];
        PyObject* value = args[2];
        // The member is found by static lookup. Reading it through the read
        // hook, as the older design did, ran a computed variable's getter on
        // every assignment, and a getter failing with AttributeError made a
        // declared name look undeclared.
        py::object found = static_lookup(self, key);
        // The name is declared nowhere on the instance or its classes. A ready group refuses it,
        // so a misspelt setting cannot be stored by mistake; a group that is not ready accepts it,
        // which is how the constructors create fields such as _children.
        if (!found) {
            if (attribute_is_true(self, PyTuple_GET_ITEM(data, 1))) {
                py::object parent_fullname = py::reinterpret_steal<py::object>(
                    check(PyObject_GetAttr(self, PyTuple_GET_ITEM(data, 3))));
                py::object error_class =
                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(data, 4));
                raise_error(error_class(py::arg("parent_fullname") = parent_fullname,
                                        py::arg("var_name") = py::handle(key)));
            }
            check(PyObject_GenericSetAttr(self, key, value));
            Py_RETURN_NONE;
        }
        auto* final_var = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(data, 0));
        if (PyType_IsSubtype(Py_TYPE(found.ptr()), final_var) &&
            attribute_is_true(found.ptr(), PyTuple_GET_ITEM(data, 1))) {
            Ref<>::steal(PyObject_CallMethodOneArg(found.ptr(), PyTuple_GET_ITEM(data, 2), value));
            Py_RETURN_NONE;
        }
        // This covers ordinary fields and variables that are not ready. The constructor uses this
        // path: the template found on the class is not ready, so the copy is stored in the
        // instance and hides the template.
        check(PyObject_GenericSetAttr(self, key, value));
        Py_RETURN_NONE;
    });
}

PyObject* var_get_value(PyObject* data, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "_get_value takes no arguments");
        return nullptr;
    }
    // No C++ exception can arise here, so the function does without guarded. A missing _value
    // gives null with the AttributeError pending.
    return PyObject_GetAttr(args[0], PyTuple_GET_ITEM(data, 0));
}

// The cast hides the real signature from the compiler. Python picks the calling convention from
// the flags, so each definition using this must carry METH_FASTCALL.
template <class F>
PyCFunction fastcall(F function) {
    // The documented way to store a METH_FASTCALL function in a PyMethodDef.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef getattribute_def{"__getattribute__", fastcall(group_getattribute), METH_FASTCALL,
                             "Reads an attribute; a ready variable member reads as its value."};
PyMethodDef setattr_def{
    "__setattr__", fastcall(group_setattr), METH_FASTCALL,
    "Assigns an attribute; a ready variable member takes the value, and a ready\n"
    "group refuses names it does not declare."};
PyMethodDef get_value_def{"_get_value", fastcall(var_get_value), METH_FASTCALL,
                          "The stored value."};

// The tuple becomes the function's own self slot, which the code above calls data. A built-in
// function does not bind to an instance when read from a class, so the wrapper is needed for the
// instance to arrive as args[0].
py::object raw_method(PyMethodDef* def, py::tuple data) {
    return as_instance_method(c_function(*def, data));
}

// Attribute names in dictionaries are normally interned as well, so a lookup with such a key can
// usually match by identity.
py::object interned(const char* text) {
    return py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(text)));
}

py::object fullname_rule(py::object self) {
    // The name is computed on each read by climbing the parent links. A leaf port in a group db
    // under a root named app gives app.db.port. The root has no parent and answers with its own
    // name, which ends the climb.
    py::object parent = self.attr("_parent");
    if (truthy(parent)) {
        return py::str("{}.{}").format(py::str(parent.attr("_fullname")),
                                       py::str(self.attr("_name")));
    }
    return self.attr("_name");
}

// The declared annotations of the class chain. Each class is read from its
// own __dict__: asking a class without annotations for __annotations__ makes
// Python 3.10+ store an empty mapping in it, which would change ABC and
// Generic as a side effect.
//
// The most derived class wins for a name annotated more than once. (An
// earlier design let the most basic class win, so that a subclass could not
// re-annotate a member; that is the opposite of how Python resolves names.)
py::dict merged_annotations(py::handle self) {
    py::dict merged;
    py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(self.ptr())->tp_mro);
    py::object key = interned("__annotations__");
    // The walk goes from the most basic class to the most derived, and each update overwrites
    // earlier entries. If a base says port: int and its subclass says port: str, the result is
    // str.
    for (Py_ssize_t index = py::len(mro) - 1; index >= 0; --index) {
        auto* cls = reinterpret_cast<PyTypeObject*>(mro[static_cast<size_t>(index)].ptr());
        PyObject* own = PyDict_GetItemWithError(cls->tp_dict, key.ptr());
        if (own == nullptr) {
            // A null result can mean an absent key or a failed lookup, and only the pending error
            // tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        merged.attr("update")(py::reinterpret_borrow<py::object>(own));
    }
    return merged;
}

// Optionality and declared type from an annotation. `Optional[X]`,
// `Union[..., None]` and `X | None` are optional; the declared type is what
// remains once None is taken out: the one other member, or the union of the
// others. (Taking the first member, as an older design did, typed
// `Union[None, int]` as NoneType and checked `Union[int, str, None]` values
// against int alone.)
std::pair<bool, py::object> classify(py::handle annotation) {
    py::module_ typing = cached_import("typing");
    // A plain class, a text annotation and None have no origin, so they come back unchanged as not
    // optional. None is what _process passes for a member without annotation; it ends up in _type_
    // and is later reported as a NoTypeError.
    py::object origin = typing.attr("get_origin")(annotation);
    py::object union_type = cached_import("types").attr("UnionType");
    bool is_bar_union = origin.is(union_type);
    if (!is_bar_union && !origin.is(typing.attr("Union"))) {
        return {false, py::reinterpret_borrow<py::object>(annotation)};
    }
    // get_args lists the class NoneType for None, so members are compared with that class and not
    // with None itself.
    py::object none_type = type_of(py::none());
    bool has_none = false;
    py::list rest;
    for (py::handle member : py::iter(typing.attr("get_args")(annotation))) {
        if (member.is(none_type)) {
            has_none = true;
        } else {
            rest.append(member);
        }
    }
    // A union without None is the declared type as it stands, so the original annotation is
    // returned rather than a rebuilt one.
    if (!has_none) return {false, py::reinterpret_borrow<py::object>(annotation)};
    if (rest.empty()) return {true, none_type};
    // Optional[int] ends here as optional with type int.
    if (py::len(rest) == 1) return {true, rest[0]};
    if (is_bar_union) {
        // A union written with bars is rebuilt with bars: int | str | None becomes int | str, the
        // form that isinstance accepts.
        py::object combined = rest[0];
        for (size_t index = 1; index < py::len(rest); ++index) {
            combined = py::reinterpret_steal<py::object>(
                check(PyNumber_Or(combined.ptr(), rest[index].ptr())));
        }
        return {true, combined};
    }
    return {true, typing.attr("Union")[py::tuple(rest)]};
}

// The sorted attribute listing of dir(): the instance's fields and the
// attributes of its class chain.
py::list attribute_names(py::handle self) {
    // dir() returns names only and in sorted order, so listing a group runs no getter, and members
    // are processed in order of name. The list is a snapshot, so attributes may be set while it is
    // walked.
    return py::reinterpret_steal<py::list>(check(PyObject_Dir(self.ptr())));
}

py::str escape_dump_value(py::str value) {
    // Backslash first, so that the escapes added after it stay single.
    py::object text = value;
    // Each rule works on the result of the one before. The value a"$b becomes a\"\$b, and a line
    // feed turns into a backslash and an n, which keeps each entry on one line.
    const std::pair<const char*, const char*> rules[] = {
        {"\\", "\\\\"}, {"\"", "\\\""}, {"$", "\\$"}, {"`", "\\`"}, {"\n", "\\n"}};
    for (const auto& [from, to] : rules) text = text.attr("replace")(from, to);
    return py::str(text);
}

// The dump may hold secrets: the file is made for its owner only, and an
// existing file is narrowed to that too before anything is written.
void write_private_text(py::handle path, py::handle text) {
    py::module_ os = cached_import("os");
    // O_TRUNC empties an existing file as it is opened, so nothing of a longer earlier dump
    // remains after the new text.
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC");
    if (py::hasattr(os, "O_CLOEXEC")) flags = flags | os.attr("O_CLOEXEC");
    // The mode counts only when the file is created. An existing file keeps its permissions, which
    // is why fchmod follows.
    py::object fd = os.attr("open")(path, flags, 0600);
    py::object stream;
    try {
        stream = cached_import("io").attr("open")(fd, "w", py::arg("encoding") = "utf-8");
    } catch (...) {
        // Until a stream exists nothing else owns the descriptor, so it is closed by hand here.
        // After that the stream owns it, and closing the stream is enough.
        os.attr("close")(fd);
        throw;
    }
    try {
        // Not every platform offers fchmod, hence the test. It must come before the write so that
        // the text does not enter a file others can still open.
        if (py::hasattr(os, "fchmod")) os.attr("fchmod")(fd, 0600);
        stream.attr("write")(text);
    } catch (...) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
            // The first failure is the one to report.
        }
        throw;
    }
    // The last buffered text may be written only now, so this close stands outside the handlers
    // above and a failure such as a full disk reaches the caller.
    stream.attr("close")();
}

// Stand-ins for typing.get_args/get_origin on an interpreter without them.
void ensure_typing_introspection() {
    py::module_ typing = cached_import("typing");
    try {
        // Accessors are lazy: only a conversion performs the lookup.
        py::object get_args = typing.attr("get_args");
        py::object get_origin = typing.attr("get_origin");
        return;
    } catch (py::error_already_set& error) {
        // Only an absent function leads to the replacements; another error is no reason to change
        // the typing module.
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    // The replacements are stored in the typing module itself, so they serve the whole process,
    // including classify.
    typing.attr("get_args") = py::cpp_function(
        [](py::object annotation) -> py::object {
            if (annotation.is(cached_import("typing").attr("Generic"))) return annotation;
            return py::getattr(annotation, "__args__", py::tuple());
        },
        py::name("get_args"), py::arg("tp"));
    typing.attr("get_origin") = py::cpp_function(
        [](py::object annotation) -> py::object {
            return py::getattr(annotation, "__origin__", py::none());
        },
        py::name("get_origin"), py::arg("tp"));
}

}  // namespace

VarClasses& var_classes() { return built_slot("varbank.vars", &VarClasses::var_type); }

// Gives what super(cls, self) gives in Python. The class to pass is the one whose method is
// running, not the type of self: with the latter, a method inherited by a subclass would find
// itself again and recurse without end.
py::object next_of(py::handle cls, py::handle self) {
    py::object super_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(cls, self);
}

// Goes round any __setattr__ the object's class defines. ComputedMixin uses it to switch _ready
// around each read and write, where no hook should step in.
void plain_store(py::handle object, const char* name, py::handle value) {
    py::str key(name);
    check(PyObject_GenericSetAttr(object.ptr(), key.ptr(), value.ptr()));
}

// Finds an attribute as Python would, but runs no descriptor, getter or hook; a property comes
// back as the property object. Data descriptors on the class come first, then the instance's
// dictionary, then other class attributes. An absent name gives an empty object with no Python
// error pending, so callers must test the result.
py::object static_lookup(py::handle instance, py::handle name) {
    py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(instance.ptr())->tp_mro);
    py::object from_class;
    for (py::handle base : mro) {
        PyObject* found = PyDict_GetItemWithError(
            reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict, name.ptr());
        if (found != nullptr) {
            from_class = py::reinterpret_borrow<py::object>(found);
            break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (from_class) {
        PyTypeObject* kind = Py_TYPE(from_class.ptr());
        // A descriptor with both slots, such as the _fullname property, outranks the instance's
        // dictionary in Python's own lookup, so the search can stop.
        if (kind->tp_descr_get != nullptr && kind->tp_descr_set != nullptr) return from_class;
    }
    PyObject* dict_raw = PyObject_GenericGetDict(instance.ptr(), nullptr);
    // An instance without a dictionary raises AttributeError here, and then only the class can
    // supply the attribute.
    if (dict_raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return from_class;
    }
    Ref<> dict = Ref<>::steal(dict_raw);
    if (PyDict_Check(dict.get())) {
        PyObject* own = PyDict_GetItemWithError(dict.get(), name.ptr());
        // The instance's entry wins over the class attribute. Because of this a group sees its own
        // copies and not the shared templates.
        if (own != nullptr) return py::reinterpret_borrow<py::object>(own);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return from_class;
}

py::module_ bind_vars(py::module_& package) {
    py::module_ module = make_submodule(package, "vars", "Settings variables and variable groups.");
    // Has to precede any processing of a tree, because classify calls both functions.
    ensure_typing_introspection();
    set_all(module, {"VarGroup"});

    py::module_ typing = cached_import("typing");
    py::module_ abc = cached_import("abc");
    auto& errors = error_classes();
    auto& classes = var_classes();
    py::object optional = typing.attr("Optional");
    py::object callable = typing.attr("Callable");
    py::object bool_type = builtin("bool");
    py::object str_type = builtin("str");

    // The bound is given as text because FinalVar does not exist yet. The type variable is in turn
    // needed to create it.
    classes.var_type = typing.attr("TypeVar")("VarType", py::arg("bound") = "FinalVar");
    py::object var_type = classes.var_type;
    py::object generic_var = typing.attr("Generic")[var_type];

    classes.base_var =
        ClassBuilder(module, "BaseVar", py::make_tuple(abc.attr("ABC"), generic_var))
            .doc("A node of a settings tree: its member name and its links to parent and root.")
            .annotation("_root", optional[py::str("VarGroup")])
            .annotation("_parent", optional[py::str("BaseVar")])
            .annotation("_name", str_type)
            .annotation("_ready", bool_type)
            .method("__init__",
                    [](py::object self) {
                        // On a group these assignments pass through its __setattr__ hook. _ready
                        // does not exist at that moment and counts as false, so the new names are
                        // accepted.
                        self.attr("_root") = py::none();
                        self.attr("_parent") = py::none();
                        self.attr("_name") = py::str("");
                        self.attr("_ready") = py::bool_(false);
                    })
            .property("_fullname", [](py::object self) { return fullname_rule(std::move(self)); })
            .build();

    classes.final_var =
        ClassBuilder(module, "FinalVar",
                     py::make_tuple(classes.base_var, abc.attr("ABC"), generic_var))
            .doc("A leaf of a settings tree: a variable that holds a value.")
            .annotation("_type_", optional[typing.attr("Type")])
            .annotation("_optional", bool_type)
            .annotation("_value", optional[var_type])
            .annotation("_final", typing.attr("ClassVar")[bool_type])
            .annotation("_ready", bool_type)
            .attr("_final", py::bool_(true))
            .method("__init__",
                    [](py::object self) {
                        next_of(var_classes().final_var, self).attr("__init__")();
                        self.attr("_type_") = py::none();
                        self.attr("_optional") = py::bool_(false);
                        self.attr("_value") = py::none();
                    })
            // Abstract, yet their bodies run when reached through super().
            .abstract_method("_init_value", [](py::object) { raise_not_implemented(); })
            .abstract_method("_get_errors", [](py::object) -> py::object { return py::list(); })
            .method("__repr__", [](py::object self) { return py::str(self.attr("_fullname")); })
            .abstract_method("_get_value",
                             [](py::object) -> py::object { raise_not_implemented(); })
            .abstract_method(
                "_set_value", [](py::object, py::object) { raise_not_implemented(); },
                py::arg("new_value"))
            .build();

    classes.var =
        ClassBuilder(module, "Var", py::make_tuple(classes.final_var, generic_var))
            .doc("A variable that stores its value, with a default.")
            .annotation("_default", optional[var_type])
            .annotation("_default_factory", optional[callable])
            .method(
                "__init__",
                [](py::object self, py::object default_, py::object default_factory) {
                    // The base constructors run first because they reset the name, links, type and
                    // value; the default is set on top of that.
                    next_of(var_classes().var, self).attr("__init__")();
                    self.attr("_default_factory") = default_factory;
                    self.attr("_default") = default_;
                    py::object factory = self.attr("_default_factory");
                    // A factory wins over a default given beside it. It runs once, when the
                    // variable is declared; the groups then deep-copy its result instead of
                    // calling it again.
                    if (truthy(factory)) self.attr("_default") = factory();
                },
                py::arg("default") = py::none(), py::arg("default_factory") = py::none())
            .method("_init_value",
                    [](py::object self) {
                        // A test for None, not for truth: a 0, False or ""
                        // already stored (set in code, or copied in by
                        // copy_from) must survive processing again.
                        if (py::object(self.attr("_value")).is_none())
                            self.attr("_value") = self.attr("_default");
                    })
            .attr("_get_value", raw_method(&get_value_def, py::make_tuple(interned("_value"))))
            .method(
                "_set_value",
                [](py::object self, py::object new_value) { self.attr("_value") = new_value; },
                py::arg("new_value"))
            .method(
                "_get_errors",
                [](py::object self) -> py::object {
                    auto& errors = error_classes();
                    py::object declared = self.attr("_type_");
                    // Without a declared type neither of the later checks means anything, so this
                    // is the only finding reported.
                    if (!truthy(declared)) {
                        py::list only;
                        only.append(errors.no_type(py::arg("var_name") = self.attr("_fullname")));
                        return only;
                    }
                    py::list findings;
                    // None is a finding unless the annotation allows it. Each check calls
                    // _get_value anew, so a computed variable's getter runs several times in one
                    // validation and should tolerate that.
                    if (!truthy(self.attr("_optional")) && self.attr("_get_value")().is_none()) {
                        findings.append(
                            errors.no_value(py::arg("type_") = declared,
                                            py::arg("var_name") = self.attr("_fullname")));
                    } else if (!self.attr("_get_value")().is_none()) {
                        // isinstance refuses subscripted generics
                        // (List[str]) and text annotations with a
                        // TypeError: no finding then. Unions are accepted
                        // since 3.10 and are checked.
                        try {
                            // This is Python's isinstance, so subclasses pass: True is accepted
                            // for an int variable.
                            if (truthy(declared) &&
                                !py::isinstance(self.attr("_get_value")(), declared)) {
                                findings.append(errors.wrong_type(
                                    py::arg("type_") = declared,
                                    py::arg("var_name") = self.attr("_fullname"),
                                    py::arg("got_type") = type_of(self.attr("_get_value")())));
                            }
                        } catch (py::error_already_set& error) {
                            if (!error.matches(PyExc_TypeError)) throw;
                        }
                    }
                    py::list result;
                    // Findings from further up the class chain are listed before this class's own.
                    // FinalVar's method ends the chain with an empty list.
                    for (py::handle finding :
                         py::iter(next_of(var_classes().var, self).attr("_get_errors")())) {
                        result.append(finding);
                    }
                    for (py::handle finding : findings) result.append(finding);
                    return result;
                })
            .method(
                "_from_str",
                [](py::object self, py::object env_value) -> py::object {
                    py::object declared = self.attr("_type_");
                    // bool needs its own rule because bool("False") is true in Python. Only the
                    // exact text True gives true; "true" and "1" both give false.
                    if (declared.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) {
                        return py::bool_(env_value.equal(py::str("True")));
                    }
                    // The declared type is called as a constructor, so "42" becomes 42 for int. It
                    // has to accept a single string, and an error it raises goes to the caller.
                    return declared(env_value);
                },
                py::arg("env_value"))
            .build();

    classes.computed_mixin =
        ClassBuilder(module, "ComputedMixin", py::make_tuple(classes.var))
            .doc(
                "A variable whose value comes from a getter and goes to a setter, both called\n"
                "with the tree's root. Put it first among the bases of a flavour's variable class.")
            .annotation("_fget", optional[callable])
            .annotation("_fset", optional[callable])
            .method(
                "__init__",
                [](py::object self, py::object fget, py::object fset) {
                    // The mixin has no default to pass on. In a flavour's class the next
                    // constructor may belong to that flavour's variable class, which then runs
                    // with its own defaults.
                    next_of(var_classes().computed_mixin, self).attr("__init__")();
                    self.attr("_fget") = fget;
                    self.attr("_fset") = fset;
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none())
            .method("_init_value",
                    [](py::object self) { self.attr("_value") = self.attr("_get_value")(); })
            .method("_get_value",
                    [](py::object self) -> py::object {
                        // Not ready while the getter runs: a read of this
                        // member inside the getter yields the variable, not
                        // a recursive call. A failing getter leaves it so.
                        plain_store(self, "_ready", py::bool_(false));
                        py::object getter = self.attr("_fget");
                        // The getter receives the root, so it can read settings anywhere in the
                        // tree. Without a getter the variable behaves like a stored one.
                        py::object result =
                            truthy(getter) ? getter(self.attr("_root")) : self.attr("_value");
                        plain_store(self, "_ready", py::bool_(true));
                        return result;
                    })
            .method(
                "_set_value",
                [](py::object self, py::object new_value) {
                    // As with the getter, a read of this member inside the setter yields the
                    // variable object. If the setter raises, the flag stays false.
                    plain_store(self, "_ready", py::bool_(false));
                    py::object setter = self.attr("_fset");
                    if (truthy(setter)) {
                        // With a setter, _value is left alone here; keeping the new value is the
                        // setter's task.
                        setter(self.attr("_root"), new_value);
                    } else {
                        self.attr("_value") = new_value;
                    }
                    plain_store(self, "_ready", py::bool_(true));
                },
                py::arg("new_value"))
            .method("_get_errors",
                    [](py::object self) -> py::object {
                        try {
                            // A trial call: its result is dropped, and only a failure matters at
                            // this point.
                            self.attr("_get_value")();
                        } catch (py::error_already_set& error) {
                            // KeyboardInterrupt and SystemExit do not derive from Exception, so
                            // they still stop the program instead of becoming findings.
                            if (!error.matches(PyExc_Exception)) throw;
                            py::list only;
                            only.append(error_classes().computed_var(
                                py::arg("var_name") = self.attr("_fullname"),
                                py::arg("exception") = error.value()));
                            // The inherited checks would call the failing getter again, so they
                            // are skipped.
                            return only;
                        }
                        return next_of(var_classes().computed_mixin, self).attr("_get_errors")();
                    })
            .build();

    // The hooks read these tuples by fixed position with PyTuple_GET_ITEM, which checks no bounds.
    // A change of order or length has to be made in the hooks as well.
    py::object getattribute_data =
        py::make_tuple(classes.final_var, interned("_ready"), interned("_get_value"));
    py::object setattr_data =
        py::make_tuple(classes.final_var, interned("_ready"), interned("_set_value"),
                       interned("_fullname"), errors.undefined_var);

    classes.var_group =
        ClassBuilder(module, "VarGroup", py::make_tuple(classes.base_var[var_type]))
            .doc(
                "A group of settings: variables and nested groups declared as annotated class\n"
                "members. Once processed, a variable member reads and assigns as a plain value.")
            .annotation("_children", typing.attr("List")[var_type])
            .method(
                "__init__",
                [](py::object self, py::object name) {
                    next_of(var_classes().var_group, self).attr("__init__")();
                    self.attr("_children") = py::list();
                    self.attr("_name") = name;
                    // Each instance works on its own copies of the
                    // declared nodes; the class-level ones stay templates.
                    py::object deepcopy = cached_import("copy").attr("deepcopy");
                    py::object base_var = var_classes().base_var;
                    for (py::handle attr_name : attribute_names(self)) {
                        // Static lookup keeps the scan from evaluating properties such as _flat
                        // and _errors, whose names are in the list too.
                        py::object found = static_lookup(self, attr_name);
                        if (found && py::isinstance(found, base_var)) {
                            py::setattr(self, attr_name, deepcopy(found));
                        }
                    }
                },
                py::arg("name") = py::str(""))
            .method("_process",
                    [](py::object self) {
                        auto& vars = var_classes();
                        py::object children = self.attr("_children");
                        // Emptying the list first lets _process run again without entering a
                        // member twice.
                        children.attr("clear")();
                        py::dict annotations = merged_annotations(self);
                        py::object root = self.attr("_root");
                        py::object parent = self.attr("_parent");
                        for (py::handle name : attribute_names(self)) {
                            py::object member = static_lookup(self, name);
                            // The _root and _parent fields hold nodes and appear in the listing as
                            // well. Without this test a group would take its own parent or itself
                            // for a member and recurse without end.
                            if (!member || member.is(root) || member.is(parent)) continue;
                            if (!py::isinstance(member, vars.base_var)) continue;
                            // Name and links are set before the steps below, which need them: a
                            // nested group hands the root on to its members, and a getter is
                            // called with it.
                            member.attr("_name") = name;
                            member.attr("_root") = root;
                            member.attr("_parent") = self;
                            children.attr("append")(member);
                            if (py::isinstance(member, vars.var_group)) {
                                member.attr("_process")();
                            } else if (py::isinstance(member, vars.final_var)) {
                                // A member without annotation yields None here rather than an
                                // error, and validation reports it later.
                                py::object annotation = annotations.attr("get")(name);
                                auto [is_optional, declared] = classify(annotation);
                                member.attr("_optional") = py::bool_(is_optional);
                                member.attr("_type_") = declared;
                                // For a computed variable this already runs the getter. Members
                                // later in name order may not be ready at that point, and the
                                // getter then sees their variable objects instead of values.
                                member.attr("_init_value")();
                            }
                            // The flag comes last, because from here on the group hands out the
                            // member's value in place of the member.
                            member.attr("_ready") = py::bool_(true);
                        }
                        // From this point the group refuses names it does not declare.
                        self.attr("_ready") = py::bool_(true);
                    })
            .property(
                "_flat",
                [](py::object self) -> py::object {
                    auto& vars = var_classes();
                    py::list flat;
                    // The list holds the nodes themselves. Reading the same members through the
                    // group would give their values instead.
                    for (py::handle child : py::iter(self.attr("_children"))) {
                        if (py::isinstance(child, vars.var_group)) {
                            for (py::handle leaf : py::iter(child.attr("_flat"))) flat.append(leaf);
                        } else if (py::isinstance(child, vars.final_var)) {
                            flat.append(child);
                        }
                    }
                    // list.sort is stable: equal full names keep their
                    // walk order.
                    flat.attr("sort")(
                        py::arg("key") = cached_import("operator").attr("attrgetter")("_fullname"));
                    return flat;
                })
            .method(
                "copy_from",
                [](py::object self, py::object var_group) {
                    py::object group_class = var_classes().var_group;
                    py::object mine = py::iter(self.attr("_children"));
                    py::object theirs = py::iter(var_group.attr("_children"));
                    // Nodes are paired by position, not by name, and zip stops at the shorter
                    // list. Both groups should therefore be processed and declare the same
                    // members; a group not yet processed has no children, so nothing would be
                    // copied.
                    py::object zipped = builtin("zip")(mine, theirs);
                    for (py::handle pair : zipped) {
                        py::object target = pair[py::int_(0)];
                        py::object source = pair[py::int_(1)];
                        if (py::isinstance(target, group_class)) {
                            target.attr("copy_from")(source);
                        } else {
                            // The stored field is copied directly, so neither getters nor setters
                            // run. Both trees then refer to the same value object, which matters
                            // for a mutable value such as a list.
                            target.attr("_value") = source.attr("_value");
                        }
                    }
                },
                py::arg("var_group"))
            .attr("__setattr__", raw_method(&setattr_def, setattr_data))
            .attr("__getattribute__", raw_method(&getattribute_def, getattribute_data))
            .property("_errors",
                      [](py::object self) -> py::object {
                          py::list found;
                          // Leaves come in full-name order, so the findings of one tree are
                          // reported in a steady order.
                          for (py::handle leaf : py::iter(self.attr("_flat"))) {
                              for (py::handle error : py::iter(leaf.attr("_get_errors")()))
                                  found.append(error);
                          }
                          return found;
                      })
            .method("_validate",
                    [](py::object self) {
                        py::object found = self.attr("_errors");
                        // An empty list is false, so a tree without findings returns normally.
                        // Otherwise one exception carries them all.
                        if (truthy(found)) raise_error(error_classes().validation_errors(found));
                    })
            .method(
                "_dump",
                [](py::object self, py::object path) {
                    py::object target = cached_import("pathlib").attr("Path")(path);
                    // The export validates; it runs before anything is
                    // created, so a failing dump leaves no file behind.
                    py::object mapping = self.attr("_root").attr("_get_env_vars")();
                    py::list lines;
                    for (py::handle item : mapping.attr("items")()) {
                        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
                        // A mapping of PORT to 8080 gives the line PORT="8080". Values are turned
                        // into text before they are escaped.
                        lines.append(
                            py::str("{}=\"{}\"")
                                .format(py::str(entry[0]), escape_dump_value(py::str(entry[1]))));
                    }
                    // Line feeds go only between entries, so the file has none at its end, and an
                    // empty mapping gives an empty file.
                    py::object text = py::str("\n").attr("join")(lines);
                    // exist_ok: another process may create the folder
                    // between a test for it and the mkdir.
                    target.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                                        py::arg("exist_ok") = true);
                    write_private_text(target, text);
                },
                py::arg("path"))
            .build();

    module.attr("VarType") = classes.var_type;
    module.attr("BaseVar") = classes.base_var;
    module.attr("FinalVar") = classes.final_var;
    module.attr("Var") = classes.var;
    module.attr("ComputedMixin") = classes.computed_mixin;
    module.attr("VarGroup") = classes.var_group;
    // The same class objects are offered here again, so an except clause works whichever module
    // the name was imported from. The package must already have its exceptions attribute.
    for (const char* name :
         {"VarbankError", "NoTypeError", "NoValueError", "WrongTypeError", "ComputedVarError",
          "UndefinedVarError", "RedefinedVarError", "ValidationErrors"}) {
        module.attr(name) = package.attr("exceptions").attr(name);
    }
    return module;
}

}  // namespace ts::varbank
