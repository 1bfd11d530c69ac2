#include "source/parsed_module.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "context/logging_facility.hpp"
#include "context/lookup.hpp"
#include "source/key_store.hpp"
#include "source/pure/reuse_plan.hpp"
#include "source/registry.hpp"
#include "source/source_file.hpp"
#include "source/spans.hpp"
#include "support/dataclass.hpp"
#include "support/held_lock.hpp"
#include "support/pybind_private.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::source {

namespace {

using pybind_private::is_new_style_constructor;
using pybind_private::value_and_holder;

// SourceProcessErrors swallowed on this thread so far. A module whose
// processing saw the count move (its own cycle, or one in a module it
// processed on demand) has a tree cut short by the cycle and is not stored.
thread_local std::uint64_t swallowed_cycles = 0;

py::module_ disk_cache_module() {
    return loaded_module("tessaro.reloader.runtime_utils.disk_cache");
}

// Asked first: masking the path costs more than the record, made for every
// module whose tree is built, and below debug nobody reads it.
void log_debug(const char* what, py::handle path) {
    if (!logs_at(kDebugLevel)) return;
    py::object shown = path_anonymiser().attr("mask_known_folders")(py::str(path));
    shared_logger().attr("debug")(py::str("{}\"{}\"").format(what, shown));
}

// The processing flag for a scope; cleared however the scope ends, so that a
// failed run does not leave later from-imports failing with
// SourceProcessError for the rest of the process.
class ProcessingScope {
public:
    explicit ProcessingScope(ParsedModule& module) : module_(module) { ++module_.processing_depth; }
    ~ProcessingScope() { --module_.processing_depth; }
    ProcessingScope(const ProcessingScope&) = delete;
    ProcessingScope& operator=(const ProcessingScope&) = delete;

private:
    ParsedModule& module_;
};

// Trees are built by one thread at a time. A module's tree may need other
// modules' trees (its import statements), so builds nest in the order in
// which modules import each other, and that order differs between threads:
// the source pass building `a` (which needs `b`) while a reload on another
// thread builds `b` (which needs `a`) would leave each thread waiting for the
// other's module lock for good. And a module being built by another thread
// looked like an import cycle to this one (its `processing` flag), which
// cut this thread's tree short. Every entry that builds (preprocess_module,
// process_module, build_from, build_tree) takes this re-entrant lock before
// any module's lock and before setting a `processing` flag, so module locks
// nest only inside it and the flags seen are this thread's own. A
// threading.RLock: waiting for it lets go of the GIL.
struct TreeBuilding {
    py::object lock;
};

void renew_tree_lock() {
    State::get().slot<TreeBuilding>().lock = cached_import("threading").attr("RLock")();
}

py::object tree_lock() {
    TreeBuilding& building = State::get().slot<TreeBuilding>();
    if (!building.lock) {
        renew_tree_lock();
        // A thread that held it at the fork does not exist in the child.
        cached_import("os").attr("register_at_fork")(
            py::arg("after_in_child") =
                py::cpp_function(&renew_tree_lock, py::name("renew_tree_lock")));
    }
    return building.lock;
}

// The registered ParsedModule of `dotted_name`, looked up without the
// registry's lookup recording: finding a module to build is no use of its
// key. Null when there is none (or the registry is not a SourceRegistry).
ParsedModule* registered_parsed_module(py::handle registry, py::handle dotted_name) {
    py::object names = py::getattr(registry, "paths_by_name", py::none());
    py::object modules = py::getattr(registry, "modules_by_path", py::none());
    if (names.is_none() || modules.is_none()) return nullptr;
    py::object path = names.attr("get")(dotted_name);
    if (path.is_none() || !ts::truthy(path)) return nullptr;
    return native_parsed_module(modules.attr("get")(path));
}

// Runs `work` inside the user-code guard (`logged_error_guard`), looked up
// when it runs.
template <class F>
void user_guarded(F&& work) {
    py::object guard =
        py::module_::import("tessaro.reloader.errors.error_guards").attr("logged_error_guard")();
    guard.attr("__enter__")();
    try {
        work();
    } catch (py::error_already_set& error) {
        py::object value = error.value();
        py::object trace =
            error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
        if (!trace.is_none()) PyException_SetTraceback(value.ptr(), trace.ptr());
        py::object type = py::reinterpret_borrow<py::object>(error.type());
        if (!ts::truthy(guard.attr("__exit__")(type, value, trace))) throw;
        return;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object running_registry() {
    py::object core =
        loaded_module("tessaro.reloader.core_access").attr("core_access").attr("core");
    return core.attr("source_registry");
}

// The module key's own fields beside the key tree's: those of the cache
// entry, then the three sets processing fills, then the files the stored
// tree was copied from.
void init_entry_fields(py::handle key, py::object path, py::object source_bytes,
                       py::object source_mtime) {
    py::dict fields = py::reinterpret_borrow<py::dict>(key.attr("__dict__"));
    fields["path"] = std::move(path);
    fields["from_cache"] = py::bool_(false);
    fields["exported_names"] = py::dict();
    fields["used_names"] = py::set();
    fields["star_imported_modules"] = py::set();
    fields["source_dependencies"] = py::dict();
    disk_cache_module()
        .attr("CacheEntry")
        .attr("__post_init__")(key, std::move(source_bytes), std::move(source_mtime));
}

py::object new_module_key(py::handle cls, py::object path, std::string name,
                          std::string dotted_name, py::object span, std::string kind,
                          py::object source_bytes, py::object source_mtime) {
    auto [object, key] = instantiate<BlockKey>(cls);
    key->init(std::move(name), std::move(dotted_name), std::move(span), std::move(kind));
    init_entry_fields(object, std::move(path), std::move(source_bytes), std::move(source_mtime));
    return std::move(object);
}

py::object md5_hex(py::handle data) {
    return disk_cache_module().attr("CacheEntry").attr("md5_hex")(data);
}

// Whether every file the stored tree copied keys from still holds the bytes
// it held then. The tree of a module that imports from another holds clones
// of that module's exported keys; those go stale with the other file even
// while this one is unchanged. A file that a loaded module was read from is
// judged by the bytes that module kept (the text that ran, which a tree
// built off the import's path must match), other files by the file.
bool dependencies_unchanged(py::handle entry, py::handle registry) {
    py::object dependencies = py::getattr(entry, "source_dependencies", py::none());
    if (!py::isinstance<py::dict>(dependencies)) return true;
    py::module_ os = py::module_::import("os");
    py::object path_class = py::module_::import("pathlib").attr("Path");
    py::object loaded =
        registry.is_none() ? py::object(py::dict()) : registry.attr("modules_by_path");
    for (auto item : py::reinterpret_borrow<py::dict>(dependencies)) {
        py::tuple recorded = py::reinterpret_borrow<py::tuple>(item.second);
        ParsedModule* kept = native_parsed_module(loaded.attr("get")(path_class(item.first)));
        if (kept != nullptr && !kept->source_bytes.is_none()) {
            if (kept->source_mtime.equal(recorded[0])) continue;
            if (!md5_hex(kept->source_bytes).equal(recorded[1])) return false;
            continue;
        }
        try {
            py::object mtime = os.attr("stat")(item.first).attr("st_mtime");
            if (mtime.equal(recorded[0])) continue;
            py::object data = path_class(item.first).attr("read_bytes")();
            if (!md5_hex(data).equal(recorded[1])) return false;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            return false;
        }
    }
    return true;
}

py::object source_process_error() { return model_module().attr("SourceProcessError"); }

// walk_with_parents: every node below a syntax-tree node, depth first and
// parents before children, each linked to its parent through the attribute
// `par` by the time it is yielded. The parser shares one instance of each
// context and operator class (Load, Store, Add, Not, Eq, ...) across all
// trees, so those are yielded without a `par`: one would name whichever
// parent the last walk met.
class ParentWalk {
public:
    explicit ParentWalk(py::object root) {
        py::module_ ast = cached_import("ast");
        iter_child_nodes_ = ast.attr("iter_child_nodes");
        shared_ = py::make_tuple(ast.attr("expr_context"), ast.attr("boolop"), ast.attr("operator"),
                                 ast.attr("unaryop"), ast.attr("cmpop"));
        stack_.push_back(Level{root, iter_child_nodes_(root)});
    }

    py::object next() {
        while (!stack_.empty()) {
            PyObject* child = PyIter_Next(stack_.back().children.ptr());
            if (child == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                stack_.pop_back();
                continue;
            }
            py::object node = py::reinterpret_steal<py::object>(child);
            if (check(PyObject_IsInstance(node.ptr(), shared_.ptr())) == 0) {
                py::setattr(node, "par", stack_.back().parent);
            }
            py::object below = iter_child_nodes_(node);
            stack_.push_back(Level{node, std::move(below)});
            return node;
        }
        throw py::stop_iteration();
    }

private:
    struct Level {
        py::object parent;
        py::object children;  // iterator over the parent's direct children
    };
    py::object iter_child_nodes_;
    py::object shared_;
    std::vector<Level> stack_;
};

// --- the plan of an incremental tree --------------------------------------------

// Views of the UTF-8 text of each line, valid while `lines` holds them: the
// text of an ASCII str is its own data, that of any other is kept by the str
// once made. Copying both texts' lines into strings cost a tenth of a build.
std::vector<std::string_view> utf8_lines(const py::list& lines) {
    std::vector<std::string_view> result;
    const Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    result.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
        if (!PyUnicode_Check(line)) throw py::type_error("source lines must be str");
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(line, &size);
        if (text == nullptr) throw py::error_already_set();
        result.emplace_back(text, static_cast<size_t>(size));
    }
    return result;
}

// `NAME = value` where the value is made of literals alone (numbers, strings,
// their containers and operators): it reads no name, so processing it in a
// changed region gives what processing it in its place among the others
// gives. Dunder names are left out (`__all__` is read with the names it
// lists).
bool is_constant_assignment(py::handle statement) {
    py::module_ ast = cached_import("ast");
    if (!py::type::handle_of(statement).is(ast.attr("Assign"))) return false;
    py::list targets = statement.attr("targets");
    if (py::len(targets) != 1 || !py::type::handle_of(targets[0]).is(ast.attr("Name")))
        return false;
    const std::string name = text_of(targets[0].attr("id"));
    if (name.size() > 4 && name.rfind("__", 0) == 0 && name.compare(name.size() - 2, 2, "__") == 0)
        return false;
    py::object expression = ast.attr("expr");
    py::tuple literal = py::make_tuple(ast.attr("Constant"), ast.attr("Tuple"), ast.attr("List"),
                                       ast.attr("Set"), ast.attr("Dict"), ast.attr("UnaryOp"),
                                       ast.attr("BinOp"), ast.attr("BoolOp"));
    for (py::handle node : ast.attr("walk")(statement.attr("value"))) {
        if (py::isinstance(node, expression) && !py::isinstance(node, literal)) return false;
    }
    return true;
}

// A statement that a tree built from the old one may process in its changed
// region: a definition, or a constant assignment.
bool is_rebuildable(py::handle statement) {
    return is_definition(statement) || is_constant_assignment(statement);
}

// The one name a rebuildable statement binds.
py::object bound_name(py::handle statement) {
    if (is_definition(statement)) return statement.attr("name");
    return py::list(statement.attr("targets"))[0].attr("id");
}

// The names a changed region binds, and whether a line of text mentions one
// of them as a whole word (a run of letters, digits and underscores). A byte
// outside ASCII counts as a mention: the parser folds such names (NFKC), so
// their spelling in the text may differ.
class WordSet {
public:
    void add(std::string word) {
        if (views_.count(word) != 0) return;
        words_.push_back(std::make_unique<std::string>(std::move(word)));
        views_.insert(*words_.back());
    }
    bool empty() const { return words_.empty(); }

    // `ascii`: the line's str says it holds ASCII alone, so its bytes need
    // no look.
    bool mentioned_in(std::string_view line, bool ascii) const {
        if (!ascii) {
            unsigned char bits = 0;
            for (char c : line) bits |= static_cast<unsigned char>(c);
            if ((bits & 0x80) != 0) return true;
        }
        // A save that changes a few definitions: each name is searched for
        // (which scans fast); a save adding many reads each word once
        // instead, so that the time is not quadratic in the module.
        if (words_.size() <= kSearched) {
            for (const auto& word : words_) {
                if (holds_word(line, *word)) return true;
            }
            return false;
        }
        size_t i = 0;
        while (i < line.size()) {
            if (!word_byte(line[i])) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < line.size() && word_byte(line[end])) ++end;
            if (views_.count(line.substr(i, end - i)) != 0) return true;
            i = end;
        }
        return false;
    }

private:
    static constexpr size_t kSearched = 4;
    // ASCII only: the bytes outside it were answered before.
    static bool word_byte(char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    }
    static bool holds_word(std::string_view line, std::string_view word) {
        if (word.empty()) return false;
        for (size_t at = line.find(word); at != std::string_view::npos;
             at = line.find(word, at + 1)) {
            const size_t after = at + word.size();
            if ((at == 0 || !word_byte(line[at - 1])) &&
                (after == line.size() || !word_byte(line[after])))
                return true;
        }
        return false;
    }

    std::vector<std::unique_ptr<std::string>> words_;
    std::unordered_set<std::string_view> views_;
};

// The names a kept top-level statement may bind: a definition's, the targets
// of assignments and imports, and for any other statement (a block) every
// name stored or defined anywhere inside it. A definition binds its own name
// alone, unless something in it declares a name global or binds one with
// `:=` (a decorator's or a default's is evaluated in the module): the names
// its body reads or binds are its own (a function that reads a constant does
// not stop the constant's edit from being built from the old tree).
void add_bound_names(py::handle statement, py::set& names) {
    py::module_ ast = cached_import("ast");
    if (is_definition(statement)) {
        names.add(statement.attr("name"));
        py::tuple escaping =
            py::make_tuple(ast.attr("Global"), ast.attr("Nonlocal"), ast.attr("NamedExpr"));
        bool declares = false;
        for (py::handle node : ast.attr("walk")(statement)) {
            if (py::isinstance(node, escaping)) {
                declares = true;
                break;
            }
        }
        if (!declares) return;
    }
    for (py::handle node : ast.attr("walk")(statement)) {
        if (py::isinstance(node, ast.attr("FunctionDef")) ||
            py::isinstance(node, ast.attr("ClassDef")) ||
            py::isinstance(node, ast.attr("AsyncFunctionDef"))) {
            names.add(node.attr("name"));
        } else if (py::isinstance(node, ast.attr("Name"))) {
            names.add(node.attr("id"));
        } else if (py::isinstance(node, ast.attr("alias"))) {
            py::object bound = node.attr("asname");
            if (bound.is_none()) bound = node.attr("name").attr("split")(".")[py::int_(0)];
            names.add(bound);
        }
    }
}

}  // namespace

