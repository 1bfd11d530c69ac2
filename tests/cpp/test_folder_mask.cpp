// Masking of known folders: where an occurrence counts as the folder itself.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "runtime_utils/pure/folder_mask.hpp"

namespace {

using ts::folder_mask::is_root;
using ts::folder_mask::mask;

struct Case {
    const char* text;
    const char* expected;
};

// gtest finds this through the argument's namespace, so it must stay beside Case; without it a
// failure prints the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class MaskProj : public ::testing::TestWithParam<Case> {};

TEST_P(MaskProj, ReplacesOnlyTheFolderItself) {
    EXPECT_EQ(mask(GetParam().text, "/home/ann/proj", "<cwd>"), GetParam().expected);
}

// An occurrence counts when it starts the text or follows a space, quote, "=" or ":", and when the
// text's end, "/", a quote or white space comes after it. A colon is accepted only in front: "/x:"
// may precede the folder, but ":12" after it blocks the mask. The two-byte letter shows that a
// non-ASCII byte in front blocks it like "x" does. A refused occurrence does not end the search,
// as the "projx" case shows.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, MaskProj,
    ::testing::Values(Case{"/home/ann/proj", "<cwd>"}, Case{"/home/ann/proj/x.py", "<cwd>/x.py"},
                      Case{"\"/home/ann/proj\"", "\"<cwd>\""}, Case{"'/home/ann/proj'", "'<cwd>'"},
                      Case{"at /home/ann/proj\tand /home/ann/proj\n", "at <cwd>\tand <cwd>\n"},
                      Case{"PATH=/x:/home/ann/proj/bin", "PATH=/x:<cwd>/bin"},
                      Case{"C:\\home/ann/proj\\x", "C:\\home/ann/proj\\x"},
                      Case{"/home/ann/proj2/x", "/home/ann/proj2/x"},
                      Case{"/home/ann/proj.old", "/home/ann/proj.old"},
                      Case{"/home/ann/proj:12", "/home/ann/proj:12"},
                      Case{"/mnt/home/ann/proj", "/mnt/home/ann/proj"},
                      Case{"x/home/ann/proj", "x/home/ann/proj"},
                      Case{"\xc3\xa9/home/ann/proj", "\xc3\xa9/home/ann/proj"},
                      Case{"/home/ann/proj/home/ann/proj", "<cwd>/home/ann/proj"},
                      Case{"/home/ann/projx /home/ann/proj", "/home/ann/projx <cwd>"},
                      Case{"", ""}));

TEST(FolderMask, RootsAreNeverMasked) {
    for (const char* root : {"/", "//", "\\", "C:\\", "c:/"}) {
        EXPECT_TRUE(is_root(root)) << root;
        // Masking "/" would otherwise replace separators in unrelated paths.
        EXPECT_EQ(mask("/usr/lib C:\\x", root, "<cwd>"), "/usr/lib C:\\x") << root;
    }
    // A drive without its separator is no root, and neither is the empty text, which mask() has to
    // handle apart from roots.
    for (const char* folder : {"", "C:", "/a", "C:\\a", "a/"})
        EXPECT_FALSE(is_root(folder)) << folder;
}

TEST(FolderMask, EmptyFolderLeavesTextAlone) { EXPECT_EQ(mask("/a /b", "", "<x>"), "/a /b"); }

}  // namespace
