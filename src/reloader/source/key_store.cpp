/*
 * Turns a tree of keys and their spans into bytes and back. Encoding starts at the root, numbers
 * each object when it is first met, and writes one record per object in which references to other
 * objects are those numbers; the tables are then pickled as builtin data behind a header. Decoding
 * checks the header and tables, makes all objects empty, and then fills them in number order,
 * because records may refer forwards or to each other. Line maps are left out of the data: once
 * the spans have their source lines again, rebuild_line_maps must be called to defer them anew. A
 * tree that does not fit the form encodes to a null object, while data that breaks the form raises
 * ValueError.
 */
#include "source/key_store.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "source/keys.hpp"
#include "source/spans.hpp"
#include "support/ref.hpp"

namespace ts::source {

namespace {

// Stands in front of the pickle, so data can be recognised before any of it is unpickled. Decoding
// cuts off exactly this many bytes.
constexpr std::string_view kMagic = "TSKEYS1\n";
// The first item of the payload, and decoding refuses any other number. It has to change when the
// layout of the tables or the stored form of a field changes, or old data would be read by the new
// rules.
constexpr int kFormatVersion = 1;

// The classes a stored tree may hold, each with the C++ record it carries
// (a Python subclass carries its base's record).
struct StoredClass {
    // Dotted path below the model module. It is also written into the payload and matched by text
    // when decoding, so after a rename, data written before it fails with "unknown class".
    const char* qualname;
    // Decides whether the object is handled through require_key or native_span, in both
    // directions. Decoding also uses it to check that children and other_binding refer to keys and
    // not to spans.
    bool is_key;
    // Makes an unfilled instance of `cls` around the right C++ record. `cls` is passed in because
    // it may be a Python subclass: ParsedModule.NodeKey and BlockNode.NodeKey both use BlockKey.
    py::object (*make)(py::handle cls);
    // Instances keep all their state in the C++ record (no __dict__ of a
    // Python subclass), so decoding may set its fields directly.
    bool native_only = true;
};

template <class T>
py::object make_empty(py::handle cls) {
    return instantiate<T>(cls).first;
}

// Records refer to a class by its position in the name list stored beside them, and decoding maps
// those names back to this table. Entries may therefore be reordered or added without changing the
// meaning of data already written; removing one makes all data with its name in the list
// unreadable.
constexpr StoredClass kClasses[] = {
    {"NamedNode", true, &make_empty<NamedNode>},
    {"SymbolNode.NodeKey", true, &make_empty<SymbolKey>},
    {"BlockNode.NodeKey", true, &make_empty<BlockKey>},
    {"DecoratedNode.NodeKey", true, &make_empty<DecoratedKey>},
    {"FunctionNode.NodeKey", true, &make_empty<FunctionKey>},
    {"ClassNode.NodeKey", true, &make_empty<ClassKey>},
    {"ParsedModule.NodeKey", true, &make_empty<BlockKey>, false},
    {"PicklableMixin", false, &make_empty<PicklableMixin>},
    {"BaseAstNode.SourceSpan", false, &make_empty<SourceSpan>},
    {"BlockNode.SourceSpan", false, &make_empty<BlockSpan>},
    {"DecoratedNode.SourceSpan", false, &make_empty<DecoratedSpan>},
    {"FunctionNode.SourceSpan", false, &make_empty<FunctionSpan>},
    {"ClassNode.SourceSpan", false, &make_empty<ClassSpan>},
    {"LambdaNode.SourceSpan", false, &make_empty<LambdaSpan>},
    {"ParsedModule.SourceSpan", false, &make_empty<BlockSpan>, false},
};
constexpr std::size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

// Follows the dots one attribute at a time: "BlockNode.NodeKey" reads BlockNode from the model
// module, then NodeKey from that class. Without a dot, the whole text is one attribute. A missing
// attribute raises.
py::object class_named(const char* qualname) {
    py::object found = model_module();
    std::string_view rest(qualname);
    while (!rest.empty()) {
        auto dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        found = found.attr(part.c_str());
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return found;
}

// The tree holds something this form does not describe.
struct NotStorable {};

// Fields that hold other objects of the tree, and how.
enum class FieldKind { plain, object, key, mapping, path };

// The kind follows from the field's name alone, so it is not stored: the encoder and the decoder
// each work it out here and must agree. A new field that holds keys or spans has to be listed
// here; otherwise it counts as plain, and require_plain refuses the whole tree.
FieldKind kind_of(py::handle name) {
    PyObject* text = name.ptr();
    if (PyUnicode_CompareWithASCIIString(text, "span") == 0) return FieldKind::object;
    if (PyUnicode_CompareWithASCIIString(text, "other_binding") == 0) return FieldKind::key;
    if (PyUnicode_CompareWithASCIIString(text, "children") == 0 ||
        PyUnicode_CompareWithASCIIString(text, "exported_names") == 0) {
        return FieldKind::mapping;
    }
    if (PyUnicode_CompareWithASCIIString(text, "path") == 0) return FieldKind::path;
    return FieldKind::plain;
}

// Plain data: what an unpickler that admits no class can give back.
void require_plain(py::handle value, int depth = 0) {
    // The outermost value has depth 0, so contents down to depth 64 pass and depth 65 is refused.
    // This also ends the recursion for a list or dict that contains itself.
    if (depth > 64) throw NotStorable{};
    PyObject* object = value.ptr();
    // Exact types, because an instance of a subclass, such as an enum member derived from int,
    // would be pickled with a reference to its class, which the decoder does not admit. Bool needs
    // its own test, being a subclass of int.
    if (object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) ||
        PyFloat_CheckExact(object) || PyUnicode_CheckExact(object) || PyBytes_CheckExact(object)) {
        return;
    }
    if (PyTuple_CheckExact(object) || PyList_CheckExact(object) || PySet_CheckExact(object) ||
        PyFrozenSet_CheckExact(object)) {
        for (py::handle item : value) require_plain(item, depth + 1);
        return;
    }
    if (PyDict_CheckExact(object)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            require_plain(item.first, depth + 1);
            require_plain(item.second, depth + 1);
        }
        return;
    }
    throw NotStorable{};
}

// Collects the tables of one tree. They grow while it runs and are not reset, so an Encoder serves
// for one run.
class Encoder {
public:
    Encoder() {
        for (std::size_t i = 0; i < kClassCount; ++i)
            classes_.push_back(class_named(kClasses[i].qualname));
    }

