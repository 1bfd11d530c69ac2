#include "reload_model/object_kinds.hpp"

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "core_access.hpp"
#include "cpython/code_layout.hpp"
#include "cpython/instances.hpp"
#include "errors/error_guards.hpp"
#include "reload_model/node_support.hpp"
#include "reload_model/value_compare.hpp"
#include "source/keys.hpp"
#include "source/native.hpp"
#include "source/parsed_module.hpp"
#include "source/spans.hpp"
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
using objects::require;
using objects::truthy;

namespace {

constexpr const char* kPublic = "tessaro.reloader.public";
constexpr const char* kPackage = "tessaro.reloader.reload_model";
constexpr const char* kCodeTools = "tessaro.reloader.runtime_utils.code_object_tools";
constexpr const char* kAstUtils = "tessaro.reloader.runtime_utils.ast_utils";

// The object model's classes and the kinds made here, for the checks the
// operations make (is this a function node, a dictionary node, ...).
struct KindsState {
    py::object reload_object;
    py::object container;
    py::object symbolic_container;
    py::object symbolic_object;
    // The source model's key class of function definitions.
    py::object function_key;
    // The names of the function kinds' actions, interned.
    py::object deep_update_name, move_name, update_name;
    py::object function;
    py::object lambda;
    py::object variable;
    py::object dictionary;
    py::object list;
    py::object tuple;
    py::object import_kind;
    py::object all_names;
    // The syntax tree of the last module text compiled for an added or
    // replaced function whose parsed module came from the disk cache (and
    // so holds no tree): one compile per new text, not one per function.
    py::object parsed_for_tree;
    py::object tree;
    // Tree -> its definitions by name and line (a WeakKeyDictionary: an
    // index goes with its tree). See definition_statement.
    py::object definition_index;
    // Tree -> the compiler flags of its future imports (a WeakKeyDictionary,
    // as above). See compile_alone.
    py::object future_flags;
    py::object missing;
    // References whose rebind is running: a structure that holds itself
    // through a reference (`D = {"x": [D]}`) ends its rebind there.
    std::unordered_set<PyObject*> rebinding;
};

KindsState& kinds() { return objects::kept_slot<KindsState>(); }

py::module_ builtins() { return cached_import("builtins"); }

py::object public_class(const char* name) { return cached_import(kPublic).attr(name); }

py::object public_kind_of(py::object self, const char* name) {
    return self.attr("public_wrap")(public_class(name));
}

bool is_function(py::handle value) { return PyFunction_Check(value.ptr()) != 0; }

bool is_lru_wrapper(py::handle value) {
    return check(PyObject_IsInstance(value.ptr(), objects::node_names().lru_cache_wrapper.ptr())) ==
           1;
}

using objects::is_dunder;

// The type gates (objects::TypeGate) of the recognisers here whose first
// test reads only the member's type: a member of another type fails it.
bool function_type(PyTypeObject* type) { return type == &PyFunction_Type; }
bool dict_type(PyTypeObject* type) { return PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS); }
bool list_type(PyTypeObject* type) { return PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS); }
bool tuple_type(PyTypeObject* type) { return PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS); }
bool module_type(PyTypeObject* type) { return PyType_IsSubtype(type, &PyModule_Type) != 0; }

// isinstance with the wrapper class also takes an object whose `__class__`
// claims it (a mock made with spec=...), and reading that attribute may run
// Python code: only a type that reads it as its own type, and always will,
// is refused. The wrapper class is the one read once into the names, whose
// metaclass is type (any other would answer through its __instancecheck__).
bool lru_wrapper_type(PyTypeObject* type) {
    const objects::NodeNames& names = objects::node_names();
    PyObject* wrapper = names.lru_cache_wrapper.ptr();
    if (!PyType_CheckExact(wrapper)) return true;
    return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(wrapper)) != 0 ||
           !cpython::reads_own_class(type, names.dunder_class.ptr());
}

py::object ast_module() { return cached_import("ast"); }

// The sentinel of "no binding" in the adds' records.
py::object missing() { return kinds().missing; }

// The ancestors of a kind's parents that the package does not hold yet
// (module and class kinds land later) are read when the list is asked for.
py::object package_kind(const char* name, bool required) {
    py::object kind = optional_attr(cached_import(kPackage), name);
    if (!kind && required) {
        throw py::attribute_error(std::string(kPackage) + " has no " + name +
                                  ": its kind is not registered");
    }
    return kind;
}

py::list module_kind_only() {
    py::list result;
    result.append(package_kind("ModuleObject", true));
    return result;
}

py::list container_kind_only() {
    py::list result;
    result.append(kinds().container);
    return result;
}

// --- source of definitions ------------------------------------------------------

// The key's span, when it spans a definition's text: a def or a lambda.
// An assignment's key (`f = make_f()`) has none, and is compared by code.
// A key's span, read from the key itself when it is one of ours: a reload
// reads the texts of every function twice.
py::object span_of(py::handle symbol) {
    if (source::NamedNode* key = source::native_key(symbol)) return key->span;
    return objects::maybe_get(symbol, objects::node_names().span);
}

// The span behind `span` as a `To` (a block span or a decorated one), or
// null. A reload reads the spans of every function several times, and a
// dynamic_cast walks the class hierarchy each time: the function span, the
// one nearly every definition has, is told by its exact class first.
template <class To>
To* span_as(py::handle span) {
    source::PicklableMixin* native = source::native_span(span);
    if (native != nullptr && typeid(*native) == typeid(source::FunctionSpan))
        return static_cast<source::FunctionSpan*>(native);
    return dynamic_cast<To*>(native);
}

// `read_span`, when given, receives the span the text was read from and
// `native_block` its native block (null for another span): a caller that
// reads the lines too finds the span once.
py::object definition_text(py::handle symbol, py::object* read_span = nullptr,
                           source::BlockSpan** native_block = nullptr) {
    if (symbol.is_none() || !truthy(symbol)) return py::object();
    py::object span = span_of(symbol);
    if (!span || span.is_none()) return py::object();
    auto* block = span_as<source::BlockSpan>(span);
    if (native_block != nullptr) *native_block = block;
    py::object text = block != nullptr ? block->full_text() : optional_attr(span, "full_text");
    if (read_span != nullptr) *read_span = std::move(span);
    return text;
}

py::object decorator_text(py::handle symbol) {
    py::object span = span_of(symbol);
    if (span && !span.is_none()) {
        if (auto* decorated = span_as<source::DecoratedSpan>(span)) {
            return decorated->decorators();
        }
    }
    py::object text = span && !span.is_none() ? optional_attr(span, "decorators") : py::object();
    return text ? text : py::object(py::str(""));
}

// Whether the definition's decorator text is sure to be empty, read from
// its native span's line numbers without cutting and joining its lines: a
// reload compares the decorators of every function, and most have none.
// False when unsure; decorator_text then answers.
bool surely_undecorated(py::handle symbol) {
    py::object span = span_of(symbol);
    if (!span || span.is_none()) return false;
    auto* decorated = span_as<source::DecoratedSpan>(span);
    if (decorated == nullptr || !PyList_CheckExact(decorated->source_lines().ptr())) return false;
    if (PyList_GET_SIZE(decorated->source_lines().ptr()) == 0) return true;
    // The lines from the first to the one above the header, as a slice.
    if (!decorated->lineno || !decorated->header_line) return false;
    const long long first = *decorated->lineno, header = *decorated->header_line;
    return first >= 1 && header >= 1 && header <= first;
}

bool has_definition(py::handle node) {
    py::object symbol = objects::get(node, objects::node_names().sym);
    if (!definition_text(symbol)) return false;
    py::object kind = optional_attr(symbol, "kind");
    return kind && (equal(kind, py::str("Function")) || equal(kind, py::str("Lambda")));
}

// The module's syntax tree: the parsed module's own, or, after a disk-cache
// hit, one parse of its text.
py::object module_tree(py::object parsed) {
    KindsState& state = kinds();
    if (state.parsed_for_tree && state.parsed_for_tree.is(parsed)) return state.tree;
    // A tree built from an older one whose kept statements did not move
    // holds the text's own nodes at their positions: reading `ast_node`
    // would parse the whole text for it.
    source::ParsedModule* native = source::native_parsed_module(parsed);
    py::object made = native != nullptr ? native->statements_tree() : py::object(py::none());
    if (made.is_none()) {
        py::object tree = optional_attr(parsed, "ast_node");
        if (tree && !tree.is_none()) return tree;
        py::object text = py::str("").attr("join")(parsed.attr("read_source_lines")());
        made = cached_import("tessaro.reloader.runtime_utils.ast_utils")
                   .attr("compile_to_ast")(text, py::str(parsed.attr("path")), "exec");
    }
    state.tree = made;
    state.parsed_for_tree = parsed;
    return state.tree;
}

// The definitions of `tree` by name and first line, in the order of a walk
// of the tree (ast.walk, breadth first), the first one kept where two
// share a key: ("def", name, first line) for a def, ("lambda", name, line)
// for an assignment of a lambda to a name, under the assignment's line and
// the lambda's, and ("lambda", name) for the first such assignment. Trees
// are never changed in place once parsed (a cut or a guarded copy is a new
// tree), so an index stays true as long as its tree lives.
// The nodes of `tree` that are or hold statements, in the order ast.walk
// meets them.
std::vector<py::object> statements_in_walk_order(py::handle tree) {
    std::vector<py::object> order{py::reinterpret_borrow<py::object>(tree)};
    for (size_t next = 0; next < order.size(); ++next) {
        std::vector<py::object> children = source::statement_children(order[next]);
        order.insert(order.end(), children.begin(), children.end());
    }
    return order;
}

py::dict index_definitions(py::handle tree) {
    py::object ast = ast_module();
    py::object function_def = ast.attr("FunctionDef"), async_def = ast.attr("AsyncFunctionDef");
    py::object assign = ast.attr("Assign"), annotated = ast.attr("AnnAssign");
    py::object lambda = ast.attr("Lambda"), name_type = ast.attr("Name");
    py::str def_kind("def"), lambda_kind("lambda");
    py::dict index;
    auto keep = [&](py::object key, py::handle statement) {
        if (!index.contains(key)) index[key] = statement;
    };
    for (const py::object& statement : statements_in_walk_order(tree)) {
        if (is_a(statement, function_def) || is_a(statement, async_def)) {
            keep(py::make_tuple(def_kind, objects::get(statement, objects::node_names().name),
                                source::first_line_of(statement)),
                 statement);
            continue;
        }
        py::list targets;
        if (is_a(statement, assign))
            targets = py::list(statement.attr("targets"));
        else if (is_a(statement, annotated))
            targets.append(statement.attr("target"));
        else
            continue;
        py::object value = statement.attr("value");
        if (!is_a(value, lambda)) continue;
        for (py::handle target : targets) {
            if (!is_a(target, name_type)) continue;
            py::object name = target.attr("id");
            keep(py::make_tuple(lambda_kind, name, value.attr("lineno")), statement);
            keep(py::make_tuple(lambda_kind, name, statement.attr("lineno")), statement);
            keep(py::make_tuple(lambda_kind, name), statement);
        }
    }
    return index;
}

