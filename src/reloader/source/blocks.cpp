// Definitions that own an indented block: the block span, decorators, and
// the keys of functions, property accessors and classes.
#include <memory>
#include <utility>
#include <vector>

#include "source/nodes.hpp"
#include "support/state.hpp"

namespace ts::source {

// --- BlockNode ---------------------------------------------------------------

void BlockNode::post_init() {
    StatementNode::post_init();
    name = text_of(ast_node.attr("name"));
    forget_dotted_name();
}

void BlockNode::fill_span() {
    StatementNode::fill_span();
    find_end_line();
    find_header_line();
    find_header_end();
    build_char_line_map();
    detect_one_liner();
    find_indents();
}

void BlockNode::find_end_line() {
    BlockSpan& span_record = block_span();
    std::optional<long long> end = int_attr(ast_node, "end_lineno");
    if (end && *end != 0) {
        span_record.end_line = *end;
    } else {
        long long first = span_record.require_lineno();
        py::object rest = py::reinterpret_steal<py::object>(check(PySequence_GetSlice(
            module_lines().ptr(), static_cast<Py_ssize_t>(first - 1), PY_SSIZE_T_MAX)));
        py::object block = cached_import("inspect").attr("getblock")(rest);
        span_record.end_line = first + static_cast<long long>(py::len(block)) - 1;
    }
    span_record.changed();
}

// The header is the definition's own line in the syntax tree. Searching the
// text for the keyword from the first decorator on (as this used to) stopped
// at a line of a multi-line string argument of a decorator that happened to
// start with "def ", and missed a header written with a tab after the keyword.
void BlockNode::find_header_line() {
    BlockSpan& span_record = block_span();
    span_record.header_line = ast_node.attr("lineno").cast<long long>();
    span_record.changed();
}

namespace {

// Hands the tokenizer one line at a time from the shared list, from a given
// index on. Joining the rest of the file for every definition was quadratic
// in the size of the file; the tokenizer stops pulling lines at the end of
// the header anyway.
struct LineFeed {
    py::object lines;
    Py_ssize_t next;
};

}  // namespace

// The header ends at the first colon outside round, square and curly
// brackets. Curly brackets were not counted at first, so a return annotation
// holding a dict display (`-> {'a': int}:`) ended the header inside the
// braces and the block was taken for a one-liner.
void BlockNode::find_header_end() {
    BlockSpan& span_record = block_span();
    const long long header = span_record.require(span_record.header_line, "header_line");
    py::module_ tokenize = cached_import("tokenize");
    const py::object error_token = tokenize.attr("ERRORTOKEN");
    const py::object comment = tokenize.attr("COMMENT");
    const py::object newline = tokenize.attr("NEWLINE");
    const py::object skipped = py::make_tuple(tokenize.attr("NL"), tokenize.attr("INDENT"),
                                              tokenize.attr("DEDENT"), tokenize.attr("ENDMARKER"));

    auto feed = std::make_shared<LineFeed>(LineFeed{span_record.source_lines(), static_cast<Py_ssize_t>(header - 1)});
    py::cpp_function readline([feed]() -> py::object {
        if (feed->next < 0 || feed->next >= length_of(feed->lines)) return py::str("");
        return py::reinterpret_steal<py::object>(check(PySequence_GetItem(feed->lines.ptr(), feed->next++)));
    });

    py::dict counters;
    const char* pairs[][2] = {{"(", ")"}, {"[", "]"}, {"{", "}"}};
    py::list all_counters;
    for (auto& pair : pairs) {
        py::object counter = new_bracket_counter(pair[0], pair[1]);
        counters[pair[0]] = counter;
        counters[pair[1]] = counter;
        all_counters.append(counter);
    }

    bool colon_seen = false;
    // The str tokenizer: the lines are text already, and the tokens are those
    // of the bytes tokenizer without its leading encoding token.
    py::object tokens = tokenize.attr("generate_tokens")(readline);
    for (py::handle token : tokens) {
        py::tuple parts = py::reinterpret_borrow<py::tuple>(token);
        py::object type = parts[0];
        py::object string = parts[1];
        if (type.equal(error_token)) continue;
        PyObject* counter = PyDict_GetItemWithError(counters.ptr(), string.ptr());
        if (counter != nullptr) {
            py::reinterpret_borrow<py::object>(counter).attr("feed")(string);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (!colon_seen) {
            if (PyUnicode_Check(string.ptr()) && PyUnicode_CompareWithASCIIString(string.ptr(), ":") == 0) {
                bool balanced = true;
                for (py::handle each : all_counters) balanced = balanced && py::bool_(each.attr("is_balanced"));
                colon_seen = balanced;
            }
            continue;
        }
        // After the colon: comments and layout tokens are passed over; the
        // logical line's end (by type, so "\r\n" counts) means the body
        // starts on the next line, anything else that it follows the colon.
        if (type.equal(comment) || skipped.contains(type)) continue;
        if (type.equal(newline)) {
            py::tuple end = parts[3];
            span_record.first_line = header + end[0].cast<long long>();
        } else {
            span_record.first_line = header;
        }
        span_record.changed();
        return;
    }
}

void BlockNode::build_char_line_map() {
    BlockSpan& span_record = block_span();
    const long long first = span_record.require(span_record.first_line, "first_line");
    py::dict map;
    long long offset = 0;
    long long index = 0;
    for (py::handle line : span_record.lines()) {
        long long length = static_cast<long long>(length_of(line));
        map[py::make_tuple(offset, offset + length)] = index + first;
        offset += length;
        ++index;
    }
    span_record.char_line_map = map;
    span_record.changed();
}

void BlockNode::detect_one_liner() {
    BlockSpan& span_record = block_span();
    span_record.is_one_liner = span_record.require(span_record.header_line, "header_line") ==
                               span_record.require(span_record.first_line, "first_line");
    span_record.changed();
}

void BlockNode::find_indents() {
    BlockSpan& span_record = block_span();
    span_record.header_indent = first_line_indent(span_record.header_text());
    span_record.body_indent = span_record.is_one_liner ? py::str("") : first_line_indent(span_record.text());
    span_record.changed();
}

void BlockNode::build_key() {
    if (is_in_function()) return;
    key = make_key(*name, dotted_name(), span(), text_of(self().attr("ast_type_name")));
}

void BlockNode::visit(RefVisitor& visit) {
    visit_base(visit);
    visit_symbol(visit);
    visit_statement(visit);
}

// --- DecoratedNode -----------------------------------------------------------

void DecoratedNode::post_init() {
    collect_decorators();
    BlockNode::post_init();
}

void DecoratedNode::collect_decorators() {
    py::object listed = ast_node.attr("decorator_list");
    for (py::handle decorator : listed) {
        decorators.push_back(create_wrapper(wrapper_class(decorator), module,
                                            py::reinterpret_borrow<py::object>(decorator), self_ref()));
    }
}

void DecoratedNode::set_span_lineno() {
    if (decorators.empty()) {
        BlockNode::set_span_lineno();
        return;
    }
    const NodeRef& first = decorators.front();
    py::object first_span = first.node != nullptr ? first.node->span() : first.object.attr("span");
    PicklableMixin& span_record = span_as<PicklableMixin>();
    span_record.lineno = span_lineno(first_span);
    span_record.changed();
}

void DecoratedNode::visit(RefVisitor& visit) {
    BlockNode::visit(visit);
    for (NodeRef& decorator : decorators) visit(decorator.object);
    if (visit.clearing()) decorators.clear();
}

// --- FunctionNode ------------------------------------------------------------

void FunctionNode::fill_span() {
    DecoratedNode::fill_span();
    collect_params();
}

void FunctionNode::collect_children() {
    py::object function_def = cached_import("ast").attr("FunctionDef");
    py::list nested;
    for (py::handle statement : ast_node.attr("body")) {
        if (py::isinstance(statement, function_def)) nested.append(statement);
    }
    child_ast_nodes = nested;
}

void FunctionNode::collect_params() {
    FunctionSpan& span_record = span_as<FunctionSpan>();
    py::object args = ast_node.attr("args");
    py::object vararg = args.attr("vararg");
    if (!vararg.is_none()) span_record.positional_params.append(py::str("*" + text_of(vararg.attr("arg"))));
    for (py::handle arg : args.attr("args")) span_record.positional_params.append(arg.attr("arg"));
    for (py::handle arg : args.attr("kwonlyargs")) span_record.keyword_only_params.append(arg.attr("arg"));
    py::object kwarg = args.attr("kwarg");
    if (!kwarg.is_none()) span_record.var_keyword_param = kwarg.attr("arg");
}

namespace {

std::string decorator_name(const NodeRef& decorator) {
    auto* named = dynamic_cast<NamedMixin*>(decorator.node);
    return named != nullptr && named->name ? *named->name : std::string();
}

// The last dotted part of a decorator name with at least one dot, else "".
std::string last_part(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

// An accessor is decided by the decorator's last dotted part first. Testing
// for "property" anywhere in a name before ".setter", so the setter of
// a property whose name holds "property" (`@my_property.setter`) filed it as
// a getter, replacing the real one.
void FunctionNode::build_key() {
    std::vector<std::string> names;
    for (const NodeRef& decorator : decorators) names.push_back(decorator_name(decorator));
    auto any_last = [&](const char* part) {
        for (const std::string& each : names) {
            if (last_part(each) == part) return true;
        }
        return false;
    };
    if (any_last("setter")) return build_accessor_key("fset");
    if (any_last("deleter")) return build_accessor_key("fdel");
    for (const std::string& each : names) {
        if (each.find("property") != std::string::npos) return build_accessor_key("fget");
    }
    key = make_key(*name, dotted_name(), span(), text_of(self().attr("ast_type_name")));
    SymbolNode::attach_key();
}

// The property key hangs under the key of the enclosing scope. This used to
// take the function's parent, and an accessor in a block of its class body
// (`if TYPE_CHECKING:` above a `@property`) found an if-wrapper there and
// failed the processing of the whole module; Python binds it in the class.
void FunctionNode::build_accessor_key(const std::string& accessor) {
    py::object parent_key = scope_key(*this, enclosing_scope(), true);
    NamedNode* holder = native_key(parent_key);
    if (holder == nullptr) raise_internal_error();

    const std::string own_dotted = dotted_name();
    py::object property_key = holder->find(py::str(*name));
    if (!py::bool_(property_key)) {
        py::object property_span = new_plain_span(module_lines(), span_as<PicklableMixin>().require_lineno());
        property_key = new_key<NamedNode>(*name, own_dotted, std::move(property_span),
                                          text_of(self().attr("property_kind")))
                           .first;
    }
    key = make_key(accessor, own_dotted + "." + accessor, span(), text_of(self().attr("ast_type_name")));
    require_key(property_key).add_child(key, false);
    holder->add_child(property_key, false);
}

// --- ClassNode ---------------------------------------------------------------

void ClassNode::collect_children() { child_ast_nodes = ast_node.attr("body"); }

}  // namespace ts::source
