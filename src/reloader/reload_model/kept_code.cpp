#include "reload_model/kept_code.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cpython/code_layout.hpp"
#include "runtime_utils/code_object_tools.hpp"
#include "source/native.hpp"
#include "source/parsed_module.hpp"
#include "support/held_lock.hpp"
#include "support/ref.hpp"

namespace ts::module_reload {

namespace {

using Statement = source::ParsedModule::TopStatement;

bool has_code(const Statement& statement) { return statement.code && !statement.code.is_none(); }

// The text's lines as the compiler counts them, as views into its UTF-8
// form, each with its line break. Empty when the text holds a carriage
// return that is not part of "\r\n": the compiler counts it as a line break
// and the statements' line numbers would not be these.
std::vector<std::string_view> compiler_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, end - start);
        size_t carriage = line.find('\r');
        if (carriage != std::string_view::npos && carriage + 2 != line.size()) return {};
        lines.push_back(line);
        start = end;
    }
    return lines;
}

std::string_view without_break(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool only_indentation(std::string_view prefix) {
    return prefix.find_first_not_of(" \t\f") == std::string_view::npos;
}

// Where a definition's body lies, counted from the statement: its first
// line from the statement's last, its indentation and the column the
// statement ends at (UTF-8 offsets, as the syntax nodes give them).
struct Geometry {
    long long body_from_end = 0;
    long long body_column = 0;
    long long end_column = 0;
};

// The geometry of a def or class statement's syntax node; false for any
// other statement, or one without a body. Shifting the statement's lines
// leaves it as it is.
bool definition_geometry(const Statement& statement, Geometry& geometry) {
    if (!source::is_definition(statement.statement)) return false;
    py::list body = statement.statement.attr("body");
    if (body.empty()) return false;
    py::handle first = body[0];
    geometry.body_from_end = first.attr("lineno").cast<long long>() -
                             statement.statement.attr("end_lineno").cast<long long>();
    geometry.body_column = first.attr("col_offset").cast<long long>();
    geometry.end_column = statement.statement.attr("end_col_offset").cast<long long>();
    return true;
}

// A definition whose body is cut from the text: the lines it spans, where
// its filler goes and, for a kept one, by how many lines its older code
// has to move. A pending definition has no older code: its body is cut all
// the same and compiled on its own.
struct Cut {
    size_t statement;
    long long first = 0, body_line = 0, end_line = 0;
    long long shift = 0;
    long long body_column = 0, end_column = 0;
    // A statement left out of the run: all its lines blank, no filler, no code.
    bool left_out = false;
    bool pending = false;
};

// Whether a body of `geometry` in `statement`'s lines can be cut: it starts
// on a line of its own (a one-line body is left as it is, and so is one
// after a backslash, whose blank line would end the header), and its last
// line can hold a filler at the body's indentation that ends where the
// body ended.
bool fits(const Statement& statement, const Geometry& geometry,
          const std::vector<std::string_view>& lines, Cut& cut) {
    cut.first = statement.first;
    cut.end_line = statement.last;
    cut.body_line = statement.last + geometry.body_from_end;
    cut.body_column = geometry.body_column;
    cut.end_column = geometry.end_column;
    if (cut.body_line <= statement.first || cut.end_line > static_cast<long long>(lines.size()))
        return false;
    auto column = static_cast<size_t>(geometry.body_column);
    std::string_view body = lines[cut.body_line - 1];
    std::string_view last = lines[cut.end_line - 1];
    if (column == 0 || body.size() <= column || last.size() < column) return false;
    std::string_view indentation = body.substr(0, column);
    if (!only_indentation(indentation) || last.substr(0, column) != indentation) return false;
    if (geometry.end_column <= geometry.body_column) return false;
    std::string_view header = without_break(lines[cut.body_line - 2]);
    return header.empty() || header.back() != '\\';
}

// Whether `statement`'s older code fits its place in `lines` (and was
// compiled under `filename`).
bool fits_kept(const Statement& statement, const std::vector<std::string_view>& lines,
               py::handle filename, Cut& cut) {
    Geometry geometry{statement.body_from_end, statement.body_column, statement.end_column};
    if (!fits(statement, geometry, lines, cut)) return false;
    cut.shift = statement.first - statement.code_first;
    auto* code = reinterpret_cast<PyCodeObject*>(statement.code.ptr());
    return PyUnicode_Check(filename.ptr()) &&
           PyUnicode_Compare(cpython::code_filename(code), filename.ptr()) == 0;
}

// The text with each cut body blanked and its last line a filler: "0", or
// "(  )" as wide as the body's last line was long from its indentation.
std::string cut_text(const std::vector<std::string_view>& lines, const std::vector<Cut>& cuts) {
    std::string text;
    size_t next = 0;
    for (size_t index = 0; index < lines.size(); ++index) {
        auto line = static_cast<long long>(index + 1);
        while (next < cuts.size() && cuts[next].end_line < line) ++next;
        if (next == cuts.size() || line < cuts[next].body_line) {
            text += lines[index];
            continue;
        }
        if (line == cuts[next].end_line && !cuts[next].left_out) {
            auto column = static_cast<size_t>(cuts[next].body_column);
            auto width = static_cast<size_t>(cuts[next].end_column - cuts[next].body_column);
            text += lines[cuts[next].body_line - 1].substr(0, column);
            if (width == 1) {
                text += '0';
            } else {
                text += '(';
                text.append(width - 2, ' ');
                text += ')';
            }
        }
        text += '\n';
    }
    return text;
}

// The text of the pending definitions and of the module's statements that
// import (but those left out), every other line blank: what it compiles to
// holds the pending definitions' code at their places. The imports are
// kept because a call on an imported module's attribute compiles otherwise
// than other method calls (module_imports has read them).
std::string pending_text(const std::vector<std::string_view>& lines, const std::vector<Cut>& cuts,
                         const std::vector<Statement>& statements,
                         const std::vector<bool>* left_out) {
    std::vector<bool> kept(lines.size(), false);
    auto keep = [&](long long first, long long last) {
        for (long long line = std::max(first, 1LL);
             line <= last && line <= static_cast<long long>(lines.size()); ++line) {
            kept[line - 1] = true;
        }
    };
    for (const Cut& cut : cuts) {
        if (cut.pending) keep(cut.first, cut.end_line);
    }
    for (size_t index = 0; index < statements.size(); ++index) {
        if (left_out != nullptr && (*left_out)[index]) continue;
        if (!statements[index].imported.empty())
            keep(statements[index].first, statements[index].last);
    }
    std::string text;
    for (size_t index = 0; index < lines.size(); ++index) {
        if (kept[index]) {
            text += lines[index];
        } else {
            text += '\n';
        }
    }
    return text;
}

// The code constants of a module code by first line: a top-level
// definition's code starts at its first line, decorators included, and no
// two top-level statements start on one line.
// Lines after a moved statement's end, in an older module code taken over
// for a text where they stand `lines` further down.
struct Shift {
    long long after = 0;
    long long lines = 0;
    long long moved(long long line) const { return line > after ? line + lines : line; }
};

std::unordered_multimap<long long, PyObject*> codes_by_line(py::handle code, Shift shift = {}) {
    std::unordered_multimap<long long, PyObject*> by_line;
    PyObject* constants = cpython::code_constants(code.ptr());
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(constants); ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        if (PyCode_Check(constant))
            by_line.emplace(shift.moved(cpython::code_first_line(constant)), constant);
    }
    return by_line;
}