// What `make` answers for `tree`, kept in `table` (a WeakKeyDictionary made
// at the first call) for the next caller with the same tree.
template <typename Make>
py::object per_tree(py::object& table, py::handle tree, Make make) {
    if (!table) table = cached_import("weakref").attr("WeakKeyDictionary")();
    py::object found = table.attr("get")(tree);
    if (!found.is_none()) return found;
    py::object made = make(tree);
    table[tree] = made;
    return made;
}

// The index of `tree`, made at its first search. Every add and deep update
// of a function looks its definition up: a walk of the whole tree for each
// made a reload that adds many functions quadratic in the module.
py::dict definitions_of(py::handle tree) {
    return py::dict(per_tree(kinds().definition_index, tree, index_definitions));
}

// The statement of the node's definition in the new module's tree: the def
// (found by name and first line) or, for a lambda, the assignment binding
// it (the one at the lambda's line, else the first). Compiled on its own it
// keeps the file's positions, and a def under an `if` needs no dedent.
py::object definition_statement(py::object node) {
    py::object symbol = objects::get(node, objects::node_names().sym);
    py::object tree = module_tree(objects::get(node, objects::node_names().mod).attr("sym"));
    py::object name = py::str(objects::get(node, objects::node_names().obj_name));
    py::object line = py::int_(symbol.attr("span").attr("lineno").cast<long long>());
    bool lambda = equal(symbol.attr("kind"), py::str("Lambda"));
    py::dict index = definitions_of(tree);
    py::str kind(lambda ? "lambda" : "def");
    py::object found = index.attr("get")(py::make_tuple(kind, name, line));
    if (found.is_none() && lambda) found = index.attr("get")(py::make_tuple(kind, name));
    if (!found.is_none()) return found;
    throw py::value_error(py::str("no definition of {} at line {} in the new text")
                              .format(name, line)
                              .cast<std::string>());
}

}  // namespace

// With the frame engine on, the statement gets its reload guards as the
// module's text did; the injector rewrites in place, so it works on a copy
// unless the caller's statement is a copy already. The module's future
// imports are not in the one-statement module: without their flags, the
// annotations of a module under `from __future__ import annotations` were
// evaluated when the definition ran (a forward reference raised NameError)
// and its code differed from the sandbox's.
py::object compile_alone(py::object statement, py::object tree, py::handle path, bool rewritable) {
    py::object ast = ast_module();
    py::object core = stored_core();
    py::object injector = core.is_none() ? py::object() : optional_attr(core, "code_injector");
    bool inject = injector && !injector.is_none();
    py::list body;
    body.append(inject && !rewritable ? cached_import("copy").attr("deepcopy")(statement)
                                      : statement);
    py::object wrapped =
        ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
    if (inject) wrapped = injector.attr("inject_guards")(wrapped);
    // Once per tree: every function added or deep-updated compiles here.
    py::object flags = per_tree(kinds().future_flags, tree, [](py::handle each) {
        return cached_import(kAstUtils).attr("future_flags")(each);
    });
    return cached_import(kCodeTools)
        .attr("compile_silently")(wrapped, py::str(path), "exec", flags);
}

