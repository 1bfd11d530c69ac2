/*
 * Builds the Python classes with which a reload models what a live class holds and patches that
 * class in place: classes, dataclasses, enums, methods, properties and their accessors, class and
 * static methods. A kind's compare sets a live node against its new counterpart and returns a list
 * of actions, or raises a refusal; an action's execute writes to the live class and its undo puts
 * back what was there. New methods and properties come from a scratch run of the class statement
 * against the live module, after which their __class__ cells are pointed at the live class. The
 * builders share one MembersState, which register_member_kinds must fill before the builders that
 * read it run. Members are set and deleted through set_member and delete_member, which also clear
 * the ABC caches.
 */
#include "reload_model/member_kinds.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core_access.hpp"
#include "cpython/instances.hpp"
#include "errors/error_guards.hpp"
#include "reload_model/node_support.hpp"
#include "reload_model/object_kinds.hpp"
#include "reload_model/value_compare.hpp"
#include "source/keys.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

using objects::equal;
using objects::find_symbol;
using objects::is_a;
using objects::optional_attr;
using objects::raise_bare;
using objects::truthy;

namespace {

constexpr const char* kPublic = "tessaro.reloader.public";
constexpr const char* kPackage = "tessaro.reloader.reload_model";
constexpr const char* kCodeTools = "tessaro.reloader.runtime_utils.code_object_tools";

// Python objects shared by the recognisers, the actions and the builders. The kinds are filled in
// while register_member_kinds runs; lambdas read them when called and not when built, so a kind
// may name one that is built after it (an accessor's parent_kind returns property_kind, which is
// set last in build_properties). The descriptor types, modules and slot names start out null and
// are filled at their first use.
struct MembersState {
    py::object class_kind;
    py::object enum_kind;
    py::object property_kind;
    py::object reload_object;
    py::object method_kind;
    py::object function_kind;
    // The function kind's DeepUpdate the method's own derives from.
    py::object method_deep_base;
    // The types of the slots and fields a class layout makes.
    py::object member_descriptor, getset_descriptor, tuple_getter;
    // Both offer an unwrap that descriptor_is calls: the closure mixin's tells whether a
    // descriptor's function is a decorator's wrapper, the cache mixin's gives the function behind
    // an lru_cache wrapper. They are also listed first among the bases of the decorated and cached
    // kinds, so that their methods come before the plain method's in the MRO.
    py::object closure_mixin;
    py::object cache_mixin;
    // The modules those tests read them from.
    py::object builtins_module, functools_module, dataclasses_module;
    // A property's accessor names, interned, as its children are keyed.
    py::object slot_names[3];
    // The object model's module, which every class comparison reads the
    // symbolic container from.
    py::object object_model;
};

// Handed out by reference: what one caller stores in a field is what the next one reads, and
// callers hold on to the reference while they fill it.
MembersState& members() { return objects::kept_slot<MembersState>(); }

// The literal `name` as an interned str, made at its first use.
const py::object& interned(const char* name) { return interned_literal(name); }

// The attribute `name` of the module `module_name`, kept in `module` after
// its first import, read as `.attr` reads it.
py::object module_attr(py::object& module, const char* module_name, const char* name) {
    // Only the module is kept. The attribute is read again at each call, so a name rebound in that
    // module is seen. PyObject_GetAttr returns a new reference, which the steal below takes over.
    if (!module) module = cached_import(module_name);
    return py::reinterpret_steal<py::object>(
        check(PyObject_GetAttr(module.ptr(), interned(name).ptr())));
}

py::module_ builtins() { return cached_import("builtins"); }

// The public class is looked up when public_kind is called, not while the kinds are built, so
// building them does not need the public module to be there yet.
py::object public_kind_of(py::object self, const char* name) {
    return self.attr("public_wrap")(cached_import(kPublic).attr(name));
}

// PyFunction_Check passes functions written in Python only. A builtin, a functools.partial or an
// lru_cache wrapper fails it, so callers may read __code__ and __closure__ straight after a yes.
bool is_function(py::handle value) { return PyFunction_Check(value.ptr()) != 0; }

bool is_lru_wrapper(py::handle value) {
    return is_a(value, objects::node_names().lru_cache_wrapper);
}

// Enum and dataclass kinds derive from the class kind and pass too. Where the very same kind is
// required, as in class_compare, the two node types are compared as well.
bool is_class_node(py::handle node) { return is_a(node, members().class_kind); }

// A kind whose compare takes only a node of its very class.
bool same_kind(py::object self, py::object new_node) {
    return py::type::of(self).is(py::type::of(new_node));
}

py::object anonymised(py::handle dotted_name) {
    return cached_import("tessaro.reloader.runtime_utils.path_anonymiser")
        .attr("path_anonymiser")
        .attr("anonymise_dotted_name")(dotted_name);
}

// Raises through raise_detailed and does not return, so code after a call may rely on the
// condition it tested. The class entry is added only when a node is given, and it holds what the
// path anonymiser makes of the dotted name.
[[noreturn]] void refuse(const char* reason, py::object node) {
    py::dict fields;
    fields["reason"] = py::str(reason);
    if (node) fields["class"] = anonymised(node.attr("full_name"));
    raise_detailed(fields);
}

py::object package_kind(const char* name) { return optional_attr(cached_import(kPackage), name); }

// [ClassObject, ModuleObject]; the module kind is read at call time and left
// out while the package has none.
py::list class_and_module() {
    py::list result;
    result.append(members().class_kind);
    py::object module_kind = package_kind("ModuleObject");
    if (module_kind) result.append(module_kind);
    return result;
}

// The enum kind's parents: the two kinds of class_and_module, listed in the opposite order.
py::list module_and_class() {
    py::list result;
    py::object module_kind = package_kind("ModuleObject");
    if (module_kind) result.append(module_kind);
    result.append(members().class_kind);
    return result;
}

py::object classmethod_of(py::cpp_function body) { return builtins().attr("classmethod")(body); }

// Turns a C++ test into the object a kind stores as is_kind_of. The test receives the kind, the
// name, the value and the parent, in that order. The overload with a gate adds a check of the
// value's type alone. Give a gate only where the test fails for every value whose type the gate
// rejects, or members of such types would no longer be recognised.
template <class F>
py::object recogniser(F&& test) {
    return objects::kind_test(objects::KindTest(std::forward<F>(test)));
}
template <class F>
py::object recogniser(F&& test, objects::TypeGate gate) {
    return objects::kind_test(objects::KindTest(std::forward<F>(test)), gate);
}

// The type gates (objects::TypeGate) of the recognisers here whose first
// test reads only the member's type: a member of another type fails it.
bool class_type(PyTypeObject* type) { return PyType_FastSubclass(type, Py_TPFLAGS_TYPE_SUBCLASS); }
// Subclasses of property pass, in step with the first test of is_plain_property; an exact type
// comparison here would turn away properties that the full test takes.
bool property_type(PyTypeObject* type) { return PyType_IsSubtype(type, &PyProperty_Type) != 0; }

// --- ABC caches ---------------------------------------------------------------

// A class whose metaclass derives from ABCMeta answers isinstance and
// issubclass from caches; after one of its members changed they are stale
// for it and for every subclass (a runtime-checkable Protocol would keep
// answering "yes" for an object lacking an added method).
void clear_abc_caches(py::handle cls) {
    // Walks the subclass tree with an explicit stack. __subclasses__ lists direct subclasses only,
    // so each popped class pushes its own. With A, its subclasses B and C, and D derived from
    // both, D is visited twice; the second clearing changes nothing. A class whose metaclass is
    // not an ABCMeta returns at once, since it keeps no such caches.
    py::object meta = cached_import("abc").attr("ABCMeta");
    if (!PyType_Check(cls.ptr()) || !is_a(cls, meta)) return;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(cls)};
    while (!pending.empty()) {
        py::object current = pending.back();
        pending.pop_back();
        py::object clear = optional_attr(current, "_abc_caches_clear");
        if (clear) clear();
        for (py::handle sub : current.attr("__subclasses__")())
            pending.push_back(py::reinterpret_borrow<py::object>(sub));
    }
}

// The name under which the live class of `owner` (a class node) holds the
// member the source calls `name`: its class body stored a private `__x` of
// `class A` as `_A__x`. Nodes keep the source's name (it is also the
// member's __name__ and __qualname__); whatever reads, binds or removes a
// member on a live class asks here.
py::object member_key(py::handle owner, py::handle name) {
    // Only a class body mangles names, so a module's members keep theirs. Inside a class, Python
    // leaves names such as run and __init__ alone: without two leading underscores, or with two
    // trailing ones, the source's name is already the key.
    if (!is_class_node(owner)) return py::reinterpret_borrow<py::object>(name);
    return objects::mangled_name(objects::get(owner, objects::node_names().obj_name), name);
}

// The class's own namespace under the names its source gives the members,
// ordered by the source: a name the source defines as private is taken
// back from the name the class stores it under. A name that the source
// also writes out in its stored form (`_A__x` beside `__x`) stays as it is.
py::object class_members(py::object self) {
    const objects::NodeNames& names = objects::node_names();
    py::object live = objects::get(objects::get(self, names.py_obj), names.dict);
    py::object source_names =
        objects::key_children(objects::symbol_key(objects::get(self, names.sym)));
    py::object class_name = objects::get(self, objects::node_names().obj_name);
    py::dict renamed;
    // For a class A whose source defines __x and run, the stored form of __x is _A__x, so renamed
    // maps _A__x back to __x, while run is its own stored form and is passed over. The third test
    // leaves out names that the source gives but the live class does not hold.
    for (py::handle name : source_names) {
        py::object stored = objects::mangled_name(class_name, name);
        if (stored.is(name) || source_names.contains(stored) || !live.contains(stored)) continue;
        renamed[stored] = name;
    }
    const py::object& order_by_source = interned("order_by_source");
    // With nothing to rename, the live namespace goes to order_by_source as it is; the copy below
    // is made only when at least one key has to change.
    if (py::len(renamed) == 0) return objects::get(self, order_by_source)(live);
    py::dict named;
    // The class's __dict__ is a mapping proxy, and py::dict makes a real dictionary from it.
    // Entries keep their values and their order and none is dropped; only the keys listed in
    // renamed change.
    for (auto [name, value] : py::dict(live)) {
        py::object source_name = renamed.contains(name) ? py::object(renamed[name])
                                                        : py::reinterpret_borrow<py::object>(name);
        named[source_name] = value;
    }
    return objects::get(self, order_by_source)(named);
}

// The write goes through PyObject_SetAttr because a class's __dict__ is a read-only view, and
// because setting the attribute also invalidates the interpreter's own method cache for the class
// and its subclasses. The ABC caches are cleared afterwards: cleared before it, they could be
// filled again from the old member.
void set_member(py::handle cls, py::handle name, py::handle value) {
    check(PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()));
    clear_abc_caches(cls);
}

// Raises AttributeError when the class's own namespace lacks the name, even if a base provides it.
// That is why put_attribute and the undo of MethodAdd look into the namespace before they come
// here.
void delete_member(py::handle cls, py::handle name) {
    check(PyObject_DelAttr(cls.ptr(), name.ptr()));
    clear_abc_caches(cls);
}

// --- scratch classes ----------------------------------------------------------

// The class statement of `node` (a module-level class node of the new tree)
// in its module's syntax tree: the ClassDef of that name whose line (or its
// first decorator's) is the symbol's, else the first of that name.
py::object class_statement(py::object node) {
    py::object ast = cached_import("ast");
    py::object tree = module_syntax_tree(objects::get(node, objects::node_names().mod).attr("sym"));
    py::object name = py::str(objects::get(node, objects::node_names().obj_name));
    // No statement stands on line -1, so a symbol that is None or has no span leaves the choice to
    // the first class of that name. Only an AttributeError is taken to mean that there is no span;
    // other errors go on to the caller.
    long long line = -1;
    py::object symbol = objects::get(node, objects::node_names().sym);
    if (!symbol.is_none()) {
        try {
            line = symbol.attr("span").attr("lineno").cast<long long>();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_AttributeError)) throw;
        }
    }
    py::object first;
    py::object class_def = ast.attr("ClassDef");
    for (py::handle statement : ast.attr("walk")(tree)) {
        if (!is_a(statement, class_def) ||
            !equal(objects::get(statement, objects::node_names().name), name))
            continue;
        long long at = statement.attr("lineno").cast<long long>();
        py::list decorators = statement.attr("decorator_list");
        long long first_line =
            py::len(decorators) != 0 ? decorators[0].attr("lineno").cast<long long>() : at;
        if (at == line || first_line == line) return py::reinterpret_borrow<py::object>(statement);
        if (!first) first = py::reinterpret_borrow<py::object>(statement);
    }
    if (!first) {
        PyErr_Format(PyExc_LookupError, "no class statement for %s",
                     py::str(node.attr("full_name")).cast<std::string>().c_str());
        throw py::error_already_set();
    }
    return first;
}

// Gives None both when no core is running and when the running core has no injector, so
// method_add_execute has a single case to test for.
py::object code_injector() {
    py::object core = running_core();
    if (core.is_none()) return py::none();
    py::object injector = optional_attr(core, "code_injector");
    return injector ? injector : py::object(py::none());
}

