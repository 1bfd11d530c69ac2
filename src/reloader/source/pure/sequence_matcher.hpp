// A sequence matcher over integer sequences (code points of a text, or ids
// of its lines) that gives the same matching blocks and opcodes as Python's
// difflib.SequenceMatcher, junk and automatic junk included.
//
// The line diff needs difflib's exact answers, because running frames are
// moved by them and users compare them with what they see in the editor; it
// also needs them fast, since a character-level match over a module body in
// Python takes seconds. This is a transcription of difflib's algorithm (the
// 3.11 one, unchanged since 3.2), not a different diff.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ts::diff {

using Element = std::uint32_t;

struct Match {
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t size = 0;
};

enum class Tag { equal, replace, erase, insert };

struct Opcode {
    Tag tag;
    std::int64_t i1, i2, j1, j2;
};

class SequenceMatcher {
public:
    // `is_junk` is asked once per distinct element of `b` (difflib's isjunk);
    // an empty function means no junk. With `autojunk`, when `b` has 200
    // elements or more, an element occurring more than len(b) / 100 + 1 times
    // is "popular": it anchors no match, but unlike junk it may still extend
    // one.
    SequenceMatcher(std::vector<Element> a, std::vector<Element> b,
                    const std::function<bool(Element)>& is_junk = {}, bool autojunk = true);

    // difflib's find_longest_match over a[alo:ahi], b[blo:bhi].
    Match find_longest_match(std::int64_t alo, std::int64_t ahi, std::int64_t blo,
                             std::int64_t bhi);

    // The non-adjacent matching blocks, ending with the (len a, len b, 0)
    // sentinel, as difflib's get_matching_blocks.
    std::vector<Match> matching_blocks();

    std::vector<Opcode> opcodes();

private:
    bool junk_in_b(Element element) const { return junk_.count(element) != 0; }

    std::vector<Element> a_;
    std::vector<Element> b_;
    std::unordered_map<Element, std::vector<std::int64_t>> b2j_;
    std::unordered_set<Element> junk_;
    // Scratch rows of find_longest_match (difflib's j2len dicts), kept zero
    // between calls; `touched` lists the entries to clear.
    std::vector<std::int64_t> row_previous_;
    std::vector<std::int64_t> row_current_;
    std::vector<std::int64_t> touched_previous_;
    std::vector<std::int64_t> touched_current_;
};

}  // namespace ts::diff