    py::object run(py::handle root) {
        add(root);
        // The size is read again on each pass because encode adds the objects it meets to
        // objects_, which makes the list a work queue. If the root (0) leads to a span and two
        // children, these become 1, 2 and 3, and what they refer to is numbered from 4. The loop
        // ends when no record has brought in a new object.
        for (std::size_t i = 0; i < objects_.size(); ++i) encode(i);
        py::list class_names;
        for (std::size_t i = 0; i < kClassCount; ++i)
            class_names.append(py::str(kClasses[i].qualname));
        // Version, class names, schemas, records: decoding takes the four apart by position.
        py::tuple payload =
            py::make_tuple(py::int_(kFormatVersion), py::tuple(class_names), schemas_, records_);
        py::module_ pickle = py::module_::import("pickle");
        py::bytes body =
            pickle.attr("dumps")(payload, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
        return py::bytes(std::string(kMagic) + std::string(body));
    }

private:
    // Returns the number of `object`, giving it the next free one when it is new. Objects are told
    // apart by address, so one that is reached twice gets a single record, and cycles end here.
    std::size_t add(py::handle object) {
        auto found = index_.find(object.ptr());
        if (found != index_.end()) return found->second;
        std::size_t class_index = kClassCount;
        for (std::size_t i = 0; i < kClassCount; ++i) {
            // Compares the exact type. An instance of a subclass that is not in the table is
            // refused, since its additional state would be lost without notice.
            if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(classes_[i].ptr()))
                class_index = i;
        }
        if (class_index == kClassCount) throw NotStorable{};
        const std::size_t at = objects_.size();
        index_.emplace(object.ptr(), at);
        // The reference held here keeps the object alive for the whole run. Without it, an address
        // in index_ could be reused by another object, which would then get the wrong number.
        objects_.push_back(py::reinterpret_borrow<py::object>(object));
        class_of_.push_back(class_index);
        return at;
    }