// The class nodes from the module-level class down to `node`.
std::vector<py::object> class_path(py::object node) {
    // For a class C inside B inside A the result is A, B, C. Climbing stops at the first parent
    // that is not a class node, so the front of the path is the outermost class, the one whose
    // statement can be run alone.
    std::vector<py::object> path{node};
    while (is_class_node(path.front().attr("par")))
        path.insert(path.begin(), path.front().attr("par"));
    return path;
}

// A copy of the module-level class statement of `path` whose classes, down
// to but not including depth `keep`, have no bases, keywords or decorators.
// Their bodies still run (a method's decorators and defaults are evaluated
// there), but no metaclass, __init_subclass__ or class decorator sees the
// scratch class: Django's model metaclass would re-point its app registry
// at it and SQLAlchemy's declarative base would refuse a second table of
// that name. What is taken out of it is tied to the live class anyway.
py::object bare_statement(const std::vector<py::object>& path, size_t keep) {
    py::object ast = cached_import("ast");
    // The deep copy keeps the edits below out of the tree in which class_statement found the node.
    // Taking the bases off in place would change that tree for whoever reads it next, such as the
    // run of an added module-level class.
    py::object statement = cached_import("copy").attr("deepcopy")(class_statement(path.front()));
    py::object current = statement;
    for (size_t depth = 0; depth < path.size(); ++depth) {
        // For a path A, B, C, scratch_class passes 3 when it wants a member of C, so all three
        // classes are stripped, and 2 when C itself is being added, so that C keeps its own bases,
        // keywords and decorators while A and B lose theirs.
        if (depth < keep) {
            current.attr("bases") = py::list();
            current.attr("keywords") = py::list();
            current.attr("decorator_list") = py::list();
        }
        if (depth + 1 == path.size()) break;
        py::object name = py::str(path[depth + 1].attr("obj_name"));
        py::object found;
        // ast.walk yields the starting node too. Skipping it matters when a class holds a nested
        // class of its own name: without the test the outer statement would be found again and the
        // inner one left unstripped.
        for (py::handle inner : ast.attr("walk")(current)) {
            if (inner.is(current) || !is_a(inner, ast.attr("ClassDef"))) continue;
            if (equal(objects::get(inner, objects::node_names().name), name)) {
                found = py::reinterpret_borrow<py::object>(inner);
                break;
            }
        }
        if (!found) break;
        current = found;
    }
    return statement;
}

// Compiles `statement` (a module-level class statement of the module text
// whose tree is `tree`) alone, so the file's lines hold and a class under an
// `if` needs no dedent, and runs it with the live module's namespace as
// globals. `into` receives the class; None runs it in the live module.
py::object run_class_statement(py::object statement, py::object tree, bool rewritable,
                               py::object name, py::object live_module_node, py::object into) {
    py::object code =
        compile_alone(statement, tree, py::str(live_module_node.attr("path")), rewritable);
    // Functions defined by the run keep this dictionary as their __globals__. A method taken from
    // a scratch class therefore reads and writes the live module's names, not those of the new
    // tree's module. With a dictionary of its own as the target, the class name is bound there and
    // the live module's class of that name stays in place.
    py::object globals =
        objects::get(live_module_node, objects::node_names().py_obj).attr("__dict__");
    if (into.is_none()) into = globals;
    cached_import(kCodeTools).attr("load_module")(code, globals, into);
    return into[name];
}

// The class object that `class_node` (of the new tree) makes when its
// outermost class runs against the live module. For members (`adding` is
// false) every class on the way is bare, and one run serves every member of
// the outermost class in this reload (kept on the new tree's module node);
// a nested class being added keeps its own bases and decorators.
py::object scratch_class(py::object class_node, py::object live_module_node, bool adding = false) {
    std::vector<py::object> path = class_path(class_node);
    py::object sandbox_module = objects::get(class_node, objects::node_names().mod);
    py::object cache = optional_attr(sandbox_module, "_scratch_classes");
    if (!cache) {
        cache = py::dict();
        py::setattr(sandbox_module, "_scratch_classes", cache);
    }
    py::object outer_name = path.front().attr("obj_name");
    // A bare run is filed under the outermost class's name, so a new method of A and another of
    // A.B share one run. A class being added is filed under a pair with its full name, because
    // that run keeps the class's own bases and decorators and must not be handed out where a bare
    // one is wanted.
    py::object key =
        adding ? py::object(py::make_tuple(outer_name, class_node.attr("full_name"))) : outer_name;
    if (!cache.contains(key)) {
        size_t keep = adding ? path.size() - 1 : path.size();
        // An entry is stored only after the run has succeeded. When the class body raises, the
        // cache stays without the key, and the next member asking for this class runs the
        // statement again.
        cache[key] = run_class_statement(
            bare_statement(path, keep),
            module_syntax_tree(objects::get(sandbox_module, objects::node_names().sym)), true,
            outer_name, live_module_node, py::dict());
    }
    py::object cls = cache[key];
    // Descends from the outermost class to the wanted one. Each step reads __dict__, so that an
    // inherited class of the same name cannot be taken, and each name is mangled by the class
    // around it: a class __B inside A is stored as _A__B.
    for (size_t i = 1; i < path.size(); ++i)
        cls = cls.attr("__dict__")[member_key(path[i - 1], path[i].attr("obj_name"))];
    return cls;
}

// Points every `__class__` cell on the way from `start` to the function it
// wraps that holds `scratch` (or is empty) at `live`.
void retarget_class_cells(py::object functions, py::handle live) {
    for (py::handle function : functions) {
        if (!is_function(function)) continue;
        // co_freevars and __closure__ run in parallel, so the index of the name is the index of
        // the cell. A method using super() and an outer variable limit has the free variables
        // __class__ and limit, and cell 0 is rewritten. The name alone decides; what the cell
        // holds is not looked at. Left at the scratch class, a call of super() without arguments
        // would raise TypeError for instances of the live class, which do not derive from the
        // scratch one.
        py::tuple freevars = function.attr("__code__").attr("co_freevars");
        py::object closure = function.attr("__closure__");
        if (closure.is_none()) continue;
        for (size_t i = 0; i < py::len(freevars); ++i) {
            if (!equal(freevars[i], py::str("__class__"))) continue;
            closure[py::int_(i)].attr("cell_contents") = live;
        }
    }
}

// What the scratch class makes for `node` (of the new tree): its member of
// that name, or for a property's accessor, that slot of the property.
py::object scratch_raw(py::object node, py::object live_module_node) {
    // The value is returned as the namespace stores it: a classmethod object, a decorator's
    // wrapper or a whole property, not what attribute access would bind. An accessor's parent is a
    // property node, so its class is one step further up, and its name (fget, fset or fdel) is
    // read off the property that was made.
    py::object owner = objects::get(node, objects::node_names().par);
    if (is_class_node(owner)) {
        py::object cls = scratch_class(owner, live_module_node);
        return cls.attr(
            "__dict__")[member_key(owner, objects::get(node, objects::node_names().obj_name))];
    }
    py::object cls =
        scratch_class(objects::get(owner, objects::node_names().par), live_module_node);
    py::object made =
        cls.attr("__dict__")[member_key(objects::get(owner, objects::node_names().par),
                                        objects::get(owner, objects::node_names().obj_name))];
    return py::getattr(made, objects::get(node, objects::node_names().obj_name));
}

// The live class a member node of the live tree belongs to: its owner, or
// for an accessor its property's owner.
py::object live_class_of(py::object owner) {
    if (is_class_node(owner)) return objects::get(owner, objects::node_names().py_obj);
    return objects::get(owner, objects::node_names().par).attr("py_obj");
}

// A node of `node`'s kind over what the scratch class makes for it, with its
// `__class__` cells at the live class of `live_owner` (the live node that
// receives it).
py::object scratch_member(py::object node, py::object live_owner) {
    // The two nodes must come from different trees: node gives the source to run, and live_owner
    // gives the live module to run it against and the class its cells are to name. Swapped, the
    // old source would be run in the sandbox module.
    py::object raw = scratch_raw(node, objects::get(live_owner, objects::node_names().mod));
    // The new node keeps the module, parent and symbol of the new tree; only its object comes from
    // the scratch class. Making a node of the same kind is what provides wrapper_chain, so that
    // for a decorated method the cells are corrected in the functions on the way down, not only in
    // the outermost one.
    py::object made = py::type::of(node)(
        py::arg("mod") = objects::get(node, objects::node_names().mod), py::arg("py_obj") = raw,
        py::arg("obj_name") = objects::get(node, objects::node_names().obj_name),
        py::arg("par") = objects::get(node, objects::node_names().par),
        py::arg("sym") = objects::get(node, objects::node_names().sym));
    py::list chain = made.attr("wrapper_chain")();
    retarget_class_cells(chain, live_class_of(live_owner));
    return made;
}

// --- class kinds -----------------------------------------------------------------

bool is_class_statement(py::handle parent, py::handle name, py::handle cls) {
    // Without a parent there is no source to ask, and the class is accepted. Otherwise the name's
    // symbol must be of kind Class: a class object that the source does not define by a class
    // statement is no class of this container, and patching it here would alter what belongs
    // elsewhere.
    if (parent.is_none()) return true;
    py::object symbol = objects::binding_for(
        find_symbol(objects::get(parent, objects::node_names().sym), py::str(name)), cls, parent);
    if (symbol.is_none()) return false;
    // A key of the source model holds its kind itself.
    if (source::NamedNode* key = source::native_key(symbol)) return key->kind == "Class";
    return equal(symbol.attr("kind"), py::str("Class"));
}

// A class statement gives the class the name it binds, so after Alias = Widget the name Alias
// meets a __name__ of Widget and fails. The type test must come first, since __name__ is read next
// and an arbitrary value need not have one.
bool class_is_kind_of(py::object obj_name, py::object py_obj, py::object parent) {
    if (!PyType_Check(py_obj.ptr())) return false;
    if (!equal(py::str(obj_name), py_obj.attr("__name__"))) return false;
    return is_class_statement(parent, obj_name, py_obj);
}

// Asked for every member of every class: the descriptor types are read once.
bool is_layout_descriptor(py::handle value) {
    // Slots appear in a namespace as member descriptors, the __dict__ and __weakref__ entries as
    // getset descriptors, and a named tuple's fields as _tuplegetter objects. They come with the
    // class's layout and belong to its memory format, so class_is_ignored leaves them out. Where
    // _collections has no _tuplegetter, None is stored in place of null so that the last test can
    // skip it.
    MembersState& state = members();
    if (!state.member_descriptor) {
        py::object types = cached_import("types");
        state.member_descriptor = types.attr("MemberDescriptorType");
        state.getset_descriptor = types.attr("GetSetDescriptorType");
        py::object getter = optional_attr(cached_import("_collections"), "_tuplegetter");
        state.tuple_getter = getter ? getter : py::object(py::none());
    }
    if (is_a(value, state.member_descriptor) || is_a(value, state.getset_descriptor)) return true;
    return !state.tuple_getter.is_none() && is_a(value, state.tuple_getter);
}

// The entry `name` of the class's own namespace, or `fallback`. A class
// whose metaclass keeps type's own __dict__ shows its namespace as is: it
// is read without the mapping proxy and its bound `get`, since a reload
// asks every class for several entries.
py::object own_entry_or(py::handle cls, const char* name, py::handle fallback) {
    const objects::NodeNames& names = objects::node_names();
    if (PyType_Check(cls.ptr())) {
        // The lookup on the metaclass shows which __dict__ descriptor the class would answer with.
        // If it is the very one that type has, the namespace can be read directly with the same
        // result; a metaclass that overrides __dict__ goes the slower way at the end, through its
        // own mapping.
        PyObject* own = cpython::type_lookup(Py_TYPE(cls.ptr()), names.dict.ptr());
        PyObject* plain = cpython::type_lookup(&PyType_Type, names.dict.ptr());
        PyObject* namespace_ = cpython::type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        if (own != nullptr && own == plain && namespace_ != nullptr) {
            // PyDict_GetItemWithError returns null both for a missing key and for an error, so the
            // two are told apart by PyErr_Occurred. What it finds is a borrowed reference, hence
            // the borrow on return.
            PyObject* entry = PyDict_GetItemWithError(namespace_, interned(name).ptr());
            if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(entry != nullptr ? entry : fallback.ptr());
        }
    }
    return cls.attr("__dict__").attr("get")(name, fallback);
}

py::object own_entry(py::handle cls, const char* name) {
    return own_entry_or(cls, name, py::none());
}

// A lone string x and the tuple with x in it make the same layout, so the string is wrapped;
// without that, tuple would split a name such as size into its letters. A list becomes a tuple and
// compares equal to one. None, for a class that declares no slots, stays apart from the empty
// tuple, which is a layout of its own.
py::object slot_names(py::object slots) {
    if (slots.is_none()) return slots;
    if (PyUnicode_Check(slots.ptr())) return py::make_tuple(slots);
    return py::tuple(slots);
}

