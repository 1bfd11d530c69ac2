#include "reload_model/kept_bindings.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reload_model/node_support.hpp"
#include "source/keys.hpp"
#include "source/native.hpp"
#include "source/parsed_module.hpp"
#include "source/pure/private_names.hpp"
#include "source/spans.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::objects {

namespace {

using source::ast_types;
using source::AstTypes;
using source::is_instance;
using source::text_of;

// One part of the way to a binding nested in a compound statement: the lines
// of an enclosing statement's header and the branch of it the binding stands
// in, or (as the last part) the lines of the binding statement itself.
struct Segment {
    long long branch = 0;
    long long first = 0, last = 0;
};
// A branch: the body, `else`, `finally`, or the `except` clause at
// kHandler + its index; kStatement marks the binding statement, kUpdate an
// augmented assignment (`n += 1`), which changes the value another
// statement made.
constexpr long long kBody = 0, kElse = 1, kFinally = 2, kHandler = 10, kStatement = -1,
                    kUpdate = -2;
// Every statement of one compound statement that binds a name, in order.
using Site = std::vector<Segment>;
using Sites = std::vector<Site>;

// How one body binds one name: how many of its statements bind it, and the
// lines (in the text the body is of) of the last one when that is a plain or
// annotated assignment; for a compound statement, the way to each nested
// statement that binds it, when each is one a top-level one could be kept by
// (`keepable`). The statements that only update the value (augmented
// assignments at the top of the body, or compound statements whose every
// binding of the name is one) are not counted: the way to each is in
// `updates`, in order.
struct Binding {
    int count = 0;
    bool assignment = false;
    long long first = 0, last = 0;
    bool nested = false, keepable = false;
    Sites sites, updates;
    py::object name;  // the name as a str, for the lookups by it
};

// A class statement of a body, the shift of its line numbers, and its name
// as a str.
struct ClassStatement {
    py::object statement;
    long long shift = 0;
    py::object name;
};

// A body's bindings by name, and its class statements by name with the shift
// of their line numbers (a statement taken over from an older tree keeps
// that tree's syntax node: its numbers are the older text's).
struct BodyBindings {
    std::unordered_map<std::string, Binding> names;
    std::unordered_map<std::string, ClassStatement> classes;
};

void target_names(py::handle target, std::vector<std::string>& into) {
    const AstTypes& types = ast_types();
    if (is_instance(target, types.name)) {
        into.push_back(text_of(target.attr("id")));
    } else if (is_instance(target, types.tuple) || is_instance(target, types.list)) {
        for (py::handle element : target.attr("elts")) target_names(element, into);
    } else if (is_instance(target, types.starred)) {
        target_names(target.attr("value"), into);
    }
}

// Whether `statement` is an assignment, and the names it binds into `names`:
// kNothing for an annotation without a value (`x: int` alone binds nothing).
enum class Assigned { kNot, kNothing, kNames };

Assigned assigned_names(py::handle statement, const AstTypes& types,
                        std::vector<std::string>& names) {
    const bool annotated = is_instance(statement, types.ann_assign);
    if (!annotated && !is_instance(statement, types.assign)) return Assigned::kNot;
    if (annotated) {
        if (statement.attr("value").is_none()) return Assigned::kNothing;
        target_names(statement.attr("target"), names);
    } else {
        for (py::handle target : statement.attr("targets")) target_names(target, names);
    }
    return Assigned::kNames;
}

std::string alias_name(py::handle alias) {
    py::object bound = alias.attr("asname");
    if (!bound.is_none()) return text_of(bound);
    const std::string dotted = text_of(objects::get(alias, objects::node_names().name));
    return dotted.substr(0, dotted.find('.'));
}

// One binding one statement makes, in its syntax node's own line numbers:
// what `note` records of it once the statement's shift is known, and for a
// class statement's own name the statement itself. `update`: the statement
// only updates the name's value, by the augmented assignments in `sites`.
struct Note {
    std::string name;
    py::object name_object;
    bool assignment = false;
    long long first = 0, last = 0;
    py::object class_statement;
    bool nested = false, keepable = false, update = false;
    Sites sites;
};
using Notes = std::vector<Note>;

void add_note(Notes& notes, std::string name, bool assignment = false, long long first = 0,
              long long last = 0) {
    py::str name_object(name);
    notes.push_back(
        Note{std::move(name), std::move(name_object), assignment, first, last, py::object()});
}

// The bindings of one compound statement (if, try, for, while, with at the
// top of a body), by name in the order met.
class NestedBindings {
public:
    // A statement at the end of `path` binds `name`, by assignment (`how` a
    // kStatement segment with its lines), by augmented assignment (kUpdate)
    // or by a header that binds (a for loop's target, a with statement's
    // `as`).
    void site(const std::string& name, const Site& path, const Segment& how) {
        Entry& entry = entry_of(name);
        Site made = path;
        made.push_back(how);
        entry.sites.push_back(std::move(made));
    }
    // Bound otherwise (a definition, an import, a del, a walrus, a match
    // pattern): the name is compared as before.
    void other(const std::string& name) { entry_of(name).keepable = false; }