    // Gives the stored form of one value: a number for a key or span, a tuple of (name, number)
    // pairs for a mapping, the text of a path, and the value itself when it is plain data. Calling
    // add here is what puts referenced objects in the queue.
    py::object field(FieldKind kind, py::handle value) {
        switch (kind) {
            case FieldKind::object:
            case FieldKind::key:
                return py::int_(add(value));
            case FieldKind::mapping: {
                if (!PyDict_CheckExact(value.ptr())) throw NotStorable{};
                py::list pairs;
                for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                    if (!PyUnicode_CheckExact(item.first.ptr())) throw NotStorable{};
                    pairs.append(py::make_tuple(item.first, py::int_(add(item.second))));
                }
                // The pairs keep the dict's order, and decoding inserts them in that order, so the
                // order of the children survives.
                return py::tuple(pairs);
            }
            case FieldKind::path: {
                py::object pure_path = py::module_::import("pathlib").attr("PurePath");
                if (!py::isinstance(value, pure_path)) throw NotStorable{};
                // Only the text is kept. Decoding makes a pathlib.Path from it, whichever path
                // class the value had before.
                return py::str(value);
            }
            case FieldKind::plain:
                require_plain(value);
                return py::reinterpret_borrow<py::object>(value);
        }
        throw NotStorable{};
    }

    // The index of the schema `schema` (a tuple of field names), added when
    // new, with the kinds of its fields worked out once: telling them apart
    // by name cost more than the rest of a record.
    std::size_t schema_index_of(const py::tuple& schema) {
        PyObject* known = PyDict_GetItemWithError(schema_ids_.ptr(), schema.ptr());
        if (known != nullptr) return py::reinterpret_borrow<py::object>(known).cast<std::size_t>();
        // A null result means either that the schema is new or that the lookup failed; the error
        // indicator tells which.
        if (PyErr_Occurred()) throw py::error_already_set();
        // schema_kinds_ and schemas_ grow together, so this one number is valid in both. It is
        // also the number that the records store.
        const std::size_t index = schema_kinds_.size();
        std::vector<FieldKind> kinds;
        for (py::handle name : schema) kinds.push_back(kind_of(name));
        schema_kinds_.push_back(std::move(kinds));
        schemas_.append(schema);
        schema_ids_[schema] = py::int_(index);
        return index;
    }

