// Definitions that own an indented block: the block span, decorators, and
// the keys of functions, property accessors and classes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source/nodes.hpp"
#include "source/pure/header_scan.hpp"
#include "support/state.hpp"

namespace ts::source {

// --- BlockNode ---------------------------------------------------------------

void BlockNode::post_init() {
    StatementNode::post_init();
    name = text_of(get(ast_node, names().name));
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
    std::optional<long long> end = int_attr(ast_node, names().end_lineno);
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
    span_record.header_line = int_of(ast_node, names().lineno);
    span_record.changed();
}

namespace {

// The UTF-8 text of one source line; `holder` keeps whatever the view points
// into. A line with lone surrogates (only a caller's own lines can hold them)
// is read with them encoded as they stand.
std::string_view utf8_line(py::handle line, py::object& holder) {
    if (!PyUnicode_Check(line.ptr())) {
        throw py::type_error(std::string("a source line must be str, not ") +
                             Py_TYPE(line.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        holder = py::reinterpret_steal<py::object>(
            check(PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass")));
        return std::string_view(PyBytes_AS_STRING(holder.ptr()),
                                static_cast<size_t>(PyBytes_GET_SIZE(holder.ptr())));
    }
    return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace

// The header ends at the first colon outside round, square and curly
// brackets. Curly brackets were not counted at first, so a return annotation
// holding a dict display (`-> {'a': int}:`) ended the header inside the
// braces and the block was taken for a one-liner. The scan used to run the
// tokenizer module over the lines from the header on, through a Python
// generator and three counter objects per definition: that cost more than
// parsing the whole file. The native scan reads the same lines by the same
// rules (pure/header_scan.hpp), one line at a time: it stops at the
// header's end, so the rest of the file is never looked at.
void BlockNode::find_header_end() {
    BlockSpan& span_record = block_span();
    const long long header = span_record.require(span_record.header_line, "header_line");
    const py::object& lines = span_record.source_lines();
    const Py_ssize_t count = length_of(lines);
    py::object line;
    py::object holder;
    auto line_at = [&](size_t index, std::string_view& text) -> bool {
        const long long at = header - 1 + static_cast<long long>(index);
        if (at < 0 || at >= count) return false;
        line = py::reinterpret_steal<py::object>(
            check(PySequence_GetItem(lines.ptr(), static_cast<Py_ssize_t>(at))));
        holder = py::object();
        text = utf8_line(line, holder);
        return true;
    };
    std::optional<std::int64_t> row = header_scan::body_row(line_at);
    if (!row) return;
    span_record.first_line = header + *row;
    span_record.changed();
}

// Deferred: most maps are never read (see BlockSpan::defer_line_map).
void BlockNode::build_char_line_map() {
    BlockSpan& span_record = block_span();
    span_record.defer_line_map();
    span_record.changed();
}

void BlockNode::detect_one_liner() {
    BlockSpan& span_record = block_span();
    span_record.is_one_liner = span_record.require(span_record.header_line, "header_line") ==
                               span_record.require(span_record.first_line, "first_line");
    span_record.changed();
}

namespace {

// What first_line_indent_of gives for lines `first` to `last` (1-based, both
// included) of `lines`, read where they stand: the white space before the
// first character that is not white space, cut from its line. The two line
// lists this took apart for every definition, and the character-by-character
// copy of the indent, cost more than the rest of its span. `whole` gives the
// answer the old way, for what the scan does not cover alike: a range out of
// the list, an object not a list or a str, and an indent running on from a
// line without a line break of its own.
template <class Whole>
py::str first_indent_in(const py::object& lines, long long first, long long last,
                        const Whole& whole) {
    if (!PyList_CheckExact(lines.ptr()) || first < 1 || last > PyList_GET_SIZE(lines.ptr()))
        return whole();
    bool carried = false;  // white space at the end of a line with no break
    for (long long at = first; at <= last; ++at) {
        PyObject* line = PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(at - 1));
        if (!PyUnicode_Check(line)) return whole();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        const int kind = PyUnicode_KIND(line);
        const void* data = PyUnicode_DATA(line);
        Py_ssize_t start = 0;  // of the indent being read
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (Py_UNICODE_ISLINEBREAK(c)) {
                carried = false;
                start = i + 1;
            } else if (!Py_UNICODE_ISSPACE(c)) {
                if (carried) return whole();
                return py::reinterpret_steal<py::str>(check(PyUnicode_Substring(line, start, i)));
            }
        }
        carried = carried || start < length;
    }
    return py::reinterpret_borrow<py::str>(names().empty);
}

}  // namespace

void BlockNode::find_indents() {
    BlockSpan& span_record = block_span();
    const py::object& lines = span_record.source_lines();
    const long long header = span_record.require(span_record.header_line, "header_line");
    const long long header_last =
        span_record.is_one_liner ? header
                                 : span_record.require(span_record.first_line, "first_line") - 1;
    span_record.header_indent = first_indent_in(lines, header, header_last, [&] {
        return first_line_indent_of(span_record.header_lines());
    });
    if (span_record.is_one_liner) {
        span_record.body_indent = py::str(names().empty);
    } else {
        span_record.body_indent =
            first_indent_in(lines, span_record.require(span_record.first_line, "first_line"),
                            span_record.require(span_record.end_line, "end_line"),
                            [&] { return first_line_indent_of(span_record.lines()); });
    }
    span_record.changed();
}

void BlockNode::build_key() {
    if (is_in_function()) return;
    key = make_key(*name, dotted_name(), span(), text_of(get(self(), names().ast_type_name)));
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
    py::object listed = get(ast_node, names().decorator_list);
    for_each_item(listed, [&](py::handle decorator) {
        decorators.push_back(create_wrapper(wrapper_class(decorator), module,
                                            py::reinterpret_borrow<py::object>(decorator),
                                            self_ref()));
    });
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
    const AstTypes& types = ast_types();
    // Most bodies hold no definition: the list is made for the first one
    // (null stands for an empty one, see child_ast_nodes).
    py::object nested;
    for_each_item(get(ast_node, names().body), [&](py::handle statement) {
        if (is_instance(statement, types.function_def) ||
            is_instance(statement, types.async_function_def)) {
            if (!nested) nested = py::list();
            check(PyList_Append(nested.ptr(), statement.ptr()));
        }
    });
    child_ast_nodes = std::move(nested);
}

void FunctionNode::collect_params() {
    FunctionSpan& span_record = span_as<FunctionSpan>();
    const Names& n = names();
    py::object args = get(ast_node, n.args);
    py::object vararg = get(args, n.vararg);
    if (!vararg.is_none())
        span_record.positional_params.append(py::str("*" + text_of(get(vararg, n.arg))));
    for_each_item(get(args, n.args),
                  [&](py::handle arg) { span_record.positional_params.append(get(arg, n.arg)); });
    for_each_item(get(args, n.kwonlyargs),
                  [&](py::handle arg) { span_record.keyword_only_params.append(get(arg, n.arg)); });
    py::object kwarg = get(args, n.kwarg);
    if (!kwarg.is_none()) span_record.var_keyword_param = get(kwarg, n.arg);
    span_record.untrack_params();
}

namespace {

std::string decorator_name(const NodeRef& decorator) {
    NamedMixin* named = decorator.node != nullptr ? decorator.node->as_named() : nullptr;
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
    std::vector<std::string> decorator_names;
    for (const NodeRef& decorator : decorators)
        decorator_names.push_back(decorator_name(decorator));
    auto any_last = [&](const char* part) {
        for (const std::string& each : decorator_names) {
            if (last_part(each) == part) return true;
        }
        return false;
    };
    if (any_last("setter")) return build_accessor_key("fset");
    if (any_last("deleter")) return build_accessor_key("fdel");
    for (const std::string& each : decorator_names) {
        if (each.find("property") != std::string::npos) return build_accessor_key("fget");
    }
    key = make_key(*name, dotted_name(), span(), text_of(get(self(), names().ast_type_name)));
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
        py::object property_span =
            new_plain_span(module_lines(), span_as<PicklableMixin>().require_lineno());
        property_key = new_key<NamedNode>(*name, own_dotted, std::move(property_span),
                                          text_of(get(self(), names().property_kind)))
                           .first;
    }
    key = make_key(accessor, own_dotted + "." + accessor, span(),
                   text_of(get(self(), names().ast_type_name)));
    require_key(property_key).add_child(key, false);
    holder->add_child(property_key, false);
}

// --- ClassNode ---------------------------------------------------------------

void ClassNode::collect_children() { child_ast_nodes = get(ast_node, names().body); }

}  // namespace ts::source