// Existing instances were laid out by the old slots and fields and cannot follow a change, so a
// difference is refused before an action is made. Only the class's own entries count, and two
// absent ones compare equal as None. Order matters too: slots a, b against b, a is a change.
void check_layout(py::object self, py::object new_node) {
    py::object old_class = objects::get(self, objects::node_names().py_obj),
               new_class = objects::get(new_node, objects::node_names().py_obj);
    bool same = equal(slot_names(own_entry(old_class, "__slots__")),
                      slot_names(own_entry(new_class, "__slots__")));
    for (const char* name : {"_fields", "_field_defaults"}) {
        if (!same) break;
        same = objects::values_unchanged(own_entry(old_class, name), own_entry(new_class, name));
    }
    if (!same) refuse("Changed class layout", self);
}

// A class of the plain metaclass answers __name__ from type's own
// descriptor, which its namespace cannot shadow.
py::list mro_names(py::handle cls) {
    py::list names;
    // Names are listed in place of class objects because a base defined in the reloaded module
    // exists twice, live and in the new tree. Compared by identity, such a class would look as if
    // its bases changed at each reload.
    py::object mro = py::reinterpret_steal<py::object>(
        check(PyObject_GetAttr(cls.ptr(), interned("__mro__").ptr())));
    for (py::handle base : mro) {
        if (Py_IS_TYPE(base.ptr(), &PyType_Type))
            names.append(py::reinterpret_steal<py::object>(
                check(PyType_GetName(reinterpret_cast<PyTypeObject*>(base.ptr())))));
        else
            names.append(base.attr("__name__"));
    }
    return names;
}

// Declared here for the class kind and defined with the dataclass kinds below. The marker stands
// for an entry that the class's own namespace lacks; None cannot do so, because __hash__ = None is
// an entry with a meaning.
py::object missing_marker();
py::object own_or_missing(py::handle cls, const char* name);
void put_attribute(py::handle cls, const char* name, py::object value);

// A class statement stores `__hash__ = None` in the class when its body
// defines `__eq__` without `__hash__`. No line of the source says so, so no
// member node holds it, and the live class used to keep the old answer:
// instances stayed unhashable after `__eq__` was deleted and hashable after
// it was added. The new class's entry is taken over when it is that
// implicit None or absent, and the live one is implicit too or a member of
// the old source (whose delete action runs first). A `__hash__` the new
// source defines, or a dataclass generates, is its member's business.
bool defines(py::object node, py::handle name) {
    // A name counts as defined when it has a child node, or else when the node's source symbol
    // knows it, so a member that the source names but that got no node is not mistaken for an
    // implicit one.
    py::object children = objects::get(node, objects::node_names().children);
    const bool child = PyDict_CheckExact(children.ptr())
                           ? check(PyDict_Contains(children.ptr(), name.ptr())) == 1
                           : children.contains(name);
    if (child) return true;
    py::object symbol = objects::get(node, objects::node_names().sym);
    return !symbol.is_none() && !find_symbol(symbol, name).is_none();
}

bool hash_follows(py::object self, py::object new_node) {
    py::str name("__hash__");
    if (defines(new_node, name)) return false;
    py::object missing = missing_marker();
    py::object old_entry =
        own_or_missing(objects::get(self, objects::node_names().py_obj), "__hash__");
    py::object new_entry =
        own_or_missing(objects::get(new_node, objects::node_names().py_obj), "__hash__");
    // Deleting __eq__ from a class that never had __hash__ gives None on the old side and the
    // marker on the new one, so the live None will go and the inherited hash returns. Adding
    // __eq__ gives the marker and then None. A class that keeps __eq__ has None on both sides and
    // stops at the identity test. A new entry that is a real function also stops here.
    if (old_entry.is(new_entry) || !(new_entry.is_none() || new_entry.is(missing))) return false;
    return old_entry.is_none() || old_entry.is(missing) || defines(self, name);
}

// Hashable answers isinstance from its caches, which still hold the class.
void forget_hashability(py::handle cls) {
    // Two caches are concerned. The first call clears those of the class and its subclasses, if
    // its metaclass is an ABCMeta; the answer whether this class is hashable lies in Hashable's
    // own cache, which that walk does not reach.
    clear_abc_caches(cls);
    cached_import("collections.abc").attr("Hashable").attr("_abc_caches_clear")();
}

bool class_is_ignored(py::object self, py::object name, py::object value) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "__all__") == 0)
        return false;
    // After the layout descriptors, a name for which the source has no symbol is ignored:
    // __module__, for one, stands in a class's namespace without the class body naming it. Names
    // that do have a symbol are then put to the foreign member test.
    if (is_layout_descriptor(value)) return true;
    py::str text(name);
    py::object symbol = find_symbol(objects::get(self, objects::node_names().sym), text);
    if (symbol.is_none()) return true;
    const py::object& foreign = objects::node_names().is_foreign_member;
    // The native body is called directly when there is one; otherwise the method is called through
    // the interpreter. The pointer is untyped, so the cast must name exactly the signature under
    // which it was noted, as a call through another function type is undefined.
    if (void* body = objects::native_operation(self, foreign))
        return reinterpret_cast<objects::NodeTest>(body)(self, text);
    return truthy(objects::get(self, foreign)(text));
}

// A class's annotations (`size: int = 1`) are no member of its own: the
// value's node saw `1` twice and the live class kept the old types. A class
// without an own mapping counts as an empty one (3.11 stores an empty one on
// the first read of it), and the mapping the live class takes keeps its
// unchanged entries' live values.
py::object annotations_or_empty(py::handle cls) {
    py::object own = own_or_missing(cls, "__annotations__");
    return own.is(missing_marker()) ? py::dict() : own;
}

py::object annotations_to_install(py::handle live_class, py::handle new_class) {
    // A new class without annotations of its own passes the marker on, and put_attribute then
    // removes the live entry. Otherwise the merged mapping is used, or the new class's own when
    // annotations_to_take returns none.
    py::object fresh = own_or_missing(new_class, "__annotations__");
    if (fresh.is(missing_marker())) return fresh;
    py::object taken = objects::annotations_to_take(annotations_or_empty(live_class), fresh);
    return taken ? taken : fresh;
}

// A kind whose own action carries the annotations (the dataclass's) nests
// none.
bool annotations_follow(py::object self, py::object new_node) {
    // The dataclass kind sets AnnotationsUpdate to None and ends here: its DataClassUpdateAttrs
    // writes __annotations__ together with the field table. With both actions in one reload, each
    // would save and restore the same entry.
    if (py::object(self.attr("AnnotationsUpdate")).is_none()) return false;
    return !objects::values_unchanged(
        annotations_or_empty(objects::get(self, objects::node_names().py_obj)),
        annotations_or_empty(objects::get(new_node, objects::node_names().py_obj)));
}

// Another class kind is compared too, to refuse the change of kind.
bool class_takes_counterpart(py::object, py::object new_node) { return is_class_node(new_node); }

// The members as the symbolic container's comparison sees them.
py::list class_compare_members(py::object self, py::object new_node) {
    py::object& model = members().object_model;
    if (!model) model = import_submodule("reload_model.object_model");
    // compare is called on SymbolicContainer itself with self as an argument. Going through self
    // would find class_compare, which asks for compare_members and so would come back here without
    // end.
    py::object container = objects::get(model, interned("SymbolicContainer"));
    if (void* body = objects::native_operation(container, objects::node_names().compare)) {
        return reinterpret_cast<objects::NodeCompare>(body)(self, new_node);
    }
    return container.attr("compare")(self, new_node);
}

// The refusals come first, so a class whose kind, bases or layout changed produces no actions at
// all. Then come the member actions, followed by docstring, hash and annotations. The hash must
// stay after the members: HashUpdate saves the live entry when it runs and counts on a deleted
// __hash__ method being gone by then.
py::list class_compare(py::object self, py::object new_node) {
    if (!is_class_node(new_node) || !py::type::of(self).is(py::type::of(new_node)))
        refuse("Changed class kind", self);
    if (!equal(mro_names(objects::get(self, objects::node_names().py_obj)),
               mro_names(objects::get(new_node, objects::node_names().py_obj))))
        refuse("Changed base class", self);
    check_layout(self, new_node);
    py::list actions = objects::compare_by(self, objects::node_names().compare_members, new_node);
    // A class statement leaves a __doc__ entry in each class it makes, None when there is no
    // docstring. Reading the class's own entry thus shows a removed docstring as a change to None,
    // where attribute access on some metaclasses could answer otherwise.
    py::object old_doc = own_entry(objects::get(self, objects::node_names().py_obj), "__doc__");
    py::object new_doc = own_entry(objects::get(new_node, objects::node_names().py_obj), "__doc__");
    if (!equal(old_doc, new_doc))
        actions.append(self.attr("DocUpdate")(py::arg("obj") = self, py::arg("new") = new_node));
    if (hash_follows(self, new_node))
        actions.append(self.attr("HashUpdate")(py::arg("obj") = self, py::arg("new") = new_node));
    if (annotations_follow(self, new_node)) {
        actions.append(
            self.attr("AnnotationsUpdate")(py::arg("obj") = self, py::arg("new") = new_node));
    }
    return actions;
}

void class_add_execute(py::object self, py::object executed) {
    // Recorded before any work is done, so that an execute that fails half way is still among the
    // actions to undo. The price is that an undo must cope with a change that was never made.
    self.attr("record_executed")(executed);
    py::object node = self.attr("obj");
    py::object parent = objects::get(self, objects::node_names().par);
    py::object live_module = objects::get(parent, objects::node_names().mod);
    // A class nested in a live class is made in a scratch run and then set as a member under its
    // mangled name. A module-level class is run straight in the live module, whose namespace
    // receives the name from the statement itself. Either way the node's py_obj is exchanged,
    // because until then it refers to the object of the new tree.
    if (is_class_node(parent)) {
        py::object made = scratch_class(node, live_module, true);
        node.attr("py_obj") = made;
        set_member(objects::get(parent, objects::node_names().py_obj),
                   member_key(parent, objects::get(node, objects::node_names().obj_name)), made);
        return;
    }
    node.attr("py_obj") = run_class_statement(
        class_statement(node),
        module_syntax_tree(objects::get(node, objects::node_names().mod).attr("sym")), false,
        objects::get(node, objects::node_names().obj_name), live_module, py::none());
}

// An action giving the live class the new class's own entry `entry` (or
// none of its own): the entry is read when the action runs, after the
// member actions before it (a deleted `__hash__` method), and saved before
// it is recorded, so that an undo always has it.
struct EntryUpdate {
    const char* name;
    const char* doc;
    const char* entry;
    // Called while the action executes, with the live class first. Returning the missing marker
    // makes put_attribute delete the entry instead of setting it.
    py::object (*value)(py::handle live_class, py::handle new_class);
    void (*after)(py::handle live_class);  // null: nothing to refresh
};

py::object build_entry_update(py::module_& module, py::object update, py::object field,
                              EntryUpdate how) {
    // The lambdas copy the whole struct, which copies the text pointers but not the texts. The
    // strings must therefore outlive the Python class, as the literals passed by build_class do.
    return ClassBuilder(module, how.name, py::make_tuple(update))
        .qualname(std::string("ClassObject.") + how.name)
        .doc(how.doc)
        .annotation("saved", cached_import("typing").attr("Any"))
        .attr("saved", field(py::arg("init") = false, py::arg("default") = py::none()))
        .method(
            "execute",
            [how](py::object self, py::object executed) {
                py::object live = self.attr("obj").attr("py_obj");
                self.attr("saved") = own_or_missing(live, how.entry);
                self.attr("record_executed")(executed);
                put_attribute(live, how.entry, how.value(live, self.attr("new").attr("py_obj")));
                if (how.after != nullptr) how.after(live);
            },
            py::arg("executed"))
        .method("undo",
                [how](py::object self) {
                    // The saved value may be the marker. When __eq__ was added to a class without
                    // __hash__, the marker was saved and None was written; the undo hands the
                    // marker to put_attribute, which deletes the None again.
                    py::object live = self.attr("obj").attr("py_obj");
                    put_attribute(live, how.entry, self.attr("saved"));
                    if (how.after != nullptr) how.after(live);
                })
        .build();
}

