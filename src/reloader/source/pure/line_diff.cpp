/*
 * Maps a line of an old text to its place in a new text by running a sequence matcher over both
 * and reading the opcode that holds the line. One route compares whole lines, each turned into a
 * number; when the line falls in a small replaced region, that region alone goes through the
 * character route, which counts the newlines ahead of the matching spot. A size test tells a
 * caller whether two texts are small enough for the character route. No state outlives a call.
 */
#include "source/pure/line_diff.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "source/pure/sequence_matcher.hpp"

namespace ts::line_diff {

namespace {

constexpr char32_t kNewline = U'\n';

// The text followed by one "\n", so its last line ends like the others.
std::u32string with_newline(std::u32string_view text) {
    std::u32string result(text);
    result.push_back(kNewline);
    return result;
}

// One element per code point, so the matcher's opcode offsets are also offsets into the text and
// its newline prefix.
std::vector<diff::Element> elements(std::u32string_view text) {
    return std::vector<diff::Element>(text.begin(), text.end());
}

// prefix[x] = number of newlines in text[0:x].
std::vector<std::int64_t> newline_prefix(std::u32string_view text) {
    // One entry more than the text has characters, so that an end offset equal to the length is a
    // valid index. The newlines in [a, b) are then prefix[b] - prefix[a].
    std::vector<std::int64_t> prefix(text.size() + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        prefix[i + 1] = prefix[i] + (text[i] == kNewline ? 1 : 0);
    }
    return prefix;
}

// Start offsets of the lines of `text` split on "\n" with line ends kept,
// followed by the length of the text. A text ending in "\n" has no empty
// last line.
std::vector<std::int64_t> line_starts(std::u32string_view text) {
    // "a\nb\n" gives {0, 2, 4}: two lines, and always one entry more than there are lines. Callers
    // take size() - 1 as the line count.
    std::vector<std::int64_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == kNewline && i + 1 < text.size())
            starts.push_back(static_cast<std::int64_t>(i + 1));
    }
    if (text.empty()) starts.clear();
    starts.push_back(static_cast<std::int64_t>(text.size()));
    return starts;
}

// Integer division rounds toward zero, so a negative sum needs its own branch: -3 gives -2, where
// -3 / 2 would give -1.
std::int64_t floor_half(std::int64_t sum) {
    // math.floor(sum / 2.0) for integers of either sign.
    return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
}

}  // namespace

std::int64_t newlines_by_chars(std::u32string_view old_text, std::u32string_view new_text,
                               const std::vector<BodyLine>& old_lines, std::int64_t first_line,
                               std::int64_t line) {
    diff::SequenceMatcher matcher(elements(old_text), elements(new_text),
                                  [](diff::Element e) { return e == kNewline; });
    const std::vector<diff::Opcode> opcodes = matcher.opcodes();

    const std::u32string old_plus = with_newline(old_text);
    const std::u32string new_plus = with_newline(new_text);
    // Built from the texts with the added newline because target_offset can lie one past the end
    // of old_text.
    const std::vector<std::int64_t> old_newlines = newline_prefix(old_plus);
    const std::vector<std::int64_t> new_newlines = newline_prefix(new_plus);

    // The offset of the target line: the length of the first
    // (line - first_line) lines, with the clamping of a Python slice.
    const std::vector<std::int64_t> starts = line_starts(old_plus);
    const auto line_count = static_cast<std::int64_t>(starts.size()) - 1;
    std::int64_t taken = line - first_line;
    // A negative count drops lines from the end: with 3 lines, -1 takes the first 2.
    if (taken < 0) taken = std::max<std::int64_t>(line_count + taken, 0);
    taken = std::min(taken, line_count);
    const std::int64_t target_offset = starts[static_cast<std::size_t>(taken)];

    // Without an entry for `line` no opcode can hold it, and the loop below counts every newline
    // of new_text.
    bool has_midpoint = false;
    std::int64_t midpoint = 0;
    for (const BodyLine& body_line : old_lines) {
        if (body_line.number == line) {
            has_midpoint = true;
            midpoint = floor_half(body_line.end + body_line.start);
            break;
        }
    }

    auto new_chunk_newlines = [&](const diff::Opcode& op) {
        return new_newlines[static_cast<std::size_t>(op.j2)] -
               new_newlines[static_cast<std::size_t>(op.j1)];
    };
    std::int64_t count = 0;
    for (const diff::Opcode& op : opcodes) {
        // Open at i1 and closed at i2, so a midpoint on the border of two chunks belongs to the
        // earlier one, and an insert (i1 == i2) never holds it.
        const bool holds = has_midpoint && op.i1 < midpoint && midpoint <= op.i2;
        if (holds) {
            if (op.tag == diff::Tag::equal) {
                // In an equal chunk, only newlines between the chunk's start and the start of the
                // target line count; a line that began before the chunk adds none.
                if (target_offset > op.i1) {
                    count += old_newlines[static_cast<std::size_t>(target_offset)] -
                             old_newlines[static_cast<std::size_t>(op.i1)];
                }
            } else if (op.tag == diff::Tag::replace) {
                count += new_chunk_newlines(op);
            }
            break;
        }
        if (op.tag != diff::Tag::erase) count += new_chunk_newlines(op);
    }
    return count;
}