namespace {

// The plan of a tree built from an older one: which old statements stay and
// how far each moves, and the changed region's lines and syntax tree (its
// line numbers the whole file's).
struct IncrementalPlan {
    std::vector<std::pair<size_t, long long>> kept;  // (old index, shift)
    long long first = 1;
    long long last = 0;
    py::object tree;
};

// Nothing when the new text needs a full processing. For a build
// (`building`), also nothing when the text changed and no old statement is
// kept: the old tree then saves nothing, and the region (the whole text)
// would be parsed on top of the whole text's compile.
std::optional<IncrementalPlan> plan_from(ParsedModule& self, ParsedModule* old,
                                         bool building = false) {
    if (old == nullptr || old == &self || old->parse_failed) return std::nullopt;
    if (old->ast_node.is_none() && !old->tree_deferred) return std::nullopt;
    if (!old->decode_error.is_none() || !self.decode_error.is_none()) return std::nullopt;
    if (py::isinstance<py::bool_>(old->key.attr("from_cache")) &&
        ts::truthy(old->key.attr("from_cache"))) {
        return std::nullopt;
    }
    std::vector<reuse_plan::Statement> statements;
    for (const ParsedModule::TopStatement& statement : old->statements) {
        statements.push_back({statement.first, statement.last});
    }
    py::list new_lines = self.block_span().source_lines();
    const py::list old_lines = old->block_span().source_lines();
    const std::vector<std::string_view> old_text = old->utf8_source_lines(old_lines);
    const reuse_plan::Plan plan =
        reuse_plan::plan(old_text, self.utf8_source_lines(new_lines), statements);

    IncrementalPlan result;
    py::list changed_names;
    for (size_t i = 0; i < statements.size(); ++i) {
        py::handle statement = old->statements[i].statement;
        if (plan.kept[i]) {
            const bool after =
                !plan.unchanged() && statements[i].first > plan.region_last - plan.shift;
            result.kept.emplace_back(i, after ? plan.shift : 0);
            continue;
        }
        if (!is_rebuildable(statement)) return std::nullopt;
        changed_names.append(bound_name(statement));
    }
    if (building && result.kept.empty() && !plan.unchanged()) return std::nullopt;
    py::module_ ast = cached_import("ast");
    py::list region_lines;
    for (long long line = plan.region_first; line <= plan.region_last; ++line) {
        region_lines.append(new_lines[static_cast<size_t>(line - 1)]);
    }
    try {
        // An unchanged text (a module reloaded for another's edit) has no
        // region to parse.
        if (plan.unchanged()) {
            result.tree = ast.attr("Module")(py::arg("body") = py::list(),
                                             py::arg("type_ignores") = py::list());
        } else {
            result.tree =
                py::module_::import("builtins")
                    .attr("compile")(py::str("").attr("join")(region_lines), py::str(self.path),
                                     "exec", ast.attr("PyCF_ONLY_AST"),
                                     py::arg("dont_inherit") = true);
        }
    } catch (py::error_already_set& error) {
        // The full processing reports the user's error.
        if (error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError))
            return std::nullopt;
        throw;
    }
    if (plan.region_first > 1) ast.attr("increment_lineno")(result.tree, plan.region_first - 1);
    // The region may bring only definitions and constants, of names that no
    // kept statement binds. Only kept statements whose lines hold one of the new
    // names as a word can bind it, and only those are walked: walking every
    // kept statement cost more than the rest of the build. The words of
    // each kept line are read once for all the new names; this used to
    // search every kept line once per new name, and a save that added many
    // definitions took time quadratic in the module.
    py::set new_names;
    WordSet wanted;
    for (py::handle statement : result.tree.attr("body")) {
        if (!is_rebuildable(statement)) return std::nullopt;
        py::object name = bound_name(statement);
        if (new_names.contains(name)) return std::nullopt;
        new_names.add(name);
        wanted.add(text_of(name));
    }
    py::set kept_bound;
    for (size_t i = 0; i < statements.size() && !wanted.empty(); ++i) {
        if (!plan.kept[i]) continue;
        const auto last =
            std::min<long long>(statements[i].last, static_cast<long long>(old_text.size()));
        bool mentioned = false;
        for (long long line = statements[i].first; line <= last && !mentioned; ++line) {
            mentioned =
                wanted.mentioned_in(old_text[static_cast<size_t>(line - 1)],
                                    PyUnicode_IS_ASCII(PyList_GET_ITEM(old_lines.ptr(), line - 1)));
        }
        if (mentioned) add_bound_names(old->statements[i].statement, kept_bound);
    }
    for (py::handle name : new_names) {
        if (kept_bound.contains(name)) return std::nullopt;
    }
    for (py::handle name : changed_names) {
        if (!new_names.contains(name)) return std::nullopt;
    }
    result.first = plan.region_first;
    result.last = plan.region_last;
    return result;
}

}  // namespace

