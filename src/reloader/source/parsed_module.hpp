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

#include <string>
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
    bool fully_processed_module() const;

    // The keys of other modules handed out by the registry while this
    // module's tree was built (see LookupRecorder).
    std::vector<py::object> looked_up;
    void note_looked_up(const LookupRecorder& recorder);

    void construct(py::object path, py::object module_name);

    py::object make_span() override;
    void fill_span() override;
    py::object make_key(std::string name, std::string dotted_name, py::object span, std::string kind) override;
    void build_key() override {}
    void attach_key() override {}
    std::string dotted_name() override;
    void visit(RefVisitor& visit) override;

    py::list read_source_lines() const;
    void add_used_name(py::handle name);
    void add_key();
    void store_entry();
    py::object cached_entry();

    void preprocess_module();
    void link_to_package();
    void process_module();
    void collect_exports();
    std::string package_for_level(long long level) const;
    py::dict source_dependencies() const;
    py::object reuse_plan(py::handle old);
};

// The ParsedModule behind `object`, or nullptr.
ParsedModule* native_parsed_module(py::handle object);

// Creates ParsedModule with its nested SourceSpan and NodeKey, and gives
// ast.Module its entry in ast_wrappers. Needs BlockNode, its nested classes
// and the disk cache's CacheEntry. GIL: held.
void bind_parsed_module(py::module_& module);

}  // namespace ts::source
