/*
 * Implements the helpers through which the source model reads Python objects and syntax tree
 * nodes. Interned attribute names, syntax tree classes and the model's module sit in one shared
 * cache, filled piece by piece on first use and reached through `lookups()`. The remaining
 * functions read attributes with those names, test nodes against those classes, and turn failed C
 * API calls into C++ exceptions. All of it works on Python references, so the GIL must be held
 * throughout.
 */
#include "source/native.hpp"

#include <algorithm>
#include <string>

#include "context/lookup.hpp"
#include "cpython/instances.hpp"
#include "support/state.hpp"

namespace ts::source {

// error_already_set captures the Python error that is pending when it is constructed, so the error
// has to be set before the throw.
void raise_internal_error() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// If fetching the class itself fails, that error propagates instead.
void raise_source_process_error() {
    py::object error_class = model_module().attr("SourceProcessError");
    PyErr_SetNone(error_class.ptr());
    throw py::error_already_set();
}

void raise_unset(const char* field) { throw py::attribute_error(field); }

namespace {

// The model's lookups that every wrapper makes, kept for the life of the
// module state. The walks ask for them thousands of times per file, and a
// slot lookup (a hash of the slot type's name) cost as much as the lookups
// it saved; `g_lookups` points at the live slot and is cleared by the slot
// itself when the state frees it, so it never outlives the objects it holds.
struct Lookups {
    Names names;
    // Each ready flag turns true only after the last field of its group is filled, so callers
    // never get a half-filled group from the early return.
    bool names_ready = false;
    AstTypes ast_types;
    bool ast_types_ready = false;
    py::module_ model;
    ~Lookups();
};

Lookups* g_lookups = nullptr;

Lookups::~Lookups() {
    // Only the instance the pointer refers to may reset it; destroying another one leaves the live
    // pointer alone.
    if (g_lookups == this) g_lookups = nullptr;
}

Lookups& lookups() {
    if (g_lookups == nullptr) g_lookups = &State::get().slot<Lookups>();
    return *g_lookups;
}

}  // namespace

py::module_ model_module() {
    Lookups& cache = lookups();
    // The member starts as a null handle, and an import that throws leaves it null, so the next
    // call tries again.
    if (!cache.model) cache.model = cached_import("tessaro.reloader.source");
    return cache.model;
}

py::list split_name(py::handle dotted_name) {
    if (!PyUnicode_Check(dotted_name.ptr())) {
        throw py::type_error(std::string("a dotted name must be str, not ") +
                             Py_TYPE(dotted_name.ptr())->tp_name);
    }
    // A limit of -1 means no limit on the number of splits: "a.b.c" gives ["a", "b", "c"].
    return py::reinterpret_steal<py::list>(
        check(PyUnicode_Split(dotted_name.ptr(), names().dot.ptr(), -1)));
}

// Lines are cut where str.splitlines cuts them; a line holding nothing but
// white space is blank. Trailing white space of the joined text (which the
// texts of spans strip) never changes the answer: it is blank or ends the
// line that gives it.
py::str first_line_indent_of(py::handle lines) {
    // Not reset between items, because the items are treated as one joined text: "  " followed by
    // "  x" gives four spaces. Only a line break starts a new line: "  \n" followed by "\tx" gives
    // one tab.
    std::u32string indent;  // of the current line, while it is all white space
    for (py::handle line : lines) {
        if (!PyUnicode_Check(line.ptr())) {
            throw py::type_error(std::string("a source line must be str, not ") +
                                 Py_TYPE(line.ptr())->tp_name);
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
        const int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            // Tested before white space, since a line break such as "\n" also counts as white
            // space and would otherwise end up in the indentation.
            if (Py_UNICODE_ISLINEBREAK(c)) {
                indent.clear();
            } else if (Py_UNICODE_ISSPACE(c)) {
                indent.push_back(static_cast<char32_t>(c));
            } else {
                // The first other character settles the answer. The buffer is four bytes per
                // character, and Python picks the narrowest storage for the new str itself.
                return py::reinterpret_steal<py::str>(check(PyUnicode_FromKindAndData(
                    PyUnicode_4BYTE_KIND, indent.data(), static_cast<Py_ssize_t>(indent.size()))));
            }
        }
    }
    // No item held anything but white space, or there were no items; the shared object goes out
    // with a reference of its own.
    return py::reinterpret_borrow<py::str>(names().empty);
}

py::object path_anonymiser() {
    return loaded_module("tessaro.reloader.runtime_utils.path_anonymiser").attr("path_anonymiser");
}

const Names& names() {
    Lookups& cache = lookups();
    if (cache.names_ready) return cache.names;
    Names& n = cache.names;
    // Interned strings let attribute lookups usually match a key by address instead of comparing
    // characters.
    auto interned = [](const char* text) {
        return py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(text)));
    };