py::object build_class(py::module_& module, py::object symbolic_container, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    // Kinds and actions become Python dataclasses: an annotation declares a field and the
    // attribute of the same name gives its default. Fields made with init=False stay out of
    // __init__, so an action is still created from obj and new alone. With repr=False the
    // decorator writes no __repr__, and an inherited one stays in effect.
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    py::object add =
        dataclass(ClassBuilder(module, "ClassAdd", py::make_tuple(symbolic_container.attr("Add")))
                      .qualname("ClassObject.ClassAdd")
                      .doc("Runs a new class statement against the live module.")
                      .annotation("obj", any)
                      .method("__repr__",
                              [](py::object self) {
                                  return py::str("Add {}").format(py::repr(self.attr("obj")));
                              })
                      .method("execute", &class_add_execute, py::arg("executed"))
                      .build());
    py::object update = symbolic_container.attr("Update");
    py::object doc_update =
        ClassBuilder(module, "DocUpdate", py::make_tuple(update))
            .qualname("ClassObject.DocUpdate")
            .doc("Writes a class's new docstring onto the live class.")
            .annotation("saved", any)
            .attr("saved", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method("__post_init__",
                    [](py::object self) {
                        // Taken when the action is created, during the comparison, so the undo has
                        // the old docstring even if execute fails at its first step. An own entry
                        // of None is restored as None.
                        self.attr("saved") = own_entry(self.attr("obj").attr("py_obj"), "__doc__");
                    })
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object doc = own_entry(self.attr("new").attr("py_obj"), "__doc__");
                    py::setattr(self.attr("obj").attr("py_obj"), "__doc__", doc);
                },
                py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        py::setattr(self.attr("obj").attr("py_obj"), "__doc__", self.attr("saved"));
                    })
            .build();
    py::object hash_update = build_entry_update(
        module, update, field,
        {"HashUpdate",
         "Gives the live class the new class's implicit __hash__: None, or none of its own.",
         "__hash__",
         [](py::handle, py::handle new_class) { return own_or_missing(new_class, "__hash__"); },
         &forget_hashability});
    py::object annotations_update = build_entry_update(
        module, update, field,
        {"AnnotationsUpdate", "Gives the live class the new class's annotations.",
         "__annotations__", &annotations_to_install, nullptr});
    return ClassBuilder(module, "ClassObject", py::make_tuple(symbolic_container))
        .doc("A class defined by a class statement: patched member by member, never replaced.")
        .attr("type_name", py::str("Class"))
        .attr("Add", add)
        .attr("ClassAdd", add)
        .attr("DocUpdate", dataclass(doc_update))
        .attr("HashUpdate", dataclass(hash_update))
        .attr("AnnotationsUpdate", dataclass(annotations_update))
        .method("members", &class_members)
        .method("is_ignored", &class_is_ignored, py::arg("name"), py::arg("py_obj"))
        .classmethod("kind_rank", [](py::object) { return 30; })
        .classmethod("parent_kind", [](py::object) { return class_and_module(); })
        .attr(
            "is_kind_of",
            recogniser([](py::object, py::object obj_name, py::object py_obj,
                          py::object parent) { return class_is_kind_of(obj_name, py_obj, parent); },
                       &class_type))
        // Another class kind is compared too, to refuse the change of kind.
        .method("takes_counterpart", &class_takes_counterpart, py::arg("new"))
        .method("compare_members", &class_compare_members, py::arg("new"))
        .method("compare", &class_compare, py::arg("new"))
        .method(
            "add_actions",
            [](py::object self, py::object parent) {
                // The class comes first. The actions found for the modules that use the name
                // follow it in the list, as they can only pick up a class that has been made.
                py::list actions;
                actions.append(self.attr("Add")(py::arg("par") = parent, py::arg("obj") = self));
                for (py::handle action : self.attr("find_modules_using_name")())
                    actions.append(action);
                return actions;
            },
            py::arg("par"))
        .method("delete_actions",
                [symbolic_container](py::object self) -> py::object {
                    // A class directly in a module is not deleted but refused. A nested one goes
                    // through the container's ordinary deletion, called on the base class because
                    // this method hides it.
                    if (!is_class_node(objects::get(self, objects::node_names().par)))
                        refuse("Class Deleted", self);
                    return symbolic_container.attr("delete_actions")(self);
                })
        // The owning container's own child of that name only: a module-level
        // class of the same name is another class.
        .method(
            "rebind",
            [](py::object self, py::object container) {
                // When the container has no child of that name, or the child is not a class node,
                // the node keeps the object it has. The key is the __name__ of the class object
                // and not the node's own name.
                py::object children = objects::get(container, objects::node_names().children);
                py::object name = objects::get(self, objects::node_names().py_obj).attr("__name__");
                if (!children.contains(name)) return;
                py::object found = children[name];
                if (is_class_node(found))
                    self.attr("py_obj") = objects::get(found, objects::node_names().py_obj);
            },
            py::arg("container"))
        .method(
            "install_child",
            [](py::object self, py::object child) {
                // rebind goes first because it may exchange the child's py_obj for the class this
                // container already holds, and it is that object which must be written. The key is
                // mangled here, since the child carries the name the source gives it.
                child.attr("rebind")(self);
                set_member(objects::get(self, objects::node_names().py_obj),
                           member_key(self, objects::get(child, objects::node_names().name)),
                           objects::get(child, objects::node_names().py_obj));
            },
            py::arg("child"))
        .method(
            "uninstall_child",
            [](py::object self, py::object child) {
                delete_member(objects::get(self, objects::node_names().py_obj),
                              member_key(self, objects::get(child, objects::node_names().name)));
            },
            py::arg("child"))
        .method(
            "holds_child",
            [](py::object self, py::object child) {
                // A fresh object equals no stored value, while None as the default could be
                // mistaken for a child whose object is None. The comparison is by identity, so a
                // caller deciding on a removal learns whether this very object is in place, not
                // merely an equal one.
                py::object missing = builtins().attr("object")();
                py::object stored =
                    objects::get(self, objects::node_names().py_obj)
                        .attr("__dict__")
                        .attr("get")(
                            member_key(self, objects::get(child, objects::node_names().name)),
                            missing);
                return stored.is(py::object(objects::get(child, objects::node_names().py_obj)));
            },
            py::arg("child"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Class"); })
        .build();
}

// --- method kinds ----------------------------------------------------------------

// A plain function's code is its struct's (see function_code), and the
// code's free variable names are what its co_freevars reads.
py::tuple freevars_of(py::handle function) {
    // A value that is no Python function counts as having no free variables, so two such values
    // compare equal and freevars_changed leaves them to the other tests.
    if (!is_function(function)) return py::tuple();
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()));
    return py::reinterpret_steal<py::tuple>(check(PyCode_GetFreevars(code)));
}

// The new method's free variables differ (a first super(), a new closure
// variable): __code__ assignment refuses another count, so the method is
// replaced by the scratch class's.
bool freevars_changed(py::object old, py::object new_node) {
    if (!is_a(new_node, members().function_kind)) return false;
    const py::object& get_function = objects::node_names().get_function;
    py::object mine = objects::get_by(old, get_function);
    py::object theirs = objects::get_by(new_node, get_function);
    // The first super() in a method turns an empty tuple into one holding __class__, and the
    // method is replaced. Names are compared and not just counted: with one variable a exchanged
    // for b the counts agree, but code put in place would find the old cell of a where it expects
    // b, because cells are matched by position.
    return !equal(freevars_of(mine), freevars_of(theirs));
}

void method_deep_update_execute(py::object self, py::object executed, py::object base) {
    py::object new_node = self.attr("new");
    py::object old = self.attr("obj");
    // The scratch run needs source, so a new node that is no method, or has no symbol, is left to
    // the base action. That one is called on its class with self passed in, since a call through
    // self would enter this function again. It also does its own recording, which is why
    // record_executed comes only after the return.
    if (!is_a(new_node, members().method_kind) ||
        objects::get(new_node, objects::node_names().sym).is_none()) {
        base.attr("execute")(self, executed);
        return;
    }
    self.attr("record_executed")(executed);
    py::object made = scratch_member(new_node, objects::get(old, objects::node_names().par));
    py::object replacement = objects::get(made, objects::node_names().py_obj);
    // The old node keeps the object being replaced, so patch_frame_locals can be given both the
    // old and the new one. The exchange does not go through set_member, hence the explicit
    // clearing of the ABC caches at the end.
    py::setattr(self, "replacement", replacement);
    self.attr("patch_frame_locals")(objects::get(old, objects::node_names().py_obj), replacement);
    clear_abc_caches(objects::get(old, objects::node_names().par).attr("py_obj"));
}

void method_add_execute(py::object self, py::object executed) {
    self.attr("record_executed")(executed);
    py::object node = self.attr("obj");
    py::object parent = objects::get(self, objects::node_names().par);
    py::object made = scratch_member(node, parent);
    // With an injector present, the function's code is exchanged for that of an InjectedCode
    // record before the method is set on the class, so no call can start the unprepared code in
    // between. get_function reaches the function under any decorator, while py_obj below is the
    // whole object, decorator included.
    if (!code_injector().is_none()) {
        py::object function = made.attr("get_function")();
        py::object record = cached_import("tessaro.reloader.frames.frame_reload")
                                .attr("InjectedCode")(function.attr("__code__"));
        record.attr("add_metadata")(objects::get(node, objects::node_names().sym));
        py::setattr(function, "__code__", record.attr("code"));
    }
    node.attr("py_obj") = objects::get(made, objects::node_names().py_obj);
    set_member(objects::get(parent, objects::node_names().py_obj),
               member_key(parent, objects::get(node, objects::node_names().obj_name)),
               objects::get(node, objects::node_names().py_obj));
}

// --- properties -------------------------------------------------------------------

const char* const kSlots[] = {"fget", "fset", "fdel"};

// The accessors are patched as functions, so each one present must be written in Python. A
// property over operator.attrgetter, or one without a getter, fails and is left to other kinds; a
// missing setter or deleter is allowed.
bool is_plain_property(py::handle value) {
    if (!is_a(value, reinterpret_cast<PyObject*>(&PyProperty_Type))) return false;
    if (!is_function(value.attr("fget"))) return false;
    for (const char* slot : {"fset", "fdel"}) {
        py::object accessor = value.attr(slot);
        if (!accessor.is_none() && !is_function(accessor)) return false;
    }
    return true;
}

// The live class's property now, rebuilt with `slot` set to `value`: of the
// property's own type and with its docstring, so that two accessor changes
// in one reload combine. Returns (current, rebuilt).
std::pair<py::object, py::object> rebuilt_property(py::object property_node, py::handle slot,
                                                   py::handle value) {
    py::object owner = objects::get(property_node, objects::node_names().par);
    // The property is read from the live class and not from its node, whose object an earlier
    // action may have replaced. If one reload adds a setter and a deleter, the first action
    // installs a property with getter and setter, and the second starts from that one; starting
    // from the node's object would lose the setter.
    py::object current =
        objects::get(owner, objects::node_names().py_obj)
            .attr("__dict__")[member_key(
                owner, objects::get(property_node, objects::node_names().obj_name))];
    py::list slots;
    for (const char* name : kSlots) {
        if (equal(slot, py::str(name)))
            slots.append(value);
        else
            slots.append(current.attr(name));
    }
    // A property's accessors cannot be assigned, so a new object is made. The slots are passed in
    // the order of kSlots, which is that of property's parameters, then the docstring. A subclass
    // of property must accept the same four arguments.
    py::object rebuilt =
        py::type::of(current)(slots[0], slots[1], slots[2], current.attr("__doc__"));
    return {current, rebuilt};
}

void set_property(py::object property_node, py::handle value) {
    py::object owner = objects::get(property_node, objects::node_names().par);
    set_member(objects::get(owner, objects::node_names().py_obj),
               member_key(owner, objects::get(property_node, objects::node_names().obj_name)),
               value);
}

// An accessor added (its function from the scratch class) or removed; the
// action's `par` is the live property node.
void accessor_change(py::object self, py::object executed, bool adding) {
    self.attr("record_executed")(executed);
    py::object node = self.attr("obj");
    py::object slot = objects::get(node, objects::node_names().obj_name);
    // A getter neither comes nor goes by itself, since is_plain_property takes no property without
    // one. The action is already recorded at this point, but saved_property is still None, so its
    // undo does nothing.
    if (equal(slot, py::str("fget"))) raise_bare(PyExc_NotImplementedError);
    py::object live_property = objects::get(self, objects::node_names().par);
    py::object value = adding ? py::object(scratch_member(node, live_property).attr("py_obj"))
                              : py::object(py::none());
    auto [current, rebuilt] = rebuilt_property(live_property, slot, value);
    self.attr("saved_property") = current;
    set_property(live_property, rebuilt);
}

void accessor_undo(py::object self) {
    // None means that execute stopped before it had a property to save. Once saved, the old object
    // is set again even if the write of the rebuilt one failed, which leaves the class as it was.
    py::object saved = self.attr("saved_property");
    if (!saved.is_none()) set_property(objects::get(self, objects::node_names().par), saved);
}

struct MethodClasses {
    py::object method, deep_update;
};

// A method is replaced as a function is, and also when its free variables
// changed (a first super() call).
bool method_deep_applies(py::object old, py::object new_node) {
    if (objects::action_applies(members().method_deep_base, old, new_node)) return true;
    return freevars_changed(old, new_node);
}