    void into(Notes& notes) {
        for (std::string& name : order_) {
            Entry& entry = entries_[name];
            add_note(notes, name);
            notes.back().nested = true;
            notes.back().keepable = entry.keepable;
            // A loop counting on a value made before it (`n = 0` above,
            // `n += 1` inside) updates that value, and leaves it the one
            // statement that makes it.
            notes.back().update =
                entry.keepable &&
                std::all_of(entry.sites.begin(), entry.sites.end(),
                            [](const Site& made) { return made.back().branch == kUpdate; });
            notes.back().sites = std::move(entry.sites);
        }
    }

    // What the names of a statement nested anywhere in `statement` bind, as
    // a block did before statements were followed (any name stored, defined
    // or imported): for the statements not followed.
    void all_others(py::handle statement);

    void scan(py::handle statement, Site& path);

private:
    struct Entry {
        bool keepable = true;
        Sites sites;
    };
    Entry& entry_of(const std::string& name) {
        auto found = entries_.find(name);
        if (found != entries_.end()) return found->second;
        order_.push_back(name);
        return entries_[name];
    }
    void scan_body(py::handle body, Site& path, const Segment& header);

    std::vector<std::string> order_;
    std::unordered_map<std::string, Entry> entries_;
};

// The syntax classes the scan of nested statements asks for, beyond the
// source model's.
struct NestedTypes {
    py::object if_, while_, for_, async_for, with, async_with, try_, try_star, delete_, named_expr,
        match_as, match_star, match_mapping;
};

const NestedTypes& nested_types() {
    NestedTypes& types = kept_slot<NestedTypes>();
    if (!types.if_) {
        py::object ast = cached_import("ast");
        types.while_ = ast.attr("While");
        types.for_ = ast.attr("For");
        types.async_for = ast.attr("AsyncFor");
        types.with = ast.attr("With");
        types.async_with = ast.attr("AsyncWith");
        types.try_ = ast.attr("Try");
        types.try_star = py::getattr(ast, "TryStar", ast.attr("Try"));
        types.delete_ = ast.attr("Delete");
        types.named_expr = ast.attr("NamedExpr");
        types.match_as = ast.attr("MatchAs");
        types.match_star = ast.attr("MatchStar");
        types.match_mapping = ast.attr("MatchMapping");
        types.if_ = ast.attr("If");
    }
    return types;
}

// A statement's own lines, in its syntax node's numbers.
std::pair<long long, long long> lines_of(py::handle node) {
    const long long first = node.attr("lineno").cast<long long>();
    py::object end = node.attr("end_lineno");
    return {first, end.is_none() ? first : end.cast<long long>()};
}

// The header of `node` (a compound statement or an except clause) whose
// block is `body`: from its first line to the line before the block's
// first statement, or its one line when the block starts on it.
Segment header_of(py::handle node, py::handle body, long long branch) {
    const long long first = node.attr("lineno").cast<long long>();
    long long last = first;
    if (py::len(body) != 0)
        last = std::max(first, source::first_line_of(py::handle(body[py::int_(0)])) - 1);
    return Segment{branch, first, last};
}

// Segment `header` with `branch` in place of its own.
Segment in_branch(Segment header, long long branch) {
    header.branch = branch;
    return header;
}

void NestedBindings::all_others(py::handle statement) {
    const AstTypes& types = ast_types();
    const NestedTypes& nested = nested_types();
    for (py::handle node : cached_import("ast").attr("walk")(statement)) {
        if (is_instance(node, types.name)) {
            py::object context = node.attr("ctx");
            if (is_instance(context, types.store) || is_instance(context, types.del))
                other(text_of(node.attr("id")));
        } else if (is_instance(node, types.function_def) ||
                   is_instance(node, types.async_function_def) ||
                   is_instance(node, types.class_def)) {
            other(text_of(objects::get(node, objects::node_names().name)));
        } else if (is_instance(node, types.alias)) {
            std::string name = alias_name(node);
            if (name != "*") other(name);
        } else if (is_instance(node, nested.match_as) || is_instance(node, nested.match_star) ||
                   is_instance(node, nested.match_mapping)) {
            py::object bound = node.attr(is_instance(node, nested.match_mapping) ? "rest" : "name");
            if (!bound.is_none()) other(text_of(bound));
        }
    }
}

void NestedBindings::scan_body(py::handle body, Site& path, const Segment& header) {
    path.push_back(header);
    for (py::handle statement : body) scan(statement, path);
    path.pop_back();
}

// Follows the statements that decide which branch runs: a binding is kept
// by its own text and the headers and branches on the way to it.
void NestedBindings::scan(py::handle statement, Site& path) {
    const AstTypes& types = ast_types();
    const NestedTypes& nested = nested_types();
    std::vector<std::string> names;
    if (const Assigned assigned = assigned_names(statement, types, names);
        assigned != Assigned::kNot) {
        if (assigned == Assigned::kNothing) return;
        auto [first, last] = lines_of(statement);
        for (const std::string& name : names) site(name, path, Segment{kStatement, first, last});
        return;
    }
    for (const py::object& passive : types.passive) {
        if (is_instance(statement, passive)) return;
    }
    const bool is_if = is_instance(statement, nested.if_),
               is_while = is_instance(statement, nested.while_);
    const bool is_for =
        is_instance(statement, nested.for_) || is_instance(statement, nested.async_for);
    const bool is_with =
        is_instance(statement, nested.with) || is_instance(statement, nested.async_with);
    if (is_if || is_while || is_for || is_with) {
        py::object body = statement.attr("body");
        const Segment header = header_of(statement, body, kBody);
        std::vector<std::string> names;
        if (is_for) target_names(statement.attr("target"), names);
        if (is_with) {
            for (py::handle item : statement.attr("items")) {
                py::object bound = item.attr("optional_vars");
                if (!bound.is_none()) target_names(bound, names);
            }
        }
        for (const std::string& name : names)
            site(name, path, Segment{kStatement, header.first, header.last});
        scan_body(body, path, header);
        if (!is_with) scan_body(statement.attr("orelse"), path, in_branch(header, kElse));
        return;
    }
    if (is_instance(statement, nested.try_) || is_instance(statement, nested.try_star)) {
        py::object body = statement.attr("body");
        const Segment header = header_of(statement, body, kBody);
        scan_body(body, path, header);
        long long index = 0;
        for (py::handle handler : statement.attr("handlers")) {
            // The name an except clause binds is deleted at its end.
            py::object bound = handler.attr("name");
            if (!bound.is_none()) other(text_of(bound));
            py::object handled = handler.attr("body");
            scan_body(handled, path, header_of(handler, handled, kHandler + index));
            ++index;
        }
        scan_body(statement.attr("orelse"), path, in_branch(header, kElse));
        scan_body(statement.attr("finalbody"), path, in_branch(header, kFinally));
        return;
    }
    if (is_instance(statement, types.aug_assign)) {
        std::vector<std::string> names;
        target_names(statement.attr("target"), names);
        auto [first, last] = lines_of(statement);
        for (const std::string& name : names) site(name, path, Segment{kUpdate, first, last});
        return;
    }
    if (is_instance(statement, nested.delete_)) {
        std::vector<std::string> names;
        for (py::handle target : statement.attr("targets")) target_names(target, names);
        for (const std::string& name : names) other(name);
        return;
    }
    if (is_instance(statement, types.function_def) ||
        is_instance(statement, types.async_function_def) ||
        is_instance(statement, types.class_def)) {
        // Code: its kind patches it; the names inside are its own.
        other(text_of(objects::get(statement, objects::node_names().name)));
        return;
    }
    if (is_instance(statement, types.import) || is_instance(statement, types.import_from)) {
        for (py::handle alias : statement.attr("names")) {
            std::string name = alias_name(alias);
            if (name != "*") other(name);
        }
        return;
    }
    // A match statement, or one this scan does not know: as a block was.
    all_others(statement);
}

// A compound statement of a body: its nested bindings, each with the way to
// it. A walrus anywhere inside (in a header, an assignment's value, a
// nested definition) may bind a name of the body too: that name is not
// kept.
void collect_nested(py::handle statement, Notes& notes) {
    NestedBindings bindings;
    Site path;
    bindings.scan(statement, path);
    const NestedTypes& nested = nested_types();
    for (py::handle node : cached_import("ast").attr("walk")(statement)) {
        if (!is_instance(node, nested.named_expr)) continue;
        std::vector<std::string> names;
        target_names(node.attr("target"), names);
        for (const std::string& name : names) bindings.other(name);
    }
    bindings.into(notes);
}

void collect(py::handle statement, Notes& notes) {
    const AstTypes& types = ast_types();
    std::vector<std::string> names;
    if (const Assigned assigned = assigned_names(statement, types, names);
        assigned != Assigned::kNot) {
        if (assigned == Assigned::kNothing) return;
        auto [first, last] = lines_of(statement);
        for (std::string& name : names) add_note(notes, std::move(name), true, first, last);
        return;
    }
    if (is_instance(statement, types.aug_assign)) {
        std::vector<std::string> names;
        target_names(statement.attr("target"), names);
        auto [first, last] = lines_of(statement);
        for (std::string& name : names) {
            add_note(notes, std::move(name));
            notes.back().keepable = notes.back().update = true;
            notes.back().sites.push_back(Site{Segment{kUpdate, first, last}});
        }
        return;
    }
    if (is_instance(statement, types.function_def) ||
        is_instance(statement, types.async_function_def) ||
        is_instance(statement, types.class_def)) {
        add_note(notes, text_of(objects::get(statement, objects::node_names().name)));
        if (is_instance(statement, types.class_def))
            notes.back().class_statement = py::reinterpret_borrow<py::object>(statement);
        return;
    }
    if (is_instance(statement, types.import) || is_instance(statement, types.import_from)) {
        for (py::handle alias : statement.attr("names")) {
            std::string name = alias_name(alias);
            if (name != "*") add_note(notes, std::move(name));
        }
        return;
    }
    for (const py::object& passive : types.passive) {
        if (is_instance(statement, passive)) return;
    }
    collect_nested(statement, notes);
}

// Appends `sites`, moved by `shift`, to `into`.
void shifted(const Sites& sites, long long shift, Sites& into) {
    for (Site site : sites) {
        for (Segment& part : site) {
            part.first += shift;
            part.last += shift;
        }
        into.push_back(std::move(site));
    }
}

// Records `notes` in `body`, their lines moved by `shift`.
void apply(const Notes& notes, long long shift, BodyBindings& body) {
    for (const Note& made : notes) {
        Binding& entry = body.names[made.name];
        if (!entry.name) entry.name = made.name_object;
        if (made.update) {
            shifted(made.sites, shift, entry.updates);
            continue;
        }
        ++entry.count;
        entry.assignment = made.assignment;
        entry.first = made.first + shift;
        entry.last = made.last + shift;
        entry.nested = made.nested;
        entry.keepable = made.keepable;
        entry.sites.clear();
        shifted(made.sites, shift, entry.sites);
        if (made.class_statement)
            body.classes[made.name] = {made.class_statement, shift, made.name_object};
    }
}

// What a syntax node binds, read once: a statement taken over from an older
// tree keeps that tree's node, and nothing changes a node once parsed, so
// its notes (in its own line numbers) serve every text that keeps it.
struct NodeNotes {
    py::object node;  // held: its address names it while the entry stands
    long long first_line = 0;
    Notes notes;
};
using NotesByNode = std::unordered_map<PyObject*, NodeNotes>;

// The notes of the nodes the last texts asked for: those of the text being
// compared, and those of the one before, from which an entry moves over on
// first use (the rest go with the text after).
struct NotesCache {
    NotesByNode current, before;