// The member's spelling is also the Python attribute name, so renaming a member changes what is
// looked up. A new member of Names needs a line here too, or it stays null.
#define TS_NAME(field) n.field = interned(#field)
    TS_NAME(lineno);
    TS_NAME(end_lineno);
    TS_NAME(col_offset);
    TS_NAME(end_col_offset);
    TS_NAME(name);
    TS_NAME(id);
    TS_NAME(attr);
    TS_NAME(arg);
    TS_NAME(value);
    TS_NAME(func);
    TS_NAME(args);
    TS_NAME(body);
    TS_NAME(orelse);
    TS_NAME(test);
    TS_NAME(targets);
    TS_NAME(target);
    TS_NAME(elts);
    TS_NAME(keys);
    TS_NAME(values);
    TS_NAME(left);
    TS_NAME(right);
    TS_NAME(operand);
    TS_NAME(slice);
    TS_NAME(decorator_list);
    TS_NAME(vararg);
    TS_NAME(kwarg);
    TS_NAME(kwonlyargs);
    TS_NAME(handlers);
    TS_NAME(finalbody);
    TS_NAME(cases);
    TS_NAME(asname);
    TS_NAME(names);
    TS_NAME(module);
    TS_NAME(level);
    TS_NAME(ops);
    TS_NAME(comparators);
    TS_NAME(span);
    TS_NAME(key);
    TS_NAME(registry);
    TS_NAME(dotted_name);
    TS_NAME(make_key);
    TS_NAME(add_used_name);
    TS_NAME(get_module);
    TS_NAME(get_module_key);
    TS_NAME(ast_type_name);
    TS_NAME(property_kind);
    TS_NAME(ast_wrappers);
    TS_NAME(origin_name);
    TS_NAME(kind);
    TS_NAME(children);
    TS_NAME(in_main_guard);
    TS_NAME(source_lines);
    TS_NAME(first_line);
    TS_NAME(header_line);
    TS_NAME(char_line_map);
    TS_NAME(end_line);
    TS_NAME(header_indent);
    TS_NAME(body_indent);
    TS_NAME(is_one_liner);
    TS_NAME(positional_params);
    TS_NAME(keyword_only_params);
    TS_NAME(var_keyword_param);
    TS_NAME(full_text);
    TS_NAME(text);
    TS_NAME(other_binding);
    // These three are set by hand because their text differs from the member's name.
    n.unknown_syntax_node = interned("UnknownSyntaxNode");
    n.dot = interned(".");
    n.empty = interned("");
#undef TS_NAME
    // Set last: if interning throws partway, the next call fills every name again.
    cache.names_ready = true;
    return n;
}

Py_ssize_t length_of(py::handle object) {
    Py_ssize_t length = PyObject_Length(object.ptr());
    if (length < 0) throw py::error_already_set();
    return length;
}

