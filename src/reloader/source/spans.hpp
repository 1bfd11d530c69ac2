// Source spans: where a definition or expression lies in its file.
//
// All spans of one file share the file's list of lines (line ends kept). A
// span is stored in the disk cache with the key that holds it, without those
// lines: its state keeps every other field, and the owner gives the lines
// back after loading (NamedNode::set_source_lines).
//
// The block span derives its texts (body, header, full text, decorators) from
// the lines and its line numbers. Tree comparisons read them again and again,
// so each text is computed once and kept until a field or the lines change.
// All members need the GIL and may raise.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "source/native.hpp"

namespace ts::source {

namespace py = pybind11;

// The plain span record: the file's lines and the first line of one
// definition (1-based; unset until assigned).
class PicklableMixin {
public:
    PicklableMixin();
    // No lines: the copy sets them (see Unfilled).
    explicit PicklableMixin(Unfilled) {}
    virtual ~PicklableMixin() = default;
    using FamilyRoot = PicklableMixin;
    PicklableMixin(const PicklableMixin&) = delete;
    PicklableMixin& operator=(const PicklableMixin&) = delete;

    // Borrowed: the Python object that owns this span.
    PyObject* self_ = nullptr;
    py::object self() const { return py::reinterpret_borrow<py::object>(self_); }

    // The lines, split from the text set_source_text gave on first use: a
    // module's span is made at its import, and the program may never need
    // its lines (for 40,000 lines they were 3 MiB of the start's memory).
    const py::object& source_lines() const {
        if (pending_text_) split_pending_text();
        return source_lines_;
    }
    void set_source_lines(py::object lines);
    // The file's text, standing for its lines until they are read.
    void set_source_text(py::object text);
    // How many lines the file has, without splitting a text still pending.
    Py_ssize_t line_count() const;

    std::optional<long long> lineno;
    // `lineno`, or AttributeError when it was never assigned.
    long long require_lineno() const;

    // Writes every field except the lines into `state` (the lines go in as an
    // empty list), and takes them back out of it. `load` removes the entries
    // it used, so that the caller can tell what is left over. `save` writes
    // what `save_fields` lists; `with_line_map` says whether a block span
    // lists its char_line_map (built then if deferred): the disk cache
    // leaves the maps out.
    void save(py::dict& state) const;
    virtual void save_fields(StoredFields& fields, bool with_line_map = true) const;
    virtual void load(py::dict& state);

    // Takes over the fields of `other`, a span of this very class, as
    // save_fields without the line map and load would: line numbers above 0
    // moved by `shift`, the parameter lists each span's own, the lines left
    // as they are. A tree built from an older one copies every kept span:
    // going through a state dict cost a third of that build.
    virtual void copy_fields(const PicklableMixin& other, long long shift);

    // A field changed: derived texts are stale. Call after every assignment
    // made outside the span's own setters.
    virtual void changed() {}

protected:
    mutable py::object source_lines_;
    // The text still to be split into source_lines_, and the text the lines
    // are (or will be) split from; both null for lines given as a list.
    mutable py::object pending_text_;
    py::object lines_text_;

private:
    void split_pending_text() const;
};

// BaseAstNode.SourceSpan: the span of a plain wrapper; nothing of its own.
class SourceSpan : public PicklableMixin {
public:
    using PicklableMixin::PicklableMixin;
};

// BlockNode.SourceSpan: a definition cut into decorators, header and body.
class BlockSpan : public SourceSpan {
public:
    using SourceSpan::SourceSpan;
    std::optional<long long> first_line;   // first body line
    std::optional<long long> header_line;  // the line of the keyword
    std::optional<long long> end_line;     // last line of the block
    // dict (start, end) -> line of the body's lines; null when unset. Read
    // it through line_map(): a map deferred is built there, on first read.
    mutable py::object char_line_map;
    py::object header_indent;  // str; null when unset
    py::object body_indent;    // str; null when unset
    bool is_one_liner = false;

    py::list lines() const;
    py::object text() const;
    py::list header_lines() const;
    py::object header_text() const;
    virtual py::object full_text() const;
    virtual py::list full_lines() const;
    py::list lines_in_char_range(long long start, long long end) const;