    // The record of an object that keeps all its state in its C++ record:
    // its fields as the record lists them, without a dict in between. The
    // names are the model's interned names, so a schema is known by their
    // addresses.
    void encode_listed(std::size_t at, const StoredFields& listed) {
        const PyObject* line_map = names().char_line_map.ptr();  // built again from the lines
        std::vector<PyObject*> field_names;
        field_names.reserve(listed.size());
        for (const auto& [name, value] : listed) {
            // The same field is left out again when the values are gathered below. Both loops must
            // skip alike, or `slot` would pair values with the kinds of other fields.
            if (name.ptr() != line_map) field_names.push_back(name.ptr());
        }
        // Looks the schema up by the addresses of its names. If equal names turn up at other
        // addresses, this misses, but schema_index_of compares by value and gives the same index,
        // so no second schema is stored.
        auto found = listed_schemas_.find(field_names);
        std::size_t schema_index = 0;
        if (found != listed_schemas_.end()) {
            schema_index = found->second;
        } else {
            py::tuple schema(static_cast<Py_ssize_t>(field_names.size()));
            for (std::size_t i = 0; i < field_names.size(); ++i) {
                if (!PyUnicode_CheckExact(field_names[i])) throw NotStorable{};
                // PyTuple_SET_ITEM takes over a reference, while field_names holds bare pointers,
                // so a new reference is made for the tuple.
                PyTuple_SET_ITEM(schema.ptr(), static_cast<Py_ssize_t>(i),
                                 Py_NewRef(field_names[i]));
            }
            schema_index = schema_index_of(schema);
            listed_schemas_.emplace(field_names, schema_index);
        }
        // May stay a reference during the loop: field can add objects, but it does not touch
        // schema_kinds_.
        const std::vector<FieldKind>& kinds = schema_kinds_[schema_index];
        py::tuple values(static_cast<Py_ssize_t>(field_names.size()));
        std::size_t slot = 0;
        for (const auto& [name, value] : listed) {
            if (name.ptr() == line_map) continue;
            py::object stored = field(kinds[slot], value);
            PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(slot), stored.release().ptr());
            ++slot;
        }
        // The record carries no object number. Its position in records_ is the number, which holds
        // because run encodes the objects in order and each call appends exactly one record.
        records_.append(py::make_tuple(py::int_(class_of_[at]), py::int_(schema_index), values));
    }

    void encode(std::size_t at) {
        // A copy and not a reference into objects_: encoding the fields can append to that vector
        // and move its elements.
        py::object object = objects_[at];
        const StoredClass& stored = kClasses[class_of_[at]];
        StoredFields listed;
        if (stored.is_key) {
            require_key(object).save_fields(listed);
        } else {
            PicklableMixin* span = native_span(object);
            if (span == nullptr) throw NotStorable{};
            span->save_fields(listed, false);  // the maps are built again from the lines
        }
        if (stored.native_only) {
            encode_listed(at, listed);
            return;
        }
        py::dict state;
        for (auto& [name, value] : listed)
            check(PyDict_SetItem(state.ptr(), name.ptr(), value.ptr()));
        // Only the Python subclasses have a __dict__; asking the others for
        // one raised and formatted an AttributeError per object.
        if (!stored.native_only) {
            // Attributes of the instance are laid over the record's fields, so on an equal name
            // the instance's value is the one stored. When decoding, the record's loader takes its
            // own fields out first and the rest are set as attributes.
            py::object extra = py::getattr(object, "__dict__", py::none());
            if (!extra.is_none()) {
                for (auto item : py::reinterpret_borrow<py::dict>(extra))
                    state[item.first] = item.second;
            }
        }
        // Built again from the lines once they are back.
        const py::object& line_map = names().char_line_map;
        // Checked first because deleting a missing entry would raise KeyError.
        if (check(PyDict_Contains(state.ptr(), line_map.ptr())) == 1) {
            check(PyDict_DelItem(state.ptr(), line_map.ptr()));
        }
        // The schema first; objects are numbered in the order of the fields
        // either way.
        const Py_ssize_t count = PyDict_GET_SIZE(state.ptr());
        // The names are collected in a first pass and the values in a second. The dict is not
        // changed in between, so both passes run in the same order and a slot means the same field
        // in each.
        py::tuple schema(count);
        Py_ssize_t slot = 0;
        for (auto item : state) {
            if (!PyUnicode_CheckExact(item.first.ptr())) throw NotStorable{};
            PyTuple_SET_ITEM(schema.ptr(), slot++,
                             py::reinterpret_borrow<py::object>(item.first).release().ptr());
        }
        const std::size_t schema_index = schema_index_of(schema);
        const std::vector<FieldKind>& kinds = schema_kinds_[schema_index];
        py::tuple values(count);
        slot = 0;
        for (auto item : state) {
            py::object value = field(kinds[static_cast<std::size_t>(slot)], item.second);
            PyTuple_SET_ITEM(values.ptr(), slot++, value.release().ptr());
        }
        records_.append(py::make_tuple(py::int_(class_of_[at]), py::int_(schema_index), values));
    }

    std::vector<py::object> classes_;
    // From an object's address to its number, which is its position in objects_ and in class_of_.
    std::unordered_map<PyObject*, std::size_t> index_;
    std::vector<py::object> objects_;
    // The position in kClasses of each object's class, parallel to objects_.
    std::vector<std::size_t> class_of_;
    py::list schemas_;
    py::dict schema_ids_;
    std::vector<std::vector<FieldKind>> schema_kinds_;
    std::map<std::vector<PyObject*>, std::size_t> listed_schemas_;
    py::list records_;
};

// The fields the records' own loaders take, set directly: building a
// dictionary per object for them to take apart again cost more than the rest
// of decoding together. A record holding any other field goes the general
// way (a dictionary and the record's loader).
enum class Setter {
    key_name,
    key_dotted_name,
    key_span,
    key_origin_name,
    key_kind,
    key_children,
    key_in_main_guard,
    key_other_binding,
    span_source_lines,
    span_lineno,
    // From here to span_is_one_liner are the fields of BlockSpan. set_span_fields tests for them
    // as a range, so a new block field belongs inside it and any other field outside.
    span_first_line,
    span_header_line,
    span_end_line,
    span_header_indent,
    span_body_indent,
    span_is_one_liner,
    // From here to span_var_keyword_param is the second such range, the fields of FunctionSpan.
    span_positional_params,
    span_keyword_only_params,
    span_var_keyword_param,
    span_full_text,
    span_text,
    unknown
};