namespace {

py::object compile_definition(py::object node, py::handle path) {
    return compile_alone(definition_statement(node),
                         module_tree(objects::get(node, objects::node_names().mod).attr("sym")),
                         path);
}

// The function the node's definition makes when it runs in the live module:
// its globals are the live module's namespace, its decorators run there,
// and nothing is bound there (a scratch namespace receives the name).
py::object build_in_live_module(py::object node, py::object live_module_node) {
    py::object code = compile_definition(node, live_module_node.attr("path"));
    py::object globals =
        objects::get(live_module_node, objects::node_names().py_obj).attr("__dict__");
    py::dict scratch;
    cached_import(kCodeTools).attr("load_module")(code, globals, scratch);
    py::object name = objects::get(node, objects::node_names().obj_name);
    if (!scratch.contains(name)) {
        throw py::value_error(
            py::str("the definition of {} bound nothing").format(name).cast<std::string>());
    }
    return scratch[name];
}

// --- unwrapping ---------------------------------------------------------------

// Where a wrapped function's descent prefers to go: the function the
// node's definition made (its code's name, file and first line), else the
// cell function named like the node, or starting inside its lines.
struct DescentHint {
    py::object name;
    long long first = 0, last = -1;
    // The node's module, whose file the hint reads only when a function's
    // name and line agree (most descents never ask).
    py::object module_node;
    // The module's file, once read; null when the node has none.
    mutable py::object path;
    mutable bool path_read = false;
    const py::object& module_path() const {
        if (path_read) return path;
        path_read = true;
        py::object found = module_node && !module_node.is_none()
                               ? objects::maybe_get(module_node, objects::node_names().path)
                               : py::object();
        if (found && !found.is_none()) path = py::str(found);
        return path;
    }
};

DescentHint hint_of(py::object node) {
    DescentHint hint;
    py::object name = objects::get(node, objects::node_names().obj_name);
    hint.name = PyUnicode_CheckExact(name.ptr()) ? name : py::str(name);
    py::object symbol = objects::get(node, objects::node_names().sym);
    py::object span;
    source::BlockSpan* block = nullptr;
    if (definition_text(symbol, &span, &block)) {
        // A definition's text is read from its block's lines, so a native
        // block has both.
        if (block != nullptr) {
            hint.first = block->require_lineno();
            hint.last = block->end_line ? *block->end_line : hint.first;
        } else {
            hint.first = span.attr("lineno").cast<long long>();
            py::object end = optional_attr(span, "end_line");
            hint.last = end ? end.cast<long long>() : hint.first;
        }
    }
    hint.module_node = objects::maybe_get(node, objects::node_names().mod);
    return hint;
}

bool matches_hint(py::handle function, const DescentHint* hint) {
    if (hint == nullptr) return false;
    // Every function the descent meets is a plain function: its name and
    // code are its struct's, as __name__ and __code__ would read them.
    if (equal(cpython::function_name(function.ptr()), hint->name)) return true;
    long long line = cpython::code_first_line(PyFunction_GET_CODE(function.ptr()));
    return hint->first <= line && line <= hint->last;
}

// A code object's file names the module's file: the same text, or, when an
// import spelled the path otherwise (relative, through a link), the same
// file once resolved. Only asked once name and line agree already.
bool same_file(py::handle filename, const py::object& path) {
    if (!path) return true;
    if (equal(filename, path)) return true;
    py::object os_path = cached_import("os.path");
    auto resolved = [&os_path](py::handle name) {
        return os_path.attr("normcase")(os_path.attr("realpath")(name));
    };
    return equal(resolved(filename), resolved(path));
}

// Whether `value` is the function the node's definition made. Its code
// says so, not its attributes: functools.wraps gives a wrapper the wrapped
// function's __name__, and `@wraps(other)` gives it another function's.
// A decorated def's code starts at its first decorator, as the span does.
bool is_definition(py::handle value, const DescentHint& hint) {
    if (!is_function(value) || hint.last < hint.first) return false;
    py::handle code = PyFunction_GET_CODE(value.ptr());
    if (cpython::code_first_line(code.ptr()) != hint.first) return false;
    auto* layout = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (!equal(cpython::code_name(layout), hint.name)) return false;
    return same_file(cpython::code_filename(layout), hint.module_path());
}

// The functions one step down from `current`, in the order the descent
// tries them: its __wrapped__ when that is a function (functools.wraps and
// lru_cache set it), then the functions in its closure. Empty cells are
// passed over: a cell not filled yet holds no wrapped function.
std::vector<py::object> next_functions(py::handle current) {
    std::vector<py::object> found;
    const bool function = is_function(current);
    if (function || is_lru_wrapper(current)) {
        py::object wrapped = objects::maybe_get(current, objects::node_names().wrapped);
        if (wrapped && is_function(wrapped)) found.push_back(wrapped);
    }
    if (!function) return found;
    // A function's __closure__ is a read-only member of its type: no
    // instance or subclass can answer it otherwise.
    PyObject* closure = PyFunction_GET_CLOSURE(current.ptr());
    if (closure == nullptr) return found;
    for (py::handle cell : py::reinterpret_borrow<py::tuple>(closure)) {
        PyObject* contents = PyCell_GET(cell.ptr());
        if (contents == nullptr || !PyFunction_Check(contents)) continue;
        found.push_back(py::reinterpret_borrow<py::object>(contents));
    }
    return found;
}

// One step down when the definition's function was not found: the function
// the hint prefers, else the first.
py::object step_down(py::handle current, const DescentHint* hint) {
    std::vector<py::object> found = next_functions(current);
    if (found.empty()) return py::object();
    for (const py::object& function : found)
        if (matches_hint(function, hint)) return function;
    return found.front();
}

constexpr std::size_t kMostFunctionsSearched = 64;

// Whether `function` is one of `met`: the searches meet a handful of
// functions, so a scan costs less than a set's allocations.
bool among(const std::vector<py::object>& met, PyObject* function) {
    for (const py::object& each : met)
        if (each.ptr() == function) return true;
    return false;
}

// A decorator may keep more functions than the one it decorates: in
// `@variant(sync_get) def get`, the wrapper's __wrapped__ is sync_get and
// `get` sits in a closure cell. Following __wrapped__ first, as the descent
// used to, patched the unchanged sync_get with its own code and left the
// edited body running, while the reload reported an update. The objects
// from `start` to the definition's function, the shortest way through
// __wrapped__ and closure cells, into `chain`; false when it is not reached. The search
// is bounded: a wrapper's cells may lead into a web of helper functions.
// `dead_end` is set when `start` has no function one step down, where the
// descent ends too.
bool path_to_definition(const py::object& start, const DescentHint& hint, py::list& chain,
                        bool& dead_end) {
    if (hint.last < hint.first) return false;
    // Most starts are the definition's function itself (a plain accessor,
    // a method): the way is found before anything is allocated for a search.
    if (is_definition(start, hint)) {
        chain.append(start);
        return true;
    }
    std::vector<py::object> first_step = next_functions(start);
    if (first_step.empty()) {
        dead_end = true;
        return false;
    }
    std::vector<py::object> met{start};
    std::vector<std::size_t> came_from{0};
    for (std::size_t at = 0; at < met.size() && at < kMostFunctionsSearched; ++at) {
        if (at == 0 || !is_definition(met[at], hint)) {
            std::vector<py::object> next =
                at == 0 ? std::move(first_step) : next_functions(met[at]);
            for (py::object& function : next) {
                if (among(met, function.ptr())) continue;
                met.push_back(std::move(function));
                came_from.push_back(at);
            }
            continue;
        }
        std::vector<std::size_t> way{at};
        while (way.back() != 0) way.push_back(came_from[way.back()]);
        for (auto step = way.rbegin(); step != way.rend(); ++step) chain.append(met[*step]);
        return true;
    }
    return false;
}

// The objects from `start` down to the function a node patches, in order:
// the way to its definition's function when one is found, else the descent
// to the innermost function. A function met twice (a recursive inner
// function, a cycle of wrappers) ends the descent.
py::list descend(py::object start, const DescentHint* hint) {
    py::list chain;
    bool dead_end = false;
    if (hint != nullptr && path_to_definition(start, *hint, chain, dead_end)) return chain;
    chain.append(start);
    if (dead_end) return chain;
    py::object current = start;
    while (true) {
        py::object next = step_down(current, hint);
        if (!next) break;
        // The chain holds every function met so far.
        bool met = false;
        for (Py_ssize_t i = 0, count = PyList_GET_SIZE(chain.ptr()); i < count && !met; ++i)
            met = PyList_GET_ITEM(chain.ptr(), i) == next.ptr();
        if (met) break;
        chain.append(next);
        current = next;
    }
    return chain;
}

py::object innermost(py::list chain) { return chain[py::len(chain) - 1]; }

// Whether the unhinted descent from `function` goes a step down, which is
// whether its innermost function is another: asked of every function of
// every container, so the chain is not made.
bool steps_down(py::handle function) {
    std::vector<py::object> found = next_functions(function);
    return !found.empty() && !found.front().is(function);
}

// The last of the unhinted descent from `obj`, followed without making
// the chain: a recogniser asks it of every stored function and cache.
py::object unwrap_closure(py::object obj) {
    std::vector<py::object> below;
    py::object current = obj;
    while (true) {
        py::object next = step_down(current, nullptr);
        if (!next || next.is(obj) || among(below, next.ptr())) return current;
        below.push_back(next);
        current = std::move(next);
    }
}

py::object unwrap_cache(py::object obj) {
    py::object wrapped = optional_attr(obj, "__wrapped__");
    return wrapped ? unwrap_closure(wrapped) : obj;
}

// The function stored in a callable object's attribute dictionary whose
// unwrapped form has the node's name; null when there is none.
py::object stored_function(py::handle obj, py::handle name) {
    py::object namespace_ = obj.attr("__dict__");
    // A plain dictionary's values are listed without calling its method.
    py::list values = PyDict_CheckExact(namespace_.ptr())
                          ? py::reinterpret_steal<py::list>(check(PyDict_Values(namespace_.ptr())))
                          : py::list(namespace_.attr("values")());
    for (py::handle value : values) {
        if (!is_function(value)) continue;
        // The descent from a function meets only functions, whose __name__
        // is their struct's.
        py::object inner = unwrap_closure(py::reinterpret_borrow<py::object>(value));
        py::object inner_name =
            is_function(inner)
                ? py::reinterpret_borrow<py::object>(cpython::function_name(inner.ptr()))
                : py::object(inner.attr("__name__"));
        if (equal(inner_name, py::str(name))) return py::reinterpret_borrow<py::object>(value);
    }
    return py::object();
}

// --- the function kinds' strategies -------------------------------------------

enum class Fetch { itself, descent, stored };
enum class Recognise { function, closure, cache, extractor, lambda };

struct FunctionKind {
    const char* name;
    const char* type_name;
    const char* public_name;
    Recognise recognise;
    Fetch fetch;
    int rank;  // 0: the function kind's rank plus ten (the lambda)
};

// Which operations each function kind has; what a kind's mixins would give
// it by the class order, stated once.
constexpr FunctionKind kFunctionKinds[] = {
    {"FunctionObject", "Function", "Function", Recognise::function, Fetch::itself, 10},
    {"DecoratedClosureObject", "DecoratedFunction", "DecoratedFunction", Recognise::closure,
     Fetch::descent, 30},
    {"DecoratedCallableObject", "DecoratedFunctionObject", "DecoratedFunctionObject",
     Recognise::extractor, Fetch::stored, 30},
    {"CachedFunctionObject", "CachedFunction", "CachedFunction", Recognise::cache, Fetch::descent,
     40},
    {"LambdaObject", "Lambda", "Lambda", Recognise::lambda, Fetch::itself, 0},
};

// The mixins' own rows (type name, public class: none of their own).
constexpr FunctionKind kMixins[] = {
    {"ClosureFunctionObject", "", "", Recognise::closure, Fetch::descent, 0},
    {"WrappedFunctionExtractor", "", "", Recognise::extractor, Fetch::stored, 0},
    {"LruCacheWrapperObject", "", "", Recognise::cache, Fetch::descent, 40},
};

// The objects from the node's object down to the function it patches; the
// extractor's error names the kind, as its callers report it.
py::list chain_or_raise(py::object self, Fetch fetch) {
    if (fetch == Fetch::itself) {
        py::list chain;
        chain.append(objects::get(self, objects::node_names().py_obj));
        return chain;
    }
    if (fetch == Fetch::descent) {
        DescentHint hint = hint_of(self);
        return descend(objects::get(self, objects::node_names().py_obj), &hint);
    }
    py::object found = stored_function(objects::get(self, objects::node_names().py_obj),
                                       objects::get(self, objects::node_names().obj_name));
    if (!found) {
        PyErr_Format(PyExc_RuntimeError, "Could not extract function from %s",
                     py::str(self.attr("type_name")).cast<std::string>().c_str());
        throw py::error_already_set();
    }
    py::list chain;
    chain.append(objects::get(self, objects::node_names().py_obj));
    chain.append(found);
    return chain;
}

bool variable_is_kind_of(py::object obj_name) { return !is_dunder(obj_name); }

bool extractor_is_kind_of(py::object obj_name, py::object py_obj, py::object parent) {
    KindsState& state = kinds();
    if (parent.is_none() || !is_a(parent, state.symbolic_container)) return false;
    if (is_function(py_obj)) return false;
    if (!variable_is_kind_of(obj_name)) return false;
    py::object symbol = objects::binding_for(
        find_symbol(objects::get(parent, objects::node_names().sym), py::str(obj_name)), py_obj,
        parent);
    if (symbol.is_none()) return false;
    if (!state.function_key) {
        state.function_key =
            cached_import("tessaro.reloader.source").attr("FunctionNode").attr("NodeKey");
    }
    if (!is_a(symbol, state.function_key)) return false;
    // Chosen only when the function can be taken out: a decorator that
    // returns something holding no such function leaves the name to the
    // variable kind, and the module stays buildable.
    py::object namespace_ = optional_attr(py_obj, "__dict__");
    if (!namespace_ || !PyDict_Check(namespace_.ptr())) return false;
    try {
        return static_cast<bool>(stored_function(py_obj, obj_name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool recognises(Recognise how, py::object obj_name, py::object py_obj, py::object parent) {
    switch (how) {
        case Recognise::function:
            return is_function(py_obj);
        case Recognise::closure:
            return is_function(py_obj) && steps_down(py_obj);
        case Recognise::cache:
            // Only a cache over a Python function: lru_cache(len) has no code
            // to patch, and would make the module unbuildable.
            return is_lru_wrapper(py_obj) && is_function(unwrap_cache(py_obj));
        case Recognise::extractor:
            return extractor_is_kind_of(obj_name, py_obj, parent);
        case Recognise::lambda: {
            // A lambda is a function object: staticmethod(lambda: 1) has the
            // name "<lambda>" and is callable, but no __code__.
            // A function always has its name (a str) and is callable.
            if (!is_function(py_obj)) return false;
            PyObject* name = cpython::function_name(py_obj.ptr());
            return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "<lambda>") == 0;
        }
    }
    return false;
}

// --- function nodes -------------------------------------------------------------

bool is_function_node(py::handle node) { return is_a(node, kinds().function); }

py::object node_code(py::handle node) {
    return objects::get_by(node, objects::node_names().get_code);
}

bool function_equals(py::object self, py::object other) {
    require(is_function_node(other));
    py::object mine = definition_text(objects::get(self, objects::node_names().sym));
    py::object theirs = definition_text(objects::get(other, objects::node_names().sym));
    if (!mine || !theirs) return equal(node_code(self), node_code(other));
    return equal(mine, theirs);
}

bool deep_update_applies(py::object old, py::object new_node) {
    if (is_function_node(old) && !is_function_node(new_node)) return true;
    require(is_function_node(old) && is_function_node(new_node));
    py::object old_symbol = objects::get(old, objects::node_names().sym),
               new_symbol = objects::get(new_node, objects::node_names().sym);
    if (truthy(old_symbol) && truthy(new_symbol) &&
        !(surely_undecorated(old_symbol) && surely_undecorated(new_symbol)) &&
        !equal(decorator_text(old_symbol), decorator_text(new_symbol)))
        return true;
    // A class-based decorator's instance is of the sandbox's class on the
    // new side: the class and its re-creation count as one type.
    return !objects::same_class(py::type::of(objects::get(old, objects::node_names().py_obj)),
                                py::type::of(objects::get(new_node, objects::node_names().py_obj)));
}

bool move_applies(py::object old, py::object new_node) {
    const py::object& has_code = objects::node_names().has_code;
    if (!truthy(objects::get_by(old, has_code)) || !truthy(objects::get_by(new_node, has_code)))
        return false;
    py::object old_text = definition_text(objects::get(old, objects::node_names().sym));
    py::object new_text = definition_text(objects::get(new_node, objects::node_names().sym));
    if (!old_text || !new_text) return false;
    py::object old_code = node_code(old);
    py::object new_code = node_code(new_node);
    return equal(old_text, new_text) && !equal(old_code, new_code);
}

// The function kinds' own tests of which action applies, as their action
// classes hold them: a kind that keeps one is asked without the interpreter
// (a reload compares every function of the file).
struct FunctionTests {
    py::object deep_applies, move_applies, update_applies, differs_from;
};

FunctionTests& function_tests() { return objects::kept_slot<FunctionTests>(); }

bool differs(py::object old, py::object new_node) {
    if (objects::resolves_to(old, objects::node_names().differs_from,
                             function_tests().differs_from)) {
        return !function_equals(old, new_node);
    }
    return truthy(old.attr("differs_from")(new_node));
}

bool action_applies(py::handle action, const py::object& own, bool (*test)(py::object, py::object),
                    py::object old, py::object new_node) {
    if (objects::resolves_to(action, objects::node_names().applies, own))
        return test(old, new_node);
    return objects::action_applies(action, old, new_node);
}

// The move's and the update's tests in one pass, for a kind that keeps
// both of this file and its own differs_from: each side's definition text
// and code are read once (the tests read them twice each), in the order the
// tests would. Returns the action that applies, or null.
py::object move_or_update(py::object self, py::object new_node, const py::object& move,
                          const py::object& update) {
    const py::object& has_code = objects::node_names().has_code;
    const py::object& sym = objects::node_names().sym;
    py::object old_text, new_text;
    bool texts_read = false;
    auto read_texts = [&] {
        if (texts_read) return;
        old_text = definition_text(objects::get(self, sym));
        new_text = definition_text(objects::get(new_node, sym));
        texts_read = true;
    };
    py::object old_code, new_code;
    auto read_codes = [&] {
        if (old_code) return;
        old_code = node_code(self);
        new_code = node_code(new_node);
    };
    // move_applies
    if (truthy(objects::get_by(self, has_code)) && truthy(objects::get_by(new_node, has_code))) {
        read_texts();
        if (old_text && new_text) {
            read_codes();
            if (equal(old_text, new_text) && !equal(old_code, new_code)) return move;
        }
    }
    // differs: function_equals
    require(is_function_node(new_node));
    read_texts();
    if (!old_text || !new_text) {
        read_codes();
        return equal(old_code, new_code) ? py::object() : update;
    }
    return equal(old_text, new_text) ? py::object() : update;
}

py::list function_compare(py::object self, py::object new_node) {
    const FunctionTests& tests = function_tests();
    py::list actions;
    py::object deep = objects::get(self, kinds().deep_update_name);
    if (action_applies(deep, tests.deep_applies, &deep_update_applies, self, new_node)) {
        actions.append(deep(py::arg("obj") = self, py::arg("new") = new_node));
        return actions;
    }
    py::object move = objects::get(self, kinds().move_name);
    py::object update = objects::get(self, kinds().update_name);
    const py::object& applies = objects::node_names().applies;
    if (objects::resolves_to(move, applies, tests.move_applies) &&
        objects::resolves_to(update, applies, tests.update_applies) &&
        objects::resolves_to(self, objects::node_names().differs_from, tests.differs_from)) {
        py::object action = move_or_update(self, new_node, move, update);
        if (action) {
            require(is_function_node(new_node));
            actions.append(action(self, new_node));
        }
        return actions;
    }
    const std::pair<py::object*, std::pair<const py::object*, bool (*)(py::object, py::object)>>
        steps[] = {
            {&move, {&tests.move_applies, &move_applies}},
            {&update, {&tests.update_applies, &differs}},
        };
    for (const auto& [action, test] : steps) {
        if (!action_applies(*action, *test.first, test.second, self, new_node)) continue;
        require(is_function_node(new_node));
        actions.append((*action)(self, new_node));
        return actions;
    }
    return actions;
}

bool function_takes_counterpart(py::object, py::object) { return true; }

py::object has_code(py::object) { return py::bool_(true); }

py::object function_code(py::object self) {
    py::object function = objects::get_by(self, objects::node_names().get_function);
    // A plain function's __code__ is its struct's: its type has no
    // subclasses, and the attribute is a member of the type.
    if (PyFunction_Check(function.ptr()))
        return py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(function.ptr()));
    return function.attr("__code__");
}

py::object function_post_init(py::object self) {
    const objects::NodeNames& names = objects::node_names();
    objects::call_from(kinds().symbolic_object, names.post_init, self);
    objects::get_by(self, names.record_code);
    return py::none();
}

py::object record_code(py::object self) {
    py::object code = objects::get_by(self, objects::node_names().get_code);
    check(PyObject_SetAttr(self.ptr(), objects::node_names().initial_code.ptr(), code.ptr()));
    return py::none();
}

// A kind that patches its own object needs no chain to find it.
template <Fetch F>
py::object fetched_function(py::object self) {
    if constexpr (F == Fetch::itself) {
        return objects::get(self, objects::node_names().py_obj);
    } else {
        return innermost(chain_or_raise(self, F));
    }
}

// Notes the operations a function kind's class keeps from this file.
void note_function_operations(py::handle built, const FunctionKind& kind) {
    const objects::NodeNames& names = objects::node_names();
    objects::NodeGet fetch = kind.fetch == Fetch::itself    ? &fetched_function<Fetch::itself>
                             : kind.fetch == Fetch::descent ? &fetched_function<Fetch::descent>
                                                            : &fetched_function<Fetch::stored>;
    objects::note_operation(built, names.get_function, reinterpret_cast<void*>(fetch));
}

// The live function the node now stands for in `container`, taken in this
// order: the function node the container resolves for its name; the live
// module's binding, when it is a function of that module (an added one); a
// function built from the definition in the live module.
void function_rebind(py::object self, py::object container) {
    py::object name = is_a(self, kinds().lambda)
                          ? py::object(objects::get(self, objects::node_names().obj_name))
                          : py::object(self.attr("get_function")().attr("__name__"));
    py::object found = container.attr("resolve_name")(name);
    if (!found.is_none() && is_function_node(found)) {
        self.attr("py_obj") = objects::get(found, objects::node_names().py_obj);
        return;
    }
    py::object module_node = objects::get(container, objects::node_names().mod);
    py::object globals = objects::get(module_node, objects::node_names().py_obj).attr("__dict__");
    py::object bound = globals.attr("get")(name);
    if (is_function(bound) && py::object(bound.attr("__globals__")).is(globals)) {
        self.attr("py_obj") = bound;
        return;
    }
    require(has_definition(self));
    self.attr("py_obj") = build_in_live_module(self, module_node);
}

void delete_function(py::object self) {
    // The fields are logged: the name is anonymised as every logged name is.
    py::dict fields;
    fields["reason"] = py::str("Function deleted");
    fields["function"] = cached_import("tessaro.reloader.runtime_utils.path_anonymiser")
                             .attr("path_anonymiser")
                             .attr("anonymise_dotted_name")(self.attr("full_name"));
    raise_detailed(fields);
}

py::object find_by_code(py::object cls, py::object container, py::object code) {
    py::list nested;
    for (py::handle child :
         objects::get(container, objects::node_names().children).attr("values")()) {
        if (is_function_node(child) && py::object(child.attr("initial_code")).is(code))
            return py::reinterpret_borrow<py::object>(child);
        if (is_a(child, kinds().container)) nested.append(child);
    }
    for (py::handle child : nested) {
        py::object found = cls.attr("find_by_code")(child, code);
        if (!found.is_none()) return found;
    }
    return py::none();
}

// --- function actions -------------------------------------------------------------

// After the patched function took the new attributes: every lru_cache
// wrapper on the way down is cleared (its results came from the old code),
// and a wrapper that copied the old docstring or annotations takes the new
// ones. functools.wraps copies the docstring (a str, matched by value) and
// shares the annotations mapping (matched by identity: an equal empty one
// of a wrapper's own is not the function's).
struct CopiedAttribute {
    const char* name;
    bool by_identity;
};
constexpr CopiedAttribute kCopiedByWrappers[] = {{"__doc__", false}, {"__annotations__", true}};

void refresh_wrappers(py::object action, bool record) {
    py::list chain = action.attr("obj").attr("wrapper_chain")();
    py::dict saved = action.attr("saved_attributes");
    py::object function = record ? action.attr("obj").attr("get_function")() : py::object();
    py::list changed;
    Py_ssize_t count = py::len(chain);
    for (Py_ssize_t i = 0; i + 1 < count; ++i) {
        py::object wrapper = chain[i];
        if (is_lru_wrapper(wrapper)) wrapper.attr("cache_clear")();
        if (!record) continue;
        for (const CopiedAttribute& copied : kCopiedByWrappers) {
            // Only what the update patched, and changed, was copied.
            if (!saved.contains(copied.name)) continue;
            py::object before = saved[copied.name];
            py::object now = py::getattr(function, copied.name);
            if (now.is(before)) continue;
            py::object held = optional_attr(wrapper, copied.name);
            if (!held || held.is(now)) continue;
            if (!(held.is(before) || (!copied.by_identity && equal(held, before)))) continue;
            if (PyObject_SetAttrString(wrapper.ptr(), copied.name, now.ptr()) != 0) {
                PyErr_Clear();  // a wrapper whose attribute is fixed keeps it
                continue;
            }
            changed.append(py::make_tuple(wrapper, py::str(copied.name)));
        }
    }
    if (record) py::setattr(action, "changed_wrappers", changed);
}

void function_update_init(py::object self) {
    py::object function = self.attr("obj").attr("get_function")();
    py::dict saved;
    for (py::handle name : self.attr("obj").attr("patched_attributes")())
        saved[name] = py::getattr(function, name);
    self.attr("saved_attributes") = saved;
    py::setattr(self, "changed_wrappers", py::list());
}

void function_update_execute(py::object self, py::object executed) {
    self.attr("record_executed")(executed);
    py::object old = self.attr("obj");
    py::object source = self.attr("new").attr("get_function")();
    old.attr("copy_attributes")(source, old.attr("patched_attributes")());
    refresh_wrappers(self, true);
}

void function_update_undo(py::object self) {
    py::object old = self.attr("obj");
    for (auto [name, value] : py::dict(self.attr("saved_attributes"))) {
        // Through the setters: on 3.11 they reset the function's version,
        // which specialised call sites check.
        check(PyObject_SetAttr(old.attr("get_function")().ptr(), name.ptr(), value.ptr()));
    }
    py::dict saved = self.attr("saved_attributes");
    for (py::handle pair : py::list(self.attr("changed_wrappers"))) {
        py::object name = pair[py::int_(1)];
        check(PyObject_SetAttr(py::object(pair[py::int_(0)]).ptr(), name.ptr(),
                               py::object(saved[name]).ptr()));
    }
    refresh_wrappers(self, false);
}

// Binding a name in a live module for an add: what was there before is kept,
// so the undo removes only the binding the add made, and puts the earlier
// one back.
void remember_binding(py::object action, py::object globals, py::object name) {
    py::setattr(action, "previous", globals.attr("get")(name, missing()));
}

void note_bound(py::object action, py::object globals, py::object name) {
    py::setattr(action, "bound", globals.attr("get")(name, missing()));
}

void undo_binding(py::object action) {
    py::object bound = optional_attr(action, "bound");
    if (!bound || bound.is(missing())) return;
    py::object live = objects::get(action, objects::node_names().par).attr("mod").attr("py_obj");
    py::object globals = live.attr("__dict__");
    py::object name = action.attr("obj").attr("obj_name");
    if (!globals.attr("get")(name, missing()).is(bound)) return;
    py::object previous = action.attr("previous");
    if (previous.is(missing())) {
        globals.attr("__delitem__")(name);
    } else {
        globals[name] = previous;
    }
}

void function_add_execute(py::object self, py::object executed) {
    self.attr("record_executed")(executed);
    py::object node = self.attr("obj");
    py::object live_module = objects::get(self, objects::node_names().par).attr("mod");
    py::object globals = objects::get(live_module, objects::node_names().py_obj).attr("__dict__");
    py::object name = objects::get(node, objects::node_names().obj_name);
    remember_binding(self, globals, name);
    py::object code = compile_definition(node, live_module.attr("path"));
    // A definition that raised (in a decorator, a default) bound nothing:
    // with no `bound` noted, the undo leaves the name alone.
    cached_import(kCodeTools).attr("load_module")(code, globals, globals);
    note_bound(self, globals, name);
}

void function_deep_update_execute(py::object self, py::object executed) {
    self.attr("record_executed")(executed);
    py::object old = self.attr("obj");
    py::object new_node = self.attr("new");
    py::object replacement;
    if (is_function_node(new_node) && has_definition(new_node)) {
        replacement = build_in_live_module(new_node, objects::get(old, objects::node_names().mod));
    } else if (is_function_node(new_node)) {
        // A function the new source made some other way (`f = make()`):
        // there is no definition to run again, and a rebind would resolve
        // the name to the old function itself.
        replacement = objects::get(new_node, objects::node_names().py_obj);
    } else {
        // Any other value is rebound first, as an install would: an alias
        // `f = g` stands for the live g, never the sandbox's.
        new_node.attr("rebind")(objects::get(old, objects::node_names().par));
        replacement = objects::get(new_node, objects::node_names().py_obj);
    }
    py::setattr(self, "replacement", replacement);
    self.attr("patch_frame_locals")(objects::get(old, objects::node_names().py_obj), replacement);
}

struct FunctionActions {
    py::object update, move, add, deep_update;
};

FunctionActions build_function_actions(py::module_& module, py::object dataclass, py::object field,
                                       py::object reload_object) {
    py::object any = cached_import("typing").attr("Any");
    FunctionActions made;
    made.update = dataclass(
        ClassBuilder(module, "FunctionUpdate", py::make_tuple(reload_object.attr("Update")))
            .qualname("FunctionObject.Update")
            .doc("Patches the live function in place with the new code, defaults and docstring.")
            .annotation("obj", any)
            .annotation("new", any)
            .annotation("saved_attributes", any)
            .attr("saved_attributes",
                  field(py::arg("init") = false, py::arg("default") = py::none()))
            .method("__post_init__", &function_update_init)
            .method("execute", &function_update_execute, py::arg("executed"))
            .method("undo", &function_update_undo)
            .classmethod(
                "applies",
                [](py::object, py::object old, py::object new_node) {
                    return differs(old, new_node);
                },
                py::arg("old"), py::arg("new"))
            .build());

    made.move =
        dataclass(ClassBuilder(module, "FunctionMove", py::make_tuple(made.update))
                      .qualname("FunctionObject.Move")
                      .doc("Gives a function whose text moved in its file the new line numbers.")
                      .attr("name", py::str("Move"))
                      .classmethod(
                          "applies",
                          [](py::object, py::object old, py::object new_node) {
                              return move_applies(old, new_node);
                          },
                          py::arg("old"), py::arg("new"))
                      .build());

    made.add = dataclass(
        ClassBuilder(module, "FunctionAdd", py::make_tuple(reload_object.attr("Add")))
            .qualname("FunctionObject.Add")
            .doc("Runs a new definition in the live module, with its globals and the file's lines.")
            .annotation("obj", any)
            .method("execute", &function_add_execute, py::arg("executed"))
            .method("undo", &undo_binding)
            .build());

    made.deep_update = dataclass(
        ClassBuilder(module, "FunctionDeepUpdate", py::make_tuple(reload_object.attr("DeepUpdate")))
            .qualname("FunctionObject.DeepUpdate")
            .doc(
                "Replaces the function everywhere it is held by one built against the live module.")
            .method("execute", &function_deep_update_execute, py::arg("executed"))
            .classmethod(
                "applies",
                [](py::object, py::object old, py::object new_node) {
                    return deep_update_applies(old, new_node);
                },
                py::arg("old"), py::arg("new"))
            .build());
    FunctionTests& tests = function_tests();
    tests.deep_applies = made.deep_update.attr("__dict__")["applies"];
    objects::note_operation(
        made.deep_update, objects::node_names().applies,
        reinterpret_cast<void*>(static_cast<objects::NodeTest>(&deep_update_applies)));
    tests.move_applies = made.move.attr("__dict__")["applies"];
    tests.update_applies = made.update.attr("__dict__")["applies"];
    return made;
}

// The operations a function kind takes from its row of kFunctionKinds.
ClassBuilder& function_strategy(ClassBuilder& builder, const FunctionKind& kind) {
    Recognise how = kind.recognise;
    Fetch fetch = kind.fetch;
    // Each row's test starts with the member's type, but the extractor's.
    objects::TypeGate gate = how == Recognise::extractor ? nullptr
                             : how == Recognise::cache   ? &lru_wrapper_type
                                                         : &function_type;
    objects::KindTest test = [how](py::object, py::object obj_name, py::object py_obj,
                                   py::object parent) {
        return recognises(how, obj_name, py_obj, parent);
    };
    builder.attr("is_kind_of",
                 gate != nullptr ? objects::kind_test(test, gate) : objects::kind_test(test));
    builder.method("wrapper_chain",
                   [fetch](py::object self) { return chain_or_raise(self, fetch); });
    builder.method("get_function", fetch == Fetch::itself    ? &fetched_function<Fetch::itself>
                                   : fetch == Fetch::descent ? &fetched_function<Fetch::descent>
                                                             : &fetched_function<Fetch::stored>);
    if (fetch == Fetch::descent) {
        if (how == Recognise::cache)
            builder.classmethod(
                "unwrap", [](py::object, py::object obj) { return unwrap_cache(obj); },
                py::arg("obj"));
        else
            builder.classmethod(
                "unwrap", [](py::object, py::object obj) { return unwrap_closure(obj); },
                py::arg("obj"));
    } else if (fetch == Fetch::stored) {
        builder.classmethod(
            "unwrap", [](py::object, py::object obj) { return unwrap_closure(obj); },
            py::arg("obj"));
    }
    return builder;
}

py::object build_function(py::module_& module, py::object symbolic_object,
                          const FunctionActions& actions, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    const FunctionKind& kind = kFunctionKinds[0];
    ClassBuilder builder(module, kind.name, py::make_tuple(symbolic_object));
    builder.doc("A function bound at module level under its own name, patched in place.")
        .attr("Update", actions.update)
        .attr("Move", actions.move)
        .attr("Add", actions.add)
        .attr("DeepUpdate", actions.deep_update)
        .annotation("initial_code", any)
        .attr("initial_code", field(py::arg("init") = false, py::arg("default") = py::none()))
        .attr("type_name", py::str(kind.type_name))
        .method("__post_init__", &function_post_init)
        .method("record_code", &record_code)
        .method("get_code", &function_code)
        // "__annotations__" and "__doc__" last: a changed annotation or
        // docstring alone is an update, and help() and get_type_hints must
        // answer from the new text.
        .method("patched_attributes",
                [](py::object) {
                    py::list names;
                    for (const char* name : {"__code__", "__defaults__", "__kwdefaults__",
                                             "__annotations__", "__doc__"})
                        names.append(py::str(name));
                    return names;
                })
        .method(
            "copy_attributes",
            [](py::object self, py::object source, py::object names) {
                py::object target = self.attr("get_function")();
                for (py::handle name : names) {
                    if (!py::hasattr(source, name)) continue;
                    py::object value = py::getattr(source, name);
                    if (PyUnicode_Check(name.ptr()) &&
                        PyUnicode_CompareWithASCIIString(name.ptr(), "__annotations__") == 0) {
                        value = objects::annotations_to_take(py::getattr(target, name), value);
                        if (!value) continue;
                    }
                    check(PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()));
                }
            },
            py::arg("source"), py::arg("names"))
        .method("has_code", &has_code)
        .method(
            "equals",
            [](py::object self, py::object other) { return function_equals(self, other); },
            py::arg("other"))
        .method(
            "differs_from",
            [](py::object self, py::object other) { return !function_equals(self, other); },
            py::arg("other"))
        // A function kind compares with whatever the name now holds: a
        // non-function is a deep update.
        .method("takes_counterpart", &function_takes_counterpart, py::arg("new"))
        .method("compare", &function_compare, py::arg("new"))
        .method("delete_actions",
                [](py::object self) -> py::list {
                    delete_function(self);
                    return py::list();
                })
        .method("rebind", &function_rebind, py::arg("container"))
        .method("function_id",
                [](py::object self) {
                    return py::reinterpret_steal<py::object>(
                        check(PyLong_FromVoidPtr(py::object(self.attr("get_function")()).ptr())));
                })
        .method(
            "denotes_same_function",
            [](py::object self, py::object name, py::object py_obj) {
                py::object parent = objects::get(self, objects::node_names().par);
                if (!truthy(py::type::of(self).attr("is_kind_of")(py::arg("obj_name") = name,
                                                                  py::arg("py_obj") = py_obj,
                                                                  py::arg("parent") = parent)))
                    return false;
                py::object made = py::type::of(self).attr("create")(py::arg("obj_name") = name,
                                                                    py::arg("py_obj") = py_obj,
                                                                    py::arg("parent") = parent);
                if (made.is_none() || !is_function_node(made)) return false;
                return py::object(made.attr("get_function")()).is(self.attr("get_function")());
            },
            py::arg("name"), py::arg("py_obj"))
        .classmethod("find_by_code", &find_by_code, py::arg("container"), py::arg("code"))
        .method("parameter_names",
                [](py::object self) {
                    py::object signature =
                        cached_import("inspect").attr("signature")(self.attr("get_function")());
                    return py::list(signature.attr("parameters").attr("keys")());
                })
        .method("first_line",
                [](py::object self) { return self.attr("get_code")().attr("co_firstlineno"); })
        .classmethod("kind_rank", [](py::object) { return 10; })
        .classmethod("parent_kind", [](py::object) { return module_kind_only(); })
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Function"); });
    function_strategy(builder, kind);
    py::object built = builder.build();
    function_tests().differs_from = built.attr("__dict__")["differs_from"];
    objects::note_compare(built, &function_compare);
    objects::note_takes_counterpart(built, &function_takes_counterpart);
    note_function_operations(built, kind);
    const objects::NodeNames& names = objects::node_names();
    objects::note_operation(built, names.has_code,
                            reinterpret_cast<void*>(static_cast<objects::NodeGet>(&has_code)));
    objects::note_operation(built, names.get_code,
                            reinterpret_cast<void*>(static_cast<objects::NodeGet>(&function_code)));
    objects::note_operation(built, names.record_code,
                            reinterpret_cast<void*>(static_cast<objects::NodeGet>(&record_code)));
    objects::note_operation(
        built, names.post_init,
        reinterpret_cast<void*>(static_cast<objects::NodeGet>(&function_post_init)));
    return built;
}

// A kind of the function family: its row's strategy, type name, rank and
// public class, over `bases`.
py::object build_function_variant(py::module_& module, const FunctionKind& kind, py::tuple bases,
                                  const char* doc) {
    ClassBuilder builder(module, kind.name, bases);
    builder.doc(doc).attr("type_name", py::str(kind.type_name));
    const char* public_name = kind.public_name;
    int rank = kind.rank;
    if (rank != 0) builder.classmethod("kind_rank", [rank](py::object) { return rank; });
    builder.method("public_kind",
                   [public_name](py::object self) { return public_kind_of(self, public_name); });
    function_strategy(builder, kind);
    py::object built = builder.build();
    note_function_operations(built, kind);
    return built;
}

// A kind's recogniser: the class operation is_kind_of(obj_name, py_obj,
// parent=None) over `test`.
using Recogniser = bool (*)(py::object cls, py::object obj_name, py::object py_obj,
                            py::object parent);

py::object recogniser(Recogniser test) { return objects::kind_test(test); }
py::object recogniser(Recogniser test, objects::TypeGate gate) {
    return objects::kind_test(test, gate);
}

// --- references, variables, dictionaries --------------------------------------

// What a reference stands for once rebound: its target's object, or, for a
// list or dictionary of the new tree, the live one at the same place, which
// keeps its identity through the reload (`N = L` added binds the live L).
py::object live_counterpart(py::object target, py::object container) {
    KindsState& state = kinds();
    bool keeps_identity = is_a(target, state.list) || is_a(target, state.dictionary);
    py::object module_node = objects::get(container, objects::node_names().mod);
    if (keeps_identity && !module_node.is_none() &&
        !py::object(objects::get(target, objects::node_names().mod)).is(module_node)) {
        py::object live = module_node.attr("find_by_path")(target.attr("relative_name"));
        if (!live.is_none() && py::type::of(live).is(py::type::of(target)))
            return objects::get(live, objects::node_names().py_obj);
    }
    return objects::get(target, objects::node_names().py_obj);
}

py::object build_reference(py::module_& module, py::object reload_object, py::object field) {
    py::object any = cached_import("typing").attr("Any");
    return ClassBuilder(module, "ReferenceObject", py::make_tuple(reload_object))
        .doc("A second name for an object that another node of the tree already stands for.")
        .attr("type_name", py::str("Reference"))
        .annotation("target", any)
        .attr("target", field(py::arg("init") = false, py::arg("default") = py::none()))
        .method("__post_init__",
                [reload_object](py::object self) {
                    reload_object.attr("__post_init__")(self);
                    py::object parent = objects::get(self, objects::node_names().par);
                    require(!parent.is_none());
                    py::object target = objects::find_by_object(
                        parent, objects::get(self, objects::node_names().py_obj));
                    require(!target.is_none());
                    self.attr("target") = target;
                })
        .attr("is_kind_of",
              recogniser([](py::object cls, py::object, py::object py_obj, py::object parent) {
                  if (parent.is_none() || !truthy(parent)) return false;
                  if (objects::is_primitive_for(cls, py_obj)) return false;
                  return !objects::find_by_object(parent, py_obj).is_none();
              }))
        .classmethod("parent_kind", [](py::object) { return container_kind_only(); })
        .classmethod("kind_rank", [](py::object) { return 10000; })
        .method(
            "rebind",
            [](py::object self, py::object container) {
                py::object target = self.attr("target");
                std::unordered_set<PyObject*>& running = kinds().rebinding;
                if (running.insert(self.ptr()).second) {
                    try {
                        target.attr("rebind")(container);
                    } catch (...) {
                        running.erase(self.ptr());
                        throw;
                    }
                    running.erase(self.ptr());
                }
                self.attr("py_obj") = live_counterpart(target, container);
            },
            py::arg("container"))
        .build();
}

py::list variable_parents() {
    KindsState& state = kinds();
    py::list result;
    result.append(package_kind("ModuleObject", true));
    result.append(state.list);
    result.append(state.tuple);
    result.append(state.dictionary);
    // The class kind lands with the member kinds, after this module.
    py::object class_kind = package_kind("ClassObject", false);
    if (class_kind) result.append(class_kind);
    return result;
}

py::object build_variable(py::module_& module, py::object reload_object) {
    return ClassBuilder(module, "VariableObject", py::make_tuple(reload_object))
        .doc("Any other value bound to a name: rebound when the value changed.")
        .attr("type_name", py::str("Variable"))
        .classmethod("parent_kind", [](py::object) { return variable_parents(); })
        .attr("is_kind_of", recogniser([](py::object, py::object obj_name, py::object, py::object) {
                  return variable_is_kind_of(obj_name);
              }))
        .classmethod("kind_rank", [](py::object) { return 5; })
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Variable"); })
        .build();
}

py::object build_mocked(py::module_& module, py::object variable) {
    return ClassBuilder(module, "MockedFunctionObject", py::make_tuple(variable))
        .doc("A function bound under a name other than its own: rebound like a variable.")
        .attr("type_name", py::str("MockedFunction"))
        .attr("is_kind_of", recogniser(
                                [](py::object, py::object obj_name, py::object py_obj, py::object) {
                                    if (!is_function(py_obj)) return false;
                                    py::object name = py::reinterpret_borrow<py::object>(
                                        cpython::function_name(py_obj.ptr()));
                                    return !equal(name, PyUnicode_Check(obj_name.ptr())
                                                            ? obj_name
                                                            : py::object(py::str(obj_name)));
                                },
                                &function_type))
        .classmethod("kind_rank", [](py::object) { return 11; })
        .method("public_kind",
                [](py::object self) { return public_kind_of(self, "MockedFunction"); })
        .build();
}

py::object key_display_name(py::handle key) {
    return py::repr(key).attr("replace")(".", "_").attr("replace")("'", "\"");
}

py::object build_all_names(py::module_& module, py::object reload_object) {
    return ClassBuilder(module, "AllListObject", py::make_tuple(reload_object))
        .doc("A module's __all__: rebound to the new value, then the star importers reload.")
        .attr("type_name", py::str("All"))
        .classmethod("parent_kind", [](py::object) { return module_kind_only(); })
        .attr("is_kind_of", recogniser([](py::object, py::object obj_name, py::object, py::object) {
                  if (PyUnicode_Check(obj_name.ptr()))
                      return PyUnicode_CompareWithASCIIString(obj_name.ptr(), "__all__") == 0;
                  return equal(py::str(obj_name), py::str("__all__"));
              }))
        .classmethod("kind_rank", [](py::object) { return 80; })
        .method(
            "takes_counterpart",
            [](py::object, py::object new_node) { return is_a(new_node, kinds().all_names); },
            py::arg("new"))
        .method(
            "compare",
            [](py::object self, py::object new_node) {
                require(is_a(new_node, kinds().all_names));
                py::list actions;
                if (equal(objects::get(new_node, objects::node_names().py_obj),
                          objects::get(self, objects::node_names().py_obj)))
                    return actions;
                actions.append(
                    self.attr("Update")(py::arg("obj") = self, py::arg("new") = new_node));
                for (py::handle action : self.attr("importer_updates")()) actions.append(action);
                return actions;
            },
            py::arg("new"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "All"); })
        .build();
}

py::object build_dictionary(py::module_& module, py::object container, py::object reload_object,
                            py::object field) {
    py::object any = cached_import("typing").attr("Any");
    return ClassBuilder(module, "DictionaryObject", py::make_tuple(container))
        .doc(
            "A dictionary whose entries are followed one by one; the live dict keeps its identity.")
        .attr("type_name", py::str("Dictionary"))
        .annotation("sym", any)
        .attr("sym", field(py::arg("init") = false, py::arg("default") = py::none()))
        .method("__post_init__",
                [container](py::object self) {
                    container.attr("__post_init__")(self);
                    if (is_a(objects::get(self, objects::node_names().par), kinds().dictionary))
                        self.attr("name") =
                            key_display_name(objects::get(self, objects::node_names().obj_name));
                })
        .classmethod("parent_kind", [](py::object) { return container_kind_only(); })
        .attr("is_kind_of", recogniser([](py::object, py::object, py::object py_obj,
                                          py::object) { return PyDict_Check(py_obj.ptr()) != 0; },
                                       &dict_type))
        .classmethod("kind_rank", [](py::object) { return 30; })
        .method("members",
                [](py::object self) { return objects::get(self, objects::node_names().py_obj); })
        // Children are keyed by the real key: "a.b" and "a_b", 1 and 1.5 are
        // distinct entries though their display names may meet.
        .method(
            "add_child",
            [container](py::object self, py::object child) {
                if (child.is_none()) {
                    container.attr("add_child")(self, child);
                    return;
                }
                objects::get(self, objects::node_names().children)[objects::get(
                    child, objects::node_names().obj_name)] = child;
            },
            py::arg("child"))
        // A dictionary the new source made holds live objects once rebound,
        // as a list does: its entries are rebound into it.
        .method(
            "rebind",
            [reload_object](py::object self, py::object container) {
                reload_object.attr("rebind")(self, container);
                py::object live = objects::get(self, objects::node_names().py_obj);
                for (py::handle child : py::list(
                         objects::get(self, objects::node_names().children).attr("values")())) {
                    child.attr("rebind")(container);
                    live[objects::get(child, objects::node_names().obj_name)] =
                        objects::get(child, objects::node_names().py_obj);
                }
            },
            py::arg("container"))
        .method(
            "install_child",
            [](py::object self, py::object child) {
                child.attr("rebind")(self);
                objects::get(self, objects::node_names().py_obj)[objects::get(
                    child, objects::node_names().obj_name)] =
                    objects::get(child, objects::node_names().py_obj);
            },
            py::arg("child"))
        .method(
            "uninstall_child",
            [](py::object self, py::object child) {
                objects::get(self, objects::node_names().py_obj)
                    .attr("__delitem__")(objects::get(child, objects::node_names().obj_name));
            },
            py::arg("child"))
        .method(
            "holds_child",
            [](py::object self, py::object child) {
                py::object current =
                    objects::get(self, objects::node_names().py_obj)
                        .attr("get")(objects::get(child, objects::node_names().obj_name),
                                     missing());
                return current.is(objects::get(child, objects::node_names().py_obj));
            },
            py::arg("child"))
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Dictionary"); })
        .build();
}

py::object build_dictionary_item(py::module_& module, py::object variable) {
    return ClassBuilder(module, "DictionaryItemObject", py::make_tuple(variable))
        .doc("One entry of a dictionary node, named by the display form of its key.")
        .attr("type_name", py::str("DictionaryItem"))
        .method("__post_init__",
                [variable](py::object self) {
                    variable.attr("__post_init__")(self);
                    self.attr("name") =
                        key_display_name(objects::get(self, objects::node_names().obj_name));
                })
        .classmethod(
            "key_display_name", [](py::object, py::object key) { return key_display_name(key); },
            py::arg("key"))
        .classmethod("parent_kind",
                     [](py::object) {
                         py::list result;
                         result.append(kinds().dictionary);
                         return result;
                     })
        .classmethod("kind_rank", [](py::object) { return 20; })
        // Users of an entry are users of its dictionary.
        .method("qualified_name",
                [](py::object self) {
                    return objects::get(self, objects::node_names().par).attr("qualified_name")();
                })
        .build();
}

// --- imports ----------------------------------------------------------------------

void import_add_execute(py::object self, py::object executed) {
    // Recorded first, so that a rebind that fails is still undone.
    self.attr("record_executed")(executed);
    py::object node = self.attr("obj");
    py::object live_module = objects::get(self, objects::node_names().par).attr("mod");
    node.attr("rebind")(live_module);
    // The module itself: `from pkg import json` binds pkg.json, which
    // sys.modules holds under its own name.
    py::object imported = objects::get(node, objects::node_names().py_obj);
    py::object name = optional_attr(imported, "__name__");
    py::object modules = cached_import("sys").attr("modules");
    py::object bound = name ? modules.attr("get")(name, imported) : imported;
    py::object globals = objects::get(live_module, objects::node_names().py_obj).attr("__dict__");
    py::object binding = objects::get(node, objects::node_names().obj_name);
    remember_binding(self, globals, binding);
    globals[binding] = bound;
    py::setattr(self, "bound", bound);
}

py::object build_import(py::module_& module, py::object reload_object) {
    py::object add = ClassBuilder(module, "ImportAdd", py::make_tuple(reload_object.attr("Add")))
                         .qualname("ImportObject.Add")
                         .doc("Binds a module that only the new source imports in the live module.")
                         .method("execute", &import_add_execute, py::arg("executed"))
                         .method("undo", &undo_binding)
                         .build();
    return ClassBuilder(module, "ImportObject", py::make_tuple(reload_object))
        .doc("A module object bound at module level: rebound when the name denotes another module.")
        .attr("type_name", py::str("Import"))
        .attr("Add", add)
        .attr("is_kind_of", recogniser([](py::object, py::object, py::object py_obj,
                                          py::object) { return PyModule_Check(py_obj.ptr()) != 0; },
                                       &module_type))
        .classmethod("parent_kind", [](py::object) { return module_kind_only(); })
        .classmethod("kind_rank", [](py::object) { return 20000; })
        .method(
            "takes_counterpart",
            [](py::object, py::object new_node) { return is_a(new_node, kinds().import_kind); },
            py::arg("new"))
        .method(
            "compare",
            [](py::object self, py::object new_node) {
                require(is_a(new_node, kinds().import_kind));
                py::list actions;
                if (py::object(objects::get(new_node, objects::node_names().py_obj))
                        .is(objects::get(self, objects::node_names().py_obj)))
                    return actions;
                actions.append(
                    self.attr("Update")(py::arg("obj") = self, py::arg("new") = new_node));
                for (py::handle action : self.attr("find_modules_using_name")())
                    actions.append(action);
                return actions;
            },
            py::arg("new"))
        // An import the new source dropped leaves its binding alone.
        .method("delete_actions", [](py::object) { return py::list(); })
        .method("public_kind", [](py::object self) { return public_kind_of(self, "Import"); })
        .build();
}

// --- sequences ----------------------------------------------------------------------

// The node's elements after each child's rebind against `container`, by
// position. An element with no node is kept as it is, and one that is the
// sequence itself becomes `self_value`: the live sequence, once the values
// go into it.
py::list rebound_elements(py::object node, py::object container, py::handle self_value) {
    py::object sequence = objects::get(node, objects::node_names().py_obj);
    py::object children = objects::get(node, objects::node_names().children);
    py::list values;
    Py_ssize_t count = py::len(sequence);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object element = sequence[py::int_(i)];
        py::str key = py::str(py::int_(i));
        if (children.contains(key)) {
            py::object child = children[key];
            child.attr("rebind")(container);
            values.append(objects::get(child, objects::node_names().py_obj));
        } else if (element.is(sequence)) {
            values.append(self_value);
        } else {
            values.append(element);
        }
    }
    return values;
}

