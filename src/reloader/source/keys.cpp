#include "source/keys.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "source/spans.hpp"
#include "support/ref.hpp"

namespace ts::source {

namespace {

std::string dotted_name_of(py::handle key) {
    if (NamedNode* native = native_key(key)) return native->dotted_name();
    return text_of(key.attr("dotted_name"));
}

std::string name_of(py::handle key) {
    if (NamedNode* native = native_key(key)) return native->name;
    return text_of(key.attr("name"));
}

py::object children_of(py::handle key) {
    if (NamedNode* native = native_key(key)) return native->children();
    return key.attr("children");
}

py::object take(py::dict& state, const char* key) {
    py::str name(key);
    PyObject* found = PyDict_GetItemWithError(state.ptr(), name.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_unset(key);
    }
    py::object value = py::reinterpret_borrow<py::object>(found);
    check(PyDict_DelItem(state.ptr(), name.ptr()));
    return value;
}

thread_local std::vector<ChildLog*> child_logs;
thread_local int block_depth = 0;

// Whether one of the two keys is an import's and the other the scope's own
// definition.
bool bound_both_ways(const NamedNode& one, const NamedNode& other) {
    return (one.is_own_definition() && other.is_foreigner()) ||
           (one.is_foreigner() && other.is_own_definition());
}

// `stored` keeps the key `other` (of the same name, met inside a block) when
// they bind the name both ways; a key of the same sort hands on what it kept.
void keep_other_binding(NamedNode& stored, py::handle other_object) {
    NamedNode* other = native_key(other_object);
    if (other == nullptr || other == &stored) return;
    if (bound_both_ways(stored, *other)) {
        stored.other_binding = py::reinterpret_borrow<py::object>(other_object);
        return;
    }
    NamedNode* kept = native_key(other->other_binding);
    if (kept != nullptr && bound_both_ways(stored, *kept))
        stored.other_binding = other->other_binding;
}

void note_stored(const NamedNode& holder, py::handle key) {
    for (auto log = child_logs.rbegin(); log != child_logs.rend(); ++log) {
        if ((*log)->holder != &holder) continue;
        if ((*log)->into != nullptr)
            (*log)->into->push_back(py::reinterpret_borrow<py::object>(key));
        return;
    }
}

}  // namespace

ChildLog::ChildLog(const NamedNode& holder_, std::vector<py::object>* into_)
    : holder(&holder_), into(into_) {
    child_logs.push_back(this);
}

ChildLog::~ChildLog() {
    auto found = std::find(child_logs.rbegin(), child_logs.rend(), this);
    if (found != child_logs.rend()) child_logs.erase(std::next(found).base());
}

BlockBindings::BlockBindings() { ++block_depth; }

BlockBindings::~BlockBindings() { --block_depth; }

bool BlockBindings::active() { return block_depth > 0; }

bool NamedNode::is_own_definition() const { return kind == "Function" || kind == "Class"; }

NamedNode* native_key(py::handle object) { return Family<NamedNode>::get().cast(object); }

NamedNode& require_key(py::handle object) {
    NamedNode* key = native_key(object);
    if (key == nullptr) {
        throw py::type_error("expected a NamedNode, got " +
                             std::string(Py_TYPE(object.ptr())->tp_name));
    }
    return *key;
}

void NamedNode::init(std::string name_, std::string dotted_name, py::object span_,
                     std::string kind_) {
    name = std::move(name_);
    dotted_name_ = std::move(dotted_name);
    dotted_name_object_ = py::str(dotted_name_);
    span = std::move(span_);
    kind = std::move(kind_);
    origin_name = dotted_name_;
}

void NamedNode::init_like(const NamedNode& other, py::object span_) {
    name = other.name;
    dotted_name_ = other.dotted_name_;
    dotted_name_object_ = other.dotted_name_object_;
    span = std::move(span_);
    kind = other.kind;
    origin_name = other.origin_name;
}

void NamedNode::set_children(py::object children) {
    children_ = std::move(children);
    names_of_ = nullptr;
}

void NamedNode::set_parent(py::object parent) {
    if (parent.is_none()) {
        parent_key_ = nullptr;
    } else {
        parent_key_ = &require_key(parent);
    }
    parent_ = std::move(parent);
}

void NamedNode::set_parent(NamedNode& parent) {
    parent_key_ = &parent;
    parent_ = parent.self();
}

void NamedNode::sync_child_names() {
    if (names_of_ == children_.ptr() && names_size_ == length_of(children_)) return;
    child_names_.clear();
    py::object values = children_.attr("values")();
    for (py::handle child : values) child_names_.insert(dotted_name_of(child));
    names_of_ = children_.ptr();
    names_size_ = length_of(children_);
}

void NamedNode::sort_children() {
    // Most keys have no children: no call to learn it of a plain mapping.
    const Py_ssize_t count = PyDict_CheckExact(children_.ptr()) ? PyDict_GET_SIZE(children_.ptr())
                                                                : length_of(children_);
    if (count == 0) return;
    std::vector<std::pair<py::object, py::object>> entries;
    entries.reserve(static_cast<size_t>(count));
    if (PyDict_CheckExact(children_.ptr())) {
        PyObject* name = nullptr;
        PyObject* child = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(children_.ptr(), &at, &name, &child)) {
            entries.emplace_back(py::reinterpret_borrow<py::object>(name),
                                 py::reinterpret_borrow<py::object>(child));
        }
    } else {
        py::object items = children_.attr("items")();
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            entries.emplace_back(pair[0], pair[1]);
        }
    }
    // Every line is read before anything changes: a child without a line
    // number fails the sort and leaves the tree as it was.
    std::vector<long long> lines;
    lines.reserve(entries.size());
    // The children found native, in the order of `entries` (which holds
    // them alive): each is cast once.
    std::vector<NamedNode*> natives;
    natives.reserve(entries.size());
    bool in_order = true;
    for (auto& entry : entries) {
        NamedNode* native = native_key(entry.second);
        natives.push_back(native);
        py::object child_span = native ? native->span : entry.second.attr("span");
        lines.push_back(span_lineno(child_span));
        in_order = in_order && (lines.size() < 2 || lines[lines.size() - 2] <= lines.back());
    }
    // A new mapping, unless the children are in order already (every
    // reload sorts every key of the module again): holders of the old one
    // keep the old order.
    if (!in_order) {
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return lines[a] < lines[b]; });
        py::dict sorted;
        std::vector<std::pair<py::object, py::object>> ordered;
        std::vector<NamedNode*> ordered_natives;
        ordered.reserve(entries.size());
        ordered_natives.reserve(entries.size());
        for (size_t index : order) {
            check(PyDict_SetItem(sorted.ptr(), entries[index].first.ptr(),
                                 entries[index].second.ptr()));
            ordered.push_back(std::move(entries[index]));
            ordered_natives.push_back(natives[index]);
        }
        entries = std::move(ordered);
        natives = std::move(ordered_natives);
        children_ = sorted;
        names_of_ = nullptr;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (natives[i] != nullptr) {
            natives[i]->sort_children();
        } else {
            entries[i].second.attr("sort_children")();
        }
    }
}

