#include "source/pure/reuse_plan.hpp"

#include <algorithm>

namespace ts::reuse_plan {

namespace {

// Whether the first line of new lines `first` to `last` (1-based) that holds
// more than white space starts with white space.
bool starts_indented(const std::vector<std::string_view>& lines, std::int64_t first,
                     std::int64_t last) {
    for (std::int64_t line = first; line <= last; ++line) {
        const std::string_view text = lines[static_cast<std::size_t>(line - 1)];
        const auto start = text.find_first_not_of(" \t\f\r\n");
        if (start == std::string_view::npos) continue;
        return start != 0;
    }
    return false;
}

}  // namespace

Plan plan(const std::vector<std::string_view>& old_lines,
          const std::vector<std::string_view>& new_lines,
          const std::vector<Statement>& statements) {
    const auto old_count = static_cast<std::int64_t>(old_lines.size());
    const auto new_count = static_cast<std::int64_t>(new_lines.size());
    const std::int64_t shorter = std::min(old_count, new_count);
    std::int64_t head = 0;
    while (head < shorter && old_lines[head] == new_lines[head]) ++head;
    std::int64_t tail = 0;
    while (tail < shorter - head &&
           old_lines[old_count - 1 - tail] == new_lines[new_count - 1 - tail])
        ++tail;

    Plan result;
    result.shift = new_count - old_count;
    result.kept.assign(statements.size(), true);
    if (head == old_count && head == new_count) return result;

    // The changed run, in old lines: (head, old_count - tail], 1-based.
    std::int64_t old_first = head + 1;
    std::int64_t old_last = old_count - tail;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const Statement& statement = statements[i];
        if (statement.last <= head || statement.first > old_count - tail) continue;
        result.kept[i] = false;
        old_first = std::min(old_first, statement.first);
        old_last = std::max(old_last, statement.last);
    }
    // The region runs from the line after the last kept statement before it
    // to the line before the first kept statement after it: blank lines and
    // comments between statements go with the region. A region whose first
    // line with text is indented continues the statement before it (a line
    // added at the end of a body): that statement joins the region.
    for (;;) {
        std::int64_t before = 0;
        std::int64_t after = old_count + 1;
        std::size_t last_before = statements.size();
        for (std::size_t i = 0; i < statements.size(); ++i) {
            if (!result.kept[i]) continue;
            if (statements[i].last < old_first && statements[i].last >= before) {
                before = statements[i].last;
                last_before = i;
            }
            if (statements[i].first > old_last) after = std::min(after, statements[i].first);
        }
        result.region_first = before + 1;
        result.region_last = after - 1 + result.shift;
        if (last_before == statements.size() ||
            !starts_indented(new_lines, result.region_first, result.region_last)) {
            break;
        }
        result.kept[last_before] = false;
        old_first = std::min(old_first, statements[last_before].first);
    }
    return result;
}

}  // namespace ts::reuse_plan