const std::vector<std::string_view>& ParsedModule::utf8_source_lines(const py::list& lines) {
    const Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    bool same = static_cast<size_t>(count) == utf8_items_.size();
    for (Py_ssize_t i = 0; same && i < count; ++i)
        same = PyList_GET_ITEM(lines.ptr(), i) == utf8_items_[static_cast<size_t>(i)].ptr();
    if (same) return utf8_views_;
    std::vector<std::string_view> views = utf8_lines(lines);
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines.ptr(), i)));
    utf8_items_ = std::move(items);
    utf8_views_ = std::move(views);
    return utf8_views_;
}

// None when the new text needs a full processing; else which of the old
// top-level statements stay, how far those after the changed region move,
// and the region's own tree (its line numbers those of the whole file).
py::object ParsedModule::reuse_plan(py::handle old_object) {
    std::optional<IncrementalPlan> plan = plan_from(*this, native_parsed_module(old_object));
    if (!plan) return py::none();
    py::list kept;
    for (const auto& [index, shift] : plan->kept) kept.append(py::make_tuple(index, shift));
    py::dict result;
    result["kept"] = kept;
    result["region"] = py::make_tuple(plan->first, plan->last);
    result["tree"] = plan->tree;
    return result;
}

// --- the tree built from the old one ----------------------------------------------

namespace {

// A key or span of a class the copy does not know (a Python subclass, a
// mapping that is not a dict): the tree is processed in full instead.
struct NotCopyable {};

// A new, empty object of `model`'s own class, which must be one of the
// family's classes T, Rest... exactly.
template <class Root, class T, class... Rest>
std::pair<py::object, Root*> blank_like(const Root& model) {
    if (typeid(model) == typeid(T)) {
        py::handle cls = Family<Root>::get().template class_of<T>();
        if (!py::type::handle_of(model.self()).is(cls)) throw NotCopyable{};
        auto made = instantiate<T>(cls);
        return {std::move(made.first), made.second};
    }
    if constexpr (sizeof...(Rest) > 0) {
        return blank_like<Root, Rest...>(model);
    } else {
        throw NotCopyable{};
    }
}

// Copies of kept key subtrees for the new module: each key and span anew
// (the old tree stays as it was, for undo), line numbers moved by `shift`,
// and spans over the old file's lines put over the new file's. A span over
// another file's lines (the clone of an imported key) keeps those.
class TreeCopy {
public:
    TreeCopy(py::object old_lines, py::object new_lines)
        : old_lines_(std::move(old_lines)), new_lines_(std::move(new_lines)) {}

