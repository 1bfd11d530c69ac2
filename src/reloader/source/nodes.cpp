/*
 * Builds the tree of wrappers over syntax nodes and walks it. `wrapper_class` picks a class for a
 * syntax node, `create_wrapper` makes the object through a registered creator or a Python call,
 * and `StatementNode::wrap_child` joins the two. `process` grows the tree downwards: a node
 * outside functions wraps its children once, registers its key and passes the call on;
 * `resolve_references` walks the same children. A `NodeRef` whose `node` is null has no C++ object
 * here, so the walks reach it through Python attributes instead. `init_base` must run before a
 * node is asked for its module, parent or scope.
 */
#include "source/nodes.hpp"

#include <unordered_map>
#include <utility>

#include "source/parsed_module.hpp"
#include "support/state.hpp"

namespace ts::source {

namespace {

struct CreatorTable {
    // Borrowed type pointers: the classes live in the model's module, which
    // outlives this state.
    std::unordered_map<PyTypeObject*, Creator> creators;
    ~CreatorTable();
};

// The live table, asked for at every wrapper made; cleared by the table
// itself when the module state frees it.
CreatorTable* g_creators = nullptr;

CreatorTable::~CreatorTable() {
    // Only the table the pointer names may reset it: the end of another table must not drop the
    // live one. After the reset, `creator_table` fetches the slot again.
    if (g_creators == this) g_creators = nullptr;
}

CreatorTable& creator_table() {
    if (g_creators == nullptr) g_creators = &State::get().slot<CreatorTable>();
    return *g_creators;
}

}  // namespace

BaseAstNode* native_node(py::handle object) { return Family<BaseAstNode>::get().cast(object); }

NodeRef node_ref(py::object object) {
    // Looked up before `object` is moved from. The pointer is borrowed and stays valid through the
    // `object` stored beside it.
    BaseAstNode* node = native_node(object);
    return NodeRef{std::move(object), node};
}

void register_creator(py::handle cls, Creator creator) {
    // Registering a class again replaces its creator. The key is the exact type, so a subclass
    // does not inherit the creator of its base.
    creator_table().creators[reinterpret_cast<PyTypeObject*>(cls.ptr())] = creator;
}

// The table is read from the module at every call: it is the module's to
// replace or extend.
// A plain module's attribute is the entry of its namespace: read there, the
// table costs a dict lookup instead of the attribute machinery.
py::object wrapper_class(py::handle node) {
    const Names& n = names();
    py::module_ model = model_module();
    py::object table;
    if (PyModule_CheckExact(model.ptr())) {
        // A null result means either a missing key or a raised error, hence the `PyErr_Occurred`
        // test. The reference is borrowed, so it is taken over with `reinterpret_borrow`.
        PyObject* found =
            PyDict_GetItemWithError(PyModule_GetDict(model.ptr()), n.ast_wrappers.ptr());
        if (found != nullptr) {
            table = py::reinterpret_borrow<py::object>(found);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    // Reached when the model is not a plain module or its namespace lacks the entry; the ordinary
    // attribute lookup then finds the table or raises.
    if (!table) table = get(model, n.ast_wrappers);
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())));
    PyObject* found = PyDict_GetItemWithError(table.ptr(), type.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return get(model, n.unknown_syntax_node);
}

NodeRef create_wrapper(py::handle cls, py::object module, py::object ast_node,
                       const NodeRef& parent) {
    auto& table = creator_table().creators;
    auto found = table.find(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    if (found != table.end())
        return found->second(cls, std::move(module), std::move(ast_node), parent);
    // A class of someone else's making (a Python subclass put into the table).
    return node_ref(cls(py::arg("module") = module, py::arg("ast_node") = ast_node,
                        py::arg("parent") = parent.object));
}

// --- BaseAstNode -------------------------------------------------------------

void BaseAstNode::init_base(py::object module_, NodeRef parent_) {
    module = std::move(module_);
    // Borrowed from `module`, which keeps it alive; null when the module is not one of the native
    // classes, and the `module_*` readers then go by attribute.
    module_node_ = native_node(module);
    parent = std::move(parent_);
    // The walk up for functions, once: parents never change.
    if (parent.node != nullptr && !is_module(parent.object)) {
        // A function is not inside itself: a top-level `def` gets false, a statement in its body
        // true, and a class nested in that body inherits true from its parent.
        in_function_ = parent.node->is_function() || parent.node->in_function_;
    }
}

void BaseAstNode::set_span(py::object span) {
    // Taken before `span` is moved from below. The kept cast is dropped as well, since it points
    // into the previous record.
    span_record_ = native_span(span);
    cast_from_ = nullptr;
    span_ = std::move(span);
    span_made_ = true;
}

void BaseAstNode::make_span_now() {
    // `set_span` marks the span as made before `fill_span` runs; `fill_span` asks for the span
    // itself and would otherwise start making it again without end.
    set_span(make_span());
    fill_span();
}

void BaseAstNode::post_init() {
    if (span_at_construction()) make_span_now();
}

py::object BaseAstNode::make_span() { return new_span<SourceSpan>(); }

py::object BaseAstNode::module_lines() const {
    if (module_node_ != nullptr) {
        // Called for its effect: it makes the module's span if needed, so that `span_record_` is
        // set for the test below.
        module_node_->span();
        if (module_node_->span_record_ != nullptr)
            return module_node_->span_record_->source_lines();
    }
    return span_source_lines(get(module, names().span));
}

py::object BaseAstNode::module_key() const {
    if (SymbolNode* symbol = module_node_ != nullptr ? module_node_->as_symbol() : nullptr)
        return symbol->key;
    return get(module, names().key);
}

py::object BaseAstNode::module_registry() const {
    // A null `module_node_` is fine here: the cast gives null and the attribute is read.
    if (auto* parsed = dynamic_cast<ParsedModule*>(module_node_)) return parsed->registry;
    return get(module, names().registry);
}

std::string BaseAstNode::module_dotted_name() const {
    if (module_node_ != nullptr) return module_node_->dotted_name();
    return text_of(get(module, names().dotted_name));
}

bool BaseAstNode::fully_processed() const {
    // One unprocessed wrapper anywhere below makes the whole answer false; a processed node
    // without children is complete.
    if (!processed) return false;
    for (const NodeRef& child : children) {
        if (child.node != nullptr ? !child.node->fully_processed()
                                  : !ts::truthy(child.object.attr("fully_processed")())) {
            return false;
        }
    }
    return true;
}

void BaseAstNode::process(py::handle node_types) {
    if (!processed) {
        // Nodes inside a function wrap no children here, so the tree stops growing there.
        // `processed` is set only after `defined_names` returns, so a run that raised is not taken
        // for a finished one.
        if (!is_in_function()) defined_names();
        processed = true;
    }
    // Runs on every call, unlike the wrapping above; `SymbolNode::register_key` returns at once
    // when the key exists.
    register_key();
    std::vector<PyObject*> only;
    py::object kept_types;  // keeps the borrowed pointers alive
    if (node_types && !node_types.is_none()) {
        kept_types = py::list(py::reinterpret_borrow<py::object>(node_types));
        for (py::handle type : kept_types) only.push_back(type.ptr());
    }
    // By index: a child's processing may not add to this list, but the copy
    // of each entry keeps the child alive whatever happens.
    for (size_t index = 0; index < children.size(); ++index) {
        NodeRef child = children[index];
        // An empty filter lets all children through, just as None does.
        if (!only.empty()) {
            // Compared by exact type, so an instance of a subclass of a listed class is skipped.
            auto* exact = reinterpret_cast<PyObject*>(Py_TYPE(child.object.ptr()));
            bool listed = false;
            for (PyObject* type : only) listed = listed || type == exact;
            if (!listed) continue;
        }
        process_child(child);
    }
}

void BaseAstNode::process_child(const NodeRef& child) {
    if (child.node != nullptr) {
        // The filter is not handed down. `ParsedModule` first processes its functions, classes and
        // assignments by filter, then calls again with None: those done before do not wrap their
        // children twice, and the others get their turn.
        child.node->process(py::none());
    } else {
        child.object.attr("process")();
    }
}

void BaseAstNode::resolve_references() {
    for (size_t index = 0; index < children.size(); ++index) {
        NodeRef child = children[index];
        resolve_child(child);
    }
}

void BaseAstNode::resolve_child(const NodeRef& child) {
    if (child.node != nullptr) {
        child.node->resolve_references();
    } else {
        child.object.attr("resolve_references")();
    }
}

std::string BaseAstNode::dotted_name() {
    if (dotted_name_) return *dotted_name_;
    std::string outer;
    if (parent) {
        if (parent.node == nullptr) {
            outer = text_of(get(parent.object, names().dotted_name));
        } else {
            outer = parent.node->dotted_name();
        }
    }
    std::string result = outer;
    NamedMixin* named = as_named();
    // A wrapper without a name passes its parent's on: method `f` in class `A` of module `m` gives
    // "m.A.f", and an unnamed statement in `A` gives "m.A".
    if (named != nullptr && named->name)
        result = outer.empty() ? *named->name : outer + "." + *named->name;
    dotted_name_ = result;
    return result;
}

void BaseAstNode::add_child(NodeRef child, bool first) {
    if (first) {
        children.insert(children.begin(), std::move(child));
    } else {
        children.push_back(std::move(child));
    }
}

py::object BaseAstNode::enclosing_scope() const {
    if (!parent) return module;
    // Starts at the parent, so a node that opens a scope gets the one around it: a method's is its
    // class. An `if` opens none, so a definition under a module-level `if` belongs to the module.
    NodeRef at = parent;
    while (at) {
        if (is_module(at.object)) return at.object;
        BaseAstNode* node = at.node;
        // A parent that is neither the module nor native cannot be asked for its own parent, so
        // the walk ends in the internal error below.
        if (node == nullptr) break;
        if (node->opens_scope()) return at.object;
        at = node->parent;
    }
    raise_internal_error();
}

void BaseAstNode::visit_base(RefVisitor& visit) {
    visit(module);
    visit(parent.object);
    visit(span_);
    for (NodeRef& child : children) visit(child.object);
    // The raw pointers are reset together with the references that kept their targets alive, so
    // nothing reaches a released object through them.
    if (visit.clearing()) {
        module_node_ = nullptr;
        parent.node = nullptr;
        span_record_ = nullptr;
        cast_from_ = nullptr;
        span_made_ = true;  // a cleared wrapper makes no span any more
        children.clear();
    }
}

void BaseAstNode::visit(RefVisitor& visit) { visit_base(visit); }

// --- scopes ------------------------------------------------------------------

py::object scope_key(const BaseAstNode& from, py::handle scope, bool required) {
    if (from.is_module(scope)) return from.module_key();
    BaseAstNode* node = native_node(scope);
    if (SymbolNode* symbol = node != nullptr ? node->as_symbol() : nullptr) return symbol->key;
    // A `ListNode`, for one, opens a scope but is no `SymbolNode`, so it ends up here.
    if (required) raise_internal_error();
    return py::none();
}

std::string scope_dotted_name(const BaseAstNode& from, py::handle scope) {
    if (from.is_module(scope)) return from.module_dotted_name();
    BaseAstNode* node = native_node(scope);
    if (node == nullptr) raise_internal_error();
    return node->dotted_name();
}

// --- SymbolNode --------------------------------------------------------------

py::object SymbolNode::make_key(std::string name, std::string dotted_name, py::object span,
                                std::string kind) {
    return make_key_of<SymbolKey>(std::move(name), std::move(dotted_name), std::move(span),
                                  std::move(kind));
}

void SymbolNode::attach_key() {
    if (key.is_none()) return;
    py::object scope = enclosing_scope();
    py::object holder = scope_key(*this, scope, true);
    // The scope has no key yet: this key stays unattached, without an error.
    if (holder.is_none()) return;
    require_key(holder).add_child(key, false);
}

void SymbolNode::register_key() {
    // Makes repeated `process` runs harmless: the key is built and attached once. If `build_key`
    // leaves it None, the next run tries again.
    if (!key.is_none()) return;
    build_key();
    attach_key();
}

// Kept apart from `visit` so that a class that is both symbol and statement can visit the shared
// virtual base once and then each part.
void SymbolNode::visit_symbol(RefVisitor& visit) { visit(key); }

void SymbolNode::visit(RefVisitor& visit) {
    visit_base(visit);
    visit_symbol(visit);
}

// --- StatementNode -----------------------------------------------------------

void StatementNode::init_statement(py::object module_, NodeRef parent_, py::object ast_node_) {
    ast_node = std::move(ast_node_);
    init_base(std::move(module_), std::move(parent_));
}

void StatementNode::post_init() {
    // Reads `ast_node`, so `init_statement` must have run, as `create_statement` sees to.
    collect_children();
    BaseAstNode::post_init();
}

void StatementNode::set_span_lineno() {
    PicklableMixin& span_record = span_as<PicklableMixin>();
    span_record.lineno = int_of(ast_node, names().lineno);
    span_record.changed();
}

NodeRef StatementNode::wrap_child(py::handle node, const NodeRef& parent_) {
    NodeRef child = create_wrapper(wrapper_class(node), module,
                                   py::reinterpret_borrow<py::object>(node), parent_);
    if (child.node != nullptr) {
        // Set once the child is complete, so its own `post_init` still sees false. Keys made
        // later, by `process`, copy the final value in `make_key_of`.
        child.node->in_main_guard = in_main_guard;
    } else {
        py::setattr(child.object, "in_main_guard", py::bool_(in_main_guard));
    }
    return child;
}

py::object StatementNode::child_ast_nodes_list() {
    // Returns the stored list itself, not a copy: what a caller appends is wrapped by
    // `defined_names`.
    if (!child_ast_nodes) child_ast_nodes = py::list();
    return child_ast_nodes;
}

void StatementNode::defined_names() {
    if (!child_ast_nodes) return;
    py::list nodes(child_ast_nodes);
    for_each_item(nodes, [&](py::handle node) {
        NodeRef child = wrap_child(node, self_ref());
        // A falsy wrapper, such as a `NullNode`, is dropped here and never becomes a child.
        bool keep = child.node != nullptr ? child.node->truthy() : ts::truthy(child.object);
        if (keep) add_child(std::move(child), false);
    });
}

void StatementNode::visit_statement(RefVisitor& visit) {
    visit(ast_node);
    visit(child_ast_nodes);
}

void StatementNode::visit(RefVisitor& visit) {
    visit_base(visit);
    visit_statement(visit);
}

}  // namespace ts::source
