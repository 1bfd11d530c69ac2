/*
 * Decides from a name's first and last characters and its dots whether a class body renames it,
 * and builds the stored name.
 */
#include "source/pure/private_names.hpp"

namespace ts::private_names {

bool is_private(std::string_view name) {
    if (name.size() < 2 || name.compare(0, 2, "__") != 0) return false;
    // Two trailing underscores make a dunder (so are "__" and "___").
    if (name.compare(name.size() - 2, 2, "__") == 0) return false;
    return name.find('.') == std::string_view::npos;
}

std::string mangled(std::string_view class_name, std::string_view name) {
    if (!is_private(name)) return std::string(name);
    std::size_t start = class_name.find_first_not_of('_');
    if (start == std::string_view::npos) return std::string(name);
    std::string result;
    // Class `__Foo` and name `__bar` give start 2 and 1 + 5 - 2 + 5 = 9 bytes, the length of
    // `_Foo__bar`.
    result.reserve(1 + class_name.size() - start + name.size());
    result += '_';
    result += class_name.substr(start);
    result += name;
    return result;
}

}  // namespace ts::private_names