MethodClasses build_method(py::module_& module, py::object function_kind,
                           py::object reload_object) {
    py::object add_base = function_kind.attr("Add");
    py::object deep_base = function_kind.attr("DeepUpdate");
    members().method_deep_base = deep_base;
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    py::object add = dataclass(
        ClassBuilder(module, "MethodAdd", py::make_tuple(add_base))
            .qualname("MethodObject.MethodAdd")
            .doc("Sets a new method, taken from the class run again, on the live class.")
            .method("execute", &method_add_execute, py::arg("executed"))
            // Removes only what the execute set: a failed add leaves
            // the class as it was.
            .method("undo",
                    [](py::object self) {
                        py::object parent = objects::get(self, objects::node_names().par);
                        py::object node = self.attr("obj");
                        // execute puts the scratch object into the node just before it sets the
                        // member. If the scratch run failed, the node still holds the new tree's
                        // object, which the live class does not contain, so holds_child says no
                        // and an existing member of that name is left alone.
                        if (truthy(parent.attr("holds_child")(node)))
                            delete_member(
                                objects::get(parent, objects::node_names().py_obj),
                                member_key(parent,
                                           objects::get(node, objects::node_names().obj_name)));
                    })
            .build());
    py::object deep_update =
        dataclass(ClassBuilder(module, "MethodDeepUpdate", py::make_tuple(deep_base))
                      .qualname("MethodObject.DeepUpdate")
                      .doc("Replaces a method everywhere by the one the class run again makes.")
                      .method(
                          "execute",
                          [deep_base](py::object self, py::object executed) {
                              method_deep_update_execute(self, executed, deep_base);
                          },
                          py::arg("executed"))
                      .classmethod(
                          "applies",
                          [](py::object, py::object old, py::object new_node) {
                              return method_deep_applies(old, new_node);
                          },
                          py::arg("old"), py::arg("new"))
                      .build());
    // Registers the same test for native callers. The static_cast fixes the exact signature before
    // the pointer loses its type; a later change of the function's parameters then fails to
    // compile here instead of failing at a call.
    objects::note_operation(
        deep_update, objects::node_names().applies,
        reinterpret_cast<void*>(static_cast<objects::NodeTest>(&method_deep_applies)));
    ClassBuilder builder(module, "MethodObject", py::make_tuple(function_kind));
    builder.doc("A function defined in a class body: patched in place.")
        .attr("type_name", py::str("Method"))
        .attr("Add", add)
        .attr("MethodAdd", add)
        .attr("DeepUpdate", deep_update)
        .method(
            "rebind", [](py::object, py::object) {}, py::arg("container"))
        .classmethod("kind_rank", [](py::object) { return 10; })
        .classmethod("parent_kind",
                     [](py::object) {
                         py::list kinds;
                         kinds.append(members().class_kind);
                         return kinds;
                     })
        .property("owner_class",
                  [](py::object self) -> py::object {
                      return objects::get(self, objects::node_names().par);
                  })
        .method(
            "delete_actions",
            [reload_object](py::object self) { return reload_object.attr("delete_actions")(self); })
        .method("display_name",
                [](py::object self) -> py::object {
                    return objects::get(self, objects::node_names().name);
                })
        // None when the function takes no positional parameter: `def f():
        // x = 1` has "x" first among its variables, and it is no parameter.
        .method("first_param_name",
                [](py::object self) -> py::object {
                    // co_varnames lists the parameters before the local variables. For def
                    // f(*args) co_argcount is 0 but CO_VARARGS is set, so args is returned; with
                    // neither, the first name would be a local or a keyword-only parameter.
                    py::object code = self.attr("get_function")().attr("__code__");
                    int flags = code.attr("co_flags").cast<int>();
                    if (code.attr("co_argcount").cast<int>() == 0 && (flags & CO_VARARGS) == 0)
                        return py::none();
                    py::tuple names = code.attr("co_varnames");
                    if (py::len(names) == 0) return py::none();
                    return names[0];
                })
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Method"); });
    // The strategy is applied in two steps, to the builder before the class exists and to the
    // finished class below. Both must be given the same row name, or the kind's Python methods and
    // what is noted for it would disagree.
    add_function_strategy(builder, "FunctionObject");
    MethodClasses made;
    made.deep_update = deep_update;
    made.method = dataclass(builder.build());
    note_function_strategy(made.method, "FunctionObject");
    return made;
}

// A method form over a function strategy of the object kinds.
py::object method_variant(py::module_& module, const char* name, py::tuple bases, const char* row,
                          const char* type_name, int rank, const char* public_name,
                          const char* doc) {
    // The order of bases decides whose methods win: a mixin placed before the method kind
    // overrides its chain and comparison, one placed after it only fills gaps. The public name is
    // captured as a bare pointer, so it must be a literal or live as long as the kind.
    ClassBuilder builder(module, name, bases);
    builder.doc(doc).attr("type_name", py::str(type_name));
    builder.classmethod("kind_rank", [rank](py::object) { return rank; });
    builder.method("public_kind",
                   [public_name](py::object self) { return public_kind_of(self, public_name); });
    add_function_strategy(builder, row);
    py::object built = dataclass_maker()(py::arg("repr") = false)(builder.build());
    note_function_strategy(built, row);
    return built;
}

// --- property kinds --------------------------------------------------------------

struct PropertyClasses {
    py::object property, getter, setter, deleter, accessor;
};

py::object accessor_kind(py::module_& module, py::object base, const char* name, const char* slot,
                         const char* type_name, const char* action_prefix) {
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    std::string kind_name = name;
    // With the name PropertySetObject and the prefix PropertySet, the actions are PropertySetAdd
    // and PropertySetDelete, qualified as PropertySetObject.PropertySetAdd and so on. They add
    // nothing of their own: execute and undo come from the actions of the common accessor kind.
    py::object add = dataclass(ClassBuilder(module, (std::string(action_prefix) + "Add").c_str(),
                                            py::make_tuple(base.attr("Add")))
                                   .qualname(kind_name + "." + action_prefix + "Add")
                                   .build());
    py::object remove =
        dataclass(ClassBuilder(module, (std::string(action_prefix) + "Delete").c_str(),
                               py::make_tuple(base.attr("Delete")))
                      .qualname(kind_name + "." + action_prefix + "Delete")
                      .build());
    ClassBuilder builder(module, name, py::make_tuple(base));
    builder.doc("An accessor of a property.")
        .attr("type_name", py::str(type_name))
        .attr("Add", add)
        .attr("Delete", remove)
        .classmethod(
            "accessor_key",
            [slot](py::object, py::object property_name) {
                // The setter of a property named size has the key size.fset. build_children looks
                // up the accessor's symbol in the class's source under this key, so a change of
                // the format here must be made in its native join as well.
                return py::str("{}.{}").format(property_name, slot);
            },
            py::arg("property_name"))
        .method("public_kind",
                [type_name](py::object self) { return public_kind_of(self, type_name); });
    // Through a decorator's closure, as a decorated method: patching the
    // wrapper would report an update and change nothing. A plain accessor
    // is its own end of the descent.
    add_function_strategy(builder, "DecoratedClosureObject");
    py::object built = dataclass(builder.build());
    note_function_strategy(built, "DecoratedClosureObject");
    return built;
}

// The accessor name kSlots[index], interned.
const py::object& slot_name(size_t index) {
    py::object& name = members().slot_names[index];
    if (!name)
        name = py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(kSlots[index])));
    return name;
}

// The entry `key` of the plain dictionary `mapping`, or null.
py::object dict_entry(py::handle mapping, const py::object& key) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

PropertyClasses build_properties(py::module_& module, py::object method,
                                 py::object symbolic_container, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    MembersState& state = members();
    py::object add = dataclass(
        ClassBuilder(module, "PropertyMethodAdd", py::make_tuple(method.attr("Add")))
            .qualname("PropertyMethodObject.PropertyMethodAdd")
            .doc("Sets the live property again with a new accessor.")
            .annotation("saved_property", any)
            .attr("saved_property", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method(
                "execute",
                [](py::object self, py::object executed) { accessor_change(self, executed, true); },
                py::arg("executed"))
            .method("undo", &accessor_undo)
            .build());
    py::object remove = dataclass(
        ClassBuilder(module, "PropertyMethodDelete", py::make_tuple(method.attr("Delete")))
            .qualname("PropertyMethodObject.PropertyMethodDelete")
            .doc("Sets the live property again without an accessor.")
            .annotation("saved_property", any)
            .attr("saved_property", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    accessor_change(self, executed, false);
                },
                py::arg("executed"))
            .method("undo", &accessor_undo)
            .build());
    PropertyClasses made;
    made.accessor = dataclass(
        ClassBuilder(module, "PropertyMethodObject", py::make_tuple(method))
            .doc("The base of a property's accessors: functions patched in place.")
            .attr("type_name", py::str("PropertyMethod"))
            .attr("Add", add)
            .attr("PropertyMethodAdd", add)
            .attr("Delete", remove)
            .attr("PropertyMethodDelete", remove)
            .classmethod("parent_kind",
                         [](py::object) {
                             py::list kinds;
                             kinds.append(members().property_kind);
                             return kinds;
                         })
            .method(
                "add_actions",
                [](py::object self, py::object parent) {
                    // compare passes the live property node as parent, while self is an accessor
                    // of the new tree. accessor_change relies on that: it rebuilds the property of
                    // par and takes the source from obj.
                    py::list actions;
                    actions.append(
                        self.attr("Add")(py::arg("par") = parent, py::arg("obj") = self));
                    return actions;
                },
                py::arg("par"))
            .method("delete_actions",
                    [](py::object self) {
                        // Called on an accessor of the live tree that has no counterpart, so its
                        // own parent is the live property to rebuild without it.
                        py::list actions;
                        actions.append(self.attr("Delete")(
                            py::arg("par") = objects::get(self, objects::node_names().par),
                            py::arg("obj") = self));
                        return actions;
                    })
            .method("display_name",
                    [](py::object self) {
                        return py::str("{}.{}").format(
                            objects::get(self, objects::node_names().par).attr("name"),
                            objects::get(self, objects::node_names().name));
                    })
            .method("public_kind",
                    [](py::object self) { return public_kind_of(self, "PropertyMethod"); })
            .build());
    made.getter = accessor_kind(module, made.accessor, "PropertyGetObject", "fget", "PropertyGet",
                                "PropertyGet");
    made.setter = accessor_kind(module, made.accessor, "PropertySetObject", "fset", "PropertySet",
                                "PropertySet");
    made.deleter = accessor_kind(module, made.accessor, "PropertyDelObject", "fdel", "PropertyDel",
                                 "PropertyDel");
    py::list accessor_kinds;
    accessor_kinds.append(made.getter);
    accessor_kinds.append(made.setter);
    accessor_kinds.append(made.deleter);
    // Each accessor kind's own accessor_key, as its namespace holds it: the
    // key is joined natively while the kind resolves the name to it.
    py::object key_name =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("accessor_key")));
    py::list own_keys;
    for (py::handle kind : accessor_kinds) own_keys.append(kind.attr("__dict__")[key_name]);

    py::object property_add = dataclass(
        ClassBuilder(module, "PropertyAdd", py::make_tuple(symbolic_container.attr("Add")))
            .qualname("PropertyObject.PropertyAdd")
            .doc("Sets a new property, taken from the class run again, on the live class.")
            .method("__repr__",
                    [](py::object self) {
                        return py::str("Add {}").format(py::repr(self.attr("obj")));
                    })
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object node = self.attr("obj");
                    py::object parent = objects::get(self, objects::node_names().par);
                    // The raw property is used and no node is made of it, so its accessors are
                    // collected by hand for the cell correction. An accessor that is missing is
                    // None, which retarget_class_cells passes over because it is no function.
                    py::object raw =
                        scratch_raw(node, objects::get(parent, objects::node_names().mod));
                    py::list accessors;
                    for (const char* slot : kSlots) accessors.append(raw.attr(slot));
                    retarget_class_cells(accessors,
                                         objects::get(parent, objects::node_names().py_obj));
                    node.attr("py_obj") = raw;
                    // Done last, when the cells already name the live class; a caller that reads
                    // the property the moment it is set must not meet the scratch class in
                    // super().
                    set_member(
                        objects::get(parent, objects::node_names().py_obj),
                        member_key(parent, objects::get(node, objects::node_names().obj_name)),
                        raw);
                },
                py::arg("executed"))
            .build());
    made.property = dataclass(
        ClassBuilder(module, "PropertyObject", py::make_tuple(symbolic_container))
            .doc("A property in a class: its accessors are patched, the property kept.")
            .attr("type_name", py::str("Property"))
            .attr("Add", property_add)
            .attr("PropertyAdd", property_add)
            .method("build_children",
                    [accessor_kinds, own_keys, key_name](py::object self) {
                        const objects::NodeNames& names = objects::node_names();
                        py::object owner_symbol =
                            objects::get(objects::get(self, names.par), names.sym);
                        // The index stands for the same accessor in kSlots, accessor_kinds and
                        // own_keys, so the three lists must keep one order: getter, setter,
                        // deleter. An accessor that is None gets no node, and compare takes the
                        // missing child as absence.
                        for (size_t i = 0; i < 3; ++i) {
                            py::object function =
                                objects::get(objects::get(self, names.py_obj), slot_name(i));
                            if (function.is_none()) continue;
                            py::object kind = accessor_kinds[i];
                            py::object name = objects::get(self, names.obj_name);
                            // If the kind still resolves accessor_key to the function built here,
                            // size and fset are joined to size.fset without a Python call. A
                            // replaced accessor_key, or a name that is a subclass of str, goes
                            // through the method so that its result counts.
                            py::object key =
                                PyUnicode_CheckExact(name.ptr()) &&
                                        objects::resolves_to(kind, key_name, own_keys[i])
                                    ? py::reinterpret_steal<py::object>(check(
                                          PyUnicode_FromFormat("%U.%s", name.ptr(), kSlots[i])))
                                    : py::object(kind.attr("accessor_key")(name));
                            // An accessor's symbol is sought in the class and not in the property,
                            // as the key already contains the property's name. A class without a
                            // symbol gives accessors without one.
                            py::object symbol = owner_symbol.is_none()
                                                    ? py::object(py::none())
                                                    : find_symbol(owner_symbol, key);
                            py::object mod = objects::get(self, names.mod);
                            const py::object& slot = slot_name(i);
                            objects::get(self, names.add_child)(
                                objects::make_node(kind, {{"mod", mod},
                                                          {"py_obj", function},
                                                          {"obj_name", slot},
                                                          {"par", self},
                                                          {"sym", symbol}}));
                        }
                    })
            .method(
                "compare",
                [](py::object self, py::object new_node) {
                    py::object old_children = objects::get(self, objects::node_names().children);
                    py::object new_children =
                        objects::get(new_node, objects::node_names().children);
                    py::list actions;
                    // Plain dictionaries (as the model makes them) are read
                    // without the interpreter; another mapping through its
                    // own methods.
                    const bool plain = PyDict_CheckExact(old_children.ptr()) &&
                                       PyDict_CheckExact(new_children.ptr());
                    for (size_t i = 0; i < 3; ++i) {
                        const char* slot = kSlots[i];
                        py::object old_child, new_child;
                        bool old_has, new_has;
                        if (plain) {
                            old_child = dict_entry(old_children, slot_name(i));
                            new_child = dict_entry(new_children, slot_name(i));
                            old_has = static_cast<bool>(old_child);
                            new_has = static_cast<bool>(new_child);
                        } else {
                            old_has = old_children.contains(slot);
                            new_has = new_children.contains(slot);
                            if (old_has) old_child = old_children[slot];
                            if (new_has) new_child = new_children[slot];
                        }
                        // Stays null when neither side has the accessor. If the new source adds a
                        // setter, fget exists on both sides and is compared, fset exists only in
                        // the new tree and yields an add under the live property, and fdel yields
                        // nothing. The actions thus follow the order getter, setter, deleter.
                        py::object found;
                        if (old_has && new_has)
                            found = objects::compare_nodes(old_child, new_child);
                        else if (new_has)
                            found = new_child.attr("add_actions")(py::arg("par") = self);
                        else if (old_has)
                            found = old_child.attr("delete_actions")();
                        if (found)
                            for (py::handle action : found) actions.append(action);
                    }
                    return actions;
                },
                py::arg("new"))
            .classmethod("parent_kind",
                         [](py::object) {
                             py::list kinds;
                             kinds.append(members().class_kind);
                             return kinds;
                         })
            .attr("is_kind_of", recogniser([](py::object, py::object, py::object py_obj,
                                              py::object) { return is_plain_property(py_obj); },
                                           &property_type))
            .classmethod("kind_rank", [](py::object) { return 10; })
            .property("owner_class",
                      [](py::object self) -> py::object {
                          return objects::get(self, objects::node_names().par);
                      })
            .method("public_kind", [](py::object self) { return public_kind_of(self, "Property"); })
            .build());
    // Set only now that the class exists. The accessor kinds above were built without it and read
    // it when their parent_kind is called.
    state.property_kind = made.property;
    return made;
}

