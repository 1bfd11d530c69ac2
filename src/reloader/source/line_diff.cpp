/*
 * Maps an absolute line of an old span's body to an absolute line of the new span's body. Both
 * texts are first copied into C++ strings under the GIL, and the comparison then runs on those
 * copies with the GIL released. Small bodies go through a character comparison that also needs the
 * old span's line map; larger ones go through a line comparison that does not. Either way the
 * result is an offset added to the new span's first line.
 */
#include "source/line_diff.hpp"

#include <string>
#include <vector>

#include "source/pure/line_diff.hpp"
#include "support/ref.hpp"

namespace ts::source {

namespace {

std::u32string code_points(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("a span's text must be a str");
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    std::u32string result(static_cast<std::size_t>(length), U'\0');
    if (length > 0) {
        // The buffer holds exactly `length` code points, so the last argument is 0: asking for a
        // terminating null would need one more element.
        if (PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(result.data()), length, 0) ==
            nullptr) {
            throw py::error_already_set();
        }
    }
    return result;
}

// The old span's char_line_map, in its order: ((start, end), line) pairs.
std::vector<line_diff::BodyLine> body_lines(py::handle span) {
    py::object map = span.attr("char_line_map");
    std::vector<line_diff::BodyLine> result;
    for (py::handle item : map.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::tuple offsets = py::reinterpret_borrow<py::tuple>(pair[0]);
        result.push_back(line_diff::BodyLine{
            offsets[0].cast<long long>(), offsets[1].cast<long long>(), pair[1].cast<long long>()});
    }
    return result;
}

}  // namespace

long long diff_source_lines(py::handle old_span, py::handle new_span, long long line) {
    const long long old_first = old_span.attr("first_line").cast<long long>();
    const long long new_first = new_span.attr("first_line").cast<long long>();
    const std::u32string old_text = code_points(old_span.attr("text"));
    const std::u32string new_text = code_points(new_span.attr("text"));
    if (line_diff::fits_character_form(old_text, new_text, kWholeBodyLines, kWholeBodyChars)) {
        const std::vector<line_diff::BodyLine> lines = body_lines(old_span);
        long long newlines = 0;
        {
            // Only C++ values are touched while this object lives; the inner block ends its life
            // before the function goes on.
            GilRelease released;
            newlines = line_diff::newlines_by_chars(old_text, new_text, lines, old_first, line);
        }
        return new_first + newlines;
    }
    long long index = 0;
    {
        GilRelease released;
        index = line_diff::new_index_by_lines(old_text, new_text, line - old_first, kRegionChars);
    }
    return new_first + index;
}

void bind_line_diff(py::module_& module) {
    module.def(
        "diff_source_lines",
        [](py::object old_span, py::object new_span, long long line) {
            return diff_source_lines(old_span, new_span, line);
        },
        py::arg("old_span"), py::arg("new_span"), py::arg("line"),
        "The line of `new_span`'s body that corresponds to the absolute line `line` of "
        "`old_span`'s body.");
}

}  // namespace ts::source
