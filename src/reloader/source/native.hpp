// Plumbing shared by the source model's native classes: how a Python object
// is turned back into the C++ object it carries, how such objects are built
// without going through Python keyword calls, how they take part in the
// cyclic collector, and the few helpers of other subsystems they call.
//
// Three families of native classes live here, each with one root: spans
// (PicklableMixin), keys (NamedNode) and wrappers (BaseAstNode). Every object
// of a family is owned by its Python object; C++ code holds other objects
// through py::object (plus a cached C++ pointer where it walks them often).
// Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/pybind_private.hpp"
#include "support/ref.hpp"

namespace ts::source {

namespace py = pybind11;

// Visits (tp_traverse) or drops (tp_clear) the Python references of one
// native object. Each class lists its references in a `visit` method, so the
// two collector slots can never disagree about what an object holds.
class RefVisitor {
public:
    static RefVisitor traversing(visitproc visit, void* arg) {
        RefVisitor visitor;
        visitor.visit_ = visit;
        visitor.arg_ = arg;
        return visitor;
    }
    static RefVisitor dropping() {
        RefVisitor visitor;
        visitor.clearing_ = true;
        return visitor;
    }

    // Clearing leaves None behind, so that a cleared object still holds
    // valid (if useless) references until it is freed.
    void operator()(py::object& ref) {
        if (clearing_) {
            ref = py::none();
        } else if (result_ == 0 && ref) {
            result_ = visit_(ref.ptr(), arg_);
        }
    }
    bool clearing() const { return clearing_; }
    int result() const { return result_; }

private:
    RefVisitor() = default;
    visitproc visit_ = nullptr;
    void* arg_ = nullptr;
    bool clearing_ = false;
    int result_ = 0;
};

// The registered classes of one family, with the cast from the value pointer
// pybind11 stores (a pointer to the most derived registered class) to the
// root. The wrappers use virtual inheritance, so that cast is not a plain
// reinterpretation. Holds no Python references: the collector may consult it
// while the interpreter shuts down.
template <class Root>
class Family {
public:
    static Family& get() {
        static Family family;
        return family;
    }

    // Call once T's class is registered.
    template <class T>
    void add() {
        Root* (*cast)(void*) = [](void* value) -> Root* { return static_cast<T*>(value); };
        casts_[&typeid(T)] = cast;
        if (pybind_private::type_info* info = pybind_private::registered_type(typeid(T))) {
            add_exact(info->type, cast);
            classes_[&typeid(T)] = info->type;
        }
    }

    // The registered class of T (a family member), borrowed; as
    // py::type::of<T>() without a lookup by T's mangled name.
    template <class T>
    py::handle class_of() const {
        auto found = classes_.find(&typeid(T));
        if (found != classes_.end()) return py::handle(reinterpret_cast<PyObject*>(found->second));
        return py::type::of<T>();
    }
    void set_root_type(PyTypeObject* type) { root_type_ = type; }

    // The C++ object of an instance of a family class; nullptr while it is
    // still being built (the collector may see it then). No type test.
    Root* from_instance(PyObject* object) const {
        // An instance of one of the family's own classes (not of a Python
        // subclass) holds its one value inline: read without asking
        // pybind11 for the type's records, which the walks did thousands of
        // times per file.
        auto* inst = pybind_private::as_instance(object);
        if (Cast exact = exact_cast(Py_TYPE(object)); exact != nullptr && inst->simple_layout)
            return exact_value(inst, exact);
        pybind_private::values_and_holders values(inst);
        auto first = values.begin();
        if (first == values.end() || !first->holder_constructed() ||
            first->value_ptr() == nullptr) {
            return nullptr;
        }
        // By the address of the type's record: every class is registered from
        // this one library, so each has one record. (A key by type_index
        // hashed the class's mangled name at every cast.)
        const std::type_info* cpptype = first->type->cpptype;
        auto found = casts_.find(cpptype);
        if (found == casts_.end()) {
            for (auto it = casts_.begin(); it != casts_.end() && found == casts_.end(); ++it) {
                if (*it->first == *cpptype) found = it;
            }
        }
        return found == casts_.end() ? nullptr : found->second(first->value_ptr());
    }

    // The C++ object behind `object`, or nullptr when it is not one of ours.
    Root* cast(py::handle object) const {
        if (!object || root_type_ == nullptr) return nullptr;
        // A family class itself is a subclass of the root: the subclass test
        // (a walk of the type's MRO) is left to the other types. The walks
        // cast a few hundred thousand objects per reload.
        PyTypeObject* type = Py_TYPE(object.ptr());
        if (Cast exact = exact_cast(type)) {
            auto* inst = pybind_private::as_instance(object.ptr());
            if (inst->simple_layout) return exact_value(inst, exact);
        } else if (!PyObject_TypeCheck(object.ptr(), root_type_)) {
            return nullptr;
        }
        return from_instance(object.ptr());
    }

private:
    using Cast = Root* (*)(void*);

