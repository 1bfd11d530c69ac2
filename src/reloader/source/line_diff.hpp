// diff_source_lines: the line of a block's new source that corresponds to a
// line of its old source, for moving a running frame to the new code.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::source {

namespace py = pybind11;

// Bodies up to this many lines and code points are compared character by
// character as a whole; longer ones line by line first, and character by
// character only inside the changed region that holds the line. Past about
// 10,000 characters of ordinary code the matcher's automatic junk rule starts
// to turn small edits into long replaced runs (lines after an insertion then
// map to the end of the run), and past 100,000 the whole-body comparison
// takes seconds.
inline constexpr long long kWholeBodyLines = 300;
inline constexpr long long kWholeBodyChars = 8000;
// A changed region larger than this is not compared character by character.
inline constexpr long long kRegionChars = 8000;

// Reads `first_line` and `text` of both spans (and `char_line_map` of the old
// one, for bodies compared as a whole) and returns the absolute new line.
// GIL: held on entry; released while the bodies are compared. Raises what
// reading the span members raises.
long long diff_source_lines(py::handle old_span, py::handle new_span, long long line);

// Defines `diff_source_lines` on the source model module. GIL: held.
void bind_line_diff(py::module_& module);

}  // namespace ts::source
