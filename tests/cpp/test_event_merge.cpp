// Merging file events: groups per path, the suffix flag,
// the stripped-text digest and the grace window.
#include <gtest/gtest.h>

#include <string>

#include "watch/pure/event_merge.hpp"

namespace {

using namespace ts::event_merge;

TEST(EventMerge, GroupsByExactPathNewestFirst) {
    // Batch is newest first: A, B, A, a link to A.
    std::vector<EventFacts> batch{{"/p/a.py"}, {"/p/b.py"}, {"/p/a.py"}, {"/l/a.py"}};
    auto groups = group_by_path(batch);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].path, "/p/a.py");
    // Members are indices into the batch, kept in batch order, so the first one is the path's
    // newest event.
    EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(groups[1].path, "/p/b.py");
    // Paths are compared as text: the link keeps its own group although it leads to A.
    EXPECT_EQ(groups[2].path, "/l/a.py");
    EXPECT_TRUE(group_by_path({}).empty());
}

TEST(EventMerge, PySuffixAsPathlibReadsIt) {
    for (const char* yes : {"/p/a.py", "a.py", "/p/a.tar.py", "/p.x/.a.py"})
        EXPECT_TRUE(has_py_suffix(yes)) << yes;
    // A leading dot starts a hidden name, not a suffix, so ".py" fails while ".a.py" passes; a
    // suffix on a folder does not count either.
    for (const char* no : {"/p/a.PY", "/p/a.Py", "/p/.py", "/p/a.py.", "/p/a.pyc", "/p/a.py~",
                           "/p.py/a", "/p/apy", ""})
        EXPECT_FALSE(has_py_suffix(no)) << no;
}

TEST(EventMerge, StrippedTextDigestIgnoresOuterSpaceAndLineEnds) {
    Digest base = stripped_text_digest("a = 1\nb = 2");
    EXPECT_EQ(stripped_text_digest("\n  a = 1\r\nb = 2\r\n\t"), base);
    EXPECT_EQ(stripped_text_digest("a = 1\rb = 2\xe2\x80\x83\xc2\xa0"),
              base);  // em space, no-break space
    // Only the outer space is dropped: an inner blank line or a changed indent is a real edit and
    // must change the digest.
    EXPECT_NE(stripped_text_digest("a = 1\n\nb = 2"), base);
    EXPECT_NE(stripped_text_digest("a = 1\n b = 2"), base);
    EXPECT_NE(stripped_text_digest("\xef\xbb\xbf"
                                   "a = 1\nb = 2"),
              base);  // a BOM is no whitespace
    EXPECT_EQ(stripped_text_digest(" \r\n\t\xe3\x80\x80"), stripped_text_digest(""));
    // "\r\n" is taken as one line end before a lone "\r" is, so "\r\r\n" gives two line ends, not
    // three.
    EXPECT_EQ(stripped_text_digest("x\r\r\ny"), stripped_text_digest("x\n\ny"));
    EXPECT_EQ(stripped_text_digest("").hex().size(), 32u);
    EXPECT_NE(digest_of("ab"), digest_of("ba"));
}

TEST(EventMerge, GraceWindowEitherOrder) {
    EXPECT_TRUE(within_grace(10.0, 10.7, 0.7));
    EXPECT_TRUE(within_grace(10.3, 10.0, 0.7));
    EXPECT_FALSE(within_grace(10.0, 10.71, 0.7));
    // A zero gap inside a zero window shows that the limit itself is included; 10.7 - 10.0 cannot
    // show it, as it comes out slightly below 0.7 in doubles.
    EXPECT_TRUE(within_grace(5.0, 5.0, 0.0));
}

}  // namespace