PyObject* find_code(const std::unordered_multimap<long long, PyObject*>& by_line, long long line,
                    PyObject* name) {
    auto [begin, end] = by_line.equal_range(line);
    for (auto it = begin; it != end; ++it) {
        auto* code = reinterpret_cast<PyCodeObject*>(it->second);
        if (PyUnicode_Compare(cpython::code_name(code), name) == 0) return it->second;
    }
    return nullptr;
}

// The names the imports of `node` (a statement of the module's own scope)
// bind there, with those of the blocks nested in it; a definition's body is
// a scope of its own.
void collect_imports(py::handle node, std::vector<std::string>& names) {
    const source::AstTypes& types = source::ast_types();
    py::handle type = py::type::handle_of(node);
    if (type.is(types.import) || type.is(types.import_from)) {
        for (py::handle alias : node.attr("names")) {
            py::object as_name = alias.attr("asname");
            std::string name = py::str(as_name.is_none() ? alias.attr("name") : as_name);
            if (name == "*") continue;
            names.push_back(as_name.is_none() ? name.substr(0, name.find('.')) : name);
        }
        return;
    }
    if (source::is_definition(node)) return;
    for (const py::object& child : source::statement_children(node)) collect_imports(child, names);
}

// What every function's code of the text depends on besides its own lines:
// the names bound by imports in the module's scope (sorted, once each), of
// the statements not `left_out`. Each statement's names are read once.
std::vector<std::string> module_imports(source::ParsedModule& parsed,
                                        const std::vector<bool>* left_out) {
    std::vector<std::string> names;
    for (size_t index = 0; index < parsed.statements.size(); ++index) {
        Statement& statement = parsed.statements[index];
        if (left_out != nullptr && (*left_out)[index]) continue;
        if (!statement.imported_read) {
            statement.imported.clear();
            if (!source::is_definition(statement.statement))
                collect_imports(statement.statement, statement.imported);
            statement.imported_read = true;
        }
        names.insert(names.end(), statement.imported.begin(), statement.imported.end());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Whether `line` (with its break) is indentation and a filler of cut_text.
bool is_filler_line(std::string_view line, long long& end_column) {
    line = without_break(line);
    size_t start = line.find_first_not_of(" \t\f");
    if (start == std::string_view::npos || start == 0) return false;
    std::string_view filler = line.substr(start);
    bool ok =
        filler == "0" || (filler.size() >= 2 && filler.front() == '(' && filler.back() == ')' &&
                          only_indentation(filler.substr(1, filler.size() - 2)));
    end_column = static_cast<long long>(line.size());
    return ok;
}

// The older text's module code (`code`, compiled from `older_text`) made
// the code of `text`, which cuts to the same text but for the body of the
// one pending definition `cut`: its lines, blank but the filler, may be
// more or fewer, and the filler may end elsewhere. Outside a definition's
// body nothing of the module code changes but the positions: those after
// the body move, and the statement's own end moves with the filler. Null
// when the texts differ otherwise.
py::object moved_module_code(py::handle code, std::string_view older_text, std::string_view text,
                             const Cut& cut, Shift& shift) {
    std::vector<std::string_view> older_lines = compiler_lines(older_text);
    std::vector<std::string_view> lines = compiler_lines(text);
    if (older_lines.empty() || lines.empty()) return py::object();
    const long long moved =
        static_cast<long long>(lines.size()) - static_cast<long long>(older_lines.size());
    const long long body = cut.body_line;
    const long long older_end = cut.end_line - moved;
    if (body < 2 || older_end < body) return py::object();
    if (!std::equal(lines.begin(), lines.begin() + (body - 1), older_lines.begin()) ||
        !std::equal(lines.begin() + cut.end_line, lines.end(), older_lines.begin() + older_end)) {
        return py::object();
    }
    for (long long line = body; line < older_end; ++line) {
        if (without_break(older_lines[line - 1]).size() != 0) return py::object();
    }
    long long older_end_column = 0;
    if (!is_filler_line(older_lines[older_end - 1], older_end_column)) return py::object();
    py::bytes table = cpython::moved_statement_end(
        code.attr("co_linetable"), cpython::code_first_line(code.ptr()), body, older_end,
        older_end_column, moved, cut.end_column);
    if (!table) return py::object();
    shift = {older_end, moved};
    return code.attr("replace")(py::arg("co_linetable") = table);
}

// The lines of a parsed module's text as the compiler counts them; empty
// when it has no text or one they cannot be taken from.
std::vector<std::string_view> text_lines(const source::ParsedModule& parsed) {
    if (!parsed.decode_error.is_none() || !PyUnicode_Check(parsed.source_text.ptr())) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(parsed.source_text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return compiler_lines(std::string_view(data, size));
}

bool valid_code(const Statement& statement) {
    return has_code(statement) && statement.code_first == statement.first;
}

// A definition of the edit's region (parsed again, so without code) whose
// lines are, line for line, those of a definition of the older text with
// code takes that code over: an edit of two places re-parses what lies
// between them, and an edit next to a definition may take it in.
void carry_unchanged_definitions(source::ParsedModule& parsed, const source::ParsedModule& older,
                                 const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> older_lines;
    bool read = false;
    for (Statement& statement : parsed.statements) {
        if (has_code(statement) || !source::is_definition(statement.statement)) continue;
        if (statement.first < 1 || statement.last > static_cast<long long>(lines.size())) continue;
        if (!read) {
            read = true;
            older_lines = text_lines(older);
        }
        const long long count = statement.last - statement.first + 1;
        // The same lines make the same statement: only a definition with
        // code has its name and kind.
        for (const Statement& candidate : older.statements) {
            if (!valid_code(candidate) || candidate.last - candidate.first + 1 != count ||
                candidate.first < 1 ||
                candidate.last > static_cast<long long>(older_lines.size()) ||
                !std::equal(older_lines.begin() + (candidate.first - 1),
                            older_lines.begin() + candidate.last,
                            lines.begin() + (statement.first - 1))) {
                continue;
            }
            statement.code = candidate.code;
            statement.code_first = candidate.code_first;
            statement.body_from_end = candidate.body_from_end;
            statement.body_column = candidate.body_column;
            statement.end_column = candidate.end_column;
            break;
        }
    }
}

}  // namespace

py::object compile_keeping_definitions(source::ParsedModule& parsed,
                                       const source::ParsedModule* older, py::handle filename,
                                       const std::vector<bool>* left_out) {
    std::vector<std::string_view> lines = text_lines(parsed);
    std::vector<Cut> cuts;
    std::vector<py::object> pending_names;
    std::string text;
    std::string pending_source;
    std::vector<std::string> imports;
    py::object stubs;
    Shift shift;
    {
        HeldLock held(parsed.lock);
        if (!parsed.statements_complete || lines.empty()) return py::object();
        if (older != nullptr && older != &parsed) {
            HeldLock older_held(older->lock);
            carry_unchanged_definitions(parsed, *older, lines);
        }
        if (left_out != nullptr && left_out->size() != parsed.statements.size())
            return py::object();
        // The definitions' code holds was compiled in the older text (or in
        // this one): under other imports it is not what this text makes.
        imports = module_imports(parsed, left_out);
        bool same_imports = false;
        {
            const source::ParsedModule& basis = older != nullptr ? *older : parsed;
            std::optional<HeldLock> basis_held;
            if (&basis != &parsed) basis_held.emplace(basis.lock);
            same_imports = basis.code_imports_known && basis.code_imports == imports;
        }
        if (!same_imports) {
            for (Statement& statement : parsed.statements) statement.code = py::object();
            return py::object();
        }
        bool stubbed = false;
        for (size_t index = 0; index < parsed.statements.size(); ++index) {
            const Statement& statement = parsed.statements[index];
            Cut cut{index};
            Geometry geometry;
            if (left_out != nullptr && (*left_out)[index]) {
                if (statement.first < 1 || statement.last > static_cast<long long>(lines.size()))
                    return py::object();
                cut.first = cut.body_line = statement.first;
                cut.end_line = statement.last;
                cut.left_out = true;
                cuts.push_back(cut);
            } else if (has_code(statement)) {
                if (!fits_kept(statement, lines, filename, cut)) continue;
                cuts.push_back(cut);
                stubbed = true;
            } else if (definition_geometry(statement, geometry) &&
                       fits(statement, geometry, lines, cut)) {
                py::object name = statement.statement.attr("name");
                if (!PyUnicode_Check(name.ptr())) continue;
                cut.pending = true;
                cuts.push_back(cut);
                pending_names.push_back(std::move(name));
            }
        }
        // A text none of whose definitions has older code is compiled as
        // it is, at once.
        if (!stubbed) return py::object();
        text = cut_text(lines, cuts);
        if (!pending_names.empty())
            pending_source = pending_text(lines, cuts, parsed.statements, left_out);
        // The text cut the same way as the older one's: the module code is
        // the one that compiled to, whatever the bodies now hold.
        if (older != nullptr) {
            std::optional<HeldLock> older_held;
            if (older != &parsed) older_held.emplace(older->lock);
            if (older->cut_code && PyUnicode_Check(filename.ptr()) &&
                PyUnicode_Compare(
                    cpython::code_filename(reinterpret_cast<PyCodeObject*>(older->cut_code.ptr())),
                    filename.ptr()) == 0) {
                if (text == older->cut_text) {
                    stubs = older->cut_code;
                } else if (pending_names.size() == 1) {
                    // One definition's body changed its lines or its end.
                    auto pending_cut = std::find_if(cuts.begin(), cuts.end(),
                                                    [](const Cut& cut) { return cut.pending; });
                    stubs = moved_module_code(older->cut_code, older->cut_text, text, *pending_cut,
                                              shift);
                }
            }
        }
    }
    py::object compiled;
    py::object pending;
    int future = 0;
    try {
        if (!stubs) {
            stubs = compile_silently(py::str(text), py::reinterpret_borrow<py::object>(filename),
                                     py::str("exec"));
        }
        future = cpython::code_flags(reinterpret_cast<PyCodeObject*>(stubs.ptr())) & PyCF_MASK;
        if (!pending_names.empty()) {
            pending = compile_silently(py::str(pending_source),
                                       py::reinterpret_borrow<py::object>(filename),
                                       py::str("exec"), future);
        }
    } catch (py::error_already_set&) {
        // The edit's own syntax error, most likely: the text's compile
        // reports it as the user wrote it.
        return py::object();
    }
    std::unordered_multimap<long long, PyObject*> by_line = codes_by_line(stubs, shift);
    std::unordered_multimap<long long, PyObject*> pending_by_line;
    if (pending) pending_by_line = codes_by_line(pending);
    std::unordered_map<PyObject*, py::object> replacements;
    std::vector<py::object> taken;
    {
        HeldLock held(parsed.lock);
        size_t next_name = 0;
        for (const Cut& cut : cuts) {
            if (cut.left_out) continue;
            const Statement& statement = parsed.statements[cut.statement];
            PyObject* name =
                cut.pending
                    ? pending_names[next_name++].ptr()
                    : cpython::code_name(reinterpret_cast<PyCodeObject*>(statement.code.ptr()));
            PyObject* stub = find_code(by_line, statement.first, name);
            PyObject* found = cut.pending ? find_code(pending_by_line, statement.first, name)
                                          : statement.code.ptr();
            if (stub == nullptr || found == nullptr || replacements.count(stub) != 0 ||
                (cpython::code_flags(reinterpret_cast<PyCodeObject*>(found)) & PyCF_MASK) !=
                    future) {
                return py::object();
            }
            py::object code = py::reinterpret_borrow<py::object>(found);
            if (cut.shift != 0) code = cpython::moved_code(code, cut.shift);
            replacements.emplace(stub, code);
            taken.push_back(code);
        }
        PyObject* constants = cpython::code_constants(stubs.ptr());
        Py_ssize_t count = PyTuple_GET_SIZE(constants);
        py::tuple kept(count);
        for (Py_ssize_t index = 0; index < count; ++index) {
            PyObject* constant = PyTuple_GET_ITEM(constants, index);
            auto found = replacements.find(constant);
            if (found != replacements.end()) {
                kept[index] = found->second;
            } else if (PyCode_Check(constant) && shift.lines != 0 &&
                       cpython::code_first_line(constant) > shift.after) {
                // A code of the module's own statements (a lambda, a
                // comprehension, a one-line body) below the moved end.
                kept[index] = cpython::moved_code(constant, shift.lines);
            } else {
                kept[index] = py::reinterpret_borrow<py::object>(constant);
            }
        }
        compiled = stubs.attr("replace")(py::arg("co_consts") = kept);
        size_t next = 0;
        for (const Cut& cut : cuts) {
            if (cut.left_out) continue;
            Statement& statement = parsed.statements[cut.statement];
            statement.code = taken[next++];
            statement.code_first = statement.first;
            statement.body_from_end = cut.body_line - cut.end_line;
            statement.body_column = cut.body_column;
            statement.end_column = cut.end_column;
        }
        // The code made holds, at each cut statement's line, a code of its
        // name, as the stubs' code did: the next text takes it over alike.
        parsed.cut_text = std::move(text);
        parsed.cut_code = compiled;
        parsed.code_imports = std::move(imports);
        parsed.code_imports_known = true;
    }
    return compiled;
}

void note_definition_code(source::ParsedModule& parsed, py::handle code) {
    if (!code || !PyCode_Check(code.ptr())) return;
    HeldLock held(parsed.lock);
    if (!parsed.statements_complete) return;
    parsed.code_imports = module_imports(parsed, nullptr);
    parsed.code_imports_known = true;
    std::unordered_multimap<long long, PyObject*> by_line;
    bool indexed = false;
    for (Statement& statement : parsed.statements) {
        if (valid_code(statement)) continue;
        statement.code = py::object();
        Geometry geometry;
        if (!definition_geometry(statement, geometry)) continue;
        py::object name = statement.statement.attr("name");
        if (!PyUnicode_Check(name.ptr())) continue;
        if (!indexed) {
            by_line = codes_by_line(code);
            indexed = true;
        }
        PyObject* found = find_code(by_line, statement.first, name.ptr());
        if (found == nullptr) continue;
        statement.code = py::reinterpret_borrow<py::object>(found);
        statement.code_first = statement.first;
        statement.body_from_end = geometry.body_from_end;
        statement.body_column = geometry.body_column;
        statement.end_column = geometry.end_column;
    }
}

void take_loaded_code(source::ParsedModule& parsed, py::handle filename) {
    // Every reload asks; only the first of a module has anything to take.
    if (!parsed.loaded_code) return;
    HeldLock held(parsed.lock);
    py::object code = std::move(parsed.loaded_code);
    parsed.loaded_code = py::object();
    if (!code || !PyCode_Check(code.ptr()) || parsed.cut_code || !parsed.statements_complete)
        return;
    // The nodes' positions are read as this text's: a tree taken over from
    // an older text's holds those of that one.
    for (const Statement& statement : parsed.statements) {
        if (!statement.node_lines_current) return;
    }
    std::vector<std::string_view> lines = text_lines(parsed);
    if (lines.empty()) return;
    note_definition_code(parsed, code);
    // The module code is the one a compile of the text with these bodies
    // cut makes, once their code is put back: what compile_keeping_definitions
    // would have noted had it compiled this text.
    std::vector<Cut> cuts;
    for (size_t index = 0; index < parsed.statements.size(); ++index) {
        const Statement& statement = parsed.statements[index];
        Cut cut{index};
        if (has_code(statement) && fits_kept(statement, lines, filename, cut)) cuts.push_back(cut);
    }
    if (cuts.empty()) return;
    parsed.cut_text = cut_text(lines, cuts);
    parsed.cut_code = std::move(code);
}

}  // namespace ts::module_reload
