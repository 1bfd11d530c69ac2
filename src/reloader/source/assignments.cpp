// Assignments at module and class level, and the variable records and keys
// they make.
#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "source/nodes.hpp"

namespace ts::source {

namespace {

// By exact class: TupleNode and NameNode have no C++ subclasses (a Python
// subclass has the same C++ object), and the dynamic_cast through the
// virtual base cost more than binding the name.
bool is_exactly(const NodeRef& wrapper, const std::type_info& type) {
    return wrapper.node != nullptr && typeid(*wrapper.node) == type;
}

bool is_tuple(const NodeRef& wrapper) { return is_exactly(wrapper, typeid(TupleNode)); }

py::object variable_def_class() { return model_module().attr("VariableDef"); }

}  // namespace

// --- VariableDef -------------------------------------------------------------

NodeRef make_variable_def(py::handle cls, py::object module, NodeRef parent, NodeRef target,
                          NodeRef value) {
    auto [object, node] = instantiate<VariableDef>(cls);
    node->target = std::move(target);
    node->value = std::move(value);
    node->init_base(std::move(module), std::move(parent));
    node->post_init();
    return NodeRef{std::move(object), node};
}

void VariableDef::defined_names() {
    add_child(target, false);
    add_child(value, false);
}

void VariableDef::build_key() {
    NamedMixin* name_node =
        is_exactly(target, typeid(NameNode)) ? target.node->as_named() : nullptr;
    if (name_node == nullptr || !name_node->name) return;
    std::string dotted = scope_dotted_name(*this, enclosing_scope()) + "." + *name_node->name;
    py::object value_span =
        value.node != nullptr ? value.node->span() : get(value.object, names().span);
    key = make_key(*name_node->name, std::move(dotted), std::move(value_span),
                   text_of(get(value.object, names().ast_type_name)));
}

void VariableDef::attach_key() {
    if (key.is_none()) return;
    py::object holder = scope_key(*this, enclosing_scope(), false);
    if (holder.is_none()) return;
    require_key(holder).add_child(key, false);
}

void VariableDef::visit(RefVisitor& visit) {
    SymbolNode::visit(visit);
    visit(target.object);
    visit(value.object);
    if (visit.clearing()) {
        target.node = nullptr;
        value.node = nullptr;
    }
}

// --- AssignNode, AnnAssignNode -----------------------------------------------

void AssignNode::defined_names() {
    py::list targets(get(ast_node, names().targets));
    for (py::handle ast_target : targets) bind_target(ast_target);
}

void AssignNode::bind_target(py::handle ast_target) {
    NodeRef target = wrap_child(ast_target, self_ref());
    // A false wrapper is never made today (only NullNode is false), but the
    // target would bind nothing then.
    if (target.node != nullptr && !target.node->truthy()) return;
    if (target.node != nullptr) target.node->process(py::none());
    NodeRef value = wrap_child(get(ast_node, names().value), self_ref());
    if (value.node != nullptr) value.node->process(py::none());

    std::vector<std::pair<NodeRef, NodeRef>> pairs;
    if (is_tuple(target) && is_tuple(value)) {
        size_t count = std::min(target.node->children.size(), value.node->children.size());
        for (size_t index = 0; index < count; ++index) {
            pairs.emplace_back(target.node->children[index], value.node->children[index]);
        }
    } else if (is_tuple(target)) {
        for (const NodeRef& element : target.node->children) pairs.emplace_back(element, value);
    } else {
        pairs.emplace_back(target, value);
    }

    py::object cls = variable_def_class();
    for (auto& [each_target, each_value] : pairs) {
        NodeRef record = make_variable_def(cls, module, self_ref(), each_target, each_value);
        record.node->in_main_guard = in_main_guard;
        add_child(std::move(record), false);
    }
}

// An annotated assignment under a main guard runs only as main, like a plain
// one, so its record takes the guard mark too (it used to stay false).
void AnnAssignNode::defined_names() {
    py::object ast_value = get(ast_node, names().value);
    if (ast_value.is_none()) return;
    NodeRef target = wrap_child(get(ast_node, names().target), self_ref());
    NodeRef value = wrap_child(ast_value, self_ref());
    NodeRef record = make_variable_def(variable_def_class(), module, self_ref(), std::move(target),
                                       std::move(value));
    record.node->in_main_guard = in_main_guard;
    add_child(std::move(record), false);
}

// --- ListNode ----------------------------------------------------------------

// Every element's wrapper is kept, in place, so that the elements of a target
// tuple and a value tuple line up by position.
void ListNode::defined_names() {
    py::list elements(get(ast_node, names().elts));
    for (py::handle element : elements) add_child(wrap_child(element, self_ref()), false);
}

}  // namespace ts::source