    static Root* exact_value(pybind_private::instance* inst, Cast cast) {
        if (!inst->simple_holder_constructed || inst->simple_value_holder[0] == nullptr)
            return nullptr;
        return cast(inst->simple_value_holder[0]);
    }

    // The family's own classes by address, in an open-addressed table of a
    // power-of-two size, grown (up to a bound) until no two classes share a
    // slot: a lookup is a multiply, a shift and mostly one comparison, where
    // a std::unordered_map divided by its bucket count and followed a node.
    // Other types (Python subclasses) mostly meet an empty slot at once.
    struct ExactSlot {
        PyTypeObject* type = nullptr;
        Cast cast = nullptr;
    };
    size_t slot_of(PyTypeObject* type) const {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type));
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >> exact_shift_);
    }
    Cast exact_cast(PyTypeObject* type) const {
        if (exact_.empty()) return nullptr;
        const size_t mask = exact_.size() - 1;
        for (size_t i = slot_of(type);; i = (i + 1) & mask) {
            if (exact_[i].type == type) return exact_[i].cast;
            if (exact_[i].type == nullptr) return nullptr;
        }
    }
    void add_exact(PyTypeObject* type, Cast cast) {
        std::vector<ExactSlot> known;
        for (const ExactSlot& slot : exact_) {
            if (slot.type != nullptr && slot.type != type) known.push_back(slot);
        }
        known.push_back({type, cast});
        int bits = 4;
        while ((size_t{1} << bits) < 4 * known.size()) ++bits;
        for (;; ++bits) {
            const size_t size = size_t{1} << bits;
            exact_shift_ = 64 - bits;
            std::vector<ExactSlot> table(size);
            bool apart = true;
            for (const ExactSlot& slot : known) {
                size_t i = slot_of(slot.type);
                apart = apart && table[i].type == nullptr;
                while (table[i].type != nullptr) i = (i + 1) & (size - 1);
                table[i] = slot;
            }
            if (apart || size >= 64 * known.size()) {
                exact_ = std::move(table);
                return;
            }
        }
    }

    std::unordered_map<const std::type_info*, Cast> casts_;
    // Borrowed: the classes live in the model's module as long as any
    // instance of them.
    std::vector<ExactSlot> exact_;
    int exact_shift_ = 60;
    std::unordered_map<const std::type_info*, PyTypeObject*> classes_;
    PyTypeObject* root_type_ = nullptr;
};

// Builds the C++ object of class T into a Python instance whose layout is
// allocated but empty, with its holder, so that the instance is complete
// before any of its own construction steps run: those steps hand the
// instance out (as the parent of a child wrapper, for instance).
//
// The holder (the default std::unique_ptr of every class of the model) is
// made in place as pybind11's init_instance makes it, without entering the
// instance in pybind11's table of instances by C++ address. That table only
// serves casts of C++ pointers back to their Python objects, which the model
// never makes (it holds the Python objects), and with the virtual bases of
// the wrappers an instance went in once per base: a fifth of the cost of
// wrapping a file, and as much again to take it out when freed. An
// instance not in the table is freed without the lookup (clear_instance
// deregisters only registered ones).
template <class T, class... Args>
T& construct_native(pybind_private::value_and_holder& v_h, Args&&... args) {
    auto* native = new T(std::forward<Args>(args)...);
    v_h.value_ptr() = native;
    if (v_h.type->cpptype == &typeid(T) && v_h.inst->owned) {
        new (std::addressof(v_h.holder<std::unique_ptr<T>>())) std::unique_ptr<T>(native);
        v_h.set_holder_constructed();
    } else {
        v_h.type->init_instance(v_h.inst, nullptr);
    }
    native->self_ = reinterpret_cast<PyObject*>(v_h.inst);
    return *native;
}

// The tag of the constructors that leave an object's Python fields null, for
// a copy that sets every one of them at once (a span of a tree built from an
// older one): a default-built span made three lists only for the copy to
// replace them.
struct Unfilled {};

// A new instance of `cls` (T's class or a Python subclass of it) carrying a
// T built from `args` (default-built without), without calling its
// __init__. Returns a new reference.
template <class T, class... Args>
std::pair<py::object, T*> instantiate(py::handle cls, Args&&... args) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple no_args;
    py::object object =
        py::reinterpret_steal<py::object>(check(type->tp_new(type, no_args.ptr(), nullptr)));
    auto* inst = pybind_private::as_instance(object.ptr());
    // The first (for the model's classes, the only) value of the instance is
    // T's when its type is T's class or a Python subclass of it; looking T
    // up by its type_index cost a hash of its mangled name per object.
    pybind_private::values_and_holders values(inst);
    auto first = values.begin();
    auto v_h = first != values.end() && first->type->cpptype == &typeid(T)
                   ? *first
                   : inst->get_value_and_holder(pybind_private::registered_type(typeid(T)));
    T& native = construct_native<T>(v_h, std::forward<Args>(args)...);
    return {std::move(object), &native};
}