// A functools.cached_property is a decorated method whose function is its
// `func`; as a value its lock never compares equal, and every reload would
// install the sandbox's object. Other objects keep the extractor's rules.
void take_cached_properties(py::object kind) {
    // Both entries are read from the kind's own namespace, where an inherited method is not found
    // and the lookup raises. The kind must therefore be fully built with its function strategy
    // before it is passed here.
    py::object namespace_ = kind.attr("__dict__");
    const objects::KindTest* native = objects::native_kind_test(kind);
    // The previous test is copied before is_kind_of is overwritten below, and the new recogniser
    // falls back on it: natively if the kind has a native one, else through the Python function.
    // That function is taken out of its classmethod, so it can be called with the class the
    // recogniser receives.
    objects::KindTest recognise = native != nullptr ? *native : objects::KindTest();
    py::object python_recognise = namespace_["is_kind_of"].attr("__func__");
    py::object chain = namespace_["wrapper_chain"];
    auto is_cached_property = [](py::handle value) {
        py::object cached_property =
            module_attr(members().functools_module, "functools", "cached_property");
        return is_a(value, cached_property) && is_function(value.attr("func"));
    };
    kind.attr("is_kind_of") =
        recogniser([recognise, python_recognise, is_cached_property](
                       py::object cls, py::object obj_name, py::object py_obj, py::object parent) {
            if (is_cached_property(py_obj)) return true;
            if (recognise) return recognise(cls, obj_name, py_obj, parent);
            return truthy(python_recognise(cls, obj_name, py_obj, parent));
        });
    auto cached_chain = [chain, is_cached_property](py::object self) -> py::list {
        py::object value = objects::get(self, objects::node_names().py_obj);
        // chain is the descriptor as the namespace held it and has to be bound to the instance by
        // hand. Asking self for wrapper_chain would find the replacement and recurse.
        if (!is_cached_property(value)) return chain.attr("__get__")(self)();
        py::list result;
        result.append(value);
        result.append(value.attr("func"));
        return result;
    };
    // A built-in function stored on a class does not bind to instances, so without the wrapper the
    // method would be called without self.
    kind.attr("wrapper_chain") = as_instance_method(
        py::cpp_function(cached_chain, py::name("wrapper_chain"), py::arg("self")));
    kind.attr("get_function") = as_instance_method(py::cpp_function(
        [cached_chain](py::object self) -> py::object {
            // The chain runs from the object in the class down to the function to patch, so its
            // last element is the answer. For a cached_property the chain is that object and its
            // func.
            py::list result = cached_chain(self);
            return result[py::len(result) - 1];
        },
        py::name("get_function"), py::arg("self")));
}

// --- class and static methods ----------------------------------------------------

enum class Wrapping { plain, decorated, cached };

