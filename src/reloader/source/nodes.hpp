// The wrappers of parsed syntax nodes.
//
// Every syntax node of a parsed file that matters for reloading is wrapped in
// a native object with its module, parent, children and span; definitions
// also make keys in the module's key tree (keys.hpp). The syntax tree itself
// stays CPython's `ast` objects, read by attribute.
//
// Construction runs `post_init` once the object is complete (collecting the
// syntax children, making and filling the span of a definition, for some
// classes wrapping parts of the node at once; the other wrappers make their
// spans when first asked); children and keys are made later by `process`,
// driven by the parsed module. The module is any object with the parsed
// module's attributes (`span`, `key`, `dotted_name`, `registry`, ...): it is
// recognised by identity wherever a walk up the parents reaches it; the parsed
// module itself is read directly.
//
// The class layers follow the Python classes: SymbolNode and StatementNode
// share BaseAstNode as a virtual base, so BlockNode (both at once) has one
// set of base fields. Hooks are virtual C++ functions; a Python subclass
// overriding one is not seen by the C++ walks.
// All members need the GIL; any of them may run Python code and raise.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "source/keys.hpp"
#include "source/native.hpp"
#include "source/spans.hpp"

namespace ts::source {

namespace py = pybind11;

class BaseAstNode;
class NamedMixin;
class StatementNode;
class SymbolNode;

// A wrapper, or the module at the top of a wrapper chain, with its C++ object
// when it is one of ours.
struct NodeRef {
    py::object object;
    BaseAstNode* node = nullptr;
    explicit operator bool() const { return object && !object.is_none(); }
};

NodeRef node_ref(py::object object);
BaseAstNode* native_node(py::handle object);

class BaseAstNode {
public:
    BaseAstNode() = default;
    virtual ~BaseAstNode() = default;
    BaseAstNode(const BaseAstNode&) = delete;
    BaseAstNode& operator=(const BaseAstNode&) = delete;

    // Borrowed: the Python object that owns this wrapper.
    PyObject* self_ = nullptr;
    py::object self() const { return py::reinterpret_borrow<py::object>(self_); }
    NodeRef self_ref() { return NodeRef{self(), this}; }

    py::object module = py::none();
    NodeRef parent{py::none(), nullptr};
    std::vector<NodeRef> children;
    bool in_main_guard = false;
    bool processed = false;

    void init_base(py::object module, NodeRef parent);

    // The span is made when it is first asked for, unless the class makes it
    // at construction (definitions: their keys hold their spans). Most
    // wrappers are parts of expressions whose spans nothing reads; making one
    // for each cost a third of wrapping a file.
    const py::object& span() const {
        if (!span_made_) const_cast<BaseAstNode*>(this)->make_span_now();
        return span_;
    }
    void set_span(py::object span);
    // The last cast is kept: a definition's span steps ask for it a few
    // times each, and the cast through the span classes cost more than most
    // of the steps.
    template <class Span>
    Span& span_as() const {
        span();
        if (span_record_ != nullptr && cast_from_ == span_record_ && cast_type_ == &typeid(Span))
            return *static_cast<Span*>(cast_to_);
        auto* typed = dynamic_cast<Span*>(span_record_);
        if (typed == nullptr)
            throw py::type_error("the wrapper's span is not of the expected class");
        cast_from_ = span_record_;
        cast_type_ = &typeid(Span);
        cast_to_ = typed;
        return *typed;
    }

    // Construction steps: make_span into `span`, then fill_span (at once or
    // on first use, see span()).
    virtual void post_init();
    virtual py::object make_span();
    virtual void fill_span() {}
    virtual bool span_at_construction() const { return false; }
    void make_span_now();

    bool fully_processed() const;
    // Computed once: the parent chain is fixed at construction.
    bool is_in_function() const { return in_function_; }
    virtual void defined_names() {}
    virtual void register_key() {}
    // `node_types`: None or a sequence of wrapper classes filtering the
    // direct children.
    virtual void process(py::handle node_types);
    virtual void resolve_references();
    // One step of process and resolve_references for one direct child; the
    // parsed module overrides them to learn what each top-level statement
    // contributes.
    virtual void process_child(const NodeRef& child);
    virtual void resolve_child(const NodeRef& child);
    // Computed on first use and kept: names do not change after construction.
    virtual std::string dotted_name();
    void forget_dotted_name() { dotted_name_.reset(); }
    void add_child(NodeRef child, bool first);
    py::object enclosing_scope() const;
    virtual bool truthy() const { return true; }

