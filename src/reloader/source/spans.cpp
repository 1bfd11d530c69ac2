/*
 * Holds the line numbers of definitions and cuts their texts out of the file's shared lines, doing
 * the costly steps on first use. The lines may start as one unsplit text, a block's character map
 * may wait as a reference to the lines it needs, and joined texts are cached until changed() drops
 * them. Saving, loading and copying run through virtual methods that call their base class first,
 * so a new field has to be added to all three. The free functions at the end take a Python object
 * and fall back to its attributes when no native span is behind it.
 */
#include "source/spans.hpp"

#include <cmath>
#include <utility>

#include "source/source_file.hpp"

namespace ts::source {

namespace {

// Takes `key` (an interned name) out of `state`; null when absent.
py::object take(py::dict& state, const py::object& key) {
    PyObject* found = PyDict_GetItemWithError(state.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // Takes a reference of its own before the delete: the lookup only lends one, and the dict may
    // hold the last.
    py::object value = py::reinterpret_borrow<py::object>(found);
    check(PyDict_DelItem(state.ptr(), key.ptr()));
    return value;
}

// As take(), with None for an absent key.
py::object take_or_none(py::dict& state, const py::object& key) {
    py::object value = take(state, key);
    return value ? value : py::none();
}

// An absent key and a stored None both load as unset; put_int leaves unset numbers out of the
// state.
std::optional<long long> take_int(py::dict& state, const py::object& key) {
    py::object value = take(state, key);
    if (!value || value.is_none()) return std::nullopt;
    return value.cast<long long>();
}

void put(StoredFields& fields, const py::object& key, py::object value) {
    fields.emplace_back(key, std::move(value));
}

void put_int(StoredFields& fields, const py::object& key, const std::optional<long long>& value) {
    if (value) put(fields, key, py::int_(*value));
}

void put_object(StoredFields& fields, const py::object& key, const py::object& value) {
    if (value) put(fields, key, value);
}

std::optional<long long> moved(const std::optional<long long>& line, long long shift) {
    if (line && *line > 0) return *line + shift;
    return line;
}

// A list field as a copy of the other span's: the lists are each span's own.
py::list own_list(const py::list& other) {
    if (!PyList_CheckExact(other.ptr())) return other;
    return py::reinterpret_steal<py::list>(check(PySequence_List(other.ptr())));
}

}  // namespace

// Offsets start at 0 with the first mapped line, not with the file. Lines "if x:\n" and "    y\n"
// at 5 and 6 give {(0, 6): 5, (6, 12): 6}. The slice is clipped, so a `last` past the end maps
// only the lines there are.
py::dict build_line_map(const py::object& lines, long long first, long long last) {
    py::object part = py::reinterpret_steal<py::object>(check(PySequence_GetSlice(
        lines.ptr(), static_cast<Py_ssize_t>(first - 1), static_cast<Py_ssize_t>(last))));
    py::dict map;
    long long offset = 0;
    long long number = first;
    for (py::handle line : part) {
        const long long length = static_cast<long long>(length_of(line));
        map[py::make_tuple(offset, offset + length)] = py::int_(number++);
        offset += length;
    }
    return map;
}

// The white space cut is what str.rstrip() cuts (Py_UNICODE_ISSPACE), read
// here: looking the method up by name and calling it cost four times the
// join, and the reload's comparisons read thousands of these texts.
py::object joined_rstripped(py::handle lines) {
    py::object joined =
        py::reinterpret_steal<py::object>(check(PyUnicode_Join(names().empty.ptr(), lines.ptr())));
    const int kind = PyUnicode_KIND(joined.ptr());
    const void* data = PyUnicode_DATA(joined.ptr());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(joined.ptr());
    Py_ssize_t end = length;
    while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    // With nothing to cut, the joined string is returned as it is, without a second copy.
    if (end == length) return joined;
    return py::reinterpret_steal<py::object>(check(PyUnicode_Substring(joined.ptr(), 0, end)));
}

// --- PicklableMixin --------------------------------------------------------

PicklableMixin::PicklableMixin() : source_lines_(py::list()) {}

// Clears the pending text too, or the next source_lines() would split it and overwrite the list
// given here.
void PicklableMixin::set_source_lines(py::object lines) {
    source_lines_ = std::move(lines);
    pending_text_ = py::object();
    lines_text_ = py::object();
    changed();
}

// The text is kept twice: `pending_text_` goes once it is split, while `lines_text_` stays, so
// that line_map() can still tell that a deferred map belongs to these lines.
void PicklableMixin::set_source_text(py::object text) {
    source_lines_ = py::object();
    pending_text_ = text;
    lines_text_ = std::move(text);
    changed();
}

// Const because it runs inside reads; the fields it changes are mutable. Clearing the pending text
// comes last, so a split that raises leaves the text in place for the next read.
void PicklableMixin::split_pending_text() const {
    source_lines_ = split_source_lines(pending_text_);
    pending_text_ = py::object();
}

Py_ssize_t PicklableMixin::line_count() const {
    if (pending_text_) return count_source_lines(pending_text_);
    return py::len(source_lines_);
}

long long PicklableMixin::require_lineno() const {
    if (!lineno) raise_unset("lineno");
    return *lineno;
}

void PicklableMixin::save(py::dict& state) const {
    StoredFields fields;
    save_fields(fields);
    for (auto& [name, value] : fields) check(PyDict_SetItem(state.ptr(), name.ptr(), value.ptr()));
}

// The empty list keeps the `source_lines` entry in the state without storing the file's lines in
// it.
void PicklableMixin::save_fields(StoredFields& fields, bool) const {
    const Names& n = names();
    put(fields, n.source_lines, py::list());
    put_int(fields, n.lineno, lineno);
}

// Until the owner assigns the lines again, the span has whatever list the state held, normally the
// empty one from save_fields. Any text set earlier is forgotten, so it cannot replace that list
// later.
void PicklableMixin::load(py::dict& state) {
    const Names& n = names();
    py::object lines = take(state, n.source_lines);
    source_lines_ = lines ? lines : py::list();
    pending_text_ = py::object();
    lines_text_ = py::object();
    lineno = take_int(state, n.lineno);
    changed();
}

// changed() is virtual, so the subclass caches are dropped here already, before the subclass has
// copied its own fields.
void PicklableMixin::copy_fields(const PicklableMixin& other, long long shift) {
    lineno = moved(other.lineno, shift);
    changed();
}

// --- BlockSpan -------------------------------------------------------------

long long BlockSpan::require(const std::optional<long long>& field, const char* name) const {
    if (!field) raise_unset(name);
    return *field;
}

py::list BlockSpan::line_range(long long first, long long last) const {
    // Python slice semantics, as the line lists are plain lists.
    py::object part = py::reinterpret_steal<py::object>(check(PySequence_GetSlice(
        source_lines().ptr(), static_cast<Py_ssize_t>(first - 1), static_cast<Py_ssize_t>(last))));
    if (PyList_CheckExact(part.ptr())) return py::reinterpret_steal<py::list>(part.release());
    return py::list(part);
}

py::list BlockSpan::lines() const {
    return line_range(require(first_line, "first_line"), require(end_line, "end_line"));
}

// The cache is right only while changed() follows each assignment to the line numbers; without
// that call the old text is returned.
py::object BlockSpan::text() const {
    if (!text_cache_) text_cache_ = joined_rstripped(lines());
    return text_cache_;
}

py::list BlockSpan::header_lines() const {
    long long header = require(header_line, "header_line");
    if (is_one_liner) {
        py::list single;
        single.append(py::reinterpret_steal<py::object>(
            check(PySequence_GetItem(source_lines().ptr(), static_cast<Py_ssize_t>(header - 1)))));
        return single;
    }
    return line_range(header, require(first_line, "first_line") - 1);
}

py::object BlockSpan::header_text() const {
    if (!header_text_cache_) header_text_cache_ = joined_rstripped(header_lines());
    return header_text_cache_;
}

// Starts at `lineno`, not `header_line`, so the decorator lines above the header are part of it.
py::object BlockSpan::full_text() const {
    if (!full_text_cache_) {
        full_text_cache_ =
            joined_rstripped(line_range(require_lineno(), require(end_line, "end_line")));
    }
    return full_text_cache_;
}

// Built from the trimmed full text, so trailing blank lines are gone and the last line has no line
// end. The call is virtual: a subclass with its own full_text() changes this result too.
py::list BlockSpan::full_lines() const { return full_text().attr("splitlines")(true); }

// Needs `first_line` and `end_line` set, and copies them with a reference to the lines, so the
// span may be given other lines or numbers before the map is built.
void BlockSpan::defer_line_map() {
    deferred_first_ = require(first_line, "first_line");
    deferred_last_ = require(end_line, "end_line");
    // Lines still pending stay the text: the map splits it when built.
    deferred_lines_ = pending_text_ ? pending_text_ : source_lines_;
    // The earlier map goes, since has_line_map() and line_map() now answer from the deferred
    // lines.
    char_line_map = py::object();
}

// May split text and build a dict on the first call, and raise while doing so. The result is null
// when no map was set or deferred.
const py::object& BlockSpan::line_map() const {
    if (deferred_lines_) {
        py::object lines = deferred_lines_;
        // Deferred while the lines were a text: the lines split from it,
        // the span's own when they still are.
        if (PyUnicode_Check(lines.ptr()))
            lines = lines.is(lines_text_) ? source_lines() : py::object(split_source_lines(lines));
        char_line_map = build_line_map(lines, deferred_first_, deferred_last_);
        // Released only after the build succeeded: if it raises, the deferral stands and the next
        // read tries again.
        deferred_lines_ = py::object();
    }
    return char_line_map;
}

// Dropping the deferral matters: line_map() would otherwise build the old one and overwrite the
// map given here. A null map means unset.
void BlockSpan::set_line_map(py::object map) {
    deferred_lines_ = py::object();
    char_line_map = std::move(map);
}

// Picks a line by its middle, so a line touched only at its edge is left out. For the key (6, 12)
// the middle is 9: the range 0 to 8 misses it, 0 to 9 takes it, and a start of 9 misses it again.
py::list BlockSpan::lines_in_char_range(long long start, long long end) const {
    // This call also builds a deferred map; the loop below reads the field directly and relies on
    // that.
    if (!line_map()) raise_unset("char_line_map");
    py::list result;
    for (auto item : py::reinterpret_borrow<py::dict>(char_line_map)) {
        py::tuple bounds = py::reinterpret_borrow<py::tuple>(item.first);
        double a = bounds[0].cast<double>();
        double b = bounds[1].cast<double>();
        auto middle = static_cast<long long>(std::floor((b + a) / 2.0));
        if (start < middle && middle <= end) result.append(item.second);
    }
    return result;
}

void BlockSpan::save_fields(StoredFields& fields, bool with_line_map) const {
    SourceSpan::save_fields(fields, with_line_map);
    const Names& n = names();
    put_int(fields, n.first_line, first_line);
    put_int(fields, n.header_line, header_line);
    // Calling line_map() builds a deferred map just to store it; passing false avoids that work.
    if (with_line_map) put_object(fields, n.char_line_map, line_map());
    put_int(fields, n.end_line, end_line);
    put_object(fields, n.header_indent, header_indent);
    put_object(fields, n.body_indent, body_indent);
    put(fields, n.is_one_liner, py::bool_(is_one_liner));
}

void BlockSpan::load(py::dict& state) {
    SourceSpan::load(state);
    const Names& n = names();
    first_line = take_int(state, n.first_line);
    header_line = take_int(state, n.header_line);
    // A state saved without the map yields null here, which leaves the map unset and cancels a
    // deferral.
    set_line_map(take(state, n.char_line_map));
    end_line = take_int(state, n.end_line);
    header_indent = take(state, n.header_indent);
    body_indent = take(state, n.body_indent);
    py::object one_liner = take(state, n.is_one_liner);
    // The first test is for a missing entry, the second for the stored value's truth; a missing
    // entry means false.
    is_one_liner = one_liner && py::bool_(one_liner);
    changed();
}

// The static_cast is unchecked: `other` has to be a span of the same class.
void BlockSpan::copy_fields(const PicklableMixin& other, long long shift) {
    SourceSpan::copy_fields(other, shift);
    const auto& block = static_cast<const BlockSpan&>(other);
    first_line = moved(block.first_line, shift);
    header_line = moved(block.header_line, shift);
    end_line = moved(block.end_line, shift);
    // The map is not copied, as its line numbers would not follow the shift. The caller defers or
    // sets a new one if it is needed.
    set_line_map(py::object());
    header_indent = block.header_indent;
    body_indent = block.body_indent;
    is_one_liner = block.is_one_liner;
    changed();
}

// Leaves the line map alone: it describes the lines as they were when it was deferred or set.
void BlockSpan::changed() {
    text_cache_ = py::object();
    header_text_cache_ = py::object();
    full_text_cache_ = py::object();
}

// --- DecoratedSpan ---------------------------------------------------------

py::list DecoratedSpan::decorator_lines() const {
    // A span loaded without its lines answers with an empty list, even if its line numbers are
    // unset. line_count() keeps a pending text unsplit for this test.
    if (line_count() == 0) return py::list();
    // Without decorators `lineno` equals `header_line`, and the range is empty: 5 to 4 slices as
    // [4:4].
    return line_range(require_lineno(), require(header_line, "header_line") - 1);
}

py::object DecoratedSpan::decorators() const {
    if (!decorators_cache_) decorators_cache_ = joined_rstripped(decorator_lines());
    return decorators_cache_;
}

// The base call is needed, as this override hides the one that clears the three block texts.
void DecoratedSpan::changed() {
    BlockSpan::changed();
    decorators_cache_ = py::object();
}

// --- FunctionSpan ----------------------------------------------------------

FunctionSpan::FunctionSpan() : var_keyword_param(py::none()) { untrack_params(); }

namespace {

// One item that is not exactly a str, even of a subclass, leaves the list tracked, since such an
// object could be part of a cycle. An empty list is untracked.
void untrack_names(const py::list& list) {
    PyObject* object = list.ptr();
    if (!PyList_CheckExact(object) || !PyObject_GC_IsTracked(object)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(object, i))) return;
    }
    PyObject_GC_UnTrack(object);
}

}  // namespace

