// Glob matching of whole paths, without Python: the watcher hands in texts
// as code points (Python's str, lone surrogates included) and asks whether a
// path matches a glob.
//
// The notation, case-sensitive:
// - a component that is exactly `**` matches zero or more whole components;
// - within one component `*` matches any run of characters, `?` one
//   character, `[abc]`, `[a-z]` and `[!abc]` one character of (or not of) the
//   set; none of them ever crosses a separator. A `**` inside a component
//   (".**") acts like `*`. A `]` right after `[` or `[!` belongs to the set;
//   a `[` without its closing `]` is an ordinary character.
// - the whole path must match: the glob's last component matches the path's
//   last component, so a glob naming a folder matches the folder and not what
//   is inside it, unless it ends with `**`.
// Empty components and "." components are dropped from both texts, so a
// trailing separator and a doubled one are allowed, as pathlib writes paths.
//
// Matching is the classic wildcard walk with one backtrack point, done twice:
// over the components, where `**` is the star and every other component
// matches exactly one path component, and inside a component, where `*` is
// the star and every other token matches one character. With tokens that
// match exactly one element each, resuming from the latest star is enough,
// so the cost is bounded by the product of the lengths, never exponential.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ts::glob {

// One compiled glob. Cheap to copy; immutable after construction.
class Pattern {
public:
    Pattern(std::u32string_view glob, char32_t separator = U'/');

    bool matches(std::u32string_view path) const;
    // The path already split (see split_path), for testing one path against
    // many patterns.
    bool matches_parts(const std::vector<std::u32string_view>& parts) const;

private:
    struct Token {
        enum Kind { literal, any_one, any_run, set } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    };
    struct Component {
        bool globstar = false;
        std::vector<Token> tokens;
    };

    static Component compile_component(std::u32string_view text);
    static bool token_matches(const Token& token, char32_t ch);
    static bool component_matches(const Component& component, std::u32string_view text);

    std::vector<Component> components_;
    char32_t separator_;
};

// The non-empty, non-"." components of `path`, as views into it.
std::vector<std::u32string_view> split_path(std::u32string_view path, char32_t separator = U'/');

}  // namespace ts::glob