    // The map of the body's lines as they are now, built when it is first
    // read: one tuple per line of every block, with a class's lines mapped
    // again for each of its methods, and most maps never read (the disk
    // cache leaves them out). Later changes of the lines or line numbers do
    // not reach it, as they did not reach a map built at once.
    void defer_line_map();
    const py::object& line_map() const;
    bool has_line_map() const { return char_line_map || deferred_lines_; }
    void set_line_map(py::object map);

    void save_fields(StoredFields& fields, bool with_line_map = true) const override;
    void load(py::dict& state) override;
    void copy_fields(const PicklableMixin& other, long long shift) override;
    void changed() override;

    long long require(const std::optional<long long>& field, const char* name) const;

protected:
    // Source lines `first` to `last`, both 1-based and included, as a new list.
    py::list line_range(long long first, long long last) const;
    mutable py::object text_cache_;
    mutable py::object header_text_cache_;
    mutable py::object full_text_cache_;

private:
    mutable py::object deferred_lines_;  // the lines of a deferred map; null when none is
    long long deferred_first_ = 0;
    long long deferred_last_ = 0;
};

// DecoratedNode.SourceSpan: adds the decorator lines above the header.
class DecoratedSpan : public BlockSpan {
public:
    using BlockSpan::BlockSpan;
    py::list decorator_lines() const;
    py::object decorators() const;
    void changed() override;

private:
    mutable py::object decorators_cache_;
};

// FunctionNode.SourceSpan: the parameter names of the function.
//
// The two lists hold names only (str), so they can be in no reference
// cycle: they are taken out of the cyclic collector's lists once filled, as
// CPython does for tuples and dicts of atoms. They were two of every five
// objects a reload's new tree gave the collector to walk, in each of its
// generations. A list given anything but str stays tracked.
class FunctionSpan : public DecoratedSpan {
public:
    FunctionSpan();
    // The lists left null, for copy_fields to set.
    explicit FunctionSpan(Unfilled unfilled)
        : DecoratedSpan(unfilled),
          positional_params(py::reinterpret_steal<py::list>(py::handle())),
          keyword_only_params(py::reinterpret_steal<py::list>(py::handle())) {}
    // Untracks each list that holds str alone. GIL: held; makes no Python
    // calls.
    void untrack_params();
    py::list positional_params;
    py::list keyword_only_params;
    py::object var_keyword_param;  // str or None

    void save_fields(StoredFields& fields, bool with_line_map = true) const override;
    void load(py::dict& state) override;
    void copy_fields(const PicklableMixin& other, long long shift) override;
};

// ClassNode.SourceSpan: nothing of its own.
class ClassSpan : public DecoratedSpan {
public:
    using DecoratedSpan::DecoratedSpan;
};

// LambdaNode.SourceSpan: the lambda's own source text and its body's text.
class LambdaSpan : public SourceSpan {
public:
    LambdaSpan();
    explicit LambdaSpan(Unfilled unfilled) : SourceSpan(unfilled) {}
    py::object full_text;  // str or None
    py::object text;       // str or None

    void save_fields(StoredFields& fields, bool with_line_map = true) const override;
    void load(py::dict& state) override;
    void copy_fields(const PicklableMixin& other, long long shift) override;
};

// The line map of lines `first` to `last` (1-based, included) of `lines`:
// (start, end) offsets of each line in their joined text -> its number.
py::dict build_line_map(const py::object& lines, long long first, long long last);

// `"".join(lines).rstrip()`.
py::object joined_rstripped(py::handle lines);

// The span object behind `span` when it is one of ours, else nullptr.
PicklableMixin* native_span(py::handle span);
// Sets `span.source_lines`, natively when possible.
void assign_source_lines(py::handle span, py::object lines);
// Reads `span.source_lines`.
py::object span_source_lines(py::handle span);
// Reads `span.lineno` (AttributeError when unset).
long long span_lineno(py::handle span);
// A new PicklableMixin over `lines` with `lineno` set.
py::object new_plain_span(py::object lines, long long lineno);

}  // namespace ts::source