// A new list starts out tracked, so this has to run again whenever either list is replaced, as
// load() and copy_fields() do at their end.
void FunctionSpan::untrack_params() {
    untrack_names(positional_params);
    untrack_names(keyword_only_params);
}

void FunctionSpan::save_fields(StoredFields& fields, bool with_line_map) const {
    DecoratedSpan::save_fields(fields, with_line_map);
    const Names& n = names();
    put(fields, n.positional_params, positional_params);
    put(fields, n.keyword_only_params, keyword_only_params);
    put(fields, n.var_keyword_param, var_keyword_param);
}

// Missing parameter lists load as empty ones and a missing `var_keyword_param` as None, so the
// three fields are not null afterwards.
void FunctionSpan::load(py::dict& state) {
    DecoratedSpan::load(state);
    const Names& n = names();
    py::object positional = take(state, n.positional_params);
    py::object keyword_only = take(state, n.keyword_only_params);
    positional_params = positional ? py::list(positional) : py::list();
    keyword_only_params = keyword_only ? py::list(keyword_only) : py::list();
    var_keyword_param = take_or_none(state, n.var_keyword_param);
    untrack_params();
}

// Fills the lists that the Unfilled constructor left null. Each span gets its own lists, so
// editing one span's parameters does not reach the other; the names in them are shared.
void FunctionSpan::copy_fields(const PicklableMixin& other, long long shift) {
    DecoratedSpan::copy_fields(other, shift);
    const auto& function = static_cast<const FunctionSpan&>(other);
    positional_params = own_list(function.positional_params);
    keyword_only_params = own_list(function.keyword_only_params);
    var_keyword_param = function.var_keyword_param;
    untrack_params();
}

