// Dataclasses of the system made without the dataclasses machinery.
//
// Most classes of the system are declared as dataclasses: the object model's
// nodes and kinds, the records of a run, the command line's options. Making
// them with `dataclasses.dataclass` costs start-up what a Python program pays
// once per class but we paid forty times before the program's first line:
// importing dataclasses (and through it inspect, dis, tokenize) and compiling
// two or three generated functions a class.
//
// This maker produces what `dataclasses.dataclass` would make of the same
// declaration, as Python code sees it, with native methods instead of
// generated ones: `__init__` (fields in order, defaults, default factories,
// init=False fields, `__post_init__`), `__repr__` with reprlib's recursion
// guard, `__eq__`, the `__hash__` rule, `__match_args__`, the signature text
// as `__doc__`, and `__dataclass_fields__`/`__dataclass_params__` as the real
// dataclasses objects, made on first read (dataclasses is imported then), so
// that `fields`, `asdict`, `replace`, `is_dataclass` and Python subclasses
// decorated with `@dataclass` work as on a generated class.
//
// Use the two callables where `dataclasses.dataclass` and `dataclasses.field`
// were used; they take the same arguments:
//
//     py::object field = dataclass_field();
//     ClassBuilder(module, "Entry").annotation("name", str_type)
//         .attr("items", field(py::arg("default_factory") = list_type))
//         .build();
//     cls = dataclass_maker()(py::arg("repr") = false)(cls);
//
// InitVar fields are native: __init__ takes them and passes them to
// __post_init__. A class whose annotations need a module the start-up does
// not load (InitVar[...] needs dataclasses) declares them with
// `deferred_annotations`: the maker reads the names without the values.
//
// What the native form does not cover (frozen, order, unsafe_hash, slots,
// weakref_slot, ClassVar/KW_ONLY annotations, an InitVar with init=False or a
// factory, string annotations, a `dataclasses.Field` as a default, a base
// whose fields are neither plain nor InitVars) goes to
// the real `dataclasses.dataclass`, with the native field specs turned into
// real ones first. The trap: a native field spec means nothing to the real
// decorator used directly; pass it only to this maker.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

namespace ts {

namespace py = pybind11;

// The callable standing for `dataclasses.dataclass`: `maker(cls, **options)`
// or `maker(**options)(cls)`. GIL: held. Returns a new reference.
py::object dataclass_maker();

// One entry of a class's __annotations__: its value, or a function making
// it when the annotations are first read.
struct DeferredAnnotation {
    const char* name;
    py::object type;  // null: made by `make`
    py::object (*make)() = nullptr;
    bool init_var = false;  // the value is dataclasses.InitVar[...]
};

// A class's __annotations__ (set it as the class attribute) holding these
// entries, in order, whose values are made when it is first read: through
// the class's __annotations__, its __dict__, or the maker's fields. Until
// then it is an empty dict subclass that fills itself on any read; the
// class then holds a plain dict. GIL: held. Returns a new reference.
py::object deferred_annotations(std::initializer_list<DeferredAnnotation> entries);

// The callable standing for `dataclasses.field`, whose result is a field spec
// for the maker. GIL: held. Returns a new reference.
py::object dataclass_field();

// `cls(**given)` without the class call's argument dict, when the __init__
// `cls` resolves is one this maker made and nothing else stands before it (a
// metaclass __call__, a __new__ of its own): the instance, else a null object
// (the caller then calls the class). `names` are `count` str (interned ones
// are found by identity), `values` their values. With `post_init_left`, the
// __init__ stops before `self.__post_init__()` and says there whether the
// caller is to call it (a caller with a faster way to). GIL: held. Runs
// Python (attribute writes, factories, __post_init__); raises what the call
// would.
py::object construct_natively(py::handle cls, PyObject* const* names, PyObject* const* values,
                              std::size_t count, bool* post_init_left = nullptr);

// Registers the native types on the extension module (they are private).
void bind_dataclass_support(py::module_& extension);

}  // namespace ts
