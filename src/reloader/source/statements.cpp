// Statements that define nothing themselves but hold code that may (if, try,
// expression and return statements), and the import statements with the
// names they bind.
#include <utility>

#include "source/nodes.hpp"
#include "source/parsed_module.hpp"
#include "support/state.hpp"

namespace ts::source {

namespace {

py::list one(py::handle node) {
    py::list nodes;
    nodes.append(node);
    return nodes;
}

std::optional<std::string> optional_text(py::handle object) {
    if (object.is_none() || !ts::truthy(object)) return std::nullopt;
    return text_of(object);
}

py::object parent_span(const NodeRef& parent) {
    if (!parent) raise_internal_error();
    return parent.node != nullptr ? parent.node->span() : parent.object.attr("span");
}

}  // namespace

void ExprNode::collect_children() { child_ast_nodes = one(get(ast_node, names().value)); }

void ReturnNode::collect_children() {
    py::object value = get(ast_node, names().value);
    if (!value.is_none()) child_ast_nodes = one(value);
}

// --- if and the main guard ---------------------------------------------------

// Both branches: a def standing in the `else` part (or an `elif`, an `if`
// there) is the module's own as much as one in the body, and used to get no
// key, so an edit of it replaced the function instead of patching it.
void IfNode::collect_children() {
    const Names& n = names();
    py::list nodes;
    for (const py::object* part : {&n.body, &n.orelse}) {
        for (py::handle statement : get(ast_node, *part)) nodes.append(statement);
    }
    child_ast_nodes = nodes;
}

void IfNode::process(py::handle node_types) {
    BlockBindings block;
    StatementNode::process(node_types);
}

namespace {

bool is_dunder_name(py::handle node) {
    return is_instance(node, ast_types().name) && text_of(get(node, names().id)) == "__name__";
}

bool is_main_text(py::handle node) {
    if (!is_instance(node, ast_types().constant)) return false;
    py::object value = get(node, names().value);
    return PyUnicode_Check(value.ptr()) && text_of(value) == "__main__";
}

}  // namespace

// Only `__name__ == "__main__"` guards. This used to probe a `left` operand
// and read `comparators[0].s` without a test, so `!=` and `in` counted as
// guards, and a name comparator (`__name__ == entry`) raised.
bool is_main_guard(py::handle test) {
    const Names& n = names();
    if (!is_instance(test, ast_types().compare)) return false;
    py::object ops = get(test, n.ops);
    py::object comparators = get(test, n.comparators);
    if (py::len(ops) != 1 || py::len(comparators) != 1) return false;
    if (!is_instance(ops[py::int_(0)], ast_types().eq)) return false;
    py::object left = get(test, n.left);
    py::object right = comparators[py::int_(0)];
    return (is_dunder_name(left) && is_main_text(right)) ||
           (is_main_text(left) && is_dunder_name(right));
}

namespace {

// Whether `node` stands in the `else` part of the if statement `statement`
// (a conditional expression's `orelse` is one expression, not a list).
bool in_else_part(py::handle statement, py::handle node) {
    py::object orelse = get(statement, names().orelse);
    if (!PyList_Check(orelse.ptr())) return false;
    for (py::handle each : orelse) {
        if (each.is(node)) return true;
    }
    return false;
}

}  // namespace

// The `else` part of a main guard runs when the module is imported: it is
// not marked.
NodeRef IfNode::wrap_child(py::handle node, const NodeRef& parent_) {
    NodeRef child = StatementNode::wrap_child(node, parent_);
    if (is_main_guard(get(ast_node, names().test)) && !in_else_part(ast_node, node)) {
        if (child.node != nullptr) {
            child.node->in_main_guard = true;
        } else {
            py::setattr(child.object, "in_main_guard", py::bool_(true));
        }
    }
    return child;
}

void IfExpNode::collect_children() {
    const Names& n = names();
    py::list nodes;
    nodes.append(get(ast_node, n.body));
    nodes.append(get(ast_node, n.test));
    nodes.append(get(ast_node, n.orelse));
    child_ast_nodes = nodes;
}

// Handler bodies come first, as the model has always taken them; `try*`
// (3.11) is the same statement shape and is wrapped by this class too.
void TryNode::collect_children() {
    const Names& n = names();
    py::list nodes;
    for (py::handle handler : get(ast_node, n.handlers)) {
        for (py::handle statement : get(handler, n.body)) nodes.append(statement);
    }
    for (const py::object* part : {&n.body, &n.orelse, &n.finalbody}) {
        for (py::handle statement : get(ast_node, *part)) nodes.append(statement);
    }
    child_ast_nodes = nodes;
}

void TryNode::process(py::handle node_types) {
    BlockBindings block;
    StatementNode::process(node_types);
}

// --- imports -----------------------------------------------------------------

void ImportNode::post_init() {
    StatementNode::post_init();
    aliases = get(ast_node, names().names);
}

// `import a.b.c` binds `a`, so its key is the top package's; with `as x` the
// alias is bound to the whole dotted name. (This used to bind the last part,
// c, which the statement never binds.) Keys go under the enclosing scope's key:
// an import in a class body binds a class attribute, and filing it under the
// module claimed a module name, replacing a real module-level one.
void ImportNode::defined_names() {
    py::object scope = enclosing_scope();
    py::object holder = scope_key(*this, scope, true);
    if (holder.is_none()) return;
    NamedNode& holder_key = require_key(holder);
    const Names& n = names();
    py::object registry = module_registry();
    const long long line = int_of(ast_node, n.lineno);
    const std::string kind = text_of(get(self(), n.ast_type_name));
    for (py::handle alias : aliases) {
        py::object dotted = get(alias, n.name);
        std::optional<std::string> as_name = optional_text(get(alias, n.asname));
        py::list parts = split_name(as_name ? py::str(*as_name) : dotted);
        std::string local = text_of(as_name ? parts[py::len(parts) - 1] : parts[0]);
        std::string bound_to = as_name ? text_of(dotted) : local;
        py::object found = registered_module_key(registry, py::str(bound_to));
        if (ts::truthy(found)) {
            holder_key.add_child(require_key(found).clone_under(holder_key, line, kind, local),
                                 false);
            continue;
        }
        py::object import_span = new_plain_span(span_source_lines(parent_span(parent)), line);
        py::object made =
            get(module, n.make_key)(py::arg("name") = local, py::arg("dotted_name") = bound_to,
                                    py::arg("span") = import_span, py::arg("kind") = kind);
        holder_key.add_child(made, false);
    }
}

void ImportNode::visit(RefVisitor& visit) {
    StatementNode::visit(visit);
    visit(aliases);
}

void ImportFromNode::post_init() {
    StatementNode::post_init();
    const Names& n = names();
    py::object named = get(ast_node, n.module);
    from_module = ts::truthy(named) ? text_of(named) : std::string();
    py::object level = get(ast_node, n.level);
    if (ts::truthy(level)) {
        std::string prefix = text_of(py::str(module.attr("package_for_level")(level)));
        std::string joined = prefix + "." + from_module;
        auto first = joined.find_first_not_of('.');
        auto last = joined.find_last_not_of('.');
        from_module =
            first == std::string::npos ? std::string() : joined.substr(first, last - first + 1);
    }
    aliases = get(ast_node, n.names);
}

void ImportFromNode::defined_names() {
    py::object cls = model_module().attr("ImportedName");
    const long long line = int_of(ast_node, names().lineno);
    for (py::handle alias : aliases) {
        // The statement is the name's parent (it used to be the module), so
        // that its key is filed under the enclosing scope.
        add_child(make_imported_name(cls, module, self_ref(), from_module,
                                     py::reinterpret_borrow<py::object>(alias), line),
                  false);
    }
}

void ImportFromNode::visit(RefVisitor& visit) {
    StatementNode::visit(visit);
    visit(aliases);
}

NodeRef make_imported_name(py::handle cls, py::object module, NodeRef parent,
                           std::string from_module, py::object alias, long long line_number) {
    auto [object, node] = instantiate<ImportedName>(cls);
    node->from_module = std::move(from_module);
    node->alias = std::move(alias);
    node->line_number = line_number;
    node->init_base(std::move(module), std::move(parent));
    node->post_init();
    return NodeRef{std::move(object), node};
}

namespace {

// A from-import uses the origin of what it copies and the name it reads it
// under, `m.n`: where m re-exports another module's object (`from .a import
// impl as run` in pkg), a reload of m that rebinds the name to another
// object looks for the users of m.n. Searched by the origin alone, `from pkg
// import run` kept the old function while pkg.run held the new one.
void note_used(py::object& module, const NamedNode& clone, const std::string& read) {
    const std::string& origin = clone.origin_name;
    if (origin.empty()) raise_internal_error();
    module.attr("add_used_name")(py::str(origin));
    if (read != origin) module.attr("add_used_name")(py::str(read));
}

}  // namespace

// `from m import n as a` binds `a` in the importing scope: its key is
// `<scope>.a`, with origin_name `m.n`. (The foreign key used to be named
// `m.a`, a name that exists nowhere.)
void ImportedName::build_key() {
    const Names& n = names();
    py::object registry = module_registry();
    py::object source = get(registry, n.get_module)(py::str(from_module));
    const std::string imported = text_of(get(alias, n.name));
    const std::optional<std::string> as_name = optional_text(get(alias, n.asname));
    const std::string bound = as_name ? *as_name : imported;

    if (!ts::truthy(source)) {
        if (bound == "*") return;
        std::string dotted = from_module + "." + bound;
        if (as_name) dotted = scope_dotted_name(*this, enclosing_scope()) + "." + *as_name;
        py::object foreign_span =
            new_plain_span(span_source_lines(parent_span(parent)), line_number);
        key = module.attr("make_key")(py::arg("name") = bound, py::arg("dotted_name") = dotted,
                                      py::arg("span") = foreign_span,
                                      py::arg("kind") = FOREIGNER_KIND);
        if (as_name) require_key(key).origin_name = from_module + "." + imported;
        return;
    }

    // `from . import sub` in a package's __init__ takes its names from the
    // module being processed, out of the key it has: no cycle. (It used to
    // raise the cycle's error, which cut the package's tree short at that
    // statement on every run.)
    if (!source.is(module)) {
        if (ts::truthy(source.attr("processing"))) raise_source_process_error();
        // The source module's tree may not be built yet (trees are built
        // lazily); processing it without a key failed.
        if (ParsedModule* parsed = native_parsed_module(source)) {
            parsed->build_tree();
        } else if (!ts::truthy(source.attr("fully_processed")())) {
            source.attr("process_module")();
        }
    }
    py::object source_key = registry.attr("get_module_key")(source.attr("dotted_name"));
    if (!ts::truthy(source_key)) raise_internal_error();
    py::object holder = scope_key(*this, enclosing_scope(), true);
    if (holder.is_none()) return;
    NamedNode& holder_key = require_key(holder);

    if (imported == "*") {
        py::object exported = source_key.attr("exported_names");
        py::list keys(exported.attr("values")());
        for (py::handle exported_key : keys) {
            py::object clone =
                require_key(exported_key).clone_under(holder_key, line_number, FOREIGNER_KIND);
            holder_key.add_child(clone, false);
            if (ParsedModule* parsed = native_parsed_module(module)) {
                parsed->add_star_import(source.attr("dotted_name"));
            } else {
                module.attr("key")
                    .attr("star_imported_modules")
                    .attr("add")(source.attr("dotted_name"));
            }
            const NamedNode& copied = require_key(clone);
            note_used(module, copied, from_module + "." + copied.name);
        }
        return;
    }
    py::object target = require_key(source_key).find(py::str(imported));
    if (!ts::truthy(target) && !from_module.empty()) {
        // `from pkg import sub` of a loaded submodule: the submodule's key,
        // once built, is linked into the package's.
        if (ts::truthy(registered_module_key(registry, py::str(from_module + "." + imported))))
            target = require_key(source_key).find(py::str(imported));
    }
    if (!ts::truthy(target)) return;
    py::object clone = require_key(target).clone_under(holder_key, line_number, FOREIGNER_KIND,
                                                       std::optional<std::string>(bound));
    holder_key.add_child(clone, false);
    note_used(module, require_key(clone), from_module + "." + imported);
}

void ImportedName::visit(RefVisitor& visit) {
    SymbolNode::visit(visit);
    visit(alias);
}

}  // namespace ts::source