// Collector support for a family root: the slot functions call the root's
// `visit` with a traversing or a clearing visitor.
template <class Root>
py::custom_type_setup collected() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            // A heap type's instance owns a reference to its type.
            Py_VISIT(Py_TYPE(self));
            Root* native = Family<Root>::get().from_instance(self);
            if (native == nullptr) return 0;
            RefVisitor visitor = RefVisitor::traversing(visit, arg);
            native->visit(visitor);
            return visitor.result();
        };
        type->tp_clear = [](PyObject* self) -> int {
            Root* native = Family<Root>::get().from_instance(self);
            if (native != nullptr) {
                RefVisitor visitor = RefVisitor::dropping();
                native->visit(visitor);
            }
            return 0;
        };
    });
}

// A broken invariant of the model: AssertionError without a message, as the
// model's callers expect of an internal error. Never returns.
[[noreturn]] void raise_internal_error();
// Raises the model's SourceProcessError without arguments. Never returns.
[[noreturn]] void raise_source_process_error();
// Raises AttributeError for an unset field. Never returns.
[[noreturn]] void raise_unset(const char* field);

// The model's own module, tessaro.reloader.source.
py::module_ model_module();

// The parts of a dotted name (`str.split(".")`), as the process helpers
// split them; made here, as the walks split a name for every lookup.
py::list split_name(py::handle dotted_name);
// The indentation of the first non-blank line (as `str.splitlines` cuts
// lines) of the text the lines `lines` join to, as the source-text utilities'
// first_line_indent gives it for that text; without joining them.
py::str first_line_indent_of(py::handle lines);
// The path anonymiser of the interpreter utilities, looked up when it is
// used: it lives in another folder that may be built or rebuilt on its own.
py::object path_anonymiser();

// The stored fields of a key or span, in order: each an interned name (one
// of `names()`) and its value. Listing them, instead of filling a dict,
// lets the disk cache's encoder take them as they are.
using StoredFields = std::vector<std::pair<py::handle, py::object>>;

// Names the walks read on every wrapper, interned once: making a str from a
// C string for every attribute lookup cost more than the lookups themselves.
struct Names {
    py::object lineno, end_lineno, col_offset, end_col_offset;
    py::object name, id, attr, arg, value, func, args, body, orelse, test, targets, target, elts,
        keys, values, left, right, operand, slice, decorator_list, vararg, kwarg, kwonlyargs,
        handlers, finalbody, cases, asname, names, module, level, ops, comparators;
    py::object span, key, registry, dotted_name, make_key, add_used_name, get_module,
        get_module_key, ast_type_name, property_kind, ast_wrappers, unknown_syntax_node, dot, empty;
    // Fields of the stored state of keys and spans.
    py::object origin_name, kind, children, in_main_guard, source_lines, first_line, header_line,
        char_line_map, end_line, header_indent, body_indent, is_one_liner, positional_params,
        keyword_only_params, var_keyword_param, full_text, text, other_binding;
};
// GIL: held. The names live in the module state.
const Names& names();

// `len(object)`; raises what len raises.
Py_ssize_t length_of(py::handle object);
// Text of a str object (UTF-8); raises TypeError for anything else.
std::string text_of(py::handle object);
// `getattr(object, name, None)`.
py::object attr_or_none(py::handle object, py::handle name);
// The optional int `object.name`; nullopt when missing or None.
std::optional<long long> int_attr(py::handle object, py::handle name);
// `object.name` (an interned name), as a new reference.
inline py::object get(py::handle object, const py::object& name) {
    return py::reinterpret_steal<py::object>(check(PyObject_GetAttr(object.ptr(), name.ptr())));
}
// The int `object.name`.
long long int_of(py::handle object, const py::object& name);

// Classes of the syntax tree the walks test nodes against, looked up once.
struct AstTypes {
    py::object function_def, async_function_def, name, constant, compare, eq;
    py::object assign, ann_assign, aug_assign, class_def, import, import_from, alias, tuple, list,
        starred, store, del;
    // Statements that bind no name (a walrus inside one is not followed).
    std::vector<py::object> passive;
};
// GIL: held. The classes live in the module state.
const AstTypes& ast_types();
// Whether `object` is an instance of `cls` (a class of the syntax tree).
bool is_instance(py::handle object, const py::object& cls);
// Whether a statement is a def, async def or class statement (by exact type,
// as the parser makes them). GIL: held; runs no Python code.
bool is_definition(py::handle statement);
// The nodes directly below `node` that are or hold statements (statements,
// exception handlers, match cases), in the order of its class's _fields, as
// ast.iter_child_nodes gives them: a walk over them meets statements in
// ast.walk's order, since no expression holds a statement. GIL: held; reads
// attributes; raises what they raise.
std::vector<py::object> statement_children(py::handle node);
// A statement's first line: its first decorator's (a decorated def's
// `lineno` is its `def` line), else its own. GIL: held; reads attributes;
// raises what they raise.
long long first_line_of(py::handle statement);

}  // namespace ts::source