py::object NamedNode::find(py::handle dotted_name) const {
    py::object node = self();
    for (py::handle part : split_name(dotted_name)) {
        py::object children = children_of(node);
        PyObject* found = PyObject_GetItem(children.ptr(), part.ptr());
        if (found == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        node = py::reinterpret_steal<py::object>(found);
    }
    return node;
}

void NamedNode::set_source_lines(const py::object& lines) {
    assign_source_lines(span, lines);
    // A snapshot: a child's own step may not change this mapping, but a
    // Python override could.
    py::list children(children_.attr("values")());
    for (py::handle child : children) {
        if (NamedNode* native = native_key(child)) {
            native->set_source_lines(lines);
        } else {
            child.attr("set_source_lines")(lines);
        }
    }
}

bool NamedNode::equals(py::handle other) const {
    NamedNode* key = native_key(other);
    return key != nullptr && key->dotted_name_ == dotted_name_;
}

Py_hash_t NamedNode::hash() const {
    Py_hash_t value = PyObject_Hash(dotted_name_object_.ptr());
    if (value == -1) throw py::error_already_set();
    return value;
}

// This used to cut the root's name and a dot off every dotted name. Keys of
// imports and foreign definitions ("os.path" under root "app") do not start
// with the root's name, and lost their first characters instead; they keep
// their whole dotted name now.
std::string NamedNode::qualified_name() const {
    const NamedNode& top = root();
    if (&top == this) return "";
    const std::string prefix = top.dotted_name_ + ".";
    if (dotted_name_.compare(0, prefix.size(), prefix) == 0)
        return dotted_name_.substr(prefix.size());
    return dotted_name_;
}

const NamedNode& NamedNode::root() const {
    const NamedNode* node = this;
    while (node->parent_key_ != nullptr) node = node->parent_key_;
    return *node;
}

namespace {

// Fills `into` depth first, each key before its children. One mapping for
// the whole walk: building one per level and merging cost O(n * depth).
void collect_into(py::handle key, const std::string& prefix, py::dict& into) {
    py::object children = children_of(key);
    py::object values = children.attr("values")();
    for (py::handle child : values) {
        std::string entry = prefix + "." + name_of(child);
        into[py::str(entry)] = child;
        collect_into(child, entry, into);
    }
}

}  // namespace

py::dict NamedNode::collect_descendants(const std::string& prefix) const {
    py::dict into;
    collect_into(self(), prefix.empty() ? dotted_name_ : prefix, into);
    return into;
}

py::dict NamedNode::collect_relative_descendants() const {
    py::dict relative;
    const size_t cut = dotted_name_.size() + 1;
    for (auto item : collect_descendants("")) {
        std::string entry = text_of(item.first);
        relative[py::str(cut <= entry.size() ? entry.substr(cut) : std::string())] = item.second;
    }
    return relative;
}

// This used to set the parent of a key that `first` had refused (a child of the
// same name kept its place), so the refused key claimed a tree that does not
// hold it. Only a stored key gets its parent now.
void NamedNode::add_child(py::handle key_object, bool first) {
    NamedNode& key = require_key(key_object);
    sync_child_names();
    py::str key_name(key.name);
    if (child_names_.count(key.dotted_name_) != 0) {
        // An import's clone of a registered module's key has the dotted
        // name of this scope's own definition of the name.
        if (BlockBindings::active() && PyDict_CheckExact(children_.ptr())) {
            PyObject* same = PyDict_GetItemWithError(children_.ptr(), key_name.ptr());
            if (same == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (NamedNode* kept = same != nullptr ? native_key(same) : nullptr)
                keep_other_binding(*kept, key_object);
        }
        return;
    }
    bool stored = false;
    if (!first) {
        // A plain mapping is asked without a KeyError for every new name.
        Ref<> former;
        if (PyDict_CheckExact(children_.ptr())) {
            PyObject* found = PyDict_GetItemWithError(children_.ptr(), key_name.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            former = Ref<>::create(found);
        } else {
            PyObject* found = PyObject_GetItem(children_.ptr(), key_name.ptr());
            if (found == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            } else {
                former = Ref<>::steal(found);
            }
        }
        if (former) {
            py::object replaced = former.object();
            child_names_.erase(dotted_name_of(replaced));
            if (BlockBindings::active()) keep_other_binding(key, replaced);
        }
        check(PyObject_SetItem(children_.ptr(), key_name.ptr(), key_object.ptr()));
        stored = true;
    } else {
        py::dict rebuilt;
        rebuilt[key_name] = key_object;
        py::object items = children_.attr("items")();
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            rebuilt[pair[0]] = pair[1];
        }
        stored = py::object(rebuilt[key_name]).is(key_object);
        children_ = rebuilt;
    }
    if (stored) child_names_.insert(key.dotted_name_);
    names_of_ = children_.ptr();
    names_size_ = length_of(children_);
    if (!stored) return;
    key.set_parent(*this);
    if (!child_logs.empty()) note_stored(*this, key_object);
}

py::object NamedNode::clone_under(const NamedNode& new_parent, long long line_number,
                                  const std::string& kind_,
                                  const std::optional<std::string>& name_) const {
    const std::string& own = name_ ? *name_ : name;
    py::object clone_span = new_plain_span(span_source_lines(span), line_number);
    auto [object, clone] =
        new_key<NamedNode>(own, new_parent.dotted_name_ + "." + own, std::move(clone_span), kind_);
    clone->origin_name = origin_name;
    clone->set_parent(new_parent.self());
    return object;
}

void NamedNode::save(py::dict& state) const {
    StoredFields fields;
    save_fields(fields);
    for (auto& [name, value] : fields) check(PyDict_SetItem(state.ptr(), name.ptr(), value.ptr()));
}

void NamedNode::save_fields(StoredFields& fields) const {
    const Names& n = names();
    fields.emplace_back(n.name, py::str(name));
    fields.emplace_back(n.dotted_name, dotted_name_object_);
    fields.emplace_back(n.span, span);
    fields.emplace_back(n.origin_name,
                        origin_name == dotted_name_ ? dotted_name_object_ : py::str(origin_name));
    fields.emplace_back(n.kind, py::str(kind));
    fields.emplace_back(n.children, children_);
    fields.emplace_back(n.in_main_guard, py::bool_(in_main_guard));
    // Only where a block binds the name both ways: every other key keeps the
    // stored form it always had.
    if (!other_binding.is_none()) fields.emplace_back(n.other_binding, other_binding);
}

void NamedNode::load(py::dict& state) {
    init(text_of(take(state, "name")), text_of(take(state, "dotted_name")), take(state, "span"),
         text_of(take(state, "kind")));
    origin_name = text_of(take(state, "origin_name"));
    in_main_guard = py::bool_(take(state, "in_main_guard"));
    if (state.contains("other_binding")) other_binding = take(state, "other_binding");
    set_children(take(state, "children"));
    py::object values = children_.attr("values")();
    // Unpickled children come without a parent. A child that has one (a
    // shallow copy shares the mapping with its original) keeps it.
    for (py::handle child : values) {
        NamedNode* native = native_key(child);
        if (native != nullptr && native->parent().is_none()) native->set_parent(self());
    }
}

void NamedNode::visit(RefVisitor& visit) {
    visit(span);
    visit(children_);
    visit(parent_);
    visit(other_binding);
    if (visit.clearing()) {
        children_ = py::dict();
        parent_key_ = nullptr;
        names_of_ = nullptr;
    }
}

py::dict FunctionKey::anonymised_info() const {
    py::object anonymiser = path_anonymiser();
    py::object top = root().self();
    py::dict info;
    info["fullname"] = anonymiser.attr("anonymise_dotted_name")(dotted_name_object());
    info["file"] = anonymiser.attr("mask_known_folders")(py::str(top.attr("path")));
    return info;
}

}  // namespace ts::source