// Keys and spans have separate tables, so a span's field name on a key gives `unknown`. A single
// unknown name sends every record of that schema and class through the general loader.
Setter setter_for(py::handle name, bool is_key) {
    struct Entry {
        const char* name;
        Setter setter;
    };
    static constexpr Entry key_fields[] = {
        {"name", Setter::key_name},
        {"dotted_name", Setter::key_dotted_name},
        {"span", Setter::key_span},
        {"origin_name", Setter::key_origin_name},
        {"kind", Setter::key_kind},
        {"children", Setter::key_children},
        {"in_main_guard", Setter::key_in_main_guard},
        {"other_binding", Setter::key_other_binding},
    };
    static constexpr Entry span_fields[] = {
        {"source_lines", Setter::span_source_lines},
        {"lineno", Setter::span_lineno},
        {"first_line", Setter::span_first_line},
        {"header_line", Setter::span_header_line},
        {"end_line", Setter::span_end_line},
        {"header_indent", Setter::span_header_indent},
        {"body_indent", Setter::span_body_indent},
        {"is_one_liner", Setter::span_is_one_liner},
        {"positional_params", Setter::span_positional_params},
        {"keyword_only_params", Setter::span_keyword_only_params},
        {"var_keyword_param", Setter::span_var_keyword_param},
        {"full_text", Setter::span_full_text},
        {"text", Setter::span_text},
    };
    if (is_key) {
        for (const Entry& entry : key_fields) {
            if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.name) == 0) return entry.setter;
        }
    } else {
        for (const Entry& entry : span_fields) {
            if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.name) == 0) return entry.setter;
        }
    }
    return Setter::unknown;
}

[[noreturn]] void malformed(const char* what);

// None stands for a line that is not set. The exact check also refuses True and False, which
// Python counts as ints.
std::optional<long long> line_value(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!PyLong_CheckExact(value.ptr())) malformed("line number");
    return value.cast<long long>();
}

// Gathers the values first, because init needs several of them at once and the fields may come in
// any order. `setters` and `values` run in parallel, one entry per field of the schema.
void set_key_fields(NamedNode& key, const std::vector<Setter>& setters,
                    std::vector<py::object>& values) {
    std::string name, dotted_name, origin_name, kind;
    py::object span = py::none();
    py::object children;
    py::object other_binding = py::none();
    bool in_main_guard = false;
    bool has_origin = false;
    for (std::size_t i = 0; i < setters.size(); ++i) {
        py::object& value = values[i];
        switch (setters[i]) {
            case Setter::key_name:
                name = text_of(value);
                break;
            case Setter::key_dotted_name:
                dotted_name = text_of(value);
                break;
            case Setter::key_span:
                span = value;
                break;
            case Setter::key_origin_name:
                origin_name = text_of(value);
                has_origin = true;
                break;
            case Setter::key_kind:
                kind = text_of(value);
                break;
            case Setter::key_children:
                children = value;
                break;
            case Setter::key_in_main_guard:
                in_main_guard = py::bool_(value);
                break;
            case Setter::key_other_binding:
                other_binding = value;
                break;
            default:
                malformed("key field");
        }
    }
    key.init(std::move(name), std::move(dotted_name), std::move(span), std::move(kind));
    // Assigned after init, as are the two fields below, so that init cannot overwrite them.
    // Without a stored origin_name, whatever init left there stays.
    if (has_origin) key.origin_name = std::move(origin_name);
    key.in_main_guard = in_main_guard;
    key.other_binding = other_binding;
    if (children) {
        key.set_children(children);
        py::object self = key.self();
        // The parent is not among the fields handled here; it is derived from the mapping that
        // holds the child. Objects are filled in number order, so the child may still be empty at
        // this point.
        for (auto item : py::reinterpret_borrow<py::dict>(children))
            require_key(item.second).set_parent(self);
    }
}