// The builtin `name` as the builtins module holds it now (a lookup in its
// namespace, as its attribute reads it). GIL: held; raises AttributeError
// when it holds none.
py::object builtin_named(const char* name) {
    py::object& module = members().builtins_module;
    if (!module) module = builtins();
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), interned(name).ptr());
    // Null without an error means that the namespace lacks the name. The ordinary attribute read
    // is then made for the sake of the AttributeError it raises.
    if (found == nullptr) {
        if (!PyErr_Occurred()) return builtins().attr(name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

bool descriptor_is(py::handle py_obj, const char* descriptor, Wrapping wrapping) {
    if (!is_a(py_obj, builtin_named(descriptor))) return false;
    py::object function = optional_attr(py_obj, "__func__");
    if (!function) return false;
    MembersState& state = members();
    // The three tests overlap on purpose. For a classmethod over a decorator's wrapper, function
    // is that wrapper, so plain says yes, and decorated says yes too because unwrap leads to
    // another function. An lru_cache wrapper is no Python function: plain and decorated refuse it,
    // and cached takes it only if a Python function lies behind it.
    switch (wrapping) {
        case Wrapping::plain:
            return is_function(function);
        case Wrapping::decorated:
            return is_function(function) &&
                   !state.closure_mixin.attr("unwrap")(function).is(function);
        case Wrapping::cached:
            return is_lru_wrapper(function) &&
                   is_function(state.cache_mixin.attr("unwrap")(function));
    }
    return false;
}

py::list descriptor_chain(py::object self, Wrapping wrapping) {
    // py_obj is the classmethod or staticmethod object, so the chain has to begin at its __func__;
    // the descriptor itself is no part of it.
    py::object function = objects::get(self, objects::node_names().py_obj).attr("__func__");
    // Down to the function the definition made, as for a decorated method:
    // under `@classmethod @variant(other)` the wrapper's __wrapped__ is the
    // unchanged `other`, and patching it left the edited body running.
    if (wrapping != Wrapping::plain) return wrapped_function_chain(self, function);
    py::list chain;
    chain.append(function);
    return chain;
}

py::object descriptor_kind(py::module_& module, const char* name, py::tuple bases,
                           const char* descriptor, Wrapping wrapping, const char* type_name,
                           int rank, const char* public_name, const char* doc) {
    // wrapper_chain and get_function are defined on the kind itself and so win over those of the
    // mixins among its bases, which know nothing of the chosen wrapping. Both go through
    // descriptor_chain and cannot disagree about the function to patch.
    ClassBuilder builder(module, name, bases);
    builder.doc(doc)
        .attr("type_name", py::str(type_name))
        .classmethod("kind_rank", [rank](py::object) { return rank; })
        .attr("is_kind_of", recogniser([descriptor, wrapping](py::object, py::object,
                                                              py::object py_obj, py::object) {
                  return descriptor_is(py_obj, descriptor, wrapping);
              }))
        .method("wrapper_chain",
                [wrapping](py::object self) { return descriptor_chain(self, wrapping); })
        .method("get_function",
                [wrapping](py::object self) {
                    py::list chain = descriptor_chain(self, wrapping);
                    return py::object(chain[py::len(chain) - 1]);
                })
        .method("public_kind",
                [public_name](py::object self) { return public_kind_of(self, public_name); });
    return dataclass_maker()(py::arg("repr") = false)(builder.build());
}

// --- enums ------------------------------------------------------------------------

bool is_enum_class(py::handle value) {
    if (!PyType_Check(value.ptr())) return false;
    return PyObject_IsSubclass(value.ptr(), objects::node_names().enum_class.ptr()) == 1;
}

// An enum whose members carry a value of a mixed-in type (int, str) or are
// flags: a written `_value_` would leave the payload or the flag
// arithmetic behind.
bool has_fixed_values(py::handle enum_class) {
    // A member of class Color(str, Enum) is itself a string, and writing _value_ would not change
    // its characters; _member_type_ is str there and int for an IntEnum. For a plain Enum it is
    // object, and a member's value may be rewritten. Flags are caught first because a plain Flag
    // also has object as its member type.
    py::object enum_module = cached_import("enum");
    if (PyObject_IsSubclass(enum_class.ptr(), enum_module.attr("Flag").ptr()) == 1) return true;
    py::object member_type = optional_attr(enum_class, "_member_type_");
    return member_type && !member_type.is(builtins().attr("object"));
}

py::object build_enum(py::module_& module, py::object class_kind) {
    return ClassBuilder(module, "EnumObject", py::make_tuple(class_kind))
        .doc("An enum class: its members keep their identity.")
        .attr("type_name", py::str("Enum"))
        .classmethod("parent_kind", [](py::object) { return module_and_class(); })
        .attr("is_kind_of",
              recogniser(
                  [](py::object, py::object obj_name, py::object py_obj, py::object parent) {
                      return is_enum_class(py_obj) && is_class_statement(parent, obj_name, py_obj);
                  },
                  &class_type))
        .classmethod("kind_rank", [](py::object) { return 40; })
        .method(
            "compare",
            [class_kind](py::object self, py::object new_node) {
                // _member_names_ lists the members in definition order without aliases, so adding,
                // removing, renaming or reordering a member is refused, while a changed value
                // passes on to the member's own comparison. If the kinds differ, the test is
                // skipped and the class comparison refuses the change of kind.
                if (is_class_node(new_node) && py::type::of(self).is(py::type::of(new_node)) &&
                    !equal(py::list(objects::get(self, objects::node_names().py_obj)
                                        .attr("_member_names_")),
                           py::list(objects::get(new_node, objects::node_names().py_obj)
                                        .attr("_member_names_"))))
                    refuse("Changed enum members", self);
                return class_kind.attr("compare")(self, new_node);
            },
            py::arg("new"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Enum"); })
        .build();
}

// Moves `member` in its enum's value table from `old_value` to `new_value`.
void move_value(py::handle member, py::handle old_value, py::handle new_value) {
    // The table is what a call such as Color(2) looks values up in. Say RED goes from 1 to 2 and
    // BLUE from 2 to 1. Moving RED deletes 1 and stores RED under 2. Moving BLUE then finds RED
    // under 2, leaves it there and stores BLUE under 1. Deleting the old value without the
    // identity test would lose RED.
    py::object table = py::type::of(member).attr("_value2member_map_");
    py::object found = table.attr("get")(old_value);
    if (found.is(member)) table.attr("__delitem__")(old_value);
    table[new_value] = member;
}

py::object build_enum_attr(py::module_& module, py::object reload_object, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    py::object update = dataclass(
        ClassBuilder(module, "EnumAttrUpdate", py::make_tuple(reload_object.attr("Update")))
            .qualname("EnumAttrObject.EnumAttrUpdate")
            .doc("Writes a member's new value into the live member and its value table.")
            .annotation("old_value", any)
            .attr("old_value", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method("__post_init__",
                    [](py::object self) {
                        // Saved on creation, since execute overwrites the value and also needs the
                        // old one to find the table entry to move.
                        self.attr("old_value") = self.attr("obj").attr("py_obj").attr("_value_");
                    })
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object member = self.attr("obj").attr("py_obj");
                    py::object value = self.attr("new").attr("py_obj").attr("_value_");
                    // The live member object stays and only its content changes, so references to
                    // it and identity tests in running code go on working. _value_ is written
                    // because value is a read-only property. The table follows in the next step,
                    // or a lookup by the new value would fail.
                    py::setattr(member, "_value_", value);
                    move_value(member, self.attr("old_value"), value);
                },
                py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        py::object member = self.attr("obj").attr("py_obj");
                        // The value is read from the member and not from the new node. If execute
                        // failed before writing, it is still the old value, and the move just puts
                        // the same entry back.
                        py::object current = member.attr("_value_");
                        py::setattr(member, "_value_", self.attr("old_value"));
                        move_value(member, current, self.attr("old_value"));
                    })
            .build());
    return ClassBuilder(module, "EnumAttrObject", py::make_tuple(reload_object))
        .doc("A member of an enum class.")
        .attr("type_name", py::str("EnumAttr"))
        .attr("Update", update)
        .attr("EnumAttrUpdate", update)
        .method(
            "values_equal",
            [](py::object self, py::object other) {
                return equal(objects::get(self, objects::node_names().py_obj).attr("_value_"),
                             objects::get(other, objects::node_names().py_obj).attr("_value_"));
            },
            py::arg("other"))
        .classmethod("parent_kind",
                     [](py::object) {
                         py::list kinds;
                         kinds.append(members().enum_kind);
                         return kinds;
                     })
        .attr("is_kind_of", recogniser([](py::object, py::object, py::object py_obj, py::object) {
                  return is_a(py_obj, cached_import("enum").attr("Enum"));
              }))
        .classmethod("kind_rank", [](py::object) { return 40; })
        .method("takes_counterpart", &same_kind, py::arg("new"))
        .method(
            "compare",
            [](py::object self, py::object new_node) {
                py::list actions;
                // Equal values end the comparison before the mixed-in type is looked at, so a
                // string or flag enum reloads normally as long as its values stay. Only a changed
                // value is refused, and the refusal names the enum class, the member's parent.
                if (truthy(self.attr("values_equal")(new_node))) return actions;
                if (has_fixed_values(
                        py::type::of(objects::get(self, objects::node_names().py_obj))))
                    refuse("Changed enum members", objects::get(self, objects::node_names().par));
                actions.append(
                    self.attr("Update")(py::arg("obj") = self, py::arg("new") = new_node));
                for (py::handle action : self.attr("find_modules_using_name")())
                    actions.append(action);
                return actions;
            },
            py::arg("new"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "EnumAttr"); })
        .build();
}

// --- dataclasses ----------------------------------------------------------------

// The methods the dataclass decorator writes, which the class's source does
// not name: each gets a node when the class's own namespace holds it as a
// plain function.
const char* const kGenerated[] = {"__init__", "__repr__", "__eq__", "__hash__",    "__lt__",
                                  "__le__",   "__gt__",   "__ge__", "__setattr__", "__delattr__"};

// The decorator's parameters that add or drop generated methods; 3.11's
// parameters object holds exactly these.
const char* const kParameters[] = {"init", "repr", "eq", "order", "unsafe_hash", "frozen"};

// What DataClassUpdateAttrs copies: the field table, the annotations and the
// positional match order (the parameters are refused when they differ).
const char* const kDataclassAttrs[] = {"__dataclass_fields__", "__annotations__", "__match_args__"};

// What fields_unchanged compares by value. A field's type and _field_type are not in the list,
// because it compares those by their repr.
const char* const kFieldAttrs[] = {"name", "default", "default_factory", "init",   "repr",
                                   "hash", "compare", "metadata",        "kw_only"};

// A class of the reloaded module exists once live and once in the new tree. The two are unequal,
// yet their repr can be the same, so annotations naming such a class do not count as changed
// merely because it was made again.
bool same_repr(py::handle a, py::handle b) { return equal(py::repr(a), py::repr(b)); }

bool fields_unchanged(py::handle old_fields, py::handle new_fields) {
    // Lists are compared and not key sets, because the order of the fields is the order of the
    // generated __init__'s positional parameters: a, b against b, a is a change. After this test
    // both tables have the same names, so the lookups below cannot miss.
    if (!equal(py::list(old_fields.attr("keys")()), py::list(new_fields.attr("keys")())))
        return false;
    for (py::handle name : old_fields.attr("keys")()) {
        py::object mine = old_fields[name], theirs = new_fields[name];
        if (!same_repr(mine.attr("type"), theirs.attr("type")) ||
            !same_repr(mine.attr("_field_type"), theirs.attr("_field_type")))
            return false;
        for (const char* attr : kFieldAttrs) {
            if (!objects::values_unchanged(mine.attr(attr), theirs.attr(attr))) return false;
        }
    }
    return true;
}

py::object missing_marker() {
    // dataclasses.MISSING also serves as this code's sign for no entry. It is a single object and
    // must be compared by identity.
    return module_attr(members().dataclasses_module, "dataclasses", "MISSING");
}

py::object own_or_missing(py::handle cls, const char* name) {
    return own_entry_or(cls, name, missing_marker());
}

void put_attribute(py::handle cls, const char* name, py::object value) {
    // Deleting is tried only when the class's own namespace has the name, since an inherited or
    // absent one would raise. Together with own_or_missing this copies absence as well as
    // presence: what the source class lacks is removed from the target.
    if (value.is(missing_marker())) {
        if (cls.attr("__dict__").contains(name)) delete_member(cls, py::str(name));
        return;
    }
    set_member(cls, py::str(name), value);
}

bool dataclass_attrs_unchanged(py::handle old_class, py::handle new_class) {
    if (!fields_unchanged(old_class.attr("__dataclass_fields__"),
                          new_class.attr("__dataclass_fields__")))
        return false;
    if (!same_repr(own_or_missing(old_class, "__annotations__"),
                   own_or_missing(new_class, "__annotations__")))
        return false;
    return equal(own_or_missing(old_class, "__match_args__"),
                 own_or_missing(new_class, "__match_args__"));
}

// A generated function differs when its code, defaults, keyword defaults,
// cell contents (the sandbox class counting as the live one) or, through
// __wrapped__, the function it wraps differ: every __repr__ shares one
// code, and a changed default leaves __init__'s code equal.
bool generated_differs(py::handle old_function, py::handle new_function) {
    if (!objects::values_unchanged(old_function, new_function)) return true;
    py::object old_wrapped = optional_attr(old_function, "__wrapped__");
    py::object new_wrapped = optional_attr(new_function, "__wrapped__");
    // A function wrapped on one side only has changed. When both are wrapped, the wrapped
    // functions decide: the outer __repr__ has the same code in each dataclass, and the field list
    // stands in the function behind it.
    if (static_cast<bool>(old_wrapped) != static_cast<bool>(new_wrapped)) return true;
    return old_wrapped && !objects::values_unchanged(old_wrapped, new_wrapped);
}

// Cells of `function` that hold the sandbox class now hold the live one (the
// frozen __setattr__ closes over its class).
void retarget_cells_to(py::handle function, py::handle sandbox_class, py::handle live_class) {
    py::object closure = function.attr("__closure__");
    if (closure.is_none()) return;
    // Cells are chosen by what they hold and not by variable name, unlike in retarget_class_cells,
    // because generated functions do not call the variable __class__. Cells holding other objects
    // are left as they are.
    for (py::handle cell : closure) {
        py::object contents = optional_attr(cell, "cell_contents");
        if (contents && contents.is(sandbox_class)) cell.attr("cell_contents") = live_class;
    }
}

py::object build_wrapper_descriptor(py::module_& module, py::object method, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    py::object update = dataclass(
        ClassBuilder(module, "WrapperDescriptorUpdate",
                     py::make_tuple(members().reload_object.attr("Update")))
            .qualname("WrapperDescriptorObject.WrapperDescriptorUpdate")
            .doc("Replaces a generated method on the live class by the new class's.")
            .annotation("saved_function", any)
            .attr("saved_function", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method("__post_init__",
                    [](py::object self) {
                        self.attr("saved_function") = self.attr("obj").attr("py_obj");
                    })
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object old = self.attr("obj"), new_node = self.attr("new");
                    // The new tree's function itself moves onto the live class, so its cells must
                    // be turned first. The frozen __setattr__ compares the instance's type with
                    // the class in its closure; with the sandbox class still there, it would no
                    // longer recognise live instances. The function behind __wrapped__ has a
                    // closure of its own and is treated the same way.
                    py::object live_class =
                        objects::get(old, objects::node_names().par).attr("py_obj");
                    py::object function = objects::get(new_node, objects::node_names().py_obj);
                    py::object sandbox_class =
                        objects::get(new_node, objects::node_names().par).attr("py_obj");
                    retarget_cells_to(function, sandbox_class, live_class);
                    py::object inner = optional_attr(function, "__wrapped__");
                    if (inner && is_function(inner))
                        retarget_cells_to(inner, sandbox_class, live_class);
                    // The name is used without mangling: the names in kGenerated end in two
                    // underscores, and Python does not mangle those.
                    set_member(live_class, objects::get(old, objects::node_names().obj_name),
                               function);
                },
                py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        py::object old = self.attr("obj");
                        set_member(objects::get(old, objects::node_names().par).attr("py_obj"),
                                   objects::get(old, objects::node_names().obj_name),
                                   self.attr("saved_function"));
                    })
            .classmethod(
                "applies",
                [](py::object, py::object old, py::object new_node) {
                    return generated_differs(objects::get(old, objects::node_names().py_obj),
                                             objects::get(new_node, objects::node_names().py_obj));
                },
                py::arg("old"), py::arg("new"))
            .build());
    // No source text stands behind a generated method, so the bookkeeping of code inherited from
    // the method kind is switched off: recording does nothing, has_code is false, the first line
    // is -1 and asking for the code raises. Its comparison is replaced too, and yields one action
    // at most, a replacement of the whole function.
    return dataclass(
        ClassBuilder(module, "WrapperDescriptorObject", py::make_tuple(method))
            .doc("A method the dataclass decorator generated: replaced when it differs.")
            .attr("type_name", py::str("WrapperDescriptor"))
            .attr("Update", update)
            .attr("WrapperDescriptorUpdate", update)
            .method("record_code", [](py::object) {})
            .method("snapshot_code", [](py::object) {})
            .method("has_code", [](py::object) { return false; })
            .method("get_code",
                    [](py::object) -> py::object {
                        PyErr_SetString(PyExc_RuntimeError,
                                        "WrapperDescriptor objects do not have code objs");
                        throw py::error_already_set();
                    })
            .method("first_line", [](py::object) { return -1; })
            .classmethod("kind_rank", [](py::object) { return 20; })
            .method("takes_counterpart", &same_kind, py::arg("new"))
            .method(
                "compare",
                [](py::object self, py::object new_node) {
                    py::list actions;
                    py::object update = self.attr("Update");
                    if (truthy(update.attr("applies")(self, new_node)))
                        actions.append(update(py::arg("obj") = self, py::arg("new") = new_node));
                    return actions;
                },
                py::arg("new"))
            .build());
}

