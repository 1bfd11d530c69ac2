// Source-text scanning. BracketCounter and first_line_indent serve the
// block nodes of the source model; the line prefixing follows the plain
// counting rules of TripleQuoteTracker. split_multiline_strings finds its
// strings with tokenize instead: counting quotes by text went wrong on
// prefixed strings (r, b, f, u and their combinations) and on comments that
// hold a triple quote.
#include "runtime_utils/source_text_utils.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using Text = std::u32string;

// Goes through str() when the value is not a string already. One char32_t holds one code point, so
// an index into a Text is the same as an index into the Python string; split_multiline_strings
// relies on that when it applies tokenize's columns.
Text to_text(py::handle value) {
    py::str text = py::reinterpret_borrow<py::object>(value);
    Py_UCS4* data = PyUnicode_AsUCS4Copy(text.ptr());
    if (data == nullptr) throw py::error_already_set();
    Text result(reinterpret_cast<const char32_t*>(data),
                static_cast<size_t>(PyUnicode_GetLength(text.ptr())));
    // The copy belongs to the caller and must go back through PyMem_Free, the allocator it came
    // from.
    PyMem_Free(data);
    return result;
}

// The inverse of to_text. No encoding step lies between the two, so even lone surrogates survive
// the round trip.
py::str to_str(const Text& text) {
    return py::reinterpret_steal<py::str>(check(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// Python's own notion of whitespace, which includes line endings: a line holding only "\n" is
// blank.
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

Text lstrip(const Text& text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return text.substr(i);
}

// True for empty text as well. convert_span needs this: a string at column 0 has empty text before
// it and so counts as opening its line.
bool blank(const Text& text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return is_space(c); });
}

// Occurrences of `needle`, without overlap, scanning from the left.
size_t count_of(const Text& haystack, const Text& needle) {
    size_t count = 0;
    // The search moves on by the length of the needle, so the needle must not be empty. Six quotes
    // in a row count as two triple quotes, four as one.
    for (size_t pos = haystack.find(needle); pos != Text::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

size_t count_char(const Text& text, char32_t c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

const Text triple_double = U"\"\"\"";
const Text triple_single = U"'''";

// The three states of a tracker: outside, in a string that opened after
// other text, in a string that opened at the start of its line.
struct TrackerState {
    bool in_string = false;
    bool in_leading_string = false;
};

// Judges a whole line by its last triple quote. An even number of triple quotes before it makes
// the total odd, so the line changes the state; with an odd number, as in x = """a""", the line
// opens and closes its string and the state stays.
void feed_tracker(TrackerState& state, const Text& quote, const Text& line) {
    size_t last = line.rfind(quote);
    bool occurs = last != Text::npos;
    Text before = occurs ? line.substr(0, last) : Text();
    // Any triple quote ends a leading string, and the rest of that line is not examined.
    if (state.in_leading_string) {
        if (occurs) state.in_leading_string = false;
        return;
    }
    bool candidate = occurs && count_of(before, quote) % 2 == 0;
    if (!state.in_string) {
        // An odd number of plain quotes before the triple quote suggests that it sits inside
        // another string or after an apostrophe, as in # don't """. This is asked only outside a
        // string, because inside one the text before the closing quote is free prose.
        if (candidate &&
            (count_char(before, U'"') % 2 == 1 || count_char(before, U'\'') % 2 == 1)) {
            candidate = false;
        }
        Text stripped = lstrip(line);
        // Kept apart from in_string because prefix_lines still prefixes the lines of a leading
        // string, such as a docstring, while it leaves the lines of other strings alone.
        if (candidate && stripped.compare(0, quote.size(), quote) == 0) {
            state.in_leading_string = true;
            return;
        }
    }
    if (candidate) state.in_string = !state.in_string;
}

py::list prefix_lines(py::iterable lines, py::str prefix) {
    py::list result;
    TrackerState single, dbl;
    bool any = false;
    for (py::handle line : lines) {
        any = true;
        // Decided before the line is fed to the trackers, so the state is the one at the start of
        // the line. The line that opens a string gets the prefix; its continuation lines, the
        // closing one included, do not, since a prefix there would change the string's value.
        if (single.in_string || dbl.in_string) {
            result.append(line);
        } else {
            result.append(py::reinterpret_steal<py::object>(
                check(PyUnicode_Concat(prefix.ptr(), line.ptr()))));
        }
        Text text = to_text(line);
        feed_tracker(single, triple_single, text);
        feed_tracker(dbl, triple_double, text);
    }
    // No lines at all still yield one element, the bare prefix, so indent_text of an empty text
    // returns the prefix.
    if (!any) result.append(prefix);
    return result;
}

// --- split_multiline_strings ----------------------------------------------

Text line_ending(const Text& line) {
    // Tested before the single characters, as "\r\n" also ends in "\n" and would lose its "\r" to
    // the content. A last line without an ending gives empty text.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, U"\r\n") == 0) return U"\r\n";
    if (!line.empty() && (line.back() == U'\n' || line.back() == U'\r'))
        return line.substr(line.size() - 1);
    return Text();
}

// Replaces columns start up to, not including, end of one row. Both count in the line as it was
// before any edit.
struct Edit {
    size_t start;
    size_t end;
    Text text;
};

// One triple-quoted string token spanning rows first..last (0-based). An
// unterminated string (still open when the lines run out) has no closing
// row and is converted to the end.
struct StringSpan {
    size_t first_row;
    size_t first_col;
    size_t last_row;
    size_t last_col;
    bool closed;
};

// Compares the syntax trees of both texts, so nothing is executed. Adjacent literals are joined by
// the parser, and dump leaves out positions by default, so a run of pieces equals the one string
// it replaces. Any Python error counts as a difference, which leaves the string as it was.
bool same_value(const Text& original, const Text& converted) {
    try {
        py::module_ builtins = py::module_::import("builtins");
        py::object only_ast = py::module_::import("_ast").attr("PyCF_ONLY_AST");
        py::object dump = py::module_::import("ast").attr("dump");
        py::module_ warnings = py::module_::import("warnings");
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        py::object old_tree, new_tree;
        try {
            // Parsing an odd escape such as "\d" can warn. Ignoring warnings keeps them from the
            // user and from becoming exceptions under an "error" filter; the guard puts the
            // filters back on both ways out.
            warnings.attr("simplefilter")("ignore");
            auto parse = [&](const Text& text) {
                return builtins.attr("compile")(to_str(text), "<string>", "eval", only_ast,
                                                py::arg("dont_inherit") = true);
            };
            // Only the original needs parentheses here, since the converted text brings its own.
            old_tree = parse(U"(" + original + U")");
            new_tree = parse(converted);
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return dump(old_tree.attr("body")).equal(dump(new_tree.attr("body")));
    } catch (py::error_already_set&) {
        return false;
    }
}

// The edits that turn one string into a parenthesised run of one-line
// pieces, or nothing when the string opens at the start of its line or the
// pieces would not keep its value.
std::vector<std::pair<size_t, Edit>> convert_span(const std::vector<Text>& lines,
                                                  const StringSpan& span) {
    std::vector<std::pair<size_t, Edit>> edits;
    const Text& first = lines[span.first_row];
    // A string with nothing but whitespace before it stays whole.
    if (blank(first.substr(0, span.first_col))) return edits;
    size_t quote_at = span.first_col;
    while (quote_at < first.size() && Text(U"rRbBfFuU").find(first[quote_at]) != Text::npos) {
        ++quote_at;
    }
    Text prefix = first.substr(span.first_col, quote_at - span.first_col);
    Text quote = first.substr(quote_at, 3);
    // A string in single quotes can also span rows, through a backslash at the line's end; it is
    // not converted.
    if (quote != triple_double && quote != triple_single) return edits;
    bool raw = prefix.find_first_of(U"rR") != Text::npos;
    bool bytes = prefix.find_first_of(U"bB") != Text::npos;

    Text original;
    Text converted;
    // Each row becomes one piece on the same row, so the list keeps its length. The rows x = """a
    // and b""" turn into x = ("""a\n""" and """b"""), where \n is the two-character escape.
    for (size_t row = span.first_row; row <= span.last_row; ++row) {
        const Text& line = lines[row];
        Text ending = line_ending(line);
        Text body = line.substr(0, line.size() - ending.size());
        bool closing = span.closed && row == span.last_row;
        size_t from = row == span.first_row ? quote_at + 3 : 0;
        size_t to = closing ? span.last_col - 3 : body.size();
        Text content = body.substr(from, to - from);
        size_t edit_start = row == span.first_row ? span.first_col : 0;
        // Whatever follows the closing quotes lies beyond last_col and stays in place. When the
        // quotes stand alone on the row, no piece is needed and only the parenthesis remains.
        if (closing) {
            original += line.substr(0, span.last_col);
            Text piece = content.empty() ? Text() : prefix + quote + content + quote;
            Text replacement = piece + U")";
            converted += replacement;
            edits.push_back({row, Edit{0, span.last_col, replacement}});
            continue;
        }
        original += line.substr(edit_start);
        Text piece;
        // The extra literal carries a b for a bytes string, because Python refuses to join bytes
        // and str literals.
        if (raw) {
            // A raw piece cannot spell a newline: it gets a piece of its own.
            piece = prefix + quote + content + quote + U" " + (bytes ? U"b" : U"") + U"\"\\n\"";
        } else {
            // Only the parity of the trailing backslashes matters: two are an escaped backslash
            // followed by a real newline, while of three the last one continues the line and is
            // dropped.
            size_t backslashes = 0;
            while (backslashes < content.size() &&
                   content[content.size() - 1 - backslashes] == U'\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 1) {
                // A line continuation: the value holds no newline here, and
                // appending "\n" would turn it into an escaped backslash.
                piece = prefix + quote + content.substr(0, content.size() - 1) + quote;
            } else {
                piece = prefix + quote + content + U"\\n" + quote;
            }
        }
        // The row keeps its own line ending; a row without one gets "\n".
        Text replacement =
            (row == span.first_row ? U"(" : U"") + piece + (ending.empty() ? Text(U"\n") : ending);
        converted += replacement;
        edits.push_back({row, Edit{edit_start, line.size(), replacement}});
    }
    // Pieces that cannot stand alone, such as a raw one ending in a backslash, fail this
    // comparison and all edits of the string are dropped. An open string cannot be parsed, so it
    // is converted without the check.
    if (span.closed && !same_value(original, converted)) edits.clear();
    return edits;
}

// Works in two passes: tokenize first finds every span in the untouched lines, then the edits are
// applied. An error that escapes the first pass therefore leaves the list as it was.
void split_multiline_strings(py::list lines) {
    size_t count = py::len(lines);
    if (count == 0) return;
    std::vector<Text> texts;
    texts.reserve(count);
    for (py::handle line : lines) texts.push_back(to_text(line));

    py::module_ tokenize = py::module_::import("tokenize");
    py::object string_type = tokenize.attr("STRING");
    // The StopIteration that __next__ raises after the last line is an end of input to tokenize.
    py::object readline = py::iter(py::list(lines)).attr("__next__");
    std::vector<StringSpan> spans;
    try {
        for (py::handle token : tokenize.attr("generate_tokens")(readline)) {
            if (!py::object(token.attr("type")).equal(string_type)) continue;
            py::tuple start = token.attr("start");
            py::tuple end = token.attr("end");
            // tokenize counts rows from 1 but columns from 0.
            size_t first_row = start[0].cast<size_t>() - 1;
            size_t last_row = end[0].cast<size_t>() - 1;
            if (first_row == last_row || last_row >= count) continue;
            spans.push_back(StringSpan{first_row, start[1].cast<size_t>(), last_row,
                                       end[1].cast<size_t>(), true});
        }
    } catch (py::error_already_set& error) {
        if (error.matches(tokenize.attr("TokenError"))) {
            // The strings before the error stand. A string still open at the
            // end is converted to the end, without a closing parenthesis.
            py::tuple args = error.value().attr("args");
            // Other token errors, such as a bracket left open at the end, add no span. For this
            // one, the second argument is the position where the string starts.
            if (args.size() >= 2 &&
                py::str(args[0]).cast<std::string>() == "EOF in multi-line string") {
                py::tuple where = args[1];
                size_t row = where[0].cast<size_t>() - 1;
                if (row < count) {
                    spans.push_back(StringSpan{row, where[1].cast<size_t>(), count - 1, 0, false});
                }
            }
        } else if (!error.matches(PyExc_SyntaxError)) {
            // A syntax error, bad indentation included, only ends the search, and the spans found
            // so far are still converted.
            throw;
        }
    }

    // One row can close a string and open the next, as in """, """, so it may collect edits from
    // several spans.
    std::map<size_t, std::vector<Edit>> by_row;
    for (const StringSpan& span : spans) {
        for (auto& [row, edit] : convert_span(texts, span)) by_row[row].push_back(std::move(edit));
    }
    for (auto& [row, edits] : by_row) {
        // Applied from right to left, because a replacement shifts the columns after it but not
        // those before it.
        std::sort(edits.begin(), edits.end(),
                  [](const Edit& a, const Edit& b) { return a.start > b.start; });
        Text line = texts[row];
        for (const Edit& edit : edits) line.replace(edit.start, edit.end - edit.start, edit.text);
        lines[row] = to_str(line);
    }
}

// --- the record classes ------------------------------------------------------

py::object build_bracket_counter(py::module_ module) {
    // The constructor takes opener and closer only; depth always starts at 0.
    py::object cls =
        ClassBuilder(module, "BracketCounter")
            .doc("The nesting depth of one pair of bracket tokens, fed one token at a time.")
            .annotation("opener", py::str("str"))
            .annotation("closer", py::str("str"))
            .annotation("depth", py::str("int"))
            .attr("depth", dataclass_field()(py::arg("init") = false, py::arg("default") = 0))
            .method(
                "feed",
                [](py::object self, py::object token) {
                    if (token.equal(py::object(self.attr("opener")))) {
                        self.attr("depth") = py::int_(self.attr("depth").cast<long long>() + 1);
                    } else if (token.equal(py::object(self.attr("closer")))) {
                        // Nothing stops at zero: a closer without an opener gives -1, and
                        // is_balanced is then false until an opener makes up for it.
                        self.attr("depth") = py::int_(self.attr("depth").cast<long long>() - 1);
                    }
                },
                py::arg("token"))
            .method("__hash__",
                    [](py::object self) {
                        // depth is left out because feeding changes it, and a hash must not change
                        // while the object is in a set or a dict key.
                        return py::hash(py::make_tuple(self.attr("opener"), self.attr("closer")));
                    })
            .property("is_balanced",
                      [](py::object self) { return self.attr("depth").cast<long long>() == 0; })
            .build();
    return dataclass_maker()(cls);
}

py::object build_triple_quote_tracker(py::module_ module) {
    py::object field = dataclass_field();
    py::object cls =
        ClassBuilder(module, "TripleQuoteTracker")
            .doc("Follows, line by line, whether text lies inside a triple-quoted string.")
            .annotation("quote", py::str("str"))
            .annotation("in_string", py::str("bool"))
            .annotation("in_leading_string", py::str("bool"))
            .attr("in_string", field(py::arg("init") = false, py::arg("default") = false))
            .attr("in_leading_string", field(py::arg("init") = false, py::arg("default") = false))
            .method(
                "feed_line",
                [](py::object self, py::str line) {
                    // Copies the fields into a TrackerState and writes them back afterwards, so
                    // the Python class and prefix_lines share the rules of feed_tracker.
                    TrackerState state{py::bool_(self.attr("in_string")),
                                       py::bool_(self.attr("in_leading_string"))};
                    feed_tracker(state, to_text(self.attr("quote")), to_text(line));
                    self.attr("in_string") = py::bool_(state.in_string);
                    self.attr("in_leading_string") = py::bool_(state.in_leading_string);
                },
                py::arg("line"))
            .build();
    return dataclass_maker()(cls);
}

}  // namespace

py::str first_line_indent(py::str text) {
    for (py::handle line : text.attr("splitlines")()) {
        Text value = to_text(line);
        // Past this test the line holds a visible character, so the count below stops there and
        // takes no line ending into the indent: "\n\t x" gives a tab and a space.
        if (blank(value)) continue;
        size_t indent = 0;
        while (indent < value.size() && is_space(value[indent])) ++indent;
        return to_str(value.substr(0, indent));
    }
    return py::str("");
}

void bind_source_text_utils(py::module_ package) {
    py::module_ module =
        make_submodule(package, "source_text_utils",
                       "Bracket depth, indentation and string-aware line rewriting.");
    module.attr("BracketCounter") = build_bracket_counter(module);
    module.def("first_line_indent", &first_line_indent, py::arg("text"),
               "The indentation of the first non-blank line of `text`.");
    module.def(
        "indent_text",
        [](py::str text, py::str prefix) {
            // The true keeps the line endings, so joining the parts with nothing between them
            // restores the text.
            py::list parts = prefix_lines(text.attr("splitlines")(true), prefix);
            return py::str("").attr("join")(parts);
        },
        py::arg("text"), py::arg("prefix"),
        "`text` with `prefix` before every line that does not continue a string.");
    module.def("prefix_lines", &prefix_lines, py::arg("lines"), py::arg("prefix"),
               "The lines with `prefix` before each one that does not continue a string.");
    module.attr("TripleQuoteTracker") = build_triple_quote_tracker(module);
    module.def("split_multiline_strings", &split_multiline_strings, py::arg("lines"),
               "Rewrites, in place, each multi-line triple-quoted string that opens after other "
               "text into a parenthesised run of one-line strings with the same value.");
}

}  // namespace ts