    long long shift = 0;

    py::object key(const NamedNode& old, NamedNode& parent) {
        auto [object, made] = blank_like<NamedNode, FunctionKey, ClassKey, DecoratedKey, BlockKey,
                                         SymbolKey, NamedNode>(old);
        made->init_like(old, span(old.span));
        made->in_main_guard = old.in_main_guard;
        PyObject* old_children = old.children().ptr();
        if (!PyDict_CheckExact(old_children)) throw NotCopyable{};
        // The new key's own mapping, empty and known to no one else yet, is
        // filled in place: a second mapping per key only to replace it cost
        // as much as the copy's lookups.
        PyObject* children = made->children().ptr();
        if (!PyDict_CheckExact(children) || PyDict_GET_SIZE(children) != 0) throw NotCopyable{};
        PyObject* name = nullptr;
        PyObject* child_object = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(old_children, &at, &name, &child_object)) {
            NamedNode* child = native_key(child_object);
            if (child == nullptr) throw NotCopyable{};
            py::object copied = key(*child, *made);
            check(PyDict_SetItem(children, name, copied.ptr()));
        }
        made->set_parent(parent);
        if (NamedNode* other = native_key(old.other_binding))
            made->other_binding = key(*other, parent);
        return std::move(object);
    }

private:
    py::object span(const py::object& old) {
        if (old.is_none()) return old;
        // A span held by its key alone is met once: only shared ones are
        // remembered, so that their copies are shared too.
        const bool shared = Py_REFCNT(old.ptr()) > 1;
        if (shared) {
            auto found = spans_.find(old.ptr());
            if (found != spans_.end()) return found->second;
        }
        PicklableMixin* native = native_span(old);
        if (native == nullptr) throw NotCopyable{};
        py::object object = span_like<FunctionSpan, ClassSpan, DecoratedSpan, BlockSpan, LambdaSpan,
                                      SourceSpan, PicklableMixin>(*native);
        if (shared) spans_.emplace(old.ptr(), object);
        return object;
    }

    // The copy of `old`, whose class must be one of T, Rest... exactly: as
    // blank_like, with the span's class known here, so that whether it has
    // a line map to defer is read without a cast at run time.
    template <class T, class... Rest>
    py::object span_like(const PicklableMixin& old) {
        if (typeid(old) != typeid(T)) {
            if constexpr (sizeof...(Rest) > 0) {
                return span_like<Rest...>(old);
            } else {
                throw NotCopyable{};
            }
        }
        py::handle cls = Family<PicklableMixin>::get().template class_of<T>();
        if (!py::type::handle_of(old.self()).is(cls)) throw NotCopyable{};
        auto [object, made] = instantiate<T>(cls, Unfilled{});
        made->copy_fields(old, shift);
        made->set_source_lines(old.source_lines().is(old_lines_) ? new_lines_ : old.source_lines());
        if constexpr (std::is_base_of_v<BlockSpan, T>) {
            if (static_cast<const T&>(old).has_line_map()) made->defer_line_map();
        }
        return std::move(object);
    }

    py::object old_lines_;
    py::object new_lines_;
    // Borrowed keys: the old spans, alive in the old tree while the copy runs.
    std::unordered_map<PyObject*, py::object> spans_;
};

ParsedModule::TopStatement top_statement(py::handle node) {
    const Names& n = names();
    ParsedModule::TopStatement statement;
    statement.first = first_line_of(node);
    py::object end = get(node, n.end_lineno);
    statement.last = end.is_none() ? statement.first : end.cast<long long>();
    statement.statement = py::reinterpret_borrow<py::object>(node);
    return statement;
}

void add_unique_object(std::vector<py::object>& into, py::handle value) {
    for (const py::object& known : into) {
        if (known.is(value)) return;
    }
    into.push_back(py::reinterpret_borrow<py::object>(value));
}

py::list top_level_types() {
    py::list types;
    for (const char* name_of_class : {"FunctionNode", "ClassNode", "AssignNode"}) {
        types.append(model_module().attr(name_of_class));
    }
    return types;
}

}  // namespace

// The top-level statement processed in this scope: the keys it stores under
// the module's key, the lookups it makes, the names it uses are recorded
// with it.
class StatementScope {
public:
    StatementScope(ParsedModule& module, const NodeRef& child)
        : module_(module), previous_(module.current_statement_) {
        StatementNode* statement = child.node != nullptr ? child.node->as_statement() : nullptr;
        if (statement != nullptr) {
            auto found = module.statement_index_.find(statement->ast_node.ptr());
            if (found != module.statement_index_.end())
                index_ = static_cast<long long>(found->second);
        }
        module_.current_statement_ = index_;
        if (index_ >= 0 && !module.key.is_none()) log_.emplace(require_key(module.key), &added_);
    }
    ~StatementScope() {
        module_.current_statement_ = previous_;
        if (index_ < 0) return;
        const auto index = static_cast<size_t>(index_);
        for (py::object& added : added_) module_.key_log.emplace_back(index, std::move(added));
        for (const py::object& found : recorder_.keys()) {
            add_unique_object(module_.statements[index].looked_up, found);
        }
        module_.note_looked_up(recorder_);
    }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

    long long index() const { return index_; }

private:
    ParsedModule& module_;
    long long previous_;
    long long index_ = -1;
    std::vector<py::object> added_;
    std::optional<ChildLog> log_;
    LookupRecorder recorder_;
};

void ParsedModule::process_child(const NodeRef& child) {
    StatementScope scope(*this, child);
    BaseAstNode::process_child(child);
}

// Each run resolves the chains of a statement anew.
void ParsedModule::resolve_child(const NodeRef& child) {
    StatementScope scope(*this, child);
    if (scope.index() >= 0) statements[static_cast<size_t>(scope.index())].references.clear();
    BaseAstNode::resolve_child(child);
}

void ParsedModule::record_statements(py::handle body) {
    statements.clear();
    key_log.clear();
    statements_complete = false;
    for (py::handle node : body) statements.push_back(top_statement(node));
    index_statements();
}

void ParsedModule::index_statements() {
    statement_index_.clear();
    statement_index_.reserve(statements.size());
    for (size_t i = 0; i < statements.size(); ++i)
        statement_index_[statements[i].statement.ptr()] = i;
}

void ParsedModule::use_reference(const std::string& dotted) {
    if (current_statement_ >= 0)
        statements[static_cast<size_t>(current_statement_)].references.push_back(dotted);
    std::vector<std::string> uses = attribute_uses(key, registry, dotted);
    if (uses.empty()) return;
    py::object used = key.attr("used_names");
    for (const std::string& name_used : uses) used.attr("add")(py::str(name_used));
    registry_mark_changed(registry, key);
}

void ParsedModule::add_star_import(py::handle imported) {
    key.attr("star_imported_modules").attr("add")(imported);
    if (current_statement_ >= 0) {
        add_unique_object(statements[static_cast<size_t>(current_statement_)].star_imported,
                          imported);
    }
}

py::object ParsedModule::syntax_tree() {
    if (ast_node.is_none() && tree_deferred) {
        GcDisabled collector_off;
        ast_node = py::module_::import("builtins")
                       .attr("compile")(source_text, py::str(path), "exec",
                                        cached_import("ast").attr("PyCF_ONLY_AST"),
                                        py::arg("dont_inherit") = true);
    }
    return ast_node;
}