std::string text_of(py::handle object) {
    if (!PyUnicode_Check(object.ptr())) {
        throw py::type_error(std::string("expected str, got ") + Py_TYPE(object.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, hence the copy on return. Passing the size keeps
    // embedded null characters. A str with lone surrogates cannot be encoded and raises here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<size_t>(size));
}

py::object attr_or_none(py::handle object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) {
        // Only a missing attribute becomes None; errors of another kind, say from a property,
        // still propagate. The AttributeError must be cleared, or it would stay pending and
        // surface in later, unrelated calls.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Missing and None give the same empty result, but a value that does not convert to long long
// makes the cast throw.
std::optional<long long> int_attr(py::handle object, py::handle name) {
    py::object value = attr_or_none(object, name);
    if (value.is_none()) return std::nullopt;
    return value.cast<long long>();
}

// Unlike int_attr, a missing attribute raises here, and None fails the cast.
long long int_of(py::handle object, const py::object& name) {
    return get(object, name).cast<long long>();
}

// The cache owns references to these classes, so their addresses stay valid for the identity tests
// in is_definition and is_instance.
const AstTypes& ast_types() {
    Lookups& cache = lookups();
    if (cache.ast_types_ready) return cache.ast_types;
    py::module_ ast = cached_import("ast");
    AstTypes& t = cache.ast_types;
    t.function_def = ast.attr("FunctionDef");
    t.async_function_def = ast.attr("AsyncFunctionDef");
    t.name = ast.attr("Name");
    t.constant = ast.attr("Constant");
    t.compare = ast.attr("Compare");
    t.eq = ast.attr("Eq");
    t.assign = ast.attr("Assign");
    t.ann_assign = ast.attr("AnnAssign");
    t.aug_assign = ast.attr("AugAssign");
    t.class_def = ast.attr("ClassDef");
    t.import = ast.attr("Import");
    t.import_from = ast.attr("ImportFrom");
    t.alias = ast.attr("alias");
    t.tuple = ast.attr("Tuple");
    t.list = ast.attr("List");
    t.starred = ast.attr("Starred");
    t.store = ast.attr("Store");
    t.del = ast.attr("Del");
    for (const char* passive :
         {"Expr", "Pass", "Return", "Raise", "Assert", "Break", "Continue", "Global", "Nonlocal"}) {
        t.passive.push_back(ast.attr(passive));
    }
    cache.ast_types_ready = true;
    return t;
}

std::vector<py::object> statement_children(py::handle node) {
    // A statement lacks most of the fields: a miss makes no AttributeError.
    const Names& n = names();
    std::vector<py::object> children;
    // The order of this list is the order of the result: a try statement gives its body, then its
    // handlers, its else branch and its finally branch.
    for (const py::object* field : {&n.body, &n.handlers, &n.orelse, &n.finalbody, &n.cases}) {
        PyObject* found = nullptr;
        // A negative result is a real error; a missing attribute leaves `found` null and is
        // skipped below.
        if (cpython::lookup_attribute(node.ptr(), field->ptr(), &found) < 0)
            throw py::error_already_set();
        py::object nested = py::reinterpret_steal<py::object>(found);
        // The list test also drops fields of the same name that hold a single node, such as the
        // body of a lambda or of a conditional expression.
        if (!nested || !PyList_Check(nested.ptr())) continue;
        for (py::handle item : nested) children.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return children;
}

// Compares types by identity, so an instance of a subclass of these node classes is not counted,
// whereas is_instance would accept it.
bool is_definition(py::handle statement) {
    const AstTypes& types = ast_types();
    py::handle type = py::type::handle_of(statement);
    return type.is(types.function_def) || type.is(types.async_function_def) ||
           type.is(types.class_def);
}

long long first_line_of(py::handle statement) {
    const Names& n = names();
    const long long lineno = int_of(statement, n.lineno);
    // Most statements have no decorators: a miss makes no AttributeError.
    PyObject* found = nullptr;
    if (cpython::lookup_attribute(statement.ptr(), n.decorator_list.ptr(), &found) < 0)
        throw py::error_already_set();
    py::object decorators = py::reinterpret_steal<py::object>(found);
    // A statement without the field, with None in it or with an empty list starts at its own line.
    if (!decorators || decorators.is_none() || length_of(decorators) == 0) return lineno;
    return std::min(lineno, int_of(decorators[py::int_(0)], n.lineno));
}

bool is_instance(py::handle object, const py::object& cls) {
    // The classes of the syntax tree are plain classes: an exact type is the
    // common answer, and needs no call.
    if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
    // Reached when the exact type differs: this accepts subclasses too, and may run Python code if
    // the class's metaclass customises instance checks.
    return check(PyObject_IsInstance(object.ptr(), cls.ptr())) == 1;
}

}  // namespace ts::source