void refill(py::object live, py::handle values) {
    live.attr("clear")();
    live.attr("extend")(values);
}

// A tuple of the node's rebound elements, of the tuple's own type (the
// class rebind switched a sandbox named tuple to the live class first).
py::object rebuilt_tuple(py::object node, py::object container) {
    py::object values =
        rebound_elements(node, container, objects::get(node, objects::node_names().py_obj));
    py::object type = py::type::of(objects::get(node, objects::node_names().py_obj));
    if (type.is(py::type::of(py::tuple()))) return py::tuple(values);
    py::object make = optional_attr(type, "_make");
    if (make) return make(values);
    return type(values);
}

bool same_elements(py::handle first, py::handle second) {
    if (!py::type::of(first).is(py::type::of(second))) return false;
    Py_ssize_t count = PyTuple_GET_SIZE(first.ptr());
    if (count != PyTuple_GET_SIZE(second.ptr())) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(first.ptr(), i) != PyTuple_GET_ITEM(second.ptr(), i)) return false;
    }
    return true;
}

bool holds_element(py::object self, py::object child) {
    py::object sequence = objects::get(self, objects::node_names().py_obj);
    py::object index = py::int_(objects::get(child, objects::node_names().name));
    if (index.cast<Py_ssize_t>() >= static_cast<Py_ssize_t>(py::len(sequence))) return false;
    return py::object(sequence[index]).is(objects::get(child, objects::node_names().py_obj));
}