    void renew() {
        before = std::move(current);
        current.clear();
    }

    template <class Make>
    const NodeNotes& of(py::handle node, Make&& make) {
        auto found = current.find(node.ptr());
        if (found != current.end()) return found->second;
        auto kept = before.find(node.ptr());
        if (kept != before.end()) {
            NodeNotes moved = std::move(kept->second);
            before.erase(kept);
            return current.emplace(node.ptr(), std::move(moved)).first->second;
        }
        NodeNotes made;
        made.node = py::reinterpret_borrow<py::object>(node);
        make(made);
        return current.emplace(node.ptr(), std::move(made)).first->second;
    }
};

// The module's bindings, made once per parsed module of a text (from its
// statement records, which a tree built in this run has): every class of
// the file asks for them while the module is compared. The parsed module is
// held, so its address is not reused while the entry stands; the records'
// size tells a run of processing since.
struct ModuleEntry {
    py::object parsed;
    size_t statements = 0;
    BodyBindings body;
    // The bindings of its class bodies by path, made on first use: the
    // sharing of kept objects and the comparison of each class ask for the
    // same class. A node-based map: an entry never moves while the cache
    // stands, so callers may hold a pointer to it.
    std::unordered_map<std::string, BodyBindings> classes;
};

// Two entries: a reload compares one module at a time, the new text's and,
// for a binding nested in a compound statement, the old text's (which was
// the new text of the reload before, so mostly found here).
struct ModuleCache {
    ModuleEntry entries[2];
    size_t last_used = 0;
    // What each top-level statement binds, and each class statement's body.
    NotesCache statement_notes, class_notes;
};

ModuleEntry& module_entry(source::ParsedModule& parsed) {
    ModuleCache& caches = kept_slot<ModuleCache>();
    for (size_t i = 0; i < 2; ++i) {
        ModuleEntry& entry = caches.entries[i];
        if (entry.parsed && entry.parsed.ptr() == parsed.self_ &&
            entry.statements == parsed.statements.size()) {
            caches.last_used = i;
            return entry;
        }
    }
    // The entry not asked for last: the other one may be in use.
    caches.last_used = 1 - caches.last_used;
    ModuleEntry& cache = caches.entries[caches.last_used];
    cache.parsed = py::object();
    cache.body = BodyBindings();
    cache.classes.clear();
    caches.statement_notes.renew();
    caches.class_notes.renew();
    if (!parsed.statements.empty()) {
        for (const source::ParsedModule::TopStatement& top : parsed.statements) {
            const NodeNotes& made = caches.statement_notes.of(top.statement, [](NodeNotes& fresh) {
                fresh.first_line = source::first_line_of(fresh.node);
                collect(fresh.node, fresh.notes);
            });
            apply(made.notes, top.first - made.first_line, cache.body);
        }
    } else if (PyUnicode_Check(parsed.source_text.ptr()) &&
               PyUnicode_GET_LENGTH(parsed.source_text.ptr()) != 0) {
        // A tree read from the disk cache records no statements: its text
        // is parsed once here. That is the sandbox of a module reloaded
        // with its text unchanged (a user of a name another module's edit
        // changed) in a program started from the cache.
        GcDisabled collector_off;
        py::object tree;
        try {
            tree = py::module_::import("builtins")
                       .attr("compile")(parsed.source_text, py::str(parsed.path), "exec",
                                        cached_import("ast").attr("PyCF_ONLY_AST"),
                                        py::arg("dont_inherit") = true);
        } catch (py::error_already_set& error) {
            // The sandbox's run reports the user's error; nothing is kept.
            if (!error.matches(PyExc_SyntaxError) && !error.matches(PyExc_ValueError)) throw;
            tree = py::object();
        }
        if (tree) {
            Notes notes;
            for (py::handle statement : tree.attr("body")) collect(statement, notes);
            apply(notes, 0, cache.body);
        }
    }
    cache.parsed = parsed.self();
    cache.statements = parsed.statements.size();
    return cache;
}

// The bindings of the body at `path` (dotted class names from the module,
// empty for the module itself), or null when that is not a class statement
// nested in class statements only, each bound once. A class's bindings are
// made once per new text, in the module's cache.
const BodyBindings* bindings_at(source::ParsedModule& parsed,
                                const std::vector<std::string>& path) {
    ModuleEntry& cache = module_entry(parsed);
    const BodyBindings* body = &cache.body;
    std::string joined;
    for (const std::string& part : path) {
        auto bound = body->names.find(part);
        auto found = body->classes.find(part);
        if (bound == body->names.end() || bound->second.count != 1 ||
            !bound->second.updates.empty() || found == body->classes.end())
            return nullptr;
        // No name holds a NUL: the joined path names one body.
        joined.append(part).push_back('\0');
        auto made = cache.classes.find(joined);
        if (made == cache.classes.end()) {
            const NodeNotes& notes = kept_slot<ModuleCache>().class_notes.of(
                found->second.statement, [](NodeNotes& fresh) {
                    for (py::handle statement : fresh.node.attr("body"))
                        collect(statement, fresh.notes);
                });
            BodyBindings nested;
            apply(notes.notes, found->second.shift, nested);
            made = cache.classes.emplace(joined, std::move(nested)).first;
        }
        body = &made->second;
    }
    return body;
}

std::optional<long long> value_line(py::handle key) {
    source::NamedNode* native = source::native_key(key);
    if (native == nullptr || native->is_foreigner() || native->span.is_none()) return std::nullopt;
    source::PicklableMixin* span = source::native_span(native->span);
    if (span == nullptr || !span->lineno || *span->lineno <= 0) return std::nullopt;
    return *span->lineno;
}

// Whether lines `first` to `last` of `new_lines` are `old_lines` from
// `old_first` on.
bool same_lines(const py::object& old_lines, long long old_first, const py::object& new_lines,
                long long first, long long last) {
    if (!PyList_Check(old_lines.ptr()) || !PyList_Check(new_lines.ptr())) return false;
    const long long old_count = PyList_GET_SIZE(old_lines.ptr()),
                    new_count = PyList_GET_SIZE(new_lines.ptr());
    for (long long line = first; line <= last; ++line) {
        const long long old_at = line - first + old_first;
        if (line < 1 || line > new_count || old_at < 1 || old_at > old_count) return false;
        PyObject* mine = PyList_GET_ITEM(new_lines.ptr(), line - 1);
        PyObject* theirs = PyList_GET_ITEM(old_lines.ptr(), old_at - 1);
        if (mine != theirs && check(PyObject_RichCompareBool(mine, theirs, Py_EQ)) != 1)
            return false;
    }
    return true;
}

// Whether the one assignment `binding` describes has the old text's lines:
// those at the place the old key puts the value, moved as the new key moved.
bool unchanged(const Binding& binding, py::handle old_key, py::handle new_key,
               const py::object& old_lines, const py::object& new_lines) {
    if (binding.count != 1 || !binding.assignment) return false;
    std::optional<long long> old_line = value_line(old_key), new_line = value_line(new_key);
    if (!old_line || !new_line || *new_line < binding.first || *new_line > binding.last)
        return false;
    const long long moved = *old_line - *new_line;
    return same_lines(old_lines, binding.first + moved, new_lines, binding.first, binding.last);
}

// `name`: a str.
py::object child_key(py::handle key, py::handle name) {
    source::NamedNode* native = source::native_key(key);
    if (native == nullptr || !PyDict_Check(native->children().ptr())) return py::object();
    // As PyDict_GetItem: a failed comparison counts as a miss.
    PyObject* found = PyDict_GetItemWithError(native->children().ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) PyErr_Clear();
    return found == nullptr ? py::object() : py::reinterpret_borrow<py::object>(found);
}

// Whether `mine` (ways to statements of the new text) leads, one for one,
// through the same branches and headers as they were to the same
// statements as `theirs` (of the old text).
bool same_ways(const Sites& theirs, const Sites& mine, const py::object& old_lines,
               const py::object& new_lines) {
    if (theirs.size() != mine.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
        const Site &old_site = theirs[i], &new_site = mine[i];
        if (old_site.size() != new_site.size()) return false;
        for (size_t part = 0; part < new_site.size(); ++part) {
            const Segment &old_part = old_site[part], &new_part = new_site[part];
            if (old_part.branch != new_part.branch ||
                old_part.last - old_part.first != new_part.last - new_part.first ||
                !same_lines(old_lines, old_part.first, new_lines, new_part.first, new_part.last))
                return false;
        }
    }
    return true;
}

// Whether a name bound in one compound statement of both texts is bound
// there as it was. Which branch ran, and so which of its statements made
// the live value, the text cannot tell; so every statement that binds it
// must be unchanged, in the same branches under the same headers (an
// `if` test edited, a binding moved to the `else` part, one added or
// removed: compared as before). Then whichever ran, the new text runs the
// same statement under the same test, and what it would compute otherwise
// (a test reading the environment, `X = compute()` after `compute`
// changed) is kept as for a top-level assignment.
bool same_sites(const Binding& old_binding, const Binding& binding, const py::object& old_lines,
                const py::object& new_lines) {
    if (old_binding.count != 1 || !old_binding.nested || !old_binding.keepable) return false;
    return !binding.sites.empty() &&
           same_ways(old_binding.sites, binding.sites, old_lines, new_lines);
}

// A name of a body and how the body binds it.
using BoundName = std::pair<const std::string, Binding>;

// The kept names of `body` (the new text's bindings of the body at `path`),
// whose keys are `old_key` (in the old text) and `new_key` (in the new one).
// The same body's bindings in the old text are asked for only when a name
// is bound in a compound statement or updated by an augmented assignment.
// A value updated (`n = 0`, then `n += 1` in a loop) is the one its making
// statement made, updated by the program as it ran: it is kept when that
// statement is, and every update stands as it did, on the same way
// (a loop cut where the main script runs it would otherwise leave the
// sandbox the first value, and the counter would restart at each save).
// An update edited or added, or a header on its way edited: the name is
// compared as before. The old text's updates are read only for a name the
// new text updates: one removed beside a top-level assignment keeps the
// value, as it did before updates were followed.
std::vector<const BoundName*> kept_in(source::ParsedModule& old_parsed,
                                      source::ParsedModule& new_parsed, const BodyBindings& body,
                                      const std::vector<std::string>& path, py::handle old_key,
                                      py::handle new_key) {
    std::vector<const BoundName*> kept;
    const py::object& old_lines = old_parsed.block_span().source_lines();
    const py::object& new_lines = new_parsed.block_span().source_lines();
    const BodyBindings* old_bindings = nullptr;
    bool old_asked = false;
    for (const auto& entry : body.names) {
        const Binding& binding = entry.second;
        const bool nested = binding.nested && binding.keepable;
        if (binding.count != 1 || (!nested && !binding.assignment)) continue;
        if (nested || !binding.updates.empty()) {
            if (!old_asked) {
                old_bindings = bindings_at(old_parsed, path);
                old_asked = true;
            }
            if (old_bindings == nullptr) continue;
            auto found = old_bindings->names.find(entry.first);
            if (found == old_bindings->names.end() ||
                !same_ways(found->second.updates, binding.updates, old_lines, new_lines))
                continue;
            if (nested) {
                if (same_sites(found->second, binding, old_lines, new_lines))
                    kept.push_back(&entry);
                continue;
            }
        }
        py::object old_child = child_key(old_key, binding.name),
                   new_child = child_key(new_key, binding.name);
        if (!old_child || !new_child) continue;
        if (unchanged(binding, old_child, new_child, old_lines, new_lines)) kept.push_back(&entry);
    }
    return kept;
}

bool is_class_key(py::handle key) {
    return dynamic_cast<source::ClassKey*>(source::native_key(key)) != nullptr;
}

// --- one object, not two ---------------------------------------------------------

// Objects that are never the sandbox's own (shared constants, types,
// modules, functions: their kinds follow them), so never swapped.
bool swappable(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (value.is_none() || value.ptr() == Py_Ellipsis || value.ptr() == Py_NotImplemented)
        return false;
    for (PyTypeObject* shared :
         {&PyBool_Type, &PyLong_Type, &PyFloat_Type, &PyComplex_Type, &PyUnicode_Type,
          &PyBytes_Type, &PyTuple_Type, &PyFrozenSet_Type, &PyRange_Type, &PyModule_Type,
          &PyFunction_Type, &PyCFunction_Type, &PyMethod_Type, &PyCode_Type}) {
        if (type == shared) return false;
    }
    if (PyType_Check(value.ptr())) return false;
    // An enum's members keep their identity by the enum kind's own rules.
    return !is_a(value, node_names().enum_class);
}

// The sandbox's objects bound by kept statements, each with the live object
// of the same name, and the walk that puts the live one in every slot of
// the sandbox's objects that holds the sandbox's.
//
// Why after the run, by identity: seeding the sandbox with the live objects
// before it runs would let the new text's top-level statements act on them
// (`@app.route` registering on the live app, a model class mapped into the
// live registry) before anything is compared, and a failed reload could not
// take that back. After the run only the sandbox's own objects change. The
// slots are those through which the new text's objects reach the live
// program: a patched function takes its defaults and keyword defaults, a
// rebound value its closure cells, a class member or module-level entry is
// compared and installed. An object made by a kept statement is the
// sandbox's own unless the statement handed out a shared one; the shared
// constants (None, numbers, strings, tuples), types, modules, functions
// and enum members are never swapped, so a default that merely equals a
// kept value keeps what the new text gave it.
class Sharing {
public:
    explicit Sharing(py::object sandbox_name) : sandbox_name_(std::move(sandbox_name)) {}

