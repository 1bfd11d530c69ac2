// ParsedModule: the parsed form of one source file. It is the root wrapper of
// the file's tree, the owner of the module key (the root of the key tree and
// the file's disk-cache entry), and the handle through which the rest of the
// system reaches the file: path, dotted name, lines, lock and registry.
//
// Life of a module:
// - constructed with a path and a name: the file is read once (source_file)
//   and the module's span filled; nothing is parsed;
// - preprocessed: the key comes from the disk cache (still valid for the
//   bytes read and for every module the stored tree copied from), or the text
//   read is parsed and the top-level functions, classes and assignments are
//   wrapped and keyed;
// - processed on demand: the whole tree, `__all__`, used names, source order,
//   and the key is stored, unless it came from the cache, the parse failed,
//   or an import cycle cut the tree short.
//
// The module's own span and key classes (ParsedModule.SourceSpan and
// ParsedModule.NodeKey) are Python subclasses of the block span and block key
// classes; the key class also derives from the disk cache's CacheEntry, so a
// key is its own cache entry. All members need the GIL; any may run Python
// code and raise.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "source/nodes.hpp"

namespace ts::source {

namespace py = pybind11;

class LookupRecorder;

class ParsedModule : public BlockNode {
public:
    py::object path = py::none();
    py::object module_name = py::none();
    py::object registry = py::none();
    py::object lock = py::none();

    // True while process_module runs on some thread. A count, so that a
    // second thread's run ending does not clear the flag of a first one.
    int processing_depth = 0;
    bool processing() const { return processing_depth > 0; }

    // The constructor's one read of the file.
    py::object source_bytes = py::none();
    py::object source_mtime = py::none();
    py::object source_text = py::none();
    py::object decode_error = py::none();  // SyntaxError naming the file, or None
    bool parse_failed = false;
    // process_module has run to its end once: the exports exist. A module
    // whose top level holds only definitions has every wrapper processed by
    // preprocessing already, yet no exports.
    bool module_processed = false;
    // The last run of process_module met an import cycle in this module's
    // own statements (SourceProcessError), so some of its names are
    // missing: the tree does not count as fully processed, and the next
    // module or reload that needs it processes it again. The statement that
    // met the cycle counts as processed, so this used to leave a tree
    // without those names for good once the cycle was gone.
    bool cut_short = false;
    bool fully_processed_module() const;
    // With `store_later` set, processing leaves the key-cache entry to be
    // written later (`entry_waiting`), by store_waiting_entry: a reload's
    // sandbox hands it to the idle source pass, off the reload's path.
    bool store_later = false;
    bool entry_waiting = false;
    // Another write for the same idle moment (a reload's bytecode snapshot):
    // a callable with no arguments, run once by store_waiting_entry.
    py::object write_waiting;
    // Whether store_waiting_entry has anything to write.
    bool writes_waiting() const;
    // GIL: held; may run Python code and raise (what the disk cache raises).
    void store_waiting_entry();

    // The keys of other modules handed out by the registry while this
    // module's tree was built (see LookupRecorder).
    std::vector<py::object> looked_up;
    void note_looked_up(const LookupRecorder& recorder);

    void construct(py::object path, py::object module_name);

    py::object make_span() override;
    void fill_span() override;
    py::object make_key(std::string name, std::string dotted_name, py::object span,
                        std::string kind) override;
    void build_key() override {}
    void attach_key() override {}
    std::string dotted_name() override;
    void visit(RefVisitor& visit) override;

    py::list read_source_lines() const;
    void add_used_name(py::handle name);
    void add_key();
    void store_entry();
    py::object cached_entry();

    // What one top-level statement contributed to the module's tree, kept
    // so that a tree built from this one (build_from) takes over what its
    // unchanged statements gave without processing them again.
    struct TopStatement {
        long long first = 0;  // first line, decorators included
        long long last = 0;
        // Its syntax node. A statement taken over from an older tree keeps
        // that tree's node, whose line numbers are the older text's: only
        // its shape is read (names, `__all__`).
        py::object statement;
        // The node's line numbers are this text's: false once a tree built
        // from an older one moved the statement.
        bool node_lines_current = true;
        std::vector<py::object> used;           // used names its imports added
        std::vector<std::string> references;    // attribute chains, resolved anew per tree
        std::vector<py::object> star_imported;  // dotted names of modules it star-imports
        std::vector<py::object> looked_up;      // module keys the registry handed out for it
        // For a def or class statement: the code object its definition last
        // compiled to (the function's, or the class body's) and where the
        // statement stood then, for a compile of a newer text that takes it
        // over (reload_model/kept_code). The body's first line is counted
        // from the statement's last line, which moves with it; columns are
        // UTF-8 offsets, as the syntax nodes give them.
        py::object code;
        long long code_first = 0;
        long long body_from_end = 0;
        long long body_column = 0;
        long long end_column = 0;
        // The names its imports bind in the module's own scope (those in
        // its nested blocks too, none for a definition), once read: the
        // compiler makes a call on an imported module's attribute otherwise
        // than other method calls, in every function of the module.
        std::vector<std::string> imported;
        bool imported_read = false;
    };
    std::vector<TopStatement> statements;
    // Every key stored under the module's key while the statements were
    // processed, in order, with the index of the statement that stored it;
    // a later key of the same name may have replaced an earlier one.
    std::vector<std::pair<size_t, py::object>> key_log;
    // The records above describe a whole processing run of the text.
    bool statements_complete = false;
    // Built from an older tree: the text was never parsed whole, and
    // `ast_node` is parsed when first asked for.
    bool tree_deferred = false;
    // The text a compile keeping definitions last compiled (every body it
    // could cut blanked) and the module code that made, stubs and all: the
    // next text that cuts to the same text takes this code over instead of
    // compiling (reload_model/kept_code). Empty and null until then.
    std::string cut_text;
    py::object cut_code;
    // The names the module's imports bound in the text its definitions' code
    // was compiled from (sorted): code compiled under other names is not
    // what a compile of this text makes. Unknown until a compile notes it.
    std::vector<std::string> code_imports;
    bool code_imports_known = false;
    // The module code the program's import ran, when it is what a compile of
    // `source_bytes` under the module's path makes (no injected code, no
    // bytecode taken on trust): the first reload takes its definitions' code
    // over as a later one takes the last reload's (reload_model/kept_code),
    // and drops it then.
    py::object loaded_code;

