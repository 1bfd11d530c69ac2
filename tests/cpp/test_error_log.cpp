// What the error log keeps when an entry would take it past its cap.
#include <gtest/gtest.h>

#include <string>

#include "errors/pure/error_log.hpp"

namespace {

using ts::error_log::kept_text;

// A one-letter name adds 8 bytes to the body, so entry("a", 40) is 48 bytes long; the caps below
// depend on such sums.
std::string entry(const std::string& name, std::size_t body) {
    return "==== " + name + "\n" + std::string(body, 'x') + "\n";
}

TEST(ErrorLogCap, KeepsTheNewestWholeEntriesThatFit) {
    std::string a = entry("a", 40), b = entry("b", 40), c = entry("c", 40);
    EXPECT_EQ(kept_text(a + b, c, 200), a + b + c);
    // Three entries take 144 bytes and two take 96, so a cap of 100 drops just the oldest.
    EXPECT_EQ(kept_text(a + b, c, 100), b + c);
}

TEST(ErrorLogCap, TextBeforeTheFirstMarkIsDroppedFirst) {
    std::string c = entry("c", 10);
    // The loose line's 16 bytes and two entries of 18 make 52, over 40; without it 36 fit.
    EXPECT_EQ(kept_text("written by hand\n" + entry("b", 10), c, 40), entry("b", 10) + c);
}

TEST(ErrorLogCap, AnEntryLargerThanTheCapKeepsItsHeadAndEnd) {
    std::string big = "==== head\n" + std::string(500, 'x') + "\nValueError: the end\n";
    std::string kept = kept_text(entry("old", 10), big, 200);
    EXPECT_LE(kept.size(), 200u);
    // rfind from position 0 tests the start, so the old entry must be gone too.
    EXPECT_EQ(kept.rfind("==== head\n[... ", 0), 0u);
    EXPECT_NE(kept.find("the middle left out ...]\n"), std::string::npos);
    EXPECT_TRUE(kept.ends_with("\nValueError: the end\n"));
}

}  // namespace