py::object build_dataclass_kind(py::module_& module, py::object class_kind,
                                py::object wrapper_descriptor, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    py::object update_attrs = dataclass(
        ClassBuilder(module, "DataClassUpdateAttrs",
                     py::make_tuple(members().reload_object.attr("Update")))
            .qualname("DataClassObject.DataClassUpdateAttrs")
            .doc("Gives the live dataclass the new field table, annotations and match order.")
            .attr("name", py::str("UpdateAttrs"))
            .annotation("old_attrs", any)
            .attr("old_attrs", field(py::arg("init") = false, py::arg("default") = py::none()))
            .method("__post_init__",
                    [](py::object self) {
                        // Own entries only, with the marker for those that are absent, so that the
                        // undo deletes what execute added as well as restoring what it changed.
                        py::dict saved;
                        py::object live = self.attr("obj").attr("py_obj");
                        for (const char* name : kDataclassAttrs)
                            saved[name] = own_or_missing(live, name);
                        self.attr("old_attrs") = saved;
                    })
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object live = self.attr("obj").attr("py_obj");
                    py::object fresh = self.attr("new").attr("py_obj");
                    // An entry that the new class lacks is removed from the live one. match_args
                    // is not among kParameters, so switching it off is not refused; the new class
                    // then has no __match_args__ of its own, and this loop deletes the live one.
                    for (const char* name : kDataclassAttrs)
                        put_attribute(live, name, own_or_missing(fresh, name));
                },
                py::arg("executed"))
            .method("undo",
                    [](py::object self) {
                        py::object live = self.attr("obj").attr("py_obj");
                        py::dict saved = self.attr("old_attrs");
                        for (const char* name : kDataclassAttrs)
                            put_attribute(live, name, saved[name]);
                    })
            .build());
    return ClassBuilder(module, "DataClassObject", py::make_tuple(class_kind))
        .doc("A class the dataclass decorator made: its fields and generated methods follow.")
        .attr("type_name", py::str("DataClass"))
        .attr("DataClassUpdateAttrs", update_attrs)
        .attr("AnnotationsUpdate", py::none())
        .method("__post_init__",
                [class_kind](py::object self) {
                    // The class kind's version has to be called explicitly, as this method hides
                    // it. Afterwards the live class is given an empty mapping if reading
                    // __annotations__ finds none.
                    class_kind.attr("__post_init__")(self);
                    py::object live = objects::get(self, objects::node_names().py_obj);
                    if (!py::hasattr(live, "__annotations__"))
                        py::setattr(live, "__annotations__", py::dict());
                })
        .attr("is_kind_of",
              recogniser(
                  [](py::object, py::object obj_name, py::object py_obj, py::object parent) {
                      if (!class_is_kind_of(obj_name, py_obj, parent)) return false;
                      // What a static lookup finds on a class: its own MRO's
                      // namespaces, then its metaclass's.
                      PyObject* fields = objects::node_names().dataclass_fields.ptr();
                      // Because the lookup covers the MRO, a plain subclass of a dataclass is
                      // recognised too, even when the decorator was not applied to it. Such a
                      // class answers with its base's parameters and field table. The cast is
                      // sound only after class_is_kind_of has established that the value is a
                      // class.
                      auto* cls = reinterpret_cast<PyTypeObject*>(py_obj.ptr());
                      return cpython::type_lookup(cls, fields) != nullptr ||
                             cpython::type_lookup(Py_TYPE(cls), fields) != nullptr;
                  },
                  &class_type))
        .method("build_children",
                [class_kind, wrapper_descriptor](py::object self) {
                    // The ordinary children come first. A __repr__ written in the source thus
                    // already has its node and is skipped, and only what the decorator added gets
                    // a generated-method node, with no symbol. An inherited method is not in the
                    // class's own namespace, and a __hash__ of None is no function; both are
                    // passed over as well.
                    class_kind.attr("build_children")(self);
                    py::object children = objects::get(self, objects::node_names().children);
                    py::object own =
                        objects::get(self, objects::node_names().py_obj).attr("__dict__");
                    for (const char* name : kGenerated) {
                        if (children.contains(name) || !own.contains(name)) continue;
                        py::object function = own[name];
                        if (!is_function(function)) continue;
                        self.attr("add_child")(wrapper_descriptor(
                            py::arg("mod") = objects::get(self, objects::node_names().mod),
                            py::arg("py_obj") = function, py::arg("obj_name") = py::str(name),
                            py::arg("par") = self, py::arg("sym") = py::none()));
                    }
                })
        .method(
            "compare",
            [class_kind](py::object self, py::object new_node) {
                if (is_a(new_node, py::type::of(self)) &&
                    py::type::of(self).is(py::type::of(new_node))) {
                    py::object mine = objects::get(self, objects::node_names().py_obj)
                                          .attr("__dataclass_params__");
                    py::object theirs = objects::get(new_node, objects::node_names().py_obj)
                                            .attr("__dataclass_params__");
                    // Adding frozen=True makes frozen differ and is refused, since such a change
                    // alters which generated methods exist and how instances behave. Nodes of
                    // different kinds skip this loop, because the new class may have no parameters
                    // to read; the class comparison that follows refuses them.
                    for (const char* name : kParameters) {
                        if (!equal(mine.attr(name), theirs.attr(name))) {
                            py::dict fields;
                            fields["reason"] = py::str("Changed dataclass parameters");
                            raise_detailed(fields);
                        }
                    }
                }
                py::list actions = class_kind.attr("compare")(self, new_node);
                // Appended after the member actions. The table is copied only if something in it
                // changed, so an edit inside a method body leaves the live fields alone.
                if (!dataclass_attrs_unchanged(
                        objects::get(self, objects::node_names().py_obj),
                        objects::get(new_node, objects::node_names().py_obj)))
                    actions.append(self.attr("DataClassUpdateAttrs")(py::arg("obj") = self,
                                                                     py::arg("new") = new_node));
                return actions;
            },
            py::arg("new"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "DataClass"); })
        .build();
}

}  // namespace

void register_member_kinds(py::module_& package) {
    py::module_ module =
        make_submodule(package, "member_kinds", "The kinds of live objects a class holds.");
    py::module_ model = import_submodule("reload_model.object_model");
    py::module_ object_kinds = import_submodule("reload_model.object_kinds");
    py::object field = dataclass_field();
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    MembersState& state = members();
    py::object reload_object = model.attr("ReloadObject");
    // These fields are set before the first builder runs. The wrapper descriptor and dataclass
    // builders read reload_object while building, and the closure and cache mixins are bases of
    // kinds made below; left null, they would end up as invalid bases.
    state.reload_object = reload_object;
    state.function_kind = object_kinds.attr("FunctionObject");
    state.closure_mixin = object_kinds.attr("ClosureFunctionObject");
    state.cache_mixin = object_kinds.attr("LruCacheWrapperObject");
    py::object extractor_mixin = object_kinds.attr("WrappedFunctionExtractor");
    py::object lambda_kind = object_kinds.attr("LambdaObject");

    // Has to precede the enum and dataclass kinds, which derive from it and capture it for calls
    // to its compare. What is stored is the class that the dataclass decorator returns, so that is
    // the one the type tests must meet.
    state.class_kind = dataclass(build_class(module, model.attr("SymbolicContainer"), field));
    // The functions noted here are the ones given to the builder as Python methods. They must stay
    // the same pair by pair, or a class would compare differently depending on whether it is
    // reached natively or through the interpreter.
    objects::note_compare(state.class_kind, &class_compare);
    objects::note_compare(state.class_kind, &class_compare_members, "compare_members");
    objects::note_takes_counterpart(state.class_kind, &class_takes_counterpart);
    objects::note_operation(
        state.class_kind, objects::node_names().is_ignored,
        reinterpret_cast<void*>(static_cast<objects::MemberTest>(&class_is_ignored)));
    MethodClasses methods = build_method(module, state.function_kind, reload_object);
    state.method_kind = methods.method;
    py::object method = state.method_kind;

    PropertyClasses properties =
        build_properties(module, method, model.attr("SymbolicContainer"), field);

    // The mixin stands before the method kind, so its way of recognising and unwrapping wins. The
    // ranks grow as the tests narrow: 10 for a method, 12 for a decorated one, 30 for one behind
    // an lru_cache wrapper.
    py::object decorated = method_variant(
        module, "DecoratedClosureMethodObject", py::make_tuple(state.closure_mixin, method),
        "DecoratedClosureObject", "DecoratedMethod", 12, "Method",
        "A decorator's wrapper function in a class: the function behind it is patched.");
    py::object wrapped = method_variant(
        module, "DecoratedMethodWrapperObject", py::make_tuple(extractor_mixin, method),
        "DecoratedCallableObject", "DecoratedMethodObject", 12, "DecoratedMethodObject",
        "A callable object a decorator made of a method: the function it stores is patched.");
    take_cached_properties(wrapped);
    py::object cached =
        method_variant(module, "CachedMethodObject", py::make_tuple(state.cache_mixin, decorated),
                       "CachedFunctionObject", "CachedMethod", 30, "Method",
                       "A functools.lru_cache wrapper in a class: the cached function is patched.");
    py::object lambda_method = method_variant(
        module, "LambdaMethodObject", py::make_tuple(method, lambda_kind), "LambdaObject",
        "LambdaMethod", 20, "LambdaMethod", "A lambda bound in a class body.");
    // The lambda's own comparison by text, over the method's by class order.
    // Taken from the class namespace: the descriptors, not the functions
    // they would hand out.
    py::object lambda_namespace = lambda_kind.attr("__dict__");
    lambda_method.attr("compare") = lambda_namespace["compare"];
    lambda_method.attr("takes_counterpart") = lambda_namespace["takes_counterpart"];
    // Replaces the fixed rank given to method_variant by one that follows the method kind: 10 and
    // 10 make the same 20 today, and a changed method rank would carry over to lambdas.
    lambda_method.attr("kind_rank") = classmethod_of(py::cpp_function(
        [method](py::object) { return method.attr("kind_rank")().cast<int>() + 10; },
        py::name("kind_rank"), py::arg("cls")));

    py::object abc = cached_import("abc").attr("ABC");
    py::object func_wrapper = dataclass(
        ClassBuilder(module, "FuncWrapperMember", py::make_tuple(method, abc))
            .doc("The base of class and static methods: the function is the descriptor's.")
            .attr("abstract_kind", py::bool_(true))
            .build());
    // The plain test also accepts what the decorated one does, so rank has to tell them apart: 15,
    // 30 and 40 for class methods here, and 20, 30 and 40 for static methods below. Each narrower
    // kind derives from the plain one and puts its mixins first.
    py::object class_method = descriptor_kind(
        module, "ClassMethodObject", py::make_tuple(func_wrapper), "classmethod", Wrapping::plain,
        "ClassMethod", 15, "ClassMethod", "A classmethod: its function is patched.");
    py::object decorated_class_method = descriptor_kind(
        module, "DecoratedClassMethodObject", py::make_tuple(state.closure_mixin, class_method),
        "classmethod", Wrapping::decorated, "DecoratedClassMethod", 30, "ClassMethod",
        "A classmethod over a decorator's wrapper: the function behind it is patched.");
    py::object cached_class_method = descriptor_kind(
        module, "CachedClassMethodObject",
        py::make_tuple(state.cache_mixin, state.closure_mixin, class_method), "classmethod",
        Wrapping::cached, "CachedClassMethod", 40, "CachedClassMethod",
        "A classmethod over an lru_cache wrapper: the cached function is patched.");
    py::object static_method = descriptor_kind(
        module, "StaticMethodObject", py::make_tuple(func_wrapper), "staticmethod", Wrapping::plain,
        "StaticMethod", 20, "StaticMethod", "A staticmethod: its function is patched.");
    py::object decorated_static_method = descriptor_kind(
        module, "DecoratedStaticMethodObject", py::make_tuple(state.closure_mixin, static_method),
        "staticmethod", Wrapping::decorated, "DecoratedStaticMethod", 30, "DecoratedStaticMethod",
        "A staticmethod over a decorator's wrapper: the function behind it is patched.");
    py::object cached_static_method = descriptor_kind(
        module, "CachedStaticMethodObject",
        py::make_tuple(state.cache_mixin, state.closure_mixin, static_method), "staticmethod",
        Wrapping::cached, "CachedStaticMethod", 40, "CachedStaticMethod",
        "A staticmethod over an lru_cache wrapper: the cached function is patched.");

    // Stored before enum members can be looked at, as their parent_kind returns it. The builder is
    // handed the finished class kind and calls its compare after the check of the member names.
    state.enum_kind = dataclass(build_enum(module, state.class_kind));
    py::object enum_attr = dataclass(build_enum_attr(module, reload_object, field));
    py::object wrapper_descriptor = build_wrapper_descriptor(module, method, field);
    py::object dataclass_kind =
        dataclass(build_dataclass_kind(module, state.class_kind, wrapper_descriptor, field));

    // Some classes become attributes of the module without being listed in its __all__ below:
    // PropertyMethodObject and FuncWrapperMember, which are bases of other kinds, and
    // WrapperDescriptorObject, whose nodes the dataclass kind creates itself.
    module.attr("PropertyObject") = properties.property;
    module.attr("PropertyMethodObject") = properties.accessor;
    module.attr("PropertyGetObject") = properties.getter;
    module.attr("PropertySetObject") = properties.setter;
    module.attr("PropertyDelObject") = properties.deleter;
    module.attr("ClassObject") = state.class_kind;
    module.attr("DataClassObject") = dataclass_kind;
    module.attr("MethodObject") = method;
    module.attr("WrapperDescriptorObject") = wrapper_descriptor;
    module.attr("DecoratedClosureMethodObject") = decorated;
    module.attr("DecoratedMethodWrapperObject") = wrapped;
    module.attr("CachedMethodObject") = cached;
    module.attr("LambdaMethodObject") = lambda_method;
    module.attr("FuncWrapperMember") = func_wrapper;
    module.attr("ClassMethodObject") = class_method;
    module.attr("DecoratedClassMethodObject") = decorated_class_method;
    module.attr("CachedClassMethodObject") = cached_class_method;
    module.attr("StaticMethodObject") = static_method;
    module.attr("DecoratedStaticMethodObject") = decorated_static_method;
    module.attr("CachedStaticMethodObject") = cached_static_method;
    module.attr("EnumObject") = state.enum_kind;
    module.attr("EnumAttrObject") = enum_attr;
    set_all(module,
            {"PropertyObject", "PropertyGetObject", "PropertySetObject", "PropertyDelObject",
             "ClassObject", "DataClassObject", "MethodObject", "DecoratedClosureMethodObject",
             "CachedMethodObject", "ClassMethodObject", "DecoratedClassMethodObject",
             "CachedClassMethodObject", "StaticMethodObject", "EnumObject", "EnumAttrObject",
             "LambdaMethodObject", "DecoratedStaticMethodObject", "CachedStaticMethodObject",
             "DecoratedMethodWrapperObject"});
}

}  // namespace ts