    // The kept `name` of the sandbox's `owner` (its module or one of its
    // classes) and its live counterpart.
    void pair(py::handle owner, const std::string& name, py::handle sandbox_value,
              py::handle live_value) {
        kept_.emplace(owner.ptr(), name);
        if (!sandbox_value || !live_value || sandbox_value.is(live_value) ||
            !swappable(sandbox_value))
            return;
        live_of_[sandbox_value.ptr()] = py::reinterpret_borrow<py::object>(live_value);
        held_.push_back(py::reinterpret_borrow<py::object>(sandbox_value));
    }
    bool empty() const { return live_of_.empty(); }

    // The live object for `value`, or null.
    py::object live(py::handle value) const {
        auto found = live_of_.find(value.ptr());
        return found == live_of_.end() ? py::object() : found->second;
    }

    void in_module(py::handle module) {
        py::dict names = module.attr("__dict__");
        for (auto item : py::list(names.attr("items")())) {
            py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
            // `__builtins__` and the module's other own entries hold nothing
            // the new text built; a kept name is not compared, and its
            // sandbox object (an empty cache) is cheaper to walk than the
            // live one (a full one).
            if (is_dunder(name) || is_kept(module, name)) continue;
            py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
            if (py::object swap = live(value)) {
                names[name] = swap;
            } else if (PyDict_CheckExact(value.ptr())) {
                in_dict(value);
            } else if (PyList_CheckExact(value.ptr())) {
                in_list(value);
            } else {
                in_value(value);
            }
        }
    }

private:
    bool first_visit(py::handle value) { return seen_.insert(value.ptr()).second; }