py::object ParsedModule::statements_tree() const {
    if (!ast_node.is_none() || !tree_deferred || statements.empty()) return py::none();
    py::list body;
    for (const TopStatement& statement : statements) {
        if (!statement.node_lines_current) return py::none();
        body.append(statement.statement);
    }
    return cached_import("ast").attr("Module")(py::arg("body") = body,
                                               py::arg("type_ignores") = py::list());
}

bool ParsedModule::build_from(py::handle old_object) {
    if (!key.is_none() || processed) return false;
    ParsedModule* old = native_parsed_module(old_object);
    if (old == nullptr || old == this) return false;
    HeldLock building(tree_lock());
    GcDisabled collector_off;  // as in preprocess_module
    ProcessingScope flag(*this);
    HeldLock held(lock);

    std::vector<TopStatement> merged;
    std::vector<bool> taken_over;
    py::list region_body;
    py::object made_key;
    std::vector<std::pair<size_t, py::object>> log;
    {
        // The old tree is read whole, so not while another thread processes
        // it; its lock is let go before the region is processed, which may
        // process other modules and wait for their locks.
        HeldLock old_held(old->lock);
        if (!old->statements_complete || !old->module_processed) return false;
        std::optional<IncrementalPlan> plan = plan_from(*this, old, true);
        if (!plan) return false;
        log_debug("Building source from the old tree ", path);

        // The statements in their new order: the kept ones, moved, with the
        // region's between them.
        std::vector<long long> new_index(old->statements.size(), -1);
        std::vector<long long> shift_of(old->statements.size(), 0);
        region_body = plan->tree.attr("body");
        size_t next_region = 0;
        auto take_region_until = [&](long long line) {
            for (; next_region < region_body.size(); ++next_region) {
                TopStatement statement = top_statement(py::object(region_body[next_region]));
                if (statement.first >= line) break;
                merged.push_back(std::move(statement));
                taken_over.push_back(false);
            }
        };
        for (const auto& [index, shift] : plan->kept) {
            TopStatement moved = old->statements[index];
            moved.first += shift;
            moved.last += shift;
            moved.node_lines_current = moved.node_lines_current && shift == 0;
            take_region_until(moved.first);
            new_index[index] = static_cast<long long>(merged.size());
            shift_of[index] = shift;
            merged.push_back(std::move(moved));
            taken_over.push_back(true);
        }
        take_region_until(static_cast<long long>(py::len(block_span().source_lines())) + 1);

        made_key = new_module_key(
            py::type::of(self()).attr("NodeKey"), path, *name, text_of(module_name), span(),
            text_of(self().attr("ast_type_name")), source_bytes, source_mtime);
        try {
            TreeCopy copy(old->block_span().source_lines(), block_span().source_lines());
            NamedNode& holder = require_key(made_key);
            for (const auto& [index, old_key] : old->key_log) {
                if (new_index[index] < 0) continue;
                copy.shift = shift_of[index];
                log.emplace_back(static_cast<size_t>(new_index[index]),
                                 copy.key(require_key(old_key), holder));
            }
        } catch (const NotCopyable&) {
            return false;
        }
    }
    NamedNode& module_key = require_key(made_key);
    // Stored in the order the old tree stored them: a name bound twice ends
    // as it did there.
    for (const auto& [index, copied] : log) module_key.add_child(copied, false);
    key = made_key;
    key_log = std::move(log);
    statements = std::move(merged);
    index_statements();
    add_key();
    link_to_package();
    parse_failed = false;
    tree_deferred = true;
    child_ast_nodes = region_body;

    const std::uint64_t cycles_before = swallowed_cycles;
    {
        LookupRecorder recorder;
        process(top_level_types());
        note_looked_up(recorder);
    }
    // The kept statements' attribute chains are resolved against the new
    // tree (a definition added may now be what a chain starts at), and what
    // their imports gave is taken over.
    run_processing(cycles_before, [&](LookupRecorder& recorder) {
        py::object used = key.attr("used_names");
        py::object star = key.attr("star_imported_modules");
        for (size_t i = 0; i < statements.size(); ++i) {
            if (!taken_over[i]) continue;
            TopStatement& statement = statements[i];
            for (const py::object& name_used : statement.used) used.attr("add")(name_used);
            for (const py::object& imported : statement.star_imported) star.attr("add")(imported);
            LookupRecorder lookups;
            for (const std::string& chain : statement.references) {
                for (const std::string& name_used : attribute_uses(key, registry, chain)) {
                    used.attr("add")(py::str(name_used));
                }
            }
            for (const py::object& found : lookups.keys())
                add_unique_object(statement.looked_up, found);
            for (const py::object& found : statement.looked_up) recorder.note(found);
        }
    });
    return true;
}

namespace {

py::object import_hook_source_pass() {
    py::object hook = py::module_::import("sys").attr("modules").attr("get")(
        "tessaro.reloader.imports.import_hook");
    if (hook.is_none()) return py::object();
    return hook.attr("source_pass");
}

}  // namespace

void build_for_reload(py::handle parsed) {
    py::object pass = import_hook_source_pass();
    if (!pass) {
        if (!parsed.is_none()) parsed.attr("build_tree")();
        return;
    }
    std::vector<py::object> modules;
    if (parsed.is_none()) {
        for (const char* list : {"failed", "pending"}) {
            for (py::handle module : py::list(pass.attr(list)))
                modules.push_back(py::reinterpret_borrow<py::object>(module));
        }
        if (modules.empty()) return;
    } else {
        modules.push_back(py::reinterpret_borrow<py::object>(parsed));
    }
    // The flag as each module had it: one built later, outside a reload,
    // stores its entry itself again.
    std::vector<std::pair<ParsedModule*, bool>> deferred;
    for (const py::object& module : modules) {
        ParsedModule* native = native_parsed_module(module);
        if (native == nullptr) continue;
        deferred.emplace_back(native, native->store_later);
        native->store_later = true;
    }
    auto hand_over = [&] {
        for (auto& [native, before] : deferred) {
            native->store_later = before;
            if (native->entry_waiting && !before) pass.attr("store_later")(native->self());
        }
    };
    try {
        if (parsed.is_none()) {
            pass.attr("build_all")();
        } else {
            pass.attr("build")(parsed);
        }
    } catch (...) {
        // The trees built before the failure keep their entries.
        hand_over();
        throw;
    }
    hand_over();
}

ParsedModule* native_parsed_module(py::handle object) {
    return dynamic_cast<ParsedModule*>(native_node(object));
}

void ParsedModule::construct(py::object path_, py::object module_name_) {
    path = std::move(path_);
    module_name = py::str(module_name_);
    lock = cached_import("threading").attr("RLock")();
    set_span(make_span());
    fill_span();
    registry = running_registry();
    init_base(self(), NodeRef{py::none(), nullptr});
    const std::string dotted = text_of(module_name);
    const auto cut = dotted.rfind('.');
    name = cut == std::string::npos ? dotted : dotted.substr(cut + 1);
    forget_dotted_name();
}

// Reads the file: the one read that the text parsed, the lines shown and the
// cache entry's hash and modification time all come from.
py::object ParsedModule::make_span() {
    SourceFile file = read_source_file(path, false);
    source_bytes = file.data;
    source_mtime = file.mtime;
    source_text = file.text;
    decode_error = file.decode_error;
    auto [object, span] = instantiate<BlockSpan>(py::type::of(self()).attr("SourceSpan"));
    span->set_source_text(file.text);
    return std::move(object);
}

