#include "reload_model/kept_code.hpp"

#include <algorithm>
#include <cstring>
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

// A definition whose body is cut from the text: the lines it spans, the
// older code, and by how many lines that code has to move.
struct Cut {
    size_t statement;
    long long body_line, end_line;
    long long shift;
    // A statement left out of the run: all its lines blank, no filler, no code.
    bool left_out = false;
};

// Whether `statement`'s older code fits its place in `lines`: its body
// starts on a line of its own (a one-line body is left as it is, and so is
// one after a backslash, whose blank line would end the header), and its
// last line can hold a filler at the body's indentation that ends where the
// body ended.
bool fits(const Statement& statement, const std::vector<std::string_view>& lines,
          py::handle filename, Cut& cut) {
    cut.end_line = statement.last;
    cut.body_line = statement.last + statement.body_from_end;
    cut.shift = statement.first - statement.code_first;
    if (cut.body_line <= statement.first || cut.end_line > static_cast<long long>(lines.size()))
        return false;
    auto column = static_cast<size_t>(statement.body_column);
    std::string_view body = lines[cut.body_line - 1];
    std::string_view last = lines[cut.end_line - 1];
    if (column == 0 || body.size() <= column || last.size() < column) return false;
    std::string_view indentation = body.substr(0, column);
    if (!only_indentation(indentation) || last.substr(0, column) != indentation) return false;
    if (statement.end_column <= statement.body_column) return false;
    std::string_view header = without_break(lines[cut.body_line - 2]);
    if (!header.empty() && header.back() == '\\') return false;
    auto* code = reinterpret_cast<PyCodeObject*>(statement.code.ptr());
    return PyUnicode_Check(filename.ptr()) &&
           PyUnicode_Compare(cpython::code_filename(code), filename.ptr()) == 0;
}

// The text with each cut body blanked and its last line a filler: "0", or
// "(  )" as wide as the body's last line was long from its indentation.
std::string cut_text(const std::vector<std::string_view>& lines, const std::vector<Cut>& cuts,
                     const std::vector<Statement>& statements) {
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
            const Statement& statement = statements[cuts[next].statement];
            auto column = static_cast<size_t>(statement.body_column);
            auto width = static_cast<size_t>(statement.end_column - statement.body_column);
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

// The code constants of a module code by first line: a top-level
// definition's code starts at its first line, decorators included, and no
// two top-level statements start on one line.
std::unordered_multimap<long long, PyObject*> codes_by_line(py::handle code) {
    std::unordered_multimap<long long, PyObject*> by_line;
    PyObject* constants = cpython::code_constants(code.ptr());
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(constants); ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        if (PyCode_Check(constant)) by_line.emplace(cpython::code_first_line(constant), constant);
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
    std::string text;
    {
        HeldLock held(parsed.lock);
        if (!parsed.statements_complete || lines.empty()) return py::object();
        if (older != nullptr && older != &parsed) {
            HeldLock older_held(older->lock);
            carry_unchanged_definitions(parsed, *older, lines);
        }
        if (left_out != nullptr && left_out->size() != parsed.statements.size())
            return py::object();
        bool stubbed = false;
        for (size_t index = 0; index < parsed.statements.size(); ++index) {
            const Statement& statement = parsed.statements[index];
            Cut cut{index, 0, 0, 0};
            if (left_out != nullptr && (*left_out)[index]) {
                if (statement.first < 1 || statement.last > static_cast<long long>(lines.size()))
                    return py::object();
                cuts.push_back({index, statement.first, statement.last, 0, true});
            } else if (has_code(statement) && fits(statement, lines, filename, cut)) {
                cuts.push_back(cut);
                stubbed = true;
            }
        }
        if (!stubbed) return py::object();
        text = cut_text(lines, cuts, parsed.statements);
    }
    py::object compiled;
    try {
        compiled = compile_silently(py::str(text), py::reinterpret_borrow<py::object>(filename),
                                    py::str("exec"));
    } catch (py::error_already_set&) {
        // The edit's own syntax error, most likely: the text's compile
        // reports it as the user wrote it.
        return py::object();
    }
    const int future =
        cpython::code_flags(reinterpret_cast<PyCodeObject*>(compiled.ptr())) & PyCF_MASK;
    std::unordered_multimap<long long, PyObject*> by_line = codes_by_line(compiled);
    std::unordered_map<PyObject*, py::object> replacements;
    std::vector<py::object> taken;
    {
        HeldLock held(parsed.lock);
        for (const Cut& cut : cuts) {
            if (cut.left_out) continue;
            const Statement& statement = parsed.statements[cut.statement];
            auto* older = reinterpret_cast<PyCodeObject*>(statement.code.ptr());
            PyObject* stub = find_code(by_line, statement.first, cpython::code_name(older));
            if (stub == nullptr || replacements.count(stub) != 0 ||
                (cpython::code_flags(older) & PyCF_MASK) != future) {
                return py::object();
            }
            py::object code =
                cut.shift == 0 ? statement.code : cpython::moved_code(statement.code, cut.shift);
            replacements.emplace(stub, code);
            taken.push_back(code);
        }
        PyObject* constants = cpython::code_constants(compiled.ptr());
        Py_ssize_t count = PyTuple_GET_SIZE(constants);
        py::tuple kept(count);
        for (Py_ssize_t index = 0; index < count; ++index) {
            PyObject* constant = PyTuple_GET_ITEM(constants, index);
            auto found = replacements.find(constant);
            kept[index] = found != replacements.end()
                              ? found->second
                              : py::reinterpret_borrow<py::object>(constant);
        }
        compiled = compiled.attr("replace")(py::arg("co_consts") = kept);
        size_t next = 0;
        for (const Cut& cut : cuts) {
            if (cut.left_out) continue;
            Statement& statement = parsed.statements[cut.statement];
            statement.code = taken[next++];
            statement.code_first = statement.first;
        }
    }
    return compiled;
}

void note_definition_code(source::ParsedModule& parsed, py::handle code) {
    if (!code || !PyCode_Check(code.ptr())) return;
    HeldLock held(parsed.lock);
    if (!parsed.statements_complete) return;
    std::unordered_multimap<long long, PyObject*> by_line;
    bool indexed = false;
    for (Statement& statement : parsed.statements) {
        if (valid_code(statement)) continue;
        statement.code = py::object();
        if (!source::is_definition(statement.statement)) continue;
        if (!indexed) {
            by_line = codes_by_line(code);
            indexed = true;
        }
        py::object name = statement.statement.attr("name");
        if (!PyUnicode_Check(name.ptr())) continue;
        PyObject* found = find_code(by_line, statement.first, name.ptr());
        if (found == nullptr) continue;
        py::list body = statement.statement.attr("body");
        if (body.empty()) continue;
        py::handle first = body[0];
        statement.code = py::reinterpret_borrow<py::object>(found);
        statement.code_first = statement.first;
        statement.body_from_end = first.attr("lineno").cast<long long>() -
                                  statement.statement.attr("end_lineno").cast<long long>();
        statement.body_column = first.attr("col_offset").cast<long long>();
        statement.end_column = statement.statement.attr("end_col_offset").cast<long long>();
    }
}

}  // namespace ts::module_reload
