/*
 * Turns a path into raw bytes, a modification time and text with plain newlines, and hands back a
 * decoding failure as a value beside an empty text. The order is read, detect the encoding,
 * decode, replace line ends, split, so the lines are cut from the final text. The splitting and
 * counting functions share one rule for where a line ends and must keep agreeing, because spans
 * use the count in place of the length of the split list.
 */
#include "source/source_file.hpp"

#include <string>

#include "support/ref.hpp"

namespace ts::source {

namespace {

py::object decode_failure(py::handle path, const std::string& reason, py::object line) {
    py::str message =
        py::str("source file '{}' cannot be decoded: {}").format(py::str(path), reason);
    // SyntaxError takes its details as (filename, line, column, source text); the last two stay
    // None.
    py::tuple details = py::make_tuple(py::str(path), line, py::none(), py::none());
    return py::reinterpret_borrow<py::object>(PyExc_SyntaxError)(message, details);
}

// The line (1-based) of byte `position` of `data`.
py::object line_of_byte(py::handle data, py::handle position) {
    // In b"a\nb\xff" the bad byte is at 3 and one newline lies before it, so the line is 2.
    py::object head =
        data[py::slice(py::int_(0), py::reinterpret_borrow<py::object>(position), py::none())];
    return py::int_(head.attr("count")(py::bytes("\n")).cast<long long>() + 1);
}

}  // namespace

py::list split_source_lines(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("source text must be a str");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    py::list lines;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (PyUnicode_READ(kind, data, i) != '\n') continue;
        lines.append(py::reinterpret_steal<py::object>(
            check(PyUnicode_Substring(text.ptr(), start, i + 1))));
        start = i + 1;
    }
    // A last line without a line end still counts: "a\nb" gives "a\n" and "b", "a\n" gives one
    // line, and an empty text gives none.
    if (start < length) {
        lines.append(py::reinterpret_steal<py::object>(
            check(PyUnicode_Substring(text.ptr(), start, length))));
    }
    return lines;
}

Py_ssize_t count_source_lines(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("source text must be a str");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < length; ++i) count += PyUnicode_READ(kind, data, i) == '\n';
    // Adds the unended last line: "a\nb" has one newline and two lines.
    if (length > 0 && PyUnicode_READ(kind, data, length - 1) != '\n') ++count;
    return count;
}

SourceFile read_source_file(py::handle path, bool split) {
    SourceFile file;
    // The disk cache's read: stat first, so a change made in between shows
    // as a newer file on the next check instead of passing as the bytes read.
    py::tuple read = py::module_::import("tessaro.reloader.runtime_utils.disk_cache")
                         .attr("CacheEntry")
                         .attr("read_source")(path);
    file.data = read[0];
    file.mtime = read[1];
    file.decode_error = py::none();

    // detect_encoding wants a readline callable; BytesIO serves it from the bytes in hand, so the
    // file is not read twice.
    py::object readline = py::module_::import("io").attr("BytesIO")(file.data).attr("readline");
    py::object encoding;
    try {
        py::tuple detected = py::module_::import("tokenize").attr("detect_encoding")(readline);
        encoding = detected[0];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_SyntaxError)) throw;
        file.decode_error =
            decode_failure(path, py::str(error.value()).cast<std::string>(), py::int_(1));
        file.text = py::str("");
        return file;
    }
    try {
        file.text = file.data.attr("decode")(encoding);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        py::object line = line_of_byte(file.data, error.value().attr("start"));
        file.decode_error = decode_failure(path, py::str(error.value()).cast<std::string>(), line);
        file.text = py::str("");
        return file;
    }
    py::str carriage("\r");
    // The pair goes first, or "\r\n" would become two newlines: "a\r\nb\rc" ends as "a\nb\nc".
    // `data` keeps the bytes as read.
    if (check(PySequence_Contains(file.text.ptr(), carriage.ptr())) == 1) {
        file.text = file.text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    }
    if (split) file.lines = split_source_lines(file.text);
    return file;
}

}  // namespace ts::source
