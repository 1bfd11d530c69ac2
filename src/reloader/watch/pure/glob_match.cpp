/*
 * Turns a glob into components of tokens once, at construction, and then tests paths against that
 * compiled form without changing it. Glob and path go through the same splitting, so both lose the
 * same empty and "." parts before they are compared. A single walk template does the matching at
 * two levels: the outer run steps over path components and, for each one that is not a globstar,
 * starts an inner run over its characters.
 */
#include "watch/pure/glob_match.hpp"

namespace ts::glob {

// The parts point into the caller's text, which must outlive them. "/a//./b/" gives "a" and "b";
// an empty text gives no parts.
std::vector<std::u32string_view> split_path(std::u32string_view path, char32_t separator) {
    std::vector<std::u32string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(separator, start);
        if (end == std::u32string_view::npos) end = path.size();
        std::u32string_view part = path.substr(start, end - start);
        if (!part.empty() && part != U".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

Pattern::Pattern(std::u32string_view glob, char32_t separator) : separator_(separator) {
    for (std::u32string_view part : split_path(glob, separator)) {
        components_.push_back(compile_component(part));
    }
}

Pattern::Component Pattern::compile_component(std::u32string_view text) {
    Component component;
    if (text == U"**") {
        component.globstar = true;
        return component;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t ch = text[i];
        // `kind` has no default, so each branch below must set it before the token is stored.
        Token token;
        if (ch == U'*') {
            // A run of stars is one star: ".**" is ".*".
            if (!component.tokens.empty() && component.tokens.back().kind == Token::any_run)
                continue;
            token.kind = Token::any_run;
        } else if (ch == U'?') {
            token.kind = Token::any_one;
        } else if (ch == U'[') {
            std::size_t j = i + 1;
            bool negated = j < text.size() && text[j] == U'!';
            if (negated) ++j;
            // The first character of a set may be "]" itself.
            std::size_t first = j;
            if (j < text.size() && text[j] == U']') ++j;
            while (j < text.size() && text[j] != U']') ++j;
            if (j >= text.size()) {
                // `i` stays on the bracket, so the characters after it are compiled on their own:
                // in "[*" the star is still a wildcard.
                token.kind = Token::literal;  // no closing bracket: a plain "["
                token.ch = ch;
            } else {
                token.kind = Token::set;
                token.negated = negated;
                for (std::size_t k = first; k < j; ++k) {
                    // A dash makes a range only with a character after it inside the set: "[a-z]"
                    // is one range, while "[a-]" holds "a" and "-" singly.
                    if (k + 2 < j && text[k + 1] == U'-') {
                        token.ranges.emplace_back(text[k], text[k + 2]);
                        k += 2;
                    } else {
                        token.ranges.emplace_back(text[k], text[k]);
                    }
                }
                i = j;
            }
        } else {
            token.kind = Token::literal;
            token.ch = ch;
        }
        component.tokens.push_back(std::move(token));
    }
    return component;
}

bool Pattern::token_matches(const Token& token, char32_t ch) {
    switch (token.kind) {
        case Token::literal:
            return token.ch == ch;
        case Token::any_one:
            return true;
        case Token::set: {
            bool inside = false;
            for (const auto& [low, high] : token.ranges) {
                if (low <= ch && ch <= high) {
                    inside = true;
                    break;
                }
            }
            return inside != token.negated;
        }
        // The walk tests for a star before it asks for a match, so a star token does not get here.
        case Token::any_run:
            break;
    }
    return false;
}

namespace {

// The wildcard walk both levels share: `tokens` tokens against `items`
// items, where is_star(t) tells a star token (any run of items, none
// included) and matches(t, i) whether the other token t matches item i.
template <class IsStar, class Matches>
bool wildcard_walk(std::size_t tokens, std::size_t items, IsStar is_star, Matches matches) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t t = 0, i = 0;
    std::size_t star = none, resume = 0;
    while (i < items) {
        if (t < tokens && is_star(t)) {
            star = t++;
            resume = i;
        } else if (t < tokens && matches(t, i)) {
            ++t;
            ++i;
        } else if (star != none) {
            // The latest star takes one more item and the tokens after it start over. With "*ab"
            // on "aab", "b" fails at index 1, so `resume` becomes 1 and "ab" then matches from
            // there.
            t = star + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    while (t < tokens && is_star(t)) ++t;
    // Tokens left once the items run out must all be stars: "a*" matches "a", "a?" does not.
    return t == tokens;
}

}  // namespace

bool Pattern::component_matches(const Component& component, std::u32string_view text) {
    const auto& tokens = component.tokens;
    return wildcard_walk(
        tokens.size(), text.size(), [&](std::size_t t) { return tokens[t].kind == Token::any_run; },
        [&](std::size_t t, std::size_t c) { return token_matches(tokens[t], text[c]); });
}

bool Pattern::matches(std::u32string_view path) const {
    return matches_parts(split_path(path, separator_));
}

bool Pattern::matches_parts(const std::vector<std::u32string_view>& parts) const {
    return wildcard_walk(
        components_.size(), parts.size(), [&](std::size_t g) { return components_[g].globstar; },
        [&](std::size_t g, std::size_t p) { return component_matches(components_[g], parts[p]); });
}

}  // namespace ts::glob
