// The end of a definition's header, on texts whose answers the tokenizer
// module gives (first the row of the colon's line end, 0 for a body on the
// header's line).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source/pure/header_scan.hpp"

namespace {

// `text` cut after every "\n", line ends kept, as the source model cuts files.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::optional<std::int64_t> scan(const std::vector<std::string>& lines) {
    return ts::header_scan::body_row([&](std::size_t index, std::string_view& line) {
        if (index >= lines.size()) return false;
        line = lines[index];
        return true;
    });
}

struct Case {
    const char* text;
    std::optional<std::int64_t> row;
};

class HeaderEnd : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderEnd, MatchesTheTokenizer) {
    EXPECT_EQ(scan(lines_of(GetParam().text)), GetParam().row) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderEnd,
    ::testing::Values(
        Case{"def f():\n    pass\n", 1}, Case{"def f(): return 1\n", 0}, Case{"class C: pass\n", 0},
        Case{"    def f(self):\n        pass\n", 1},
        // Strings holding colons, brackets, quotes and comment signs.
        Case{"def f(a=':', b=\"(\"):\n    pass\n", 1},
        Case{"def f(a='\\':', b=\"\\\")\"):\n    pass\n", 1},
        Case{"def f(a=r'[', b=rb\"{\", c=Rb'(', d=u'#'):\n    pass\n", 1},
        Case{"def f(a=f'{x:>10}', b=f\"{y!r:}\"):\n    pass\n", 1},
        Case{"def f(a='''x):\ny:''', b=\"\"\"\n]:\"\"\"):\n    pass\n", 3},
        Case{"def f(a='one\\\ntwo:', b=1):\n    pass\n", 2},
        Case{"def f() -> \"\"\"a\n:\"\"\": pass\n", 0},
        Case{"def f(a=\"\"\"'\"\"\" ''', b='\"'''):\n    pass\n", 1},
        // Brackets over lines, of every kind, and colons inside them.
        Case{"def f(a,\n      b=[1,\n         2],\n      c={'k': (3,\n              4)}):\n    "
             "pass\n",
             5},
        Case{"def f(key=lambda x: x[1:], other=[1, 2][0:1]):\n    pass\n", 1},
        Case{"def f(a: dict[str, int] = {}, *, b: 'x:y' = None) -> {'a': int}:\n    pass\n", 1},
        Case{"def f(a=(b := 1)): pass\n", 0}, Case{"class C(Base, metaclass=Meta): x = 1\n", 0},
        // Comments, with colons and brackets, before and after the colon.
        Case{"def f(a,  # first: (\n      b):  # note: ]\n    pass\n", 2},
        Case{"def f(a,\n# a comment line at the margin: {\n      b):\n    pass\n", 3},
        Case{"def f():  # a note\n    pass\n", 1},
        // Continuations and line ends.
        Case{"def f(a, \\\n      b):\n    pass\n", 2},
        Case{"def f() \\\n        -> int:\n    pass\n", 2}, Case{"def f(): \\\n    return 1\n", 0},
        Case{"def f(): \\\n\n    return 1\n", 2}, Case{"def f():\r\n    return 1\r\n", 1},
        Case{"def f(a,\r\n      b): pass\r\n", 0},
        Case{"def f(a, \\\r\n      b):\r\n    pass\r\n", 2}, Case{"def f(): pass", 0},
        Case{"async def f(x):\n    await x\n", 1},
        // Texts without a header's end.
        Case{"", std::nullopt}, Case{"def f(a,\n", std::nullopt},
        Case{"def f(a='''\n", std::nullopt}, Case{"x = 1\n", std::nullopt}));

TEST(HeaderEnd, StartsAtTheDefinitionLineAndStopsAtItsEnd) {
    // Decorators are above the header: the scan is given the lines from the
    // definition's own line on, and asks for none past the header's end.
    const std::vector<std::string> lines =
        lines_of("def f(x=\"\"\"\n)\n\"\"\"):\n    pass\nclass\n");
    std::size_t asked = 0;
    auto row = ts::header_scan::body_row([&](std::size_t index, std::string_view& line) {
        asked = std::max(asked, index + 1);
        if (index >= lines.size()) return false;
        line = lines[index];
        return true;
    });
    EXPECT_EQ(row, 3);
    EXPECT_EQ(asked, 3u);
}

}  // namespace
