// The name under which a class stores a member the source calls by a
// private name, without Python.
//
// In the body of `class A:` the compiler stores (and `self.__helper` looks
// up) `__helper` as `_A__helper`: a name with two leading underscores and
// not two trailing ones, and without a dot, gets "_" and the class name,
// without the class name's leading underscores, in front. A class whose
// name is made only of underscores mangles nothing. This is CPython's
// _Py_Mangle (Python/compile.c). The source model names a member as the
// source writes it; the live class holds it under the mangled name, so
// whatever pairs the two, or binds a member on a live class, goes through
// here.
//
// Names are UTF-8: the underscores and dots the rule reads are single
// bytes that never occur inside a longer character.
#pragma once

#include <string>
#include <string_view>

namespace ts::private_names {

// Whether a class body stores `name` under another name.
bool is_private(std::string_view name);

// `name` as the body of class `class_name` stores it: mangled when it is
// private and the class name is not all underscores, else `name` itself.
std::string mangled(std::string_view class_name, std::string_view name);

}  // namespace ts::private_names