struct Sequences {
    py::object iterable, list, tuple;
};

Sequences build_sequences(py::module_& module, py::object container, py::object reload_object) {
    py::object abc = cached_import("abc").attr("ABC");
    Sequences made;

    py::object iterable_update =
        ClassBuilder(module, "IterableUpdate", py::make_tuple(container.attr("Update")))
            .qualname("IterableObject.Update")
            .doc("Refills the live list in place with the new contents: it keeps its identity.")
            .method(
                "execute",
                [](py::object self, py::object executed) {
                    self.attr("record_executed")(executed);
                    py::object old = self.attr("obj");
                    py::object live = objects::get(old, objects::node_names().py_obj);
                    // A copy: py::list of a list would be the list itself.
                    py::setattr(
                        self, "saved_items",
                        py::reinterpret_steal<py::list>(check(PySequence_List(live.ptr()))));
                    py::object new_node = self.attr("new");
                    // A new list that held itself holds the live list there.
                    py::list values = rebound_elements(
                        new_node, objects::get(old, objects::node_names().mod), live);
                    refill(live, values);
                },
                py::arg("executed"))
            .build();
    made.iterable =
        ClassBuilder(module, "IterableObject", py::make_tuple(container, abc))
            .doc("The base of the sequence kinds: children are the elements, by position.")
            .attr("abstract_kind", py::bool_(true))
            .attr("type_name", py::str("Iterable"))
            .attr("Update", iterable_update)
            .classmethod("parent_kind", [](py::object) { return container_kind_only(); })
            .method("members",
                    [](py::object self) {
                        py::dict result;
                        Py_ssize_t i = 0;
                        for (py::handle element : objects::get(self, objects::node_names().py_obj))
                            result[py::str(py::int_(i++))] = element;
                        return result;
                    })
            .method("holds_child", &holds_element, py::arg("child"))
            .method("public_kind", [](py::object self) { return public_kind_of(self, "Iterable"); })
            .build();

    py::object list_update =
        ClassBuilder(module, "ListUpdate", py::make_tuple(iterable_update))
            .qualname("ListObject.Update")
            .doc("The list update; undo puts the saved contents back into the same list.")
            // The execute never rebinds the parent's attribute, so undo only
            // refills the list.
            .method("undo",
                    [](py::object self) {
                        py::object saved = optional_attr(self, "saved_items");
                        if (!saved) return;
                        refill(self.attr("obj").attr("py_obj"), saved);
                    })
            .build();
    made.list =
        ClassBuilder(module, "ListObject", py::make_tuple(made.iterable))
            .doc("A list: patched in place, so every holder sees the new contents.")
            .attr("type_name", py::str("List"))
            .attr("Update", list_update)
            .attr("is_kind_of",
                  recogniser([](py::object, py::object, py::object py_obj,
                                py::object) { return PyList_Check(py_obj.ptr()) != 0; },
                             &list_type))
            .method(
                "rebind",
                [](py::object self, py::object container) {
                    py::object live = objects::get(self, objects::node_names().py_obj);
                    refill(live, rebound_elements(self, container, live));
                },
                py::arg("container"))
            .method(
                "compare",
                [](py::object self, py::object new_node) {
                    require(is_a(new_node, kinds().list));
                    py::list actions = self.attr("update_actions")(py::arg("new") = new_node);
                    if (py::len(actions) != 0) {
                        for (py::handle action : self.attr("find_modules_using_name")())
                            actions.append(action);
                    }
                    return actions;
                },
                py::arg("new"))
            .method("public_kind", [](py::object self) { return public_kind_of(self, "List"); })
            .build();

    py::object tuple_deep_update =
        ClassBuilder(module, "TupleDeepUpdate", py::make_tuple(container.attr("DeepUpdate")))
            .qualname("TupleObject.DeepUpdate")
            .doc("Replaces the old tuple everywhere it is held by the rebuilt new one.")
            .build();
    made.tuple =
        ClassBuilder(module, "TupleObject", py::make_tuple(made.iterable))
            .doc("A tuple: a changed one replaces the old one wherever it is held.")
            .attr("type_name", py::str("Tuple"))
            .attr("DeepUpdate", tuple_deep_update)
            .attr("is_kind_of",
                  recogniser([](py::object, py::object, py::object py_obj,
                                py::object) { return PyTuple_Check(py_obj.ptr()) != 0; },
                             &tuple_type))
            .method(
                "rebind",
                [reload_object](py::object self, py::object container) {
                    reload_object.attr("rebind")(self, container);
                    // Kept only when every element is the very object the
                    // rebind gave: an element rebound to its live object
                    // (a function, an instance) makes the tuple the rebuilt
                    // one, of the same type.
                    py::object rebuilt = rebuilt_tuple(self, container);
                    if (!same_elements(objects::get(self, objects::node_names().py_obj), rebuilt))
                        self.attr("py_obj") = rebuilt;
                },
                py::arg("container"))
            .method(
                "compare",
                [reload_object](py::object self, py::object new_node) {
                    require(is_a(new_node, kinds().tuple));
                    py::list actions;
                    // Rebound against the live parent, as a list
                    // update does: the deep update installs live
                    // objects, never the sandbox's.
                    py::object parent = objects::get(self, objects::node_names().par);
                    reload_object.attr("rebind")(new_node, parent);
                    py::object rebuilt = rebuilt_tuple(new_node, parent);
                    if (objects::values_unchanged(objects::get(self, objects::node_names().py_obj),
                                                  rebuilt))
                        return actions;
                    new_node.attr("py_obj") = rebuilt;
                    actions.append(
                        self.attr("DeepUpdate")(py::arg("obj") = self, py::arg("new") = new_node));
                    return actions;
                },
                py::arg("new"))
            .method("public_kind", [](py::object self) { return public_kind_of(self, "Tuple"); })
            .build();
    return made;
}

