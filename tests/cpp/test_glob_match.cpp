// Glob matching of whole paths: components, globstars, sets and anchoring.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "watch/pure/glob_match.hpp"

namespace {

using ts::glob::Pattern;

std::u32string wide(const char* text) {
    std::u32string out;
    // Each byte becomes one character, so this suits ASCII text only; the non-ASCII test uses U""
    // literals instead. The cast keeps a byte above 127 from turning into a huge value where char
    // is signed.
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

struct Case {
    const char* glob;
    const char* path;
    bool expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.glob << " ~ " << c.path; }

class GlobCase : public ::testing::TestWithParam<Case> {};

TEST_P(GlobCase, Matches) {
    // No separator is passed here, so these cases run with the default, "/".
    EXPECT_EQ(Pattern(wide(GetParam().glob)).matches(wide(GetParam().path)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, GlobCase,
    ::testing::Values(
        // ** is zero or more whole folders.
        Case{"r/**/*.py", "r/a.py", true}, Case{"r/**/*.py", "r/x/y/a.py", true},
        Case{"r/**/*.py", "q/a.py", false}, Case{"r/**/*.py", "r/a.pyc", false},
        Case{"r/**/**/*.py", "r/a.py", true}, Case{"r/**/b/*.py", "r/x/b/y/b/a.py", true},
        Case{"r/**/b/*.py", "r/x/b/y/a.py", false},
        // * and ? stay inside one component.
        Case{"r/*.py", "r/x/a.py", false}, Case{"r/*", "r/x/a.py", false},
        Case{"r/?.py", "r/a.py", true}, Case{"r/?.py", "r/ab.py", false},
        Case{"r/a*b*c", "r/aXbYbZc", true}, Case{"r/a*b*c", "r/abcb", false},
        // the last component must match; a trailing separator is allowed.
        Case{"r/**/__pycache__", "r/x/__pycache__", true},
        Case{"r/**/__pycache__", "r/x/__pycache__/", true},
        Case{"r/**/__pycache__", "r/x/__pycache__/m.pyc", false},
        // a final ** takes everything below, the folder itself included.
        Case{"r/venv/**", "r/venv/lib/site/a.py", true}, Case{"r/venv/**", "r/venv", true},
        Case{"r/venv/*", "r/venv/lib/a.py", false},
        // ** inside a component is a plain star.
        Case{"r/.**/*", "r/.git/a.py", true}, Case{"r/.**/*", "r/.git/hooks/a.py", false},
        Case{"r/.**/*", "r/git/a.py", false}, Case{"r/**/.*", "r/x/.a.py", true},
        // sets
        Case{"r/[abc].py", "r/b.py", true}, Case{"r/[abc].py", "r/d.py", false},
        Case{"r/[!abc].py", "r/d.py", true}, Case{"r/[!abc].py", "r/a.py", false},
        Case{"r/[a-c]x", "r/bx", true}, Case{"r/[a-c]x", "r/dx", false},
        Case{"r/[]a]", "r/]", true}, Case{"r/[!]a]", "r/b", true}, Case{"r/[ab", "r/[ab", true},
        Case{"r/a[/]b", "r/a/b", false},
        // case-sensitive, exact literals, doubled separators and "." dropped.
        Case{"r/*.py", "r/A.PY", false}, Case{"r/a.py", "r//a.py", true},
        Case{"r/./a.py", "r/a.py", true}, Case{"r/*~", "r/a.py~", true}, Case{"", "", true},
        Case{"", "r", false}));

TEST(Glob, NonAsciiCharactersAreSingleCharacters) {
    std::u32string path = U"r/\u00e9t\u00e9.py";
    // The accented letter takes two bytes in UTF-8, so a matcher working on bytes would fail here,
    // where each "?" has to take one whole letter.
    EXPECT_TRUE(Pattern(U"r/?t?.py").matches(path));
    EXPECT_TRUE(Pattern(U"r/[\u00e0-\u00ff]t*").matches(path));
    EXPECT_FALSE(Pattern(U"r/??t?.py").matches(path));
}

TEST(Glob, OtherSeparator) {
    EXPECT_TRUE(Pattern(U"C:\\**\\*.py", U'\\').matches(U"C:\\a\\b.py"));
    // The star must stop at the given separator; if "\\" were an ordinary character here, it would
    // run across the folder "a" and match.
    EXPECT_FALSE(Pattern(U"C:\\*.py", U'\\').matches(U"C:\\a\\b.py"));
}

TEST(Glob, ManyStarsStayCheap) {
    // A pattern that an exponential matcher would take forever on.
    std::u32string glob = U"r/";
    std::u32string path = U"r/";
    for (int i = 0; i < 30; ++i) glob += U"**/";
    // The last component can never match, so the matcher cannot stop early on a success: it has to
    // rule out every way of sharing 200 folders among 30 globstars.
    glob += U"b";
    for (int i = 0; i < 200; ++i) path += U"a/";
    path += U"c";
    EXPECT_FALSE(Pattern(glob).matches(path));
    // The same load inside one component: the 40 stars stand before "b", so they are plain stars,
    // and the 500 letters hold no "b".
    EXPECT_FALSE(Pattern(U"r/" + std::u32string(40, U'*') + U"b")
                     .matches(U"r/" + std::u32string(500, U'a')));
}

}  // namespace