    bool is_kept(py::handle owner, py::handle name) const {
        return PyUnicode_Check(name.ptr()) && kept_.count({owner.ptr(), text_of(name)}) != 0;
    }

    void in_dict(py::handle mapping) {
        for (auto item : py::list(mapping.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (py::object swap = live(pair[1]))
                check(PyDict_SetItem(mapping.ptr(), pair[0].ptr(), swap.ptr()));
        }
    }

    void in_list(py::handle sequence) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence.ptr()); ++i) {
            if (py::object swap = live(PyList_GET_ITEM(sequence.ptr(), i))) {
                check(PyList_SetItem(sequence.ptr(), i, swap.release().ptr()));
            }
        }
    }

    void in_value(py::handle value) {
        if (PyFunction_Check(value.ptr())) return in_function(value);
        if (PyType_Check(value.ptr())) return in_class(value);
        py::object builtins = cached_import("builtins");
        if (is_a(value, builtins.attr("staticmethod")) ||
            is_a(value, builtins.attr("classmethod"))) {
            py::object function = optional_attr(value, "__func__");
            if (function) in_value(function);
        } else if (is_a(value, builtins.attr("property"))) {
            for (const char* accessor : {"fget", "fset", "fdel"}) in_value(value.attr(accessor));
        }
    }

    // Defaults, keyword defaults and closure cells; the functions a wrapper
    // holds (in a cell, or as __wrapped__) are walked too.
    void in_function(py::handle function) {
        if (!first_visit(function)) return;
        PyObject* defaults = PyFunction_GetDefaults(function.ptr());
        if (defaults != nullptr && PyTuple_Check(defaults)) {
            py::list values;
            bool swapped = false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i) {
                py::handle value = PyTuple_GET_ITEM(defaults, i);
                py::object swap = live(value);
                swapped = swapped || swap;
                values.append(swap ? swap : py::reinterpret_borrow<py::object>(value));
            }
            // Through the setter: on 3.11 it resets the function's version,
            // which specialised call sites check.
            if (swapped) py::setattr(function, "__defaults__", py::tuple(values));
        }
        PyObject* keywords = PyFunction_GetKwDefaults(function.ptr());
        if (keywords != nullptr && PyDict_Check(keywords)) {
            py::dict copy = py::reinterpret_steal<py::dict>(check(PyDict_Copy(keywords)));
            bool swapped = false;
            for (auto item : py::reinterpret_borrow<py::dict>(keywords)) {
                if (py::object swap = live(item.second)) {
                    copy[item.first] = swap;
                    swapped = true;
                }
            }
            if (swapped) py::setattr(function, "__kwdefaults__", copy);
        }
        PyObject* closure = PyFunction_GetClosure(function.ptr());
        if (closure != nullptr && PyTuple_Check(closure)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                PyObject* cell = PyTuple_GET_ITEM(closure, i);
                PyObject* contents = PyCell_GET(cell);
                if (contents == nullptr) continue;
                if (py::object swap = live(contents)) {
                    check(PyCell_Set(cell, swap.ptr()));
                } else if (PyFunction_Check(contents)) {
                    in_function(contents);
                }
            }
        }
        py::object wrapped = optional_attr(function, "__wrapped__");
        if (wrapped && PyFunction_Check(wrapped.ptr())) in_function(wrapped);
    }

    // A class of the sandbox's own (a library's class imported into it is
    // not the sandbox's to change).
    void in_class(py::handle cls) {
        py::object module_name = optional_attr(cls, "__module__");
        if (!module_name || !equal(module_name, sandbox_name_) || !first_visit(cls)) return;
        for (auto item : py::list(cls.attr("__dict__").attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (is_kept(cls, pair[0])) continue;
            if (py::object swap = live(pair[1])) {
                // A class that refuses the write keeps the sandbox's object;
                // its kind compares it as before.
                if (PyObject_SetAttr(cls.ptr(), pair[0].ptr(), swap.ptr()) != 0) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError) &&
                        !PyErr_ExceptionMatches(PyExc_TypeError))
                        throw py::error_already_set();
                    PyErr_Clear();
                }
            } else {
                in_value(pair[1]);
            }
        }
    }

    py::object sandbox_name_;
    std::unordered_map<PyObject*, py::object> live_of_;  // borrowed keys: held in held_
    std::vector<py::object> held_;
    std::unordered_set<PyObject*> seen_;  // borrowed: alive in the sandbox while the walk runs
    std::set<std::pair<PyObject*, std::string>> kept_;  // borrowed owners, as seen_
};

