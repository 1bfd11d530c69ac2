// Mapping of one line of a block's old body to its new body, without Python:
// the binding hands in the body texts as code points.
//
// Two forms with one meaning. The character form compares the bodies
// character by character (newlines being junk) and counts newlines of the new
// body up to the point the target line maps to; it is exact but quadratic in
// the worst case, and on long bodies the matcher's automatic junk makes it
// useless (every character is popular, a small edit becomes one replace up to
// the end). The line form first matches whole lines, as difflib does on line
// lists, and runs the character form only inside the changed region that
// holds the target line; its cost follows the size of that region.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ts::line_diff {

// One entry of a span's char_line_map: the line's offsets inside the body
// text (end exclusive, line end included) and its absolute number.
struct BodyLine {
    std::int64_t start;
    std::int64_t end;
    std::int64_t number;
};

// The character form, on the bodies `old_text` and `new_text` (without the
// final newline). `old_lines` is the old body's line map, `first_line` the
// number of its first line, `line` the absolute target line. Returns the
// number of newlines of the new body before the point `line` maps to; a line
// whose midpoint no opcode holds gets every newline of the new body.
std::int64_t newlines_by_chars(std::u32string_view old_text, std::u32string_view new_text,
                               const std::vector<BodyLine>& old_lines, std::int64_t first_line,
                               std::int64_t line);

// The line form: the index (from 0) of the new body line that old body line
// `index` maps to. Lines are split on "\n" only. A changed region of more
// than `region_limit` code points on either side is not compared character
// by character; its lines map by their distance from the region's start,
// clamped to the new region.
std::int64_t new_index_by_lines(std::u32string_view old_text, std::u32string_view new_text,
                                std::int64_t index, std::int64_t region_limit);

// Whether the exact character form is cheap enough for two bodies: both of
// at most `max_lines` lines and `max_chars` code points.
bool fits_character_form(std::u32string_view old_text, std::u32string_view new_text,
                         std::int64_t max_lines, std::int64_t max_chars);

}  // namespace ts::line_diff