void set_span_fields(PicklableMixin& span, const std::vector<Setter>& setters,
                     std::vector<py::object>& values) {
    // Each cast gives null when the span is not of that type. The tests below use this to refuse a
    // field that the record has no place for, such as first_line on a LambdaSpan that is not a
    // BlockSpan.
    auto* block = dynamic_cast<BlockSpan*>(&span);
    auto* function = dynamic_cast<FunctionSpan*>(&span);
    auto* lambda = dynamic_cast<LambdaSpan*>(&span);
    for (std::size_t i = 0; i < setters.size(); ++i) {
        py::object& value = values[i];
        const Setter setter = setters[i];
        if (setter == Setter::span_source_lines) continue;  // always stored empty
        if (setter == Setter::span_lineno) {
            span.lineno = line_value(value);
            continue;
        }
        if (setter >= Setter::span_first_line && setter <= Setter::span_is_one_liner) {
            if (block == nullptr) malformed("span field");
            switch (setter) {
                case Setter::span_first_line:
                    block->first_line = line_value(value);
                    break;
                case Setter::span_header_line:
                    block->header_line = line_value(value);
                    break;
                case Setter::span_end_line:
                    block->end_line = line_value(value);
                    break;
                case Setter::span_header_indent:
                    block->header_indent = value;
                    break;
                case Setter::span_body_indent:
                    block->body_indent = value;
                    break;
                default:
                    block->is_one_liner = py::bool_(value);
                    break;
            }
            continue;
        }
        if (setter >= Setter::span_positional_params && setter <= Setter::span_var_keyword_param) {
            if (function == nullptr) malformed("span field");
            if (setter == Setter::span_var_keyword_param) {
                function->var_keyword_param = value;
            } else {
                // The value is borrowed as a py::list without conversion, so its type has to be
                // checked first.
                if (!PyList_CheckExact(value.ptr())) malformed("parameter list");
                (setter == Setter::span_positional_params ? function->positional_params
                                                          : function->keyword_only_params) =
                    py::reinterpret_borrow<py::list>(value);
                function->untrack_params();
            }
            continue;
        }
        // The earlier branches have taken every other span field, so just the two texts of a
        // lambda are acceptable here. A key's setter would end up here too and be refused.
        if (lambda == nullptr ||
            (setter != Setter::span_full_text && setter != Setter::span_text)) {
            malformed("span field");
        }
        (setter == Setter::span_full_text ? lambda->full_text : lambda->text) = value;
    }
    span.changed();
}

// Raises ValueError. Being noreturn, it lets a check stand as a plain statement, with the code
// after it relying on what was checked.
[[noreturn]] void malformed(const char* what) {
    throw py::value_error(std::string("malformed key tree data: ") + what);
}

// Checks a number from the data before it is used as an index into a table of `size` entries. With
// size 3, the numbers 0 to 2 pass, while -1, 3 and True are malformed; an empty table admits none.
std::size_t index_in(py::handle value, std::size_t size, const char* what) {
    if (!PyLong_CheckExact(value.ptr())) malformed(what);
    const long long index = value.cast<long long>();
    if (index < 0 || static_cast<std::size_t>(index) >= size) malformed(what);
    return static_cast<std::size_t>(index);
}

}  // namespace

// Returns a null object, not None, when the tree cannot be stored, so the caller must test the
// result before using it. Python errors raised on the way are passed on.
py::object encode_key_tree(py::handle key) {
    try {
        return Encoder().run(key);
    } catch (NotStorable&) {
        return py::object();
    }
}

