// Where the header of a definition ends, without Python: the lines are
// handed in as UTF-8 text.
//
// The header ends at its first colon outside round, square and curly
// brackets (each pair counted on its own), string literals and comments; the
// body starts on the same line when anything but a comment follows that
// colon on its logical line, else on the line after the logical line's end.
// The scan reads the lines as the interpreter's tokenizer module does, so
// that it agrees with it on every text that parses: strings of every prefix
// and quote form (f-strings are plain strings on 3.11), backslash
// continuations, "\r\n" line ends, `:=` (no colon).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ts::header_scan {

// The line at `index` (0 is the header's own line): stores it in `line` and
// returns true, or returns false past the last line. A line keeps its line
// end. The view must stay valid until the next call.
using LineAt = std::function<bool(std::size_t index, std::string_view& line)>;

// The row of the header's end: 0 when the body follows the colon on the same
// logical line, else the row (the header's own being 1) of the line end that
// closes the header's logical line. Nullopt when the text has no such colon
// or ends inside the header, as no parsable definition does.
std::optional<std::int64_t> body_row(const LineAt& line_at);

}  // namespace ts::header_scan