void ParsedModule::fill_span() {
    BlockSpan& record = block_span();
    record.lineno = 1;
    record.first_line = 1;
    record.header_line = 1;
    record.header_indent = py::str("");
    record.body_indent = py::str("");
    record.end_line = static_cast<long long>(record.line_count());
    record.changed();
    build_char_line_map();
}

py::object ParsedModule::make_key(std::string name_, std::string dotted_name_, py::object span_,
                                  std::string kind) {
    return make_key_of<SymbolKey>(std::move(name_), std::move(dotted_name_), std::move(span_),
                                  std::move(kind));
}

std::string ParsedModule::dotted_name() { return text_of(module_name); }

void ParsedModule::visit(RefVisitor& visit) {
    BlockNode::visit(visit);
    visit(path);
    visit(module_name);
    visit(registry);
    visit(lock);
    visit(source_bytes);
    visit(source_mtime);
    visit(source_text);
    visit(decode_error);
    visit(write_waiting);
    for (py::object& key_object : looked_up) visit(key_object);
    for (TopStatement& statement : statements) {
        visit(statement.statement);
        for (py::object& object : statement.used) visit(object);
        for (py::object& object : statement.star_imported) visit(object);
        for (py::object& object : statement.looked_up) visit(object);
    }
    for (auto& entry : key_log) visit(entry.second);
    if (visit.clearing()) {
        looked_up.clear();
        statements.clear();
        key_log.clear();
        statement_index_.clear();
    }
}

py::list ParsedModule::read_source_lines() const {
    SourceFile file = read_source_file(path);
    if (!file.decode_error.is_none()) {
        PyErr_SetObject(PyExc_SyntaxError, file.decode_error.ptr());
        throw py::error_already_set();
    }
    return file.lines;
}

void ParsedModule::add_used_name(py::handle name_) {
    key.attr("used_names").attr("add")(name_);
    registry_mark_changed(registry, key);
    if (current_statement_ >= 0)
        add_unique_object(statements[static_cast<size_t>(current_statement_)].used, name_);
}

void ParsedModule::add_key() {
    registry_adopt(registry, self());
    registry.attr("add_key")(key);
}

void ParsedModule::store_entry() {
    if (ts::truthy(key.attr("from_cache"))) return;
    registry.attr("disk_cache").attr("store")(key);
}

// Checked against the bytes this module read: a file whose mtime moved is not
// read and hashed a second time, and a tree built long after the import
// describes the text that ran.
py::object ParsedModule::cached_entry() {
    py::object cache = registry.attr("disk_cache");
    if (source_bytes.is_none()) return cache.attr("load")(path);
    return cache.attr("load")(path, py::arg("source_bytes") = source_bytes,
                              py::arg("source_mtime") = source_mtime);
}

// Parsing and wrapping make tens of thousands of objects that all live on
// (the syntax tree, the wrappers, the keys): the cyclic collector, started by
// their allocations, walked the growing trees again and again, found nothing
// to free, and cost nearly half a parse per file. It is off while a tree is
// built; its first collection once it is on again takes the new objects in
// one pass.
void ParsedModule::preprocess_module() {
    HeldLock building(tree_lock());
    GcDisabled collector_off;
    // Preprocessed at import, a package had its key before any of its
    // submodules, which link into it (link_to_package) so that `from . import
    // sub` finds them there; built lazily, a submodule may come first.
    py::list parts = split_name(module_name);
    if (py::len(parts) > 1) {
        py::list outer;
        for (size_t i = 0; i + 1 < py::len(parts); ++i) outer.append(parts[i]);
        ParsedModule* package =
            registered_parsed_module(registry, py::str(".").attr("join")(outer));
        if (package != nullptr && package != this) package->build_tree(false);
    }
    log_debug("Preprocessing source ", path);
    {
        HeldLock held(lock);
        if (decode_error.is_none()) {
            py::object entry = cached_entry();
            // The entry must describe the bytes this module read, not the file
            // as it is now (it may have changed since), and every file its tree
            // copied from must be unchanged.
            if (ts::truthy(entry) &&
                (py::object(entry.attr("mtime")).equal(source_mtime) ||
                 py::object(entry.attr("content_hash")).equal(md5_hex(source_bytes))) &&
                dependencies_unchanged(entry, registry)) {
                key = entry;
                add_key();
                require_key(key).set_source_lines(span_source_lines(span()));
                rebuild_line_maps(key);
                processed = true;
                // On this path too: whether a package's key shows a submodule
                // must not depend on which of the two was cached.
                link_to_package();
                return;
            }
        }
        key = new_module_key(py::type::of(self()).attr("NodeKey"), path, *name,
                             text_of(module_name), span(), text_of(self().attr("ast_type_name")),
                             source_bytes, source_mtime);
        add_key();
        link_to_package();
        parse_failed = true;
        user_guarded([&] {
            if (!decode_error.is_none()) {
                PyErr_SetObject(PyExc_SyntaxError, decode_error.ptr());
                throw py::error_already_set();
            }
            // The text as read, not dedented: dedenting would also change the
            // blank lines inside triple-quoted strings of the file.
            py::object tree = py::module_::import("builtins")
                                  .attr("compile")(source_text, py::str(path), "exec",
                                                   cached_import("ast").attr("PyCF_ONLY_AST"),
                                                   py::arg("dont_inherit") = true);
            ast_node = tree;
            child_ast_nodes = tree.attr("body");
            record_statements(child_ast_nodes);
        });
        parse_failed = false;
    }
    LookupRecorder recorder;
    process(top_level_types());
    note_looked_up(recorder);
}

// Without repeats: processing may run many times over a module's life.
void ParsedModule::note_looked_up(const LookupRecorder& recorder) {
    for (const py::object& found : recorder.keys()) {
        bool known = false;
        for (const py::object& seen : looked_up) known = known || seen.is(found);
        if (!known) looked_up.push_back(found);
    }
}

bool ParsedModule::fully_processed_module() const {
    if (!key.is_none() && ts::truthy(key.attr("from_cache"))) return true;
    return module_processed && !cut_short && fully_processed();
}

void ParsedModule::link_to_package() {
    py::list parts = split_name(module_name);
    const auto count = py::len(parts);
    if (count <= 1) return;
    py::list outer;
    for (size_t i = 0; i + 1 < count; ++i) outer.append(parts[i]);
    py::object package_key = registry.attr("get_module_key")(py::str(".").attr("join")(outer));
    if (!ts::truthy(package_key)) return;
    NamedNode& package = require_key(package_key);
    // A package statement being processed may have loaded this module: the
    // link is not that statement's doing.
    ChildLog not_a_statement(package, nullptr);
    package.add_child(require_key(key).clone_under(package, -1, FOREIGNER_KIND), false);
    package.sort_children();
}

void ParsedModule::process_module() {
    if (ts::truthy(key.attr("from_cache"))) return;
    HeldLock building(tree_lock());
    GcDisabled collector_off;  // as in preprocess_module
    ProcessingScope flag(*this);
    statements_complete = false;
    HeldLock held(lock);
    log_debug("Processing source ", path);
    run_processing(swallowed_cycles, nullptr);
}

bool ParsedModule::has_tree(bool whole) const {
    if (key.is_none()) return false;
    return !whole || fully_processed_module();
}