    // What the walks ask of every wrapper they pass, answered by the class
    // itself: a dynamic_cast through the virtual bases cost more than the
    // rest of a step up the parents.
    virtual NamedMixin* as_named() { return nullptr; }
    virtual SymbolNode* as_symbol() { return nullptr; }
    virtual StatementNode* as_statement() { return nullptr; }
    virtual bool is_function() const { return false; }
    // Classes, functions, dict displays and list or tuple displays: the
    // wrappers enclosing_scope stops at.
    virtual bool opens_scope() const { return false; }

    virtual void visit(RefVisitor& visit);

    bool is_module(py::handle object) const { return object.is(module); }
    py::object module_lines() const;
    // The module's `key`, `registry` and `dotted_name`; read from its C++
    // object when it is the parsed module, else by attribute.
    py::object module_key() const;
    py::object module_registry() const;
    std::string module_dotted_name() const;

protected:
    template <class Span>
    py::object new_span() const {
        auto made = instantiate<Span>(Family<PicklableMixin>::get().class_of<Span>());
        made.second->set_source_lines(module_lines());
        return std::move(made.first);
    }
    void visit_base(RefVisitor& visit);

private:
    py::object span_ = py::none();
    PicklableMixin* span_record_ = nullptr;
    // span_as's last cast: of `cast_from_` (the span record it was made
    // from) to the class `cast_type_`.
    mutable PicklableMixin* cast_from_ = nullptr;
    mutable const std::type_info* cast_type_ = nullptr;
    mutable void* cast_to_ = nullptr;
    bool span_made_ = false;
    BaseAstNode* module_node_ = nullptr;  // cached from `module`, which owns it
    bool in_function_ = false;
    std::optional<std::string> dotted_name_;
};

class SymbolNode : public virtual BaseAstNode {
public:
    py::object key = py::none();

    SymbolNode* as_symbol() override { return this; }

    virtual void build_key() {}
    virtual py::object make_key(std::string name, std::string dotted_name, py::object span,
                                std::string kind);
    virtual void attach_key();
    void register_key() override;
    void visit(RefVisitor& visit) override;

protected:
    template <class K>
    py::object make_key_of(std::string name, std::string dotted_name, py::object span,
                           std::string kind) {
        auto made =
            new_key<K>(std::move(name), std::move(dotted_name), std::move(span), std::move(kind));
        made.second->in_main_guard = in_main_guard;
        return std::move(made.first);
    }
    void visit_symbol(RefVisitor& visit);
};

class StatementNode : public virtual BaseAstNode {
public:
    py::object ast_node = py::none();
    // The syntax nodes to wrap as children; null stands for an empty list
    // not made yet (most wrappers have no children to wrap).
    py::object child_ast_nodes;
    py::object child_ast_nodes_list();

    StatementNode* as_statement() override { return this; }

    void init_statement(py::object module, NodeRef parent, py::object ast_node);
    void post_init() override;
    void fill_span() override { set_span_lineno(); }
    virtual void collect_children() {}
    virtual void set_span_lineno();
    virtual NodeRef wrap_child(py::handle node, const NodeRef& parent);
    void defined_names() override;
    void visit(RefVisitor& visit) override;

protected:
    void visit_statement(RefVisitor& visit);
};

// Calls `each` with every item of `items` in order, as a for loop over it
// does: a list is read by index, as its iterator reads it (the length asked
// again at each step), each item held while `each` runs; anything else
// through its iterator. The walks loop over the syntax tree's lists at every
// node, and an iterator object for each loop cost more than the items.
// GIL: held; may run Python (`each`, a non-list's iterator); raises what
// they raise.
template <class F>
void for_each_item(py::handle items, F&& each) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            each(py::handle(item));
        }
        return;
    }
    for (py::handle item : items) each(item);
}

// The wrapper class for a syntax node: its entry in ast_wrappers, by exact
// class, else UnknownSyntaxNode.
py::object wrapper_class(py::handle node);

