// The key tree: one key per definition of a parsed module, hung under the
// key of its enclosing definition by its own name. A key's identity is its
// dotted name, fixed when the key is made.
//
// Keys are stored in the disk cache. Parent links make every tree a web of
// cycles, so a key's state leaves `parent` out and the loader links the
// children back to the key that holds them (see NamedNode::load).
// All members need the GIL and may raise.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "source/native.hpp"

namespace ts::source {

namespace py = pybind11;

inline constexpr const char* FOREIGNER_KIND = "Foreigner";

class NamedNode {
public:
    NamedNode() = default;
    virtual ~NamedNode() = default;
    using FamilyRoot = NamedNode;
    NamedNode(const NamedNode&) = delete;
    NamedNode& operator=(const NamedNode&) = delete;

    // Borrowed: the Python object that owns this key.
    PyObject* self_ = nullptr;
    py::object self() const { return py::reinterpret_borrow<py::object>(self_); }

    // Sets the four constructor fields; `origin_name` becomes `dotted_name`.
    void init(std::string name, std::string dotted_name, py::object span, std::string kind);
    // Sets them as `other` has them, with `span` as the span; the dotted name's
    // str is shared (str objects do not change).
    void init_like(const NamedNode& other, py::object span);

    std::string name;
    const std::string& dotted_name() const { return dotted_name_; }
    // The dotted name as a str object (its hash is the key's hash).
    const py::object& dotted_name_object() const { return dotted_name_object_; }
    py::object span;
    std::string origin_name;
    std::string kind;
    bool in_main_guard = false;
    // None, or the key of the other binding of this name in the same scope
    // when a block binds it both ways: the module's own definition (a def or
    // class statement) and an import. Which of the two ran is known only from
    // the live value (see BlockBindings). Not a child: lookups by name find
    // the stored key, as before.
    py::object other_binding = py::none();

    const py::object& children() const { return children_; }
    void set_children(py::object children);

    const py::object& parent() const { return parent_; }
    NamedNode* parent_key() const { return parent_key_; }
    void set_parent(py::object parent);
    // As set_parent(parent.self()), without finding `parent` again.
    void set_parent(NamedNode& parent);

    // Operations of the key tree.
    void sort_children();
    py::object find(py::handle dotted_name) const;
    void set_source_lines(const py::object& lines);
    bool equals(py::handle other) const;
    Py_hash_t hash() const;
    std::string qualified_name() const;
    const NamedNode& root() const;
    py::dict collect_descendants(const std::string& prefix) const;
    py::dict collect_relative_descendants() const;
    bool is_foreigner() const { return kind == FOREIGNER_KIND; }
    // A def or class statement of the scope itself (not an import's clone).
    bool is_own_definition() const;
    void add_child(py::handle key, bool first);
    // A plain key for this one under `new_parent` (not added to its children).
    // `name` replaces this key's name in the clone when given.
    py::object clone_under(const NamedNode& new_parent, long long line_number,
                           const std::string& kind,
                           const std::optional<std::string>& name = std::nullopt) const;

    // State for the disk cache: every field except `parent`; the children
    // mapping goes in whole (each child saves itself the same way). `save`
    // writes what `save_fields` lists.
    void save(py::dict& state) const;
    virtual void save_fields(StoredFields& fields) const;
    // Takes the fields back and makes this key the parent of every child.
    virtual void load(py::dict& state);
    virtual void visit(RefVisitor& visit);

private:
    // The dotted names of the children, so that the duplicate test of
    // add_child does not compare against every child (modules have thousands
    // of top-level names). Rebuilt whenever `children` was replaced or
    // resized behind add_child's back.
    void sync_child_names();

    std::string dotted_name_;
    py::object dotted_name_object_;
    py::object children_ = py::dict();
    py::object parent_ = py::none();
    NamedNode* parent_key_ = nullptr;
    std::unordered_set<std::string> child_names_;
    PyObject* names_of_ = nullptr;  // borrowed: the mapping child_names_ describes
    Py_ssize_t names_size_ = 0;
};

// SymbolNode.NodeKey and the keys nested in its subclasses: identity as for
// NamedNode, nothing else of their own except where noted.
class SymbolKey : public NamedNode {};
class BlockKey : public SymbolKey {};
class DecoratedKey : public BlockKey {};
class FunctionKey : public DecoratedKey {
public:
    // {"fullname": anonymised dotted name, "file": the root's path with the
    // known folders masked}.
    py::dict anonymised_info() const;
};
class ClassKey : public DecoratedKey {};

// While it lives, every key that add_child stores under `holder` is appended
// to `into` (a null `into` records nothing: it hides the holder from an outer
// log). The parsed module learns so which top-level statement put which key
// under the module's key. Logs nest per thread; the innermost one for a
// holder records. GIL: held; makes no Python calls.
class ChildLog {
public:
    ChildLog(const NamedNode& holder, std::vector<py::object>* into);
    ~ChildLog();
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;

    const NamedNode* holder;
    std::vector<py::object>* into;
};

// While one lives on this thread, the keys stored are bound inside a block
// (the parts of a try statement, the branches of an if statement), where a
// binding may not run: `try: from fast import f` / `except ImportError:
// def f(): ...`. When such a key and the key it meets under the same name are
// an import and the scope's own definition, the stored key keeps the other as
// its `other_binding`, instead of the loser being forgotten: a later
// top-level statement certainly runs last, a block's binding may not have run
// at all. GIL: held; makes no Python calls.
class BlockBindings {
public:
    BlockBindings();
    ~BlockBindings();
    BlockBindings(const BlockBindings&) = delete;
    BlockBindings& operator=(const BlockBindings&) = delete;

    static bool active();
};

// The key behind `object` when it is one of ours, else nullptr.
NamedNode* native_key(py::handle object);
// Like native_key, but raises TypeError for anything else.
NamedNode& require_key(py::handle object);

// A new key of class K (a NamedNode or a nested NodeKey class).
template <class K>
std::pair<py::object, K*> new_key(std::string name, std::string dotted_name, py::object span,
                                  std::string kind) {
    auto made = instantiate<K>(Family<NamedNode>::get().class_of<K>());
    made.second->init(std::move(name), std::move(dotted_name), std::move(span), std::move(kind));
    return made;
}

}  // namespace ts::source