std::int64_t new_index_by_lines(std::u32string_view old_text, std::u32string_view new_text,
                                std::int64_t index, std::int64_t region_limit) {
    const std::u32string old_plus = with_newline(old_text);
    const std::u32string new_plus = with_newline(new_text);
    const std::vector<std::int64_t> old_starts = line_starts(old_plus);
    const std::vector<std::int64_t> new_starts = line_starts(new_plus);
    const auto old_count = static_cast<std::int64_t>(old_starts.size()) - 1;
    const auto new_count = static_cast<std::int64_t>(new_starts.size()) - 1;
    // Outside the old body no opcode holds the line: the new body's last line.
    if (index < 0 || index >= old_count) return new_count - 1;

    // The keys are views into old_plus and new_plus, which must stay alive and unchanged while the
    // map is used. Both texts share the map, so equal lines get equal ids.
    std::unordered_map<std::u32string_view, diff::Element> ids;
    auto line_ids = [&](const std::u32string& text, const std::vector<std::int64_t>& starts) {
        std::vector<diff::Element> result;
        result.reserve(starts.size() - 1);
        for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
            std::u32string_view content(text.data() + starts[r],
                                        static_cast<std::size_t>(starts[r + 1] - starts[r]));
            auto [it, inserted] = ids.emplace(content, static_cast<diff::Element>(ids.size()));
            result.push_back(it->second);
        }
        return result;
    };
    std::vector<diff::Element> old_ids = line_ids(old_plus, old_starts);
    std::vector<diff::Element> new_ids = line_ids(new_plus, new_starts);
    diff::SequenceMatcher matcher(std::move(old_ids), std::move(new_ids));

    for (const diff::Opcode& op : matcher.opcodes()) {
        if (op.tag == diff::Tag::insert || index < op.i1 || index >= op.i2) continue;
        if (op.tag == diff::Tag::equal) return op.j1 + (index - op.i1);
        // The deleted line maps to the first new line after the deleted block, or to new_count
        // when the block was the end of the text.
        if (op.tag == diff::Tag::erase) return op.j1;
        // A replaced region: compare it character by character when it is
        // small, as the whole body would be compared if it were.
        const std::int64_t last = op.j2 - op.j1 - 1;
        const auto at = [](const std::vector<std::int64_t>& v, std::int64_t i) {
            return v[static_cast<std::size_t>(i)];
        };
        const std::int64_t old_begin = at(old_starts, op.i1);
        // Leaves out the region's last newline, since newlines_by_chars adds one itself.
        const std::int64_t old_end = at(old_starts, op.i2) - 1;
        const std::int64_t new_begin = at(new_starts, op.j1);
        const std::int64_t new_end = at(new_starts, op.j2) - 1;
        if (old_end - old_begin > region_limit || new_end - new_begin > region_limit) {
            return op.j1 + std::min(index - op.i1, last);
        }
        std::vector<BodyLine> region_lines;
        for (std::int64_t r = op.i1; r < op.i2; ++r) {
            // Offsets and numbers are relative to the region, matching the first_line of 0 passed
            // below.
            region_lines.push_back(BodyLine{at(old_starts, r) - old_begin,
                                            at(old_starts, r + 1) - old_begin, r - op.i1});
        }
        const std::u32string_view old_region(old_plus.data() + old_begin,
                                             static_cast<std::size_t>(old_end - old_begin));
        const std::u32string_view new_region(new_plus.data() + new_begin,
                                             static_cast<std::size_t>(new_end - new_begin));
        const std::int64_t within =
            newlines_by_chars(old_region, new_region, region_lines, 0, index - op.i1);
        return op.j1 + std::clamp<std::int64_t>(within, 0, last);
    }
    return new_count - 1;
}

bool fits_character_form(std::u32string_view old_text, std::u32string_view new_text,
                         std::int64_t max_lines, std::int64_t max_chars) {
    auto fits = [&](std::u32string_view text) {
        if (static_cast<std::int64_t>(text.size()) > max_chars) return false;
        // Counts the last line even when it is empty: "a\n" has two lines and an empty text one.
        const auto lines = std::count(text.begin(), text.end(), kNewline) + 1;
        return lines <= max_lines;
    };
    return fits(old_text) && fits(new_text);
}

}  // namespace ts::line_diff