// Builds a wrapper of class `cls` (native wrapper classes without a Python
// call) for `ast_node` under `parent`.
NodeRef create_wrapper(py::handle cls, py::object module, py::object ast_node,
                       const NodeRef& parent);
using Creator = NodeRef (*)(py::handle cls, py::object module, py::object ast_node,
                            const NodeRef& parent);
void register_creator(py::handle cls, Creator creator);

template <class T>
NodeRef create_statement(py::handle cls, py::object module, py::object ast_node,
                         const NodeRef& parent) {
    auto [object, node] = instantiate<T>(cls);
    node->init_statement(std::move(module), parent, std::move(ast_node));
    node->post_init();
    return NodeRef{std::move(object), node};
}

class NamedMixin {
public:
    virtual ~NamedMixin() = default;
    std::optional<std::string> name;
};

class ExpressionNode : public StatementNode, public NamedMixin {
public:
    NamedMixin* as_named() override { return this; }
};

class UnknownSyntaxNode : public StatementNode {};

class NullNode : public BaseAstNode {
public:
    bool truthy() const override { return false; }
};

// --- definitions (blocks.cpp) ------------------------------------------------

class BlockNode : public SymbolNode, public StatementNode, public NamedMixin {
public:
    void post_init() override;
    bool span_at_construction() const override { return true; }
    NamedMixin* as_named() override { return this; }
    py::object make_span() override { return new_span<BlockSpan>(); }
    void fill_span() override;
    py::object make_key(std::string name, std::string dotted_name, py::object span,
                        std::string kind) override {
        return make_key_of<BlockKey>(std::move(name), std::move(dotted_name), std::move(span),
                                     std::move(kind));
    }
    void build_key() override;
    void visit(RefVisitor& visit) override;

    void find_end_line();
    void find_header_line();
    void find_header_end();
    void build_char_line_map();
    void detect_one_liner();
    void find_indents();

    BlockSpan& block_span() const { return span_as<BlockSpan>(); }
};

class DecoratedNode : public BlockNode {
public:
    std::vector<NodeRef> decorators;

    void post_init() override;
    py::object make_span() override { return new_span<DecoratedSpan>(); }
    py::object make_key(std::string name, std::string dotted_name, py::object span,
                        std::string kind) override {
        return make_key_of<DecoratedKey>(std::move(name), std::move(dotted_name), std::move(span),
                                         std::move(kind));
    }
    void collect_decorators();
    void set_span_lineno() override;
    void visit(RefVisitor& visit) override;
};

class FunctionNode : public DecoratedNode {
public:
    bool is_function() const override { return true; }
    bool opens_scope() const override { return true; }
    py::object make_span() override { return new_span<FunctionSpan>(); }
    py::object make_key(std::string name, std::string dotted_name, py::object span,
                        std::string kind) override {
        return make_key_of<FunctionKey>(std::move(name), std::move(dotted_name), std::move(span),
                                        std::move(kind));
    }
    void fill_span() override;
    void collect_children() override;
    void attach_key() override {}
    void build_key() override;
    void build_accessor_key(const std::string& accessor);
    void collect_params();
};

class ClassNode : public DecoratedNode {
public:
    bool opens_scope() const override { return true; }
    py::object make_span() override { return new_span<ClassSpan>(); }
    py::object make_key(std::string name, std::string dotted_name, py::object span,
                        std::string kind) override {
        return make_key_of<ClassKey>(std::move(name), std::move(dotted_name), std::move(span),
                                     std::move(kind));
    }
    void collect_children() override;
};

// --- statements (statements.cpp) ---------------------------------------------

class ExprNode : public StatementNode {
public:
    void collect_children() override;
};

class ReturnNode : public StatementNode {
public:
    void collect_children() override;
};

class IfNode : public StatementNode {
public:
    void collect_children() override;
    NodeRef wrap_child(py::handle node, const NodeRef& parent) override;
    void process(py::handle node_types) override;
};

class TryNode : public StatementNode {
public:
    void collect_children() override;
    void process(py::handle node_types) override;
};

class IfExpNode : public IfNode {
public:
    void collect_children() override;
};

// True for `__name__ == "__main__"` (either way round).
bool is_main_guard(py::handle test);