    // GIL: held; may run Python code and raise. What use_reference and
    // add_star_import add is also recorded with the statement being
    // processed.
    void use_reference(const std::string& dotted);
    void add_star_import(py::handle module_name);
    // The whole text's syntax tree, parsed now if deferred (with the
    // collector paused); None for a module never parsed. New reference.
    py::object syntax_tree();
    // The whole text's syntax tree made of the top-level statements' own
    // nodes: for a tree built from an older one (no whole tree) whose kept
    // statements did not move, the region's nodes and the kept ones already
    // parsed hold this text's positions, and compiling them costs less than
    // compiling the text. None otherwise. GIL: held; makes the module node.
    py::object statements_tree() const;

    void process_child(const NodeRef& child) override;
    void resolve_child(const NodeRef& child) override;

    // Builds the registered package's key first when it has none.
    void preprocess_module();
    void link_to_package();
    void process_module();
    // The one way to this module's tree for whoever needs it (another
    // module's import statement, the source pass, a reload, the sandbox):
    // preprocessed when it has no key, then processed when it is not fully
    // processed; with `whole` false it stops once the key exists. Built
    // once: a second thread waits for the module's lock and finds the tree
    // there. GIL: held; may run Python code and raise (what preprocessing
    // and processing raise).
    void build_tree(bool whole = true);
    bool has_tree(bool whole) const;
    void collect_exports();
    std::string package_for_level(long long level) const;
    py::dict source_dependencies() const;
    py::object reuse_plan(py::handle old);
    // The UTF-8 text of each of `lines` (this module's source lines) as
    // views into their str objects, which are kept with them: the plan of
    // the next text built from this one reads them again without encoding
    // each line anew. GIL: held; raises TypeError for an item not a str.
    const std::vector<std::string_view>& utf8_source_lines(const py::list& lines);
    // Builds this module's tree (a module constructed and not yet
    // preprocessed) from `old`, the parsed module of the text before the
    // edit: the keys of the statements the edit left alone are copied,
    // moved to their new lines, and only the changed definitions are parsed
    // and processed. The result is what preprocess_module and
    // process_module would make of the text. False, with nothing done, when
    // the edit needs those instead. `old` and its keys are left as they
    // were. GIL: held; may run Python code and raise.
    bool build_from(py::handle old);

private:
    friend class StatementScope;
    void record_statements(py::handle body);
    void index_statements();
    void run_processing(std::uint64_t cycles_before,
                        const std::function<void(LookupRecorder&)>& more);

    std::unordered_map<PyObject*, size_t> statement_index_;  // borrowed: the nodes in `statements`
    // The lines utf8_source_lines last read, and their views. A str is no
    // container, so holding them needs no visit by the collector.
    std::vector<py::object> utf8_items_;
    std::vector<std::string_view> utf8_views_;
    long long current_statement_ = -1;
};

// The ParsedModule behind `object`, or nullptr.
ParsedModule* native_parsed_module(py::handle object);

// The key of the module registered in `registry` under `dotted_name`, built
// now (build_tree without processing) when the module has none yet; None for
// a name without a registered key. What an import statement of a loaded
// module finds: before trees were built lazily every loaded module had its
// key from its import on. GIL: held; may run Python code and raise.
py::object registered_module_key(py::handle registry, py::handle dotted_name);

// Builds, on a reload's demand, the trees that the import hook's source pass
// has not built yet: `parsed`'s, or with None every module the pass still
// waits for (and those whose build failed). Their key-cache entries are left
// to the pass, which writes them once the program is idle and only for
// modules still registered then: the reload does not wait for the disk, and
// the tree of a module that the reload moves onto its new text is never
// written. Without the hook (never imported) `parsed`'s tree is built and
// stored at once. Raises what the pass's builds raise (HandledError for a
// module whose tree failed). GIL: held; runs Python code.
void build_for_reload(py::handle parsed);

// Creates ParsedModule with its nested SourceSpan and NodeKey, and gives
// ast.Module its entry in ast_wrappers. Needs BlockNode, its nested classes
// and the disk cache's CacheEntry. GIL: held.
void bind_parsed_module(py::module_& module);

}  // namespace ts::source