// `name`: a str.
py::object own_entry(py::handle owner, py::handle name) {
    py::object names = maybe_get(owner, node_names().dict);
    if (!names) return py::object();
    PyObject* found = PyObject_GetItem(names.ptr(), name.ptr());
    if (found == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(found);
}

// Pairs the kept names of the body at `path` and of every class statement
// in it, whose live and sandbox objects are `live_owner` and `sandbox_owner`.
void pair_body(Sharing& sharing, source::ParsedModule& old_parsed, source::ParsedModule& new_parsed,
               std::vector<std::string>& path, py::handle old_key, py::handle new_key,
               py::handle live_owner, py::handle sandbox_owner) {
    const BodyBindings* body = bindings_at(new_parsed, path);
    if (body == nullptr) return;
    for (const auto* bound : kept_in(old_parsed, new_parsed, *body, path, old_key, new_key)) {
        std::string name = bound->first;
        py::object name_object = bound->second.name;
        if (!path.empty()) {
            std::string mangled = private_names::mangled(path.back(), name);
            if (mangled != name) {
                name = std::move(mangled);
                name_object = py::str(name);
            }
        }
        sharing.pair(sandbox_owner, name, own_entry(sandbox_owner, name_object),
                     own_entry(live_owner, name_object));
    }
    // The class names first: the walk below adds to the cache that holds
    // `body` (its entries stay where they are).
    std::vector<std::pair<std::string, py::object>> classes;
    for (const auto& entry : body->classes) classes.emplace_back(entry.first, entry.second.name);
    for (const auto& [name, name_object] : classes) {
        py::object live_class = own_entry(live_owner, name_object),
                   sandbox_class = own_entry(sandbox_owner, name_object);
        py::object old_class_key = child_key(old_key, name_object),
                   new_class_key = child_key(new_key, name_object);
        if (!live_class || !sandbox_class || !PyType_Check(live_class.ptr()) ||
            !PyType_Check(sandbox_class.ptr()))
            continue;
        if (!old_class_key || !new_class_key || !is_class_key(old_class_key) ||
            !is_class_key(new_class_key))
            continue;
        path.push_back(name);
        pair_body(sharing, old_parsed, new_parsed, path, old_class_key, new_class_key, live_class,
                  sandbox_class);
        path.pop_back();
    }
}

}  // namespace