// --- the module ---------------------------------------------------------------------

// A mixin answers for itself as its row says, so that code asking the mixin
// directly (ClosureFunctionObject.unwrap(f)) gets the same answer as the
// kinds built on it.
py::object build_mixin(py::module_& module, const FunctionKind& row, py::object base,
                       const char* doc) {
    ClassBuilder builder(module, row.name, py::make_tuple(base));
    builder.doc(doc);
    int rank = row.rank;
    if (rank != 0) builder.classmethod("kind_rank", [rank](py::object) { return rank; });
    function_strategy(builder, row);
    return builder.build();
}

}  // namespace

py::object module_syntax_tree(py::object parsed) { return module_tree(parsed); }

py::list wrapped_function_chain(py::object node, py::object start) {
    DescentHint hint = hint_of(node);
    return descend(std::move(start), &hint);
}

namespace {

const FunctionKind& function_row(const char* row) {
    auto find = [row](const auto& table) -> const FunctionKind* {
        for (const FunctionKind& kind : table) {
            if (std::string(kind.name) == row) return &kind;
        }
        return nullptr;
    };
    const FunctionKind* kind = find(kFunctionKinds);
    if (kind == nullptr) kind = find(kMixins);
    if (kind == nullptr) throw std::invalid_argument(std::string("no function kind named ") + row);
    return *kind;
}

}  // namespace