// --- LambdaSpan ------------------------------------------------------------

LambdaSpan::LambdaSpan() : full_text(py::none()), text(py::none()) {}

void LambdaSpan::save_fields(StoredFields& fields, bool with_line_map) const {
    SourceSpan::save_fields(fields, with_line_map);
    const Names& n = names();
    put(fields, n.full_text, full_text);
    put(fields, n.text, text);
}

// Both texts are stored values, not derived from the lines, so they are complete before the lines
// are given back.
void LambdaSpan::load(py::dict& state) {
    SourceSpan::load(state);
    const Names& n = names();
    full_text = take_or_none(state, n.full_text);
    text = take_or_none(state, n.text);
}

// The texts are taken over unchanged: a shift moves `lineno` but not what the lambda says.
void LambdaSpan::copy_fields(const PicklableMixin& other, long long shift) {
    SourceSpan::copy_fields(other, shift);
    const auto& lambda = static_cast<const LambdaSpan&>(other);
    full_text = lambda.full_text;
    text = lambda.text;
}

// --- helpers ---------------------------------------------------------------

PicklableMixin* native_span(py::handle span) { return Family<PicklableMixin>::get().cast(span); }

// A native span goes through the setter, which also drops the cached texts; any other object gets
// a plain attribute assignment.
void assign_source_lines(py::handle span, py::object lines) {
    if (PicklableMixin* native = native_span(span)) {
        native->set_source_lines(std::move(lines));
    } else {
        py::setattr(span, "source_lines", lines);
    }
}

py::object span_source_lines(py::handle span) {
    if (PicklableMixin* native = native_span(span)) return native->source_lines();
    return span.attr("source_lines");
}

// Both ways raise AttributeError for an unset number; the Python way also raises if the value is
// not an integer.
long long span_lineno(py::handle span) {
    if (PicklableMixin* native = native_span(span)) return native->require_lineno();
    return span.attr("lineno").cast<long long>();
}

// `lineno` is assigned directly without changed(), as the plain span caches no text derived from
// it.
py::object new_plain_span(py::object lines, long long lineno) {
    auto [object, span] =
        instantiate<PicklableMixin>(Family<PicklableMixin>::get().class_of<PicklableMixin>());
    span->set_source_lines(std::move(lines));
    span->lineno = lineno;
    return object;
}

}  // namespace ts::source