py::set kept_names(py::handle old_container, py::handle new_container) {
    py::set kept;
    const NodeNames& names = objects::node_names();
    py::object old_symbol = maybe_get(old_container, names.sym),
               new_symbol = maybe_get(new_container, names.sym);
    if (!old_symbol || !new_symbol || old_symbol.is_none() || new_symbol.is_none()) return kept;
    py::object old_module = objects::get(old_container, objects::node_names().mod),
               new_module = objects::get(new_container, objects::node_names().mod);
    if (old_module.is_none() || new_module.is_none()) return kept;
    source::ParsedModule* old_parsed =
        source::native_parsed_module(objects::get(old_module, objects::node_names().sym));
    source::ParsedModule* new_parsed =
        source::native_parsed_module(objects::get(new_module, objects::node_names().sym));
    if (old_parsed == nullptr || new_parsed == nullptr || old_parsed == new_parsed) return kept;
    // Both containers' places, by their names from the module down.
    std::vector<std::string> path;
    std::optional<std::vector<std::string>> new_path = place_of(new_container),
                                            old_path = place_of(old_container);
    if (new_path && old_path) {
        if (*new_path != *old_path) return kept;
        path = std::move(*new_path);
    } else {
        py::object new_place = new_container.attr("relative_name");
        const std::string place = text_of(new_place);
        if (place != text_of(old_container.attr("relative_name"))) return kept;
        if (!place.empty()) {
            for (py::handle part : source::split_name(new_place)) path.push_back(text_of(part));
        }
    }
    py::object old_key = symbol_key(old_symbol), new_key = symbol_key(new_symbol);
    if (path.empty()) {
        // Only the module itself is at the module's place.
        if (!old_container.is(old_module) || !new_container.is(new_module)) return kept;
    } else if (!is_class_key(old_key) || !is_class_key(new_key)) {
        return kept;
    }
    const BodyBindings* body = bindings_at(*new_parsed, path);
    if (body == nullptr) return kept;
    for (const auto* bound : kept_in(*old_parsed, *new_parsed, *body, path, old_key, new_key)) {
        kept.add(bound->second.name);
        // A class's child may be named as the class holds the member.
        if (!path.empty()) kept.add(py::str(private_names::mangled(path.back(), bound->first)));
    }
    return kept;
}

void share_kept_objects(py::handle live, py::handle sandbox) {
    source::ParsedModule* old_parsed =
        source::native_parsed_module(objects::get(live, objects::node_names().sym));
    source::ParsedModule* new_parsed =
        source::native_parsed_module(objects::get(sandbox, objects::node_names().sym));
    if (old_parsed == nullptr || new_parsed == nullptr || old_parsed == new_parsed) return;
    if (old_parsed->key.is_none() || new_parsed->key.is_none()) return;
    py::object live_module = objects::get(live, objects::node_names().py_obj),
               sandbox_module = objects::get(sandbox, objects::node_names().py_obj);
    Sharing sharing(sandbox_module.attr("__name__"));
    std::vector<std::string> path;
    pair_body(sharing, *old_parsed, *new_parsed, path, old_parsed->key, new_parsed->key,
              live_module, sandbox_module);
    if (sharing.empty()) return;
    sharing.in_module(sandbox_module);
}

}  // namespace ts::objects
