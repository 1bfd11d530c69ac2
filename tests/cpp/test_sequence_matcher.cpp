// The native matcher against answers taken from Python's difflib, and the
// line form of the line diff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/pure/line_diff.hpp"
#include "source/pure/sequence_matcher.hpp"

namespace {

using ts::diff::Opcode;
using ts::diff::SequenceMatcher;
using ts::diff::Tag;

std::vector<ts::diff::Element> elements(const std::string& text) {
    return std::vector<ts::diff::Element>(text.begin(), text.end());
}

std::string describe(const std::vector<Opcode>& ops) {
    std::string out;
    for (const Opcode& op : ops) {
        const char* tag = op.tag == Tag::equal     ? "equal"
                          : op.tag == Tag::replace ? "replace"
                          : op.tag == Tag::erase   ? "delete"
                                                   : "insert";
        out += std::string("(") + tag + " " + std::to_string(op.i1) + " " + std::to_string(op.i2) +
               " " + std::to_string(op.j1) + " " + std::to_string(op.j2) + ")";
    }
    return out;
}

struct Case {
    std::string a;
    std::string b;
    char junk;  // 0: no junk
    const char* expected;
};

class Opcodes : public ::testing::TestWithParam<Case> {};

TEST_P(Opcodes, EqualDifflib) {
    const Case& c = GetParam();
    SequenceMatcher matcher(elements(c.a), elements(c.b), [&](ts::diff::Element e) {
        return c.junk != 0 && e == static_cast<ts::diff::Element>(c.junk);
    });
    EXPECT_EQ(describe(matcher.opcodes()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Difflib, Opcodes,
    ::testing::Values(
        Case{"abxcd", "abcd", 0, "(equal 0 2 0 2)(delete 2 3 2 2)(equal 3 5 2 4)"},
        // Junk never anchors a match but extends one at its ends.
        Case{" abcd", "abcd abcd", ' ', "(delete 0 1 0 0)(equal 1 5 0 4)(insert 5 5 4 9)"},
        Case{"private Thread currentThread;", "private volatile Thread currentThread;", ' ',
             "(equal 0 8 0 8)(insert 8 8 8 17)(equal 8 29 17 38)"},
        // Automatic junk: from 200 elements of b on, an element occurring more
        // than len(b) / 100 + 1 times anchors nothing.
        Case{std::string(250, 'a') + "b", "b" + std::string(250, 'a'), 0,
             "(delete 0 250 0 0)(equal 250 251 0 1)(insert 251 251 1 251)"},
        Case{std::string(100, 'x') + std::string(60, 'y') + std::string(60, 'z'),
             std::string(60, 'y') + std::string(60, 'z') + std::string(100, 'x'), 0,
             "(replace 0 220 0 220)"},
        Case{"", "", 0, ""}, Case{"", "ab", 0, "(insert 0 0 0 2)"}));

std::u32string text(const char* s) {
    std::string narrow(s);
    return std::u32string(narrow.begin(), narrow.end());
}

TEST(LineForm, MapsAroundAnEdit) {
    const std::u32string old_body = text("a = 1\nb = 2\nc = 3\nd = 4\ne = 5");
    const std::u32string inserted = text("a = 1\nb = 2\nnew = 0\nnew = 1\nc = 3\nd = 4\ne = 5");
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, inserted, 0, 1000), 0);
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, inserted, 3, 1000), 5);
    const std::u32string deleted = text("a = 1\nd = 4\ne = 5");
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, deleted, 2, 1000), 1);
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, deleted, 4, 1000), 2);
    // Outside the old body: the new body's last line.
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, deleted, 9, 1000), 2);
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, deleted, -1, 1000), 2);
}

TEST(LineForm, ReplacedRegionKeepsRelativeLineBeyondTheLimit) {
    const std::u32string old_body = text("keep\nx1\nx2\nx3\nkeep too");
    const std::u32string new_body = text("keep\ny1\ny2\nkeep too");
    // Compared by characters, and without: the third line lies inside the
    // replaced region either way.
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, new_body, 4, 1000), 3);
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, new_body, 2, 0), 2);
    EXPECT_EQ(ts::line_diff::new_index_by_lines(old_body, new_body, 3, 0), 2);
}

}  // namespace
