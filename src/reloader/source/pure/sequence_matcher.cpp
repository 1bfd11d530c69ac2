/*
 * Indexes the positions of `b`'s elements once, in the constructor, and finds matches by walking
 * `a` against that index. opcodes() turns the blocks of matching_blocks() into edits, and
 * matching_blocks() calls find_longest_match() on ever smaller pairs of ranges. These calls write
 * to shared scratch rows, so one matcher must not be used by two threads at once.
 */
#include "source/pure/sequence_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace ts::diff {

SequenceMatcher::SequenceMatcher(std::vector<Element> a, std::vector<Element> b,
                                 const std::function<bool(Element)>& is_junk, bool autojunk)
    : a_(std::move(a)), b_(std::move(b)) {
    const auto n = static_cast<std::int64_t>(b_.size());
    // Positions are added in rising order; find_longest_match() relies on that when it stops at
    // the first one past its range.
    for (std::int64_t i = 0; i < n; ++i) b2j_[b_[static_cast<std::size_t>(i)]].push_back(i);
    if (is_junk) {
        for (const auto& [element, indices] : b2j_) {
            if (is_junk(element)) junk_.insert(element);
        }
        for (Element element : junk_) b2j_.erase(element);
    }
    if (autojunk && n >= 200) {
        // For 200 elements ntest is 3: an element seen four times is dropped, one seen three times
        // stays. Junk is already gone from the index but still counts in n.
        const std::size_t ntest = static_cast<std::size_t>(n / 100 + 1);
        for (auto it = b2j_.begin(); it != b2j_.end();) {
            if (it->second.size() > ntest) {
                it = b2j_.erase(it);
            } else {
                ++it;
            }
        }
    }
    row_previous_.assign(b_.size() + 1, 0);
    row_current_.assign(b_.size() + 1, 0);
}

Match SequenceMatcher::find_longest_match(std::int64_t alo, std::int64_t ahi, std::int64_t blo,
                                          std::int64_t bhi) {
    const auto& a = a_;
    const auto& b = b_;
    auto at = [](const std::vector<Element>& v, std::int64_t i) {
        return v[static_cast<std::size_t>(i)];
    };
    // Without an anchor the start stays at (alo, blo), where the forward loops below can still
    // grow a match out of popular or junk elements.
    std::int64_t besti = alo, bestj = blo, bestsize = 0;
    // Rows are indexed by j + 1, so that the entry for j - 1 always exists.
    for (std::int64_t i = alo; i < ahi; ++i) {
        auto found = b2j_.find(at(a, i));
        if (found != b2j_.end()) {
            for (std::int64_t j : found->second) {
                if (j < blo) continue;
                if (j >= bhi) break;
                // Entry j of the previous row is the length of the run ending at a[i - 1], b[j -
                // 1]. For "ab" against "xab", i = 0 stores 1 in entry 2; i = 1 with j = 2 reads
                // it, gets k = 2 and starts the match at (0, 1).
                const std::int64_t k = row_previous_[static_cast<std::size_t>(j)] + 1;
                row_current_[static_cast<std::size_t>(j + 1)] = k;
                touched_current_.push_back(j + 1);
                // The strict comparison keeps the earliest of several equally long matches.
                if (k > bestsize) {
                    besti = i - k + 1;
                    bestj = j - k + 1;
                    bestsize = k;
                }
            }
        }
        // Clears only the entries that were written, so the cost follows the matches and not the
        // length of `b`. After the swap the current row is all zero again.
        for (std::int64_t index : touched_previous_)
            row_previous_[static_cast<std::size_t>(index)] = 0;
        touched_previous_.clear();
        std::swap(row_previous_, row_current_);
        std::swap(touched_previous_, touched_current_);
    }
    for (std::int64_t index : touched_previous_) row_previous_[static_cast<std::size_t>(index)] = 0;
    touched_previous_.clear();

    while (besti > alo && bestj > blo && !junk_in_b(at(b, bestj - 1)) &&
           at(a, besti - 1) == at(b, bestj - 1)) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           !junk_in_b(at(b, bestj + bestsize)) &&
           at(a, besti + bestsize) == at(b, bestj + bestsize)) {
        ++bestsize;
    }
    while (besti > alo && bestj > blo && junk_in_b(at(b, bestj - 1)) &&
           at(a, besti - 1) == at(b, bestj - 1)) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && junk_in_b(at(b, bestj + bestsize)) &&
           at(a, besti + bestsize) == at(b, bestj + bestsize)) {
        ++bestsize;
    }
    return Match{besti, bestj, bestsize};
}

std::vector<Match> SequenceMatcher::matching_blocks() {
    const auto la = static_cast<std::int64_t>(a_.size());
    const auto lb = static_cast<std::int64_t>(b_.size());
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> queue;
    queue.emplace_back(0, la, 0, lb);
    std::vector<Match> blocks;
    // An explicit stack replaces recursion, so long inputs cannot exhaust the call stack. Blocks
    // come off it out of order, hence the sort below.
    while (!queue.empty()) {
        auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const Match x = find_longest_match(alo, ahi, blo, bhi);
        if (x.size != 0) {
            blocks.push_back(x);
            if (alo < x.a && blo < x.b) queue.emplace_back(alo, x.a, blo, x.b);
            if (x.a + x.size < ahi && x.b + x.size < bhi) {
                queue.emplace_back(x.a + x.size, ahi, x.b + x.size, bhi);
            }
        }
    }
    std::sort(blocks.begin(), blocks.end(), [](const Match& l, const Match& r) {
        return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size);
    });
    std::vector<Match> merged;
    // The empty run at (0, 0) lets a first block that starts there simply extend it. Blocks (0, 0,
    // 2) and (2, 2, 3) merge to (0, 0, 5).
    Match run{0, 0, 0};
    for (const Match& block : blocks) {
        if (run.a + run.size == block.a && run.b + run.size == block.b) {
            run.size += block.size;
        } else {
            if (run.size != 0) merged.push_back(run);
            run = block;
        }
    }
    if (run.size != 0) merged.push_back(run);
    merged.push_back(Match{la, lb, 0});
    return merged;
}

std::vector<Opcode> SequenceMatcher::opcodes() {
    std::vector<Opcode> answer;
    std::int64_t i = 0, j = 0;
    for (const Match& block : matching_blocks()) {
        if (i < block.a && j < block.b) {
            answer.push_back(Opcode{Tag::replace, i, block.a, j, block.b});
        } else if (i < block.a) {
            answer.push_back(Opcode{Tag::erase, i, block.a, j, block.b});
        } else if (j < block.b) {
            answer.push_back(Opcode{Tag::insert, i, block.a, j, block.b});
        }
        i = block.a + block.size;
        j = block.b + block.size;
        if (block.size != 0) answer.push_back(Opcode{Tag::equal, block.a, i, block.b, j});
    }
    return answer;
}

}  // namespace ts::diff