// Looks at the header alone, so true does not mean that the rest will decode. Data shorter than
// the header compares unequal, and anything other than bytes gives false.
bool is_key_tree_data(py::handle data) {
    if (!PyBytes_Check(data.ptr())) return false;
    std::string_view bytes(PyBytes_AS_STRING(data.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    return bytes.substr(0, kMagic.size()) == kMagic;
}

py::object decode_key_tree(py::handle data) {
    if (!is_key_tree_data(data)) malformed("no header");
    py::object body = py::reinterpret_borrow<py::object>(
        data)[py::slice(py::int_(kMagic.size()), py::none(), py::none())];
    // An unpickler that admits no class: only builtin data comes out.
    py::module_ disk_cache = py::module_::import("tessaro.reloader.runtime_utils.disk_cache");
    py::object unpickler =
        disk_cache.attr("RestrictedUnpickler")(py::module_::import("io").attr("BytesIO")(body));
    unpickler.attr("admitted") = py::dict();
    py::object payload = unpickler.attr("load")();
    if (!PyTuple_CheckExact(payload.ptr()) || py::len(payload) != 4) malformed("payload");
    py::tuple parts = py::reinterpret_borrow<py::tuple>(payload);
    if (!py::object(parts[0]).equal(py::int_(kFormatVersion))) malformed("version");
    if (!PyTuple_CheckExact(py::object(parts[1]).ptr()) ||
        !PyList_CheckExact(py::object(parts[2]).ptr()) ||
        !PyList_CheckExact(py::object(parts[3]).ptr())) {
        malformed("tables");
    }
    py::tuple class_names = parts[1];
    py::list schemas = parts[2];
    py::list records = parts[3];
    // The root is objects[0], so there must be at least one record.
    if (records.empty()) malformed("no objects");

    std::vector<const StoredClass*> table;
    std::vector<py::object> class_objects;
    for (py::handle name : class_names) {
        const StoredClass* match = nullptr;
        if (PyUnicode_CheckExact(name.ptr())) {
            const std::string text = text_of(name);
            // The name from the data is used for comparison only. The class itself is looked up by
            // the table's own qualname, so the data cannot make class_named walk to another
            // attribute.
            for (const StoredClass& stored : kClasses) {
                if (text == stored.qualname) match = &stored;
            }
        }
        if (match == nullptr) malformed("unknown class");
        table.push_back(match);
        class_objects.push_back(class_named(match->qualname));
    }
    std::vector<std::vector<FieldKind>> schema_kinds;
    for (py::handle schema : schemas) {
        if (!PyTuple_CheckExact(schema.ptr())) malformed("schema");
        std::vector<FieldKind> kinds_of_fields;
        for (py::handle name : schema) {
            if (!PyUnicode_CheckExact(name.ptr())) malformed("field name");
            kinds_of_fields.push_back(kind_of(name));
        }
        schema_kinds.push_back(std::move(kinds_of_fields));
    }

    // Every object first, then their states, which refer to each other.
    std::vector<py::object> objects;
    // The table entry of each object's class, parallel to `objects`. The kinds of the fields are
    // in schema_kinds.
    std::vector<const StoredClass*> kinds;
    for (py::handle record : records) {
        if (!PyTuple_CheckExact(record.ptr()) || py::len(record) != 3) malformed("record");
        py::tuple fields = py::reinterpret_borrow<py::tuple>(record);
        const std::size_t class_index = index_in(fields[0], table.size(), "class index");
        kinds.push_back(table[class_index]);
        objects.push_back(table[class_index]->make(class_objects[class_index]));
    }
    py::object path_type = py::module_::import("pathlib").attr("Path");
    // The direct setters of each schema, per class: null when the general
    // way must be taken.
    std::vector<std::vector<std::optional<std::vector<Setter>>>> fast(
        schemas.size(), std::vector<std::optional<std::vector<Setter>>>(table.size()));
    // Tells a pair that has not been looked at yet from one that needs the general way, since
    // `fast` holds nullopt in both cases.
    std::vector<std::vector<bool>> fast_known(schemas.size(),
                                              std::vector<bool>(table.size(), false));
    for (std::size_t at = 0; at < objects.size(); ++at) {
        py::tuple fields = records[at].cast<py::tuple>();
        const std::size_t class_index = index_in(fields[0], table.size(), "class index");
        const std::size_t schema_index = index_in(fields[1], schemas.size(), "schema index");
        // Hides the function names() inside this loop; here it is the tuple of the record's field
        // names.
        py::tuple names = schemas[schema_index].cast<py::tuple>();
        const std::vector<FieldKind>& field_kinds = schema_kinds[schema_index];
        py::object values_object = fields[2];
        // One value per name. The loop below indexes the values, the names and field_kinds with
        // the same `i`.
        if (!PyTuple_CheckExact(values_object.ptr()) || py::len(values_object) != py::len(names)) {
            malformed("values");
        }
        py::tuple values = py::reinterpret_borrow<py::tuple>(values_object);
        std::vector<py::object> decoded;
        decoded.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object value = values[i];
            switch (field_kinds[i]) {
                case FieldKind::object:
                    value = objects[index_in(value, objects.size(), "object reference")];
                    // The number may be in range and still belong to a key. Spans are cast and
                    // filled as spans later, so the type is checked here.
                    if (native_span(value) == nullptr) malformed("span reference");
                    break;
                case FieldKind::key: {
                    const std::size_t target = index_in(value, objects.size(), "key reference");
                    if (!kinds[target]->is_key) malformed("key reference of a span");
                    value = objects[target];
                    break;
                }
                case FieldKind::mapping: {
                    if (!PyTuple_CheckExact(value.ptr())) malformed("mapping");
                    py::dict mapping;
                    for (py::handle pair : value) {
                        if (!PyTuple_CheckExact(pair.ptr()) || py::len(pair) != 2)
                            malformed("mapping entry");
                        py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
                        if (!PyUnicode_CheckExact(py::object(entry[0]).ptr()))
                            malformed("mapping name");
                        const std::size_t target =
                            index_in(entry[1], objects.size(), "mapping reference");
                        if (!kinds[target]->is_key) malformed("mapping of a span");
                        // The target may not be filled yet, but the mapping needs just its
                        // identity. If a name occurs twice, the later pair replaces the earlier
                        // one.
                        mapping[entry[0]] = objects[target];
                    }
                    value = mapping;
                    break;
                }
                case FieldKind::path:
                    if (!PyUnicode_CheckExact(value.ptr())) malformed("path");
                    value = path_type(value);
                    break;
                case FieldKind::plain:
                    break;
            }
            decoded.push_back(std::move(value));
        }

        const StoredClass& stored = *kinds[at];
        // Worked out once for each pair of schema and class. The schema alone is not enough,
        // because the setters depend on whether the class is a key and on whether it is
        // native_only.
        if (!fast_known[schema_index][class_index]) {
            fast_known[schema_index][class_index] = true;
            if (stored.native_only) {
                std::vector<Setter> setters;
                for (py::handle name : names) setters.push_back(setter_for(name, stored.is_key));
                bool all_known = true;
                for (Setter setter : setters) all_known = all_known && setter != Setter::unknown;
                if (all_known) fast[schema_index][class_index] = std::move(setters);
            }
        }
        const auto& setters = fast[schema_index][class_index];
        if (setters) {
            if (stored.is_key) {
                set_key_fields(require_key(objects[at]), *setters, decoded);
            } else {
                set_span_fields(*native_span(objects[at]), *setters, decoded);
            }
            continue;
        }
        py::dict state;
        for (std::size_t i = 0; i < names.size(); ++i) {
            check(PyDict_SetItem(state.ptr(), py::object(names[i]).ptr(), decoded[i].ptr()));
        }
        if (stored.is_key) {
            require_key(objects[at]).load(state);
        } else {
            native_span(objects[at])->load(state);
        }
        // What the record does not take belongs to a Python subclass.
        if (PyDict_GET_SIZE(state.ptr()) != 0) {
            for (auto item : state) py::setattr(objects[at], item.first, item.second);
        }
    }
    // The encoder adds the root before anything else, so it has number 0. A span cannot be the
    // root, as the callers of this tree start from a key.
    if (!kinds[0]->is_key) malformed("root");
    return objects[0];
}

namespace {

// Deferred: built from the lines now set when it is first read.
void rebuild_span_map(py::handle span_object) {
    auto* span = dynamic_cast<BlockSpan*>(native_span(span_object));
    // Leaves alone a missing span, one that is not a BlockSpan, one that already has its map, and
    // one without a first or end line, since the extent of its lines is then unknown.
    if (span == nullptr || span->has_line_map() || !span->first_line || !span->end_line) return;
    span->defer_line_map();
    span->changed();
}

void rebuild_under(NamedNode& key, int depth) {
    // Limits the recursion. The root has depth 0, and keys deeper than 1000 are passed over
    // without an error, so their spans get no deferred map here.
    if (depth > 1000) return;
    rebuild_span_map(key.span);
    // A list of its own, so the loop does not depend on the children's dict and holds a reference
    // to each child while it descends.
    py::list children(key.children().attr("values")());
    for (py::handle child : children) {
        if (NamedNode* native = native_key(child)) rebuild_under(*native, depth + 1);
    }
}

}  // namespace

// Call this after the spans below `key` have their source lines: decoding does not bring the lines
// back, and the deferred maps are built from them. Calling it again does no harm to spans that
// already have a map.
void rebuild_line_maps(py::handle key) { rebuild_under(require_key(key), 0); }

}  // namespace ts::source