// Trees are built lazily (the import hook keeps the bytes only), yet every
// path that needs one used to go on as if the module had been preprocessed
// at its import: an import statement of a loaded module processed that
// module with no key and failed on it, and so did every reload meeting a
// module the source pass had not reached yet. Whoever needs a tree comes
// here instead.
void ParsedModule::build_tree(bool whole) {
    if (has_tree(whole)) return;
    HeldLock building(tree_lock());
    GcDisabled collector_off;  // as in preprocess_module
    // Set over the preprocessing too: a class body's import reaching a module
    // that imports from this one is a cycle, as in processing.
    ProcessingScope flag(*this);
    HeldLock held(lock);
    // Another thread may have built it while this one waited.
    if (key.is_none()) preprocess_module();
    if (whole && !fully_processed_module()) process_module();
}

py::object registered_module_key(py::handle registry, py::handle dotted_name) {
    if (ParsedModule* parsed = registered_parsed_module(registry, dotted_name))
        parsed->build_tree(false);
    return registry.attr("get_module_key")(dotted_name);
}

// The run proper, shared with build_from: `more` adds to the run, with its
// recorder, once the tree is processed and resolved.
void ParsedModule::run_processing(std::uint64_t cycles_before,
                                  const std::function<void(LookupRecorder&)>& more) {
    bool cut = false;
    try {
        {
            LookupRecorder recorder;
            try {
                process(py::none());
            } catch (py::error_already_set& error) {
                if (!error.matches(source_process_error())) throw;
                ++swallowed_cycles;
                cut = true;
            }
            collect_exports();
            resolve_references();
            if (more) more(recorder);
            note_looked_up(recorder);
        }
        require_key(key).sort_children();
    } catch (...) {
        registry_mark_changed(registry, key);
        throw;
    }
    registry_mark_changed(registry, key);
    // Only now: a tree processed again (it was cut short) does not count as
    // whole while the run goes on.
    cut_short = cut;
    module_processed = true;
    // Set on every run, stored or not: a module copying from this one
    // inherits the list.
    py::setattr(key, "source_dependencies", source_dependencies());
    // A tree cut short (a failed parse, an import cycle) would be served from
    // the cache as if complete, and the cycle's error would never be seen
    // again: such a tree is processed anew on the next run instead. Nor is a
    // tree built from it.
    statements_complete = !parse_failed && swallowed_cycles == cycles_before;
    if (!statements_complete) return;
    if (store_later) {
        entry_waiting = true;
        return;
    }
    store_entry();
}

bool ParsedModule::writes_waiting() const {
    return entry_waiting || (write_waiting && !write_waiting.is_none());
}

// Both writes are taken out first, so each runs once; a failing one does not
// keep the other from its turn.
void ParsedModule::store_waiting_entry() {
    py::object write = std::move(write_waiting);
    write_waiting = py::object();
    bool entry = entry_waiting;
    entry_waiting = false;
    std::optional<py::error_already_set> failed;
    if (entry) {
        try {
            store_entry();
        } catch (py::error_already_set& error) {
            failed = std::move(error);
        }
    }
    if (write && !write.is_none()) write();
    if (failed) throw std::move(*failed);
}

// The files the tree copied keys from, with the modification time and hash
// of the bytes each was read from. The keys of a module this one imports
// from may be copies of a third module's keys (a star import of a module
// that star-imports), so what those keys were copied from counts as well:
// this used to record the direct sources only, and an edit two imports away
// left the entry valid with stale copies
// (test_entry_goes_stale_with_the_modules_it_copied_from).
py::dict ParsedModule::source_dependencies() const {
    const py::str own_path(path);
    py::dict dependencies;
    for (const py::object& found : looked_up) {
        if (found.is(key)) continue;
        py::object found_path = py::getattr(found, "path", py::none());
        py::object mtime = py::getattr(found, "mtime", py::none());
        py::object digest = py::getattr(found, "content_hash", py::none());
        if (found_path.is_none() || mtime.is_none() || digest.is_none()) continue;
        py::str found_text(found_path);
        if (!found_text.equal(own_path)) dependencies[found_text] = py::make_tuple(mtime, digest);
        py::object inherited = py::getattr(found, "source_dependencies", py::none());
        if (!py::isinstance<py::dict>(inherited)) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(inherited)) {
            py::object inherited_path = py::reinterpret_borrow<py::object>(item.first);
            if (inherited_path.equal(own_path) || dependencies.contains(inherited_path)) continue;
            dependencies[inherited_path] = item.second;
        }
    }
    return dependencies;
}

// Without a qualifying `__all__` this used to export every child, and it
// took a dotted string of `__all__` as a path below the module; a star
// import takes neither names starting with "_" nor attributes of
// attributes, and a tuple is as good an `__all__` as a list.
void ParsedModule::collect_exports() {
    NamedNode& module_key = require_key(key);
    py::dict exports;
    for (auto item : py::dict(module_key.children())) {
        if (!PyUnicode_Check(item.first.ptr())) text_of(item.first);  // raises TypeError
        if (PyUnicode_GET_LENGTH(item.first.ptr()) != 0 &&
            PyUnicode_READ_CHAR(item.first.ptr(), 0) == '_')
            continue;
        exports[item.first] = item.second;
    }
    // The syntax classes are read once, not per statement: a module has
    // hundreds of statements, and one of them at most is `__all__`.
    const AstTypes& types = ast_types();
    const Names& n = names();
    py::str all_name("__all__");
    for (const TopStatement& top : statements) {
        py::handle statement = top.statement;
        if (!is_instance(statement, types.assign)) continue;
        py::object targets = get(statement, n.targets);
        if (length_of(targets) != 1) continue;
        py::object target = targets[py::int_(0)];
        if (!is_instance(target, types.name)) continue;
        if (!get(target, n.id).equal(all_name)) continue;
        py::object value = get(statement, n.value);
        if (!is_instance(value, types.list) && !is_instance(value, types.tuple)) continue;
        py::dict listed;
        for (py::handle element : get(value, n.elts)) {
            if (!is_instance(element, types.constant)) continue;
            py::object text = element.attr("value");
            if (!py::isinstance<py::str>(text)) continue;
            const std::string wanted = text_of(text);
            if (wanted.empty() || wanted.find('.') != std::string::npos) continue;
            py::object found = module_key.find(text);
            if (!ts::truthy(found)) continue;
            listed[found.attr("name")] = found;
        }
        exports = listed;
    }
    key.attr("exported_names") = exports;
}

std::string ParsedModule::package_for_level(long long level) const {
    const std::string dotted = text_of(module_name);
    if (level == 0) return dotted;
    const bool is_package = py::str(path.attr("name")).equal(py::str("__init__.py"));
    if (level == 1 && is_package) return dotted;
    const long long cut = is_package ? level - 1 : level;
    py::list parts = split_name(module_name);
    const auto count = static_cast<long long>(py::len(parts));
    if (cut >= count) return "";
    std::string result;
    for (long long i = 0; i < count - cut; ++i) {
        if (i > 0) result += ".";
        result += text_of(parts[static_cast<size_t>(i)]);
    }
    return result;
}