class ImportedName : public SymbolNode {
public:
    std::string from_module;
    py::object alias = py::none();  // the statement's ast.alias
    long long line_number = 0;

    void build_key() override;
    void visit(RefVisitor& visit) override;
};

NodeRef make_imported_name(py::handle cls, py::object module, NodeRef parent,
                           std::string from_module, py::object alias, long long line_number);

class ImportNode : public StatementNode {
public:
    py::object aliases = py::none();

    void post_init() override;
    void defined_names() override;
    void visit(RefVisitor& visit) override;
};

class ImportFromNode : public StatementNode {
public:
    std::string from_module;
    py::object aliases = py::none();

    void post_init() override;
    void defined_names() override;
    void visit(RefVisitor& visit) override;
};

// --- expressions (expressions.cpp) -------------------------------------------

class DictNode : public SymbolNode, public StatementNode {
public:
    bool opens_scope() const override { return true; }
    void collect_children() override;
    void visit(RefVisitor& visit) override;
};

class ConstantNode : public StatementNode {
public:
    py::object constant_value = py::none();

    void post_init() override;
    void visit(RefVisitor& visit) override;
};

class CallNode : public ExpressionNode {
public:
    // The callee's wrapper: made once for the name and used again as the
    // first child (wrapping it twice made f()()() quadratic).
    NodeRef callee{py::none(), nullptr};

    void post_init() override;
    void collect_children() override;
    void defined_names() override;
    void visit(RefVisitor& visit) override;
};

class LambdaNode : public StatementNode {
public:
    py::object make_span() override { return new_span<LambdaSpan>(); }
    void fill_span() override;
    void read_source_block();
    void extract_body_text();
};

class NameNode : public ExpressionNode {
public:
    void post_init() override;
};

class AttributeNode : public ExpressionNode {
public:
    NodeRef value_node{py::none(), nullptr};
    py::object attr_name = py::none();

    void post_init() override;
    void resolve_references() override;
    void visit(RefVisitor& visit) override;
};

class SubscriptNode : public StatementNode {
public:
    void collect_children() override;
};

class SliceNode : public StatementNode {
public:
    void collect_children() override;
    void set_span_lineno() override {}
};

class IndexNode : public StatementNode {
public:
    void set_span_lineno() override;
};

class BinOpNode : public StatementNode {
public:
    void collect_children() override;
};

class BoolOpNode : public StatementNode {
public:
    void collect_children() override;
};

class UnaryOpNode : public StatementNode {
public:
    void collect_children() override;
};

// --- assignments (assignments.cpp) -------------------------------------------

class VariableDef : public SymbolNode {
public:
    NodeRef target{py::none(), nullptr};
    NodeRef value{py::none(), nullptr};

    void defined_names() override;
    void build_key() override;
    void attach_key() override;
    void visit(RefVisitor& visit) override;
};

NodeRef make_variable_def(py::handle cls, py::object module, NodeRef parent, NodeRef target,
                          NodeRef value);

class AssignNode : public StatementNode {
public:
    void defined_names() override;
    void bind_target(py::handle ast_target);
};

class AnnAssignNode : public AssignNode {
public:
    void defined_names() override;
};

class ListNode : public StatementNode {
public:
    bool opens_scope() const override { return true; }
    void defined_names() override;
};

class TupleNode : public ListNode {};

// The names a module-level attribute chain `dotted` ("a.b.c") uses: its
// first part is looked up in `module_key`'s children, else as a module in
// `registry`; each longer prefix of the chain, from the found key's origin,
// is a used name ("m.b", "m.b.c"). Empty when the first part is unknown.
// GIL: held; asks the registry (Python), may raise.
std::vector<std::string> attribute_uses(py::handle module_key, py::handle registry,
                                        const std::string& dotted);

// The key of a scope returned by enclosing_scope: the module's or a symbol
// wrapper's key (None when it has none yet). `required`: a scope that can
// hold no key is an internal error, else it gives None.
py::object scope_key(const BaseAstNode& from, py::handle scope, bool required);
// The dotted name of a scope returned by enclosing_scope.
std::string scope_dotted_name(const BaseAstNode& from, py::handle scope);

}  // namespace ts::source
