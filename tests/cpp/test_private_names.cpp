// Private names of class bodies: stored as the compiler stores them (each
// expected name below is what CPython 3.11 puts in the class's namespace).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "source/pure/private_names.hpp"

namespace {

using ts::private_names::mangled;

struct Case {
    const char* class_name;
    const char* name;
    const char* stored;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.class_name << '.' << c.name; }

class Mangled : public ::testing::TestWithParam<Case> {};

TEST_P(Mangled, AsTheCompilerStoresIt) {
    EXPECT_EQ(mangled(GetParam().class_name, GetParam().name), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    ClassBodies, Mangled,
    ::testing::Values(Case{"A", "__x", "_A__x"}, Case{"A", "__x_", "_A__x_"},
                      Case{"A", "___x", "_A___x"}, Case{"A", "__x__", "__x__"},
                      Case{"A", "__", "__"}, Case{"A", "___", "___"}, Case{"A", "_x", "_x"},
                      Case{"A", "x", "x"}, Case{"A", "__a.b", "__a.b"}, Case{"_A", "__x", "_A__x"},
                      Case{"__A", "__x", "_A__x"}, Case{"A_", "__x", "_A___x"},
                      Case{"__", "__x", "__x"}, Case{"_", "__x", "__x"},
                      Case{"\xc3\x9cn", "__\xc3\x9f", "_\xc3\x9cn__\xc3\x9f"}));

}  // namespace
