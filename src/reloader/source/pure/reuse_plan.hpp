// Which top-level statements of a module's old text survive an edit
// unchanged, without Python: the lines are handed in as UTF-8 text, viewed
// where the caller keeps it.
//
// The edit is taken as one changed run of lines: the lines the two texts
// share at their start and at their end are unchanged. An old statement
// wholly inside the shared start keeps its lines; one wholly inside the
// shared end moves by the difference in length; every other one is changed.
// The changed statements, the lines between them and the changed run make
// one region of the new text, to be parsed on its own: it starts and ends
// at the top level, because the statements around it end there; a region
// that would continue the statement before it (an indented first line) takes
// that statement in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ts::reuse_plan {

// One top-level statement of the old text: its first line (decorators
// included) and its last line, 1-based.
struct Statement {
    std::int64_t first;
    std::int64_t last;
};

struct Plan {
    // One entry per old statement: true when it is kept.
    std::vector<bool> kept;
    // How far the kept statements after the region move (new minus old).
    std::int64_t shift = 0;
    // The region of the new text that replaces the changed statements,
    // 1-based and inclusive; empty (last < first) when no line changed.
    std::int64_t region_first = 1;
    std::int64_t region_last = 0;
    bool unchanged() const { return region_last < region_first; }
};

// `statements` in source order, within `old_lines`.
Plan plan(const std::vector<std::string_view>& old_lines,
          const std::vector<std::string_view>& new_lines, const std::vector<Statement>& statements);

}  // namespace ts::reuse_plan
