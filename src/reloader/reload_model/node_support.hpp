// Small operations on live objects shared by the object model and the
// object kinds. All: GIL held; they raise py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpython/instances.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::objects {

namespace py = pybind11;

// A slot of the module state that the walks ask for many times a node: its
// address is kept once made, and forgotten when the state destroys it (the
// state's lookup hashes on every call). GIL: held.
template <class T>
struct KeptSlot {
    T value{};
    static inline KeptSlot* current = nullptr;
    KeptSlot() = default;
    KeptSlot(const KeptSlot&) = delete;
    KeptSlot& operator=(const KeptSlot&) = delete;
    ~KeptSlot() {
        if (current == this) current = nullptr;
    }
};

template <class T>
T& kept_slot() {
    if (KeptSlot<T>::current == nullptr) KeptSlot<T>::current = &State::get().slot<KeptSlot<T>>();
    return KeptSlot<T>::current->value;
}

// pybind11 2.10 maps neither an empty NotImplementedError nor an empty
// AssertionError; the kinds' contract is the bare exception.
[[noreturn]] inline void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

inline void require(bool condition) {
    if (!condition) raise_bare(PyExc_AssertionError);
}

// Runs __bool__ (one definition, in support/ref.hpp).
using ts::truthy;

// Runs __eq__.
inline bool equal(py::handle a, py::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// Exact subclass test on the type, with no __instancecheck__ (no Python
// code): nodes and actions are never registered virtual subclasses.
inline bool is_a(py::handle value, py::handle cls) {
    return PyType_IsSubtype(Py_TYPE(value.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

// Missing attributes of live objects answer null, other errors raise. New
// reference.
// A miss makes no AttributeError where the class looks attributes up the
// generic way: the walks ask every function for a `__wrapped__` it rarely has.
inline py::object optional_attr(py::handle object, const char* name) {
    py::str key(name);
    PyObject* value = nullptr;
    if (cpython::lookup_attribute(object.ptr(), key.ptr(), &value) < 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// A parsed module answers lookups through its module key; every other
// symbol is a key already.
py::object symbol_key(py::handle symbol);

// The key under `path` (a dotted name relative to `symbol`), or None.
py::object find_symbol(py::handle symbol, py::handle path);

// Of a key `found` for a member whose live value is `value`, under `node` (a
// container node, or the module node): the key itself, or the other binding it keeps when a block
// binds the name both by an import and by the module's own statement
// (`try: from fast import f` / `except ImportError: def f()`). The value
// tells which ran: the module's own function (its globals are the module's)
// or class (its __module__ is the module's name) stands for the module's
// statement, anything else for the import. Only such a key costs more than
// a test. GIL: held; may run Python (reads the value's __module__); raises
// only what reading the node's module raises.
py::object binding_for(py::object found, py::handle value, py::handle node);

// Names read from nodes and kinds while trees are built, interned once, and
// the library classes the kinds' tests check against, kept in the module
// state. GIL: held.
struct NodeNames {
    py::object is_kind_of, make_child, find_by_object, dataclass_fields, kind_rank, py_obj, par;
    py::object object_index, add_child, is_primitive, applies, differs_from;
    py::object lru_cache_wrapper, enum_class, children, dict;
    py::object create, takes_counterpart, compare, compare_members, has_code, get_code,
        get_function, record_code, initial_code, init, post_init, is_ignored, build_children,
        child_kinds;
    py::object sym, mod, obj_name, name, wrapped, path, span, is_foreign_member, relative_name,
        full_name, dunder_class;
};

// An attribute by an interned name, or null when the object has none (no
// AttributeError is made). GIL: held; may run Python; raises other errors;
// new reference.
py::object maybe_get(py::handle object, const py::object& name);

// Whether `owner` (a class, or an instance of one) resolves `name` along
// its class's MRO to `own`, the very object a kind of this system put
// there: then that operation may be called natively. False when `own` is
// null. GIL: held; cannot raise.
bool resolves_to(py::handle owner, const py::object& name, py::handle own);

// The class operation is_primitive of the kind `kind` for `obj`: natively
// while the kind keeps the node base's own. GIL: held; may run Python;
// raises.
bool is_primitive_for(py::handle kind, py::handle obj);

// The names from its module down to `node`, which `node.relative_name`
// joins with dots, read without the interpreter: when `node` keeps the
// model's own relative_name, it and each node above it but the module keep
// the model's own full_name, every name is a plain str with no dot, the
// module's full name is a plain str, and the parents end at the node's
// module. Null otherwise: then ask the attribute. GIL: held; may run Python
// (the module's full_name); raises what reading it raises.
std::optional<std::vector<std::string>> place_of(py::handle node);

// Whether `name` (a str, or made one) starts and ends with two underscores.
// GIL: held; raises only when str() of a non-str name does.
bool is_dunder(py::handle name);

// The name under which the body of class `class_name` stores `name`: the
// compiler's mangling of a private name (`__x` of `class A` is `_A__x`),
// else `name` itself. Anything but two str is returned as `name`. GIL: held;
// raises; new reference.
py::object mangled_name(py::handle class_name, py::handle name);

// Lets go of a tree nobody reads any more: every container's children
// mapping (and its identity index) below `root`, `root`'s included, is
// emptied. A child links to its parent and a parent maps its children, so
// a dropped tree is otherwise a web of cycles that only a full collection
// frees; emptied, it is freed by reference counting as soon as its last
// holder lets go. A node still held elsewhere keeps its name, parent, live
// object and source key. GIL: held; may run Python (a `children` mapping's
// own methods); raises.
void release_tree(py::handle root);

// Made on first use; then every call (the walks make one per attribute
// they read) is the test of the kept slot, inline.
const NodeNames& filled_node_names();
inline const NodeNames& node_names() {
    KeptSlot<NodeNames>* kept = KeptSlot<NodeNames>::current;
    if (kept != nullptr && kept->value.is_kind_of) return kept->value;
    return filled_node_names();
}

// An attribute by an interned name. GIL: held; may run Python; raises; new
// reference.
inline py::object get(py::handle object, const py::object& name) {
    return py::reinterpret_steal<py::object>(check(PyObject_GetAttr(object.ptr(), name.ptr())));
}

// A kind's recogniser: whether `py_obj`, found under `obj_name` in the
// container `parent` (or None), is of the kind `cls`.
using KindTest =
    std::function<bool(py::object cls, py::object obj_name, py::object py_obj, py::object parent)>;

// What a recogniser's own first test decides from the member's type alone:
// false promises that for a member of exactly that type the recogniser
// answers false, runs no Python code and changes nothing, whatever the
// name, the parent and the kind class asking. A container asks each of
// its kinds about each member; by this it skips, once per member type, the
// kinds that cannot take it. Must hold for every call: a gate reads
// nothing that Python code can change. GIL: held; runs no Python; cannot
// raise.
using TypeGate = bool (*)(PyTypeObject* type);

// The class operation is_kind_of(obj_name, py_obj, parent=None) over
// `test`. It is noted, so that a container choosing the kind of each of its
// members calls `test` directly instead of through the interpreter; with
// `gate`, only for the members whose type the gate accepts.
py::object kind_test(KindTest test);
py::object kind_test(KindTest test, TypeGate gate);

// The test behind `is_kind_of` as the class `kind` resolves it, or null when
// that is not one made by kind_test (a plug-in's, written in Python). Its
// gate, or null, is stored in `gate` where given.
const KindTest* native_kind_test(py::handle kind, TypeGate* gate = nullptr);

// A source key's `children` (the names it defines, in order): read natively
// while the key's class keeps the key base's own property. GIL: held; may
// run Python; raises; new reference.
py::object key_children(py::handle key);

// The walks call a node's operations (compare, takes_counterpart, ...) for
// every node of both trees; going through the interpreter for each costs
// more than the operation. A kind of this system notes, once, the C++ body
// behind the entry its class namespace holds for an operation; a walk asks
// native_operation with the node and calls that body directly while the
// node's class resolves the name to that very entry. A Python subclass or a
// plug-in kind that defines the operation resolves it to its own entry and
// is called through the interpreter, as is a class whose entry was replaced
// after the note. GIL: held; note_operation raises a KeyError when `cls`'s
// own namespace lacks `name`; native_operation cannot raise.
using NodeCompare = py::list (*)(py::object self, py::object new_node);
using NodeTest = bool (*)(py::object self, py::object other);
// An operation of no arguments (get_function, get_code, has_code, ...).
using NodeGet = py::object (*)(py::object self);
// A container's is_ignored(name, py_obj).
using MemberTest = bool (*)(py::object self, py::object name, py::object value);
void note_operation(py::handle cls, const py::object& name, void* body);
void* native_operation(py::handle node, const py::object& name);
void note_compare(py::handle cls, NodeCompare body, const char* name = "compare");
void note_takes_counterpart(py::handle cls, NodeTest body);

// `cls(**given)` for a node class: where the class's __init__ is the one
// dataclasses generated, that __init__ is replayed without its Python frame
// (decided once per __init__ entry), else the class is called. GIL: held;
// runs Python (__post_init__, default factories, attribute setters);
// raises what the call would; new reference.
py::object make_node(py::object cls,
                     std::initializer_list<std::pair<const char*, py::handle>> given);

// `node.compare(new)` (what it returns: a list, or any iterable of actions
// from a Python override) and `node.takes_counterpart(new)`, natively where
// the node's kind keeps a noted body. GIL: held; may run Python; raises; new
// reference.
py::object compare_nodes(py::handle node, py::handle new_node);
// The same for another operation of the compare's form: `name` of `node`
// called with `new_node`.
py::object compare_by(py::handle node, const py::object& name, py::handle new_node);
// `container.find_by_object(target)`: natively while the container keeps
// the model's own lookup. GIL: held; may run Python; raises; new reference.
py::object find_by_object(py::handle container, py::handle target);

// `action.applies(old, new)` of an action class, natively where that class
// resolves `applies` to a noted NodeTest (called with old and new).
bool action_applies(py::handle action, py::handle old, py::handle new_node);

// `node.<name>()` for an operation of no arguments, natively where noted.
py::object get_by(py::handle node, const py::object& name);
// `cls.<name>(node)`: that operation as the class `cls` resolves it (a
// base's, called from a kind's own), natively where noted.
py::object call_from(py::handle cls, const py::object& name, py::handle node);
bool takes_counterpart(py::handle node, py::handle new_node);

}  // namespace ts::objects
