// Reading a user's source file the way the interpreter reads it for import:
// bytes first, then the encoding from a byte-order mark or a coding line
// (PEP 263, UTF-8 by default), then universal newlines. One read serves
// everything derived from the file: the text that is parsed, the lines that
// spans show and the hash and modification time of its cache entry.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::source {

namespace py = pybind11;

struct SourceFile {
    py::object data;   // bytes as read
    py::object mtime;  // st_mtime, taken before the read
    py::object text;   // decoded, "\r\n" and "\r" turned into "\n"; "" when undecodable
    py::list lines;    // `text` split after every "\n", line ends kept (if asked)
    // A SyntaxError naming the file when the bytes cannot be decoded, else
    // None. Reading does not raise it: the parse does, as the user error it is.
    py::object decode_error;
};

// Stats, then reads `path` (a pathlib.Path). A file that cannot be stat'ed or
// read raises the OS error. GIL: held. Runs Python code (tokenize's
// encoding detection). With `split` false, `lines` is left empty.
SourceFile read_source_file(py::handle path, bool split = true);

// `text` split after every "\n" only (not at "\r", form feeds or the other
// boundaries of str.splitlines), line ends kept; no empty last element.
// Line numbers of the syntax tree count "\n" alone. GIL: held.
py::list split_source_lines(py::handle text);

// How many lines split_source_lines makes of `text`, without making them.
// GIL: held.
Py_ssize_t count_source_lines(py::handle text);

}  // namespace ts::source