void bind_parsed_module(py::module_& module) {
    py::module_ builtins = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    py::object block_node = module.attr("BlockNode");
    py::object named_node = module.attr("NamedNode");

    py::class_<ParsedModule, BlockNode> cls(module, "ParsedModule");
    Family<BaseAstNode>::get().add<ParsedModule>();
    cls.def(
           "__init__",
           [](value_and_holder& v_h, py::object path, py::object module_name) {
               ParsedModule& parsed = construct_native<ParsedModule>(v_h);
               parsed.construct(std::move(path), std::move(module_name));
           },
           is_new_style_constructor(), py::arg("path"), py::arg("module_name"))
        .def_readwrite("path", &ParsedModule::path)
        .def_readwrite("module_name", &ParsedModule::module_name)
        .def_readwrite("registry", &ParsedModule::registry)
        .def_readwrite("lock", &ParsedModule::lock)
        .def_property(
            "processing", [](const ParsedModule& parsed) { return parsed.processing(); },
            [](ParsedModule& parsed, bool value) { parsed.processing_depth = value ? 1 : 0; })
        .def_property_readonly("ast_node",
                               [](ParsedModule& parsed) {
                                   py::object tree = parsed.syntax_tree();
                                   if (tree.is_none()) raise_unset("ast_node");
                                   return tree;
                               })
        .def_property_readonly("dotted_name",
                               [](const ParsedModule& parsed) { return parsed.module_name; })
        // The one read of the file: the bytes the module was compiled from
        // at import, and the modification time taken before that read.
        .def_property_readonly("source_bytes",
                               [](const ParsedModule& parsed) { return parsed.source_bytes; })
        .def_property_readonly("source_mtime",
                               [](const ParsedModule& parsed) { return parsed.source_mtime; })
        .def("read_source_lines", &ParsedModule::read_source_lines)
        .def(
            "add_used_name", [](ParsedModule& parsed, py::str name) { parsed.add_used_name(name); },
            py::arg("name"))
        .def("preprocess_module", &ParsedModule::preprocess_module)
        .def("add_key", &ParsedModule::add_key)
        .def("link_to_package", &ParsedModule::link_to_package)
        .def("process_module", &ParsedModule::process_module)
        .def("build_tree", &ParsedModule::build_tree, py::arg("whole") = true,
             "Builds the module's tree where it is missing: preprocesses the module when it has no "
             "key, then processes it when it is not fully processed (with whole=False, only the "
             "key). The package's key is built first. Once, under the module's lock.")
        .def("collect_exports", &ParsedModule::collect_exports)
        .def("fully_processed", &ParsedModule::fully_processed_module)
        .def("package_for_level", &ParsedModule::package_for_level, py::arg("level"))
        .def("store_entry", &ParsedModule::store_entry)
        .def_readwrite("store_later", &ParsedModule::store_later)
        .def_property_readonly("entry_waiting", &ParsedModule::writes_waiting)
        .def("store_waiting_entry", &ParsedModule::store_waiting_entry,
             "Writes the key-cache entry that processing left waiting (store_later), once.")
        .def("cached_entry", &ParsedModule::cached_entry)
        .def(
            "reuse_plan", &ParsedModule::reuse_plan, py::arg("old"),
            "Which top-level statements of the parsed module `old` this text keeps: None when it "
            "needs a full processing, else a dict of `kept` (old index, line shift), `region` (the "
            "new lines that replace the rest) and `tree` (the region's syntax tree).")
        .def("build_from", &ParsedModule::build_from, py::arg("old"),
             "Builds this module's tree (constructed, not yet preprocessed) from the parsed module "
             "`old` of the text before the edit, processing only the changed definitions; False, "
             "with "
             "nothing done, when the text needs preprocess_module and process_module instead.")
        .def_readonly("tree_deferred", &ParsedModule::tree_deferred)
        .def("statements_tree", &ParsedModule::statements_tree,
             "For a tree built from an older one whose kept statements did not move: the whole "
             "text's syntax tree made of the statements' nodes, which compiles as the text does; "
             "else None.")
        // Equal records are one module; the hash follows the name, as
        // equality does (the identity hash made equal records land apart in
        // sets and dicts).
        .def("__eq__",
             [](const ParsedModule& parsed, py::handle other) {
                 ParsedModule* that = native_parsed_module(other);
                 return that != nullptr && that->module_name.equal(parsed.module_name);
             })
        .def("__hash__", [](const ParsedModule& parsed) { return py::hash(parsed.module_name); })
        .def("__repr__", [](const ParsedModule& parsed) { return parsed.module_name; });
    py::list node_types;
    node_types.append(cached_import("ast").attr("Module"));
    py::setattr(cls, "node_types", node_types);
    py::setattr(cls, "ast_type_name", py::str("Module"));

    py::object span_class =
        ClassBuilder(module, "SourceSpan", py::make_tuple(block_node.attr("SourceSpan")))
            .qualname("ParsedModule.SourceSpan")
            .doc("The span of a whole file: every line is the module's.")
            .property("full_lines", [](py::object self) { return self.attr("source_lines"); })
            .property("full_text",
                      [](py::object self) {
                          py::object joined = py::str("").attr("join")(self.attr("source_lines"));
                          return py::module_::import("textwrap").attr("dedent")(joined);
                      })
            .build();
    py::setattr(cls, "SourceSpan", span_class);

    py::object cache_entry = disk_cache_module().attr("CacheEntry");
    py::object field = dataclass_field();
    py::object key_class =
        ClassBuilder(module, "NodeKey", py::make_tuple(block_node.attr("NodeKey"), cache_entry))
            .qualname("ParsedModule.NodeKey")
            .doc("The key of a module: the root of its key tree and its disk-cache entry.")
            .annotation("span", typing.attr("Any"))
            .annotation("exported_names", builtins.attr("dict"))
            .attr("exported_names", field(py::arg("init") = false,
                                          py::arg("default_factory") = builtins.attr("dict")))
            .annotation("used_names", builtins.attr("set"))
            .attr("used_names",
                  field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("set")))
            .annotation("star_imported_modules", builtins.attr("set"))
            .attr("star_imported_modules",
                  field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("set")))
            .method(
                "__init__",
                [](py::object self, py::object path, py::str name, py::str dotted_name,
                   py::object span, py::str kind, py::object source_bytes,
                   py::object source_mtime) {
                    auto* inst = pybind_private::as_instance(self.ptr());
                    value_and_holder v_h = inst->get_value_and_holder(
                        pybind_private::registered_type(typeid(BlockKey)));
                    BlockKey& key = construct_native<BlockKey>(v_h);
                    key.init(text_of(name), text_of(dotted_name), std::move(span), text_of(kind));
                    init_entry_fields(self, std::move(path), std::move(source_bytes),
                                      std::move(source_mtime));
                },
                py::kw_only(), py::arg("path"), py::arg("name"), py::arg("dotted_name"),
                py::arg("span"), py::arg("kind"), py::arg("source_bytes") = py::none(),
                py::arg("source_mtime") = py::none())
            // Identity by dotted name, as every key; declared here so that
            // neither the record machinery nor CacheEntry's field-by-field
            // equality replaces it.
            .attr("__eq__", named_node.attr("__eq__"))
            .attr("__hash__", named_node.attr("__hash__"))
            .attr("__repr__", named_node.attr("__repr__"))
            .build();
    key_class = dataclass_maker()(key_class, py::arg("init") = false, py::arg("repr") = false,
                                  py::arg("eq") = false);
    py::setattr(cls, "NodeKey", key_class);

    module.attr("ast_wrappers")[cached_import("ast").attr("Module")] = cls;

    py::class_<ParentWalk>(module, "_ParentWalk")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ParentWalk::next);
    module.def(
        "walk_with_parents", [](py::object node) { return ParentWalk(std::move(node)); },
        py::arg("node"),
        "Every node below `node`, depth first, each after its parent and with `par` set to it (the "
        "shared "
        "context and operator nodes excepted).");
}

}  // namespace ts::source