void add_function_strategy(ClassBuilder& builder, const char* row) {
    function_strategy(builder, function_row(row));
}

void note_function_strategy(py::handle cls, const char* row) {
    note_function_operations(cls, function_row(row));
}

void register_object_kinds(py::module_& package) {
    py::module_ module = make_submodule(
        package, "object_kinds", "The kinds of live objects a module holds, and their updates.");
    py::module_ model = import_submodule("reload_model.object_model");
    py::object field = dataclass_field();
    py::object dataclass = dataclass_maker()(py::arg("repr") = false);
    KindsState& state = kinds();
    state.missing = builtins().attr("object")();
    state.reload_object = model.attr("ReloadObject");
    state.container = model.attr("ObjectContainer");
    state.symbolic_container = model.attr("SymbolicContainer");
    state.symbolic_object = model.attr("SymbolicObject");
    state.deep_update_name =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("DeepUpdate")));
    state.move_name = py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("Move")));
    state.update_name =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("Update")));
    py::object node = model.attr("ObjectNode");
    py::object symbolic_object = model.attr("SymbolicObject");

    py::object reference = dataclass(build_reference(module, state.reload_object, field));
    FunctionActions actions = build_function_actions(module, dataclass, field, state.reload_object);
    state.function = dataclass(build_function(module, symbolic_object, actions, field));

    // Each kind built on the mixins takes its operations from its own row,
    // whatever its class order.
    py::object closure_mixin =
        build_mixin(module, kMixins[0], node, "Finds the function a decorator's closure wraps.");
    py::object extractor_mixin = build_mixin(module, kMixins[1], closure_mixin,
                                             "Finds the function a callable object stores.");
    py::object cache_mixin = build_mixin(module, kMixins[2], closure_mixin,
                                         "Sees through a functools.lru_cache wrapper.");
    py::object decorated_closure = dataclass(build_function_variant(
        module, kFunctionKinds[1], py::make_tuple(closure_mixin, state.function),
        "A decorator's wrapper function: the function behind it is patched."));
    py::object decorated_callable = dataclass(build_function_variant(
        module, kFunctionKinds[2], py::make_tuple(extractor_mixin, state.function),
        "A callable object a decorator made of a def: the function it stores is patched."));
    py::object cached = dataclass(build_function_variant(
        module, kFunctionKinds[3], py::make_tuple(cache_mixin, decorated_closure),
        "A functools.lru_cache wrapper: the cached function is patched and the cache cleared."));
    py::object function_kind = state.function;
    state.lambda =
        build_function_variant(module, kFunctionKinds[4], py::make_tuple(state.function),
                               "A lambda bound to a name: patched in place, compared by text.");
    // The lambda's compare: another lambda by the update test only; a def
    // that took its name by the function kind's compare.
    state.lambda.attr("compare") = as_instance_method(py::cpp_function(
        [function_kind](py::object self, py::object new_node) -> py::list {
            if (!is_a(new_node, kinds().lambda))
                return function_kind.attr("compare")(self, new_node);
            py::list result;
            py::object update = self.attr("Update");
            if (truthy(update.attr("applies")(self, new_node)))
                result.append(update(self, new_node));
            return result;
        },
        py::name("compare"), py::arg("self"), py::arg("new")));
    // Ten above the next class in the order: a lambda method ranks ten
    // above the method kind it is combined with.
    state.lambda.attr("kind_rank") = builtins().attr("classmethod")(py::cpp_function(
        [](py::object cls) {
            py::object next = builtins().attr("super")(kinds().lambda, cls);
            return next.attr("kind_rank")().cast<int>() + 10;
        },
        py::name("kind_rank"), py::arg("cls")));
    state.lambda.attr("takes_counterpart") = as_instance_method(
        py::cpp_function([](py::object, py::object new_node) { return is_function_node(new_node); },
                         py::name("takes_counterpart"), py::arg("self"), py::arg("new")));
    state.lambda = dataclass(state.lambda);

    state.variable = dataclass(build_variable(module, state.reload_object));
    py::object mocked = dataclass(build_mocked(module, state.variable));
    state.all_names = dataclass(build_all_names(module, state.reload_object));
    state.dictionary =
        dataclass(build_dictionary(module, state.container, state.reload_object, field));
    py::object item = dataclass(build_dictionary_item(module, state.variable));
    state.import_kind = dataclass(build_import(module, state.reload_object));
    py::object abc = cached_import("abc").attr("ABC");
    py::object framework_value = dataclass(
        ClassBuilder(module, "FrameworkValueObject", py::make_tuple(state.reload_object, abc))
            .doc("The base of the value kinds that framework plug-ins add.")
            .attr("abstract_kind", py::bool_(true))
            .classmethod("kind_rank", [](py::object) { return 100; })
            .build());
    Sequences sequences = build_sequences(module, state.container, state.reload_object);
    py::object iterable = dataclass(sequences.iterable);
    state.list = dataclass(sequences.list);
    state.tuple = dataclass(sequences.tuple);

    module.attr("ReferenceObject") = reference;
    module.attr("FunctionObject") = state.function;
    module.attr("ClosureFunctionObject") = closure_mixin;
    module.attr("DecoratedClosureObject") = decorated_closure;
    module.attr("WrappedFunctionExtractor") = extractor_mixin;
    module.attr("DecoratedCallableObject") = decorated_callable;
    module.attr("LruCacheWrapperObject") = cache_mixin;
    module.attr("CachedFunctionObject") = cached;
    module.attr("LambdaObject") = state.lambda;
    module.attr("VariableObject") = state.variable;
    module.attr("MockedFunctionObject") = mocked;
    module.attr("AllListObject") = state.all_names;
    module.attr("DictionaryObject") = state.dictionary;
    module.attr("DictionaryItemObject") = item;
    module.attr("ImportObject") = state.import_kind;
    module.attr("FrameworkValueObject") = framework_value;
    module.attr("IterableObject") = iterable;
    module.attr("ListObject") = state.list;
    module.attr("TupleObject") = state.tuple;
    set_all(module,
            {"ReferenceObject", "FunctionObject", "CachedFunctionObject", "LambdaObject",
             "DictionaryObject", "DictionaryItemObject", "VariableObject", "AllListObject",
             "ImportObject", "FrameworkValueObject", "IterableObject", "ListObject", "TupleObject",
             "DecoratedClosureObject", "MockedFunctionObject", "DecoratedCallableObject"});
}

}  // namespace ts
