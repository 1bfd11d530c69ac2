// Expression wrappers: displays, literals, calls, lambdas, names, attribute
// chains, subscripts and operators.
#include <algorithm>
#include <string_view>
#include <utility>

#include "source/nodes.hpp"
#include "source/parsed_module.hpp"

namespace ts::source {

namespace {

py::list of(std::initializer_list<py::object> nodes) {
    py::list listed;
    for (const py::object& node : nodes) listed.append(node);
    return listed;
}

std::string name_of(const NodeRef& wrapper) {
    NamedMixin* named = wrapper.node != nullptr ? wrapper.node->as_named() : nullptr;
    return named != nullptr && named->name ? *named->name : std::string();
}

// The text of `node` by its own positions, as ast.get_source_segment gives
// it, cut from the file's lines (column offsets count UTF-8 bytes). None when
// the node has no positions.
py::object source_segment(py::handle lines, py::handle node) {
    const Names& n = names();
    auto first = int_attr(node, n.lineno);
    auto last = int_attr(node, n.end_lineno);
    auto start = int_attr(node, n.col_offset);
    auto stop = int_attr(node, n.end_col_offset);
    if (!first || !last || !start || !stop) return py::none();
    std::string text;
    for (long long number = *first; number <= *last; ++number) {
        py::object line = py::reinterpret_steal<py::object>(
            check(PySequence_GetItem(lines.ptr(), static_cast<Py_ssize_t>(number - 1))));
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
        if (utf8 == nullptr) throw py::error_already_set();
        std::string_view view(utf8, static_cast<size_t>(size));
        size_t from =
            number == *first ? std::min<size_t>(static_cast<size_t>(*start), view.size()) : 0;
        size_t to = number == *last ? std::min<size_t>(static_cast<size_t>(*stop), view.size())
                                    : view.size();
        if (to > from) text.append(view.substr(from, to - from));
    }
    return py::reinterpret_steal<py::object>(
        check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")));
}

}  // namespace

// --- DictNode ----------------------------------------------------------------

void DictNode::collect_children() {
    py::list nodes;
    for (py::handle key_node : get(ast_node, names().keys)) {
        if (!key_node.is_none()) nodes.append(key_node);  // None stands for **mapping
    }
    for (py::handle value_node : get(ast_node, names().values)) nodes.append(value_node);
    child_ast_nodes = nodes;
}

void DictNode::visit(RefVisitor& visit) {
    visit_base(visit);
    visit_symbol(visit);
    visit_statement(visit);
}

// --- ConstantNode ------------------------------------------------------------

// 3.11 parses every literal into an exact ast.Constant (the legacy classes
// are aliases whose instances are Constants), so its value is all there is.
void ConstantNode::post_init() {
    StatementNode::post_init();
    constant_value = get(ast_node, names().value);
}

void ConstantNode::visit(RefVisitor& visit) {
    StatementNode::visit(visit);
    visit(constant_value);
}

// --- CallNode ----------------------------------------------------------------

// A call is named after its callee; a callee without a name (a lambda, a
// subscript) leaves ""; it used to stay unset, and later readers failed on it.
void CallNode::post_init() {
    callee = wrap_child(get(ast_node, names().func), self_ref());
    name = name_of(callee);
    StatementNode::post_init();
}

void CallNode::collect_children() {
    py::list nodes;
    nodes.append(get(ast_node, names().func));
    for (py::handle argument : get(ast_node, names().args)) nodes.append(argument);
    child_ast_nodes = nodes;
}

void CallNode::defined_names() {
    py::list nodes(child_ast_nodes);
    py::object func = get(ast_node, names().func);
    bool callee_used = false;
    for (py::handle node : nodes) {
        NodeRef child;
        if (!callee_used && callee && node.is(func)) {
            // What wrap_child would do to a new wrapper.
            callee_used = true;
            child = callee;
            if (child.node != nullptr) child.node->in_main_guard = in_main_guard;
        } else {
            child = wrap_child(node, self_ref());
        }
        bool keep = child.node != nullptr ? child.node->truthy() : ts::truthy(child.object);
        if (keep) add_child(std::move(child), false);
    }
}

void CallNode::visit(RefVisitor& visit) {
    StatementNode::visit(visit);
    visit(callee.object);
    if (visit.clearing()) callee.node = nullptr;
}

// --- LambdaNode --------------------------------------------------------------

void LambdaNode::fill_span() {
    StatementNode::fill_span();
    read_source_block();
    extract_body_text();
}

// The lambda's own text, by its positions. Taking the whole logical line
// (inspect.getblock), as this used to, gave two lambdas of one line one text.
void LambdaNode::read_source_block() {
    LambdaSpan& span_record = span_as<LambdaSpan>();
    py::object text = source_segment(span_record.source_lines(), ast_node);
    span_record.full_text = text.is_none() ? text : text.attr("rstrip")();
}

// The body's text, by its positions. Keeping what follows the last colon of
// the line, as this used to, meant `lambda i: i[1:]` and `lambda i: i[2:]` both had "]".
void LambdaNode::extract_body_text() {
    LambdaSpan& span_record = span_as<LambdaSpan>();
    py::object text = source_segment(span_record.source_lines(), get(ast_node, names().body));
    span_record.text = text.is_none() ? text : text.attr("strip")();
}

// --- NameNode, AttributeNode -------------------------------------------------

void NameNode::post_init() {
    StatementNode::post_init();
    name = text_of(get(ast_node, names().id));
}

// `a.b.c` is named "a.b.c". A base without a name of its own (a subscript, a
// call of a lambda, or an attribute of such a base) makes the name ""; it
// used to build ".c" for `a[0].b.c` out of the inner empty name.
void AttributeNode::post_init() {
    StatementNode::post_init();
    attr_name = get(ast_node, names().attr);
    value_node = wrap_child(get(ast_node, names().value), self_ref());
    std::string base = name_of(value_node);
    name = base.empty() ? std::string() : base + "." + text_of(attr_name);
}

std::vector<std::string> attribute_uses(py::handle module_key, py::handle registry,
                                        const std::string& dotted) {
    std::vector<std::string> uses;
    py::list parts = split_name(py::str(dotted));
    py::object first = parts[0];
    py::object found = py::none();
    if (NamedNode* key = native_key(module_key)) found = key->find(first);
    if (!ts::truthy(found)) found = get(registry, names().get_module_key)(first);
    if (!ts::truthy(found)) return uses;
    std::string running = native_key(found) != nullptr ? native_key(found)->origin_name
                                                       : text_of(found.attr("origin_name"));
    for (size_t index = 1; index < py::len(parts); ++index) {
        running += "." + text_of(parts[index]);
        uses.push_back(running);
    }
    return uses;
}

void AttributeNode::resolve_references() {
    BaseAstNode::resolve_references();
    if (!name || name->empty() || is_in_function()) return;
    // The parsed module keeps the chain with the top-level statement it is
    // in, to resolve it again against a tree built from this one.
    if (ParsedModule* parsed = native_parsed_module(module)) {
        parsed->use_reference(*name);
        return;
    }
    for (const std::string& used : attribute_uses(module_key(), module_registry(), *name)) {
        get(module, names().add_used_name)(py::str(used));
    }
}

void AttributeNode::visit(RefVisitor& visit) {
    StatementNode::visit(visit);
    visit(value_node.object);
    visit(attr_name);
    if (visit.clearing()) value_node.node = nullptr;
}

// --- subscripts and operators ------------------------------------------------

void SubscriptNode::collect_children() {
    child_ast_nodes = of({get(ast_node, names().value), get(ast_node, names().slice)});
}

void SliceNode::collect_children() { child_ast_nodes = py::list(); }

void IndexNode::set_span_lineno() {
    PicklableMixin& span_record = span_as<PicklableMixin>();
    span_record.lineno = int_of(get(ast_node, names().value), names().lineno);
    span_record.changed();
}

void BinOpNode::collect_children() {
    child_ast_nodes = of({get(ast_node, names().left), get(ast_node, names().right)});
}

void BoolOpNode::collect_children() { child_ast_nodes = get(ast_node, names().values); }

void UnaryOpNode::collect_children() { child_ast_nodes = of({get(ast_node, names().operand)}); }

}  // namespace ts::source
