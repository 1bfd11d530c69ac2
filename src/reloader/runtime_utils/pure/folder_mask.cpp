#include "runtime_utils/pure/folder_mask.hpp"

namespace ts::folder_mask {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// A character that can belong to a path component name. Bytes of multi-byte
// UTF-8 sequences count as such: a folder glued to a non-ASCII letter is part
// of a longer name.
bool is_name_char(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_':
        case '-':
        case '.':
        case '~':
        case '$':
        case '+':
        case '@':
        case '%':
            return true;
        default:
            return false;
    }
}

bool starts_path(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    char before = text[at - 1];
    return !is_separator(before) && !is_name_char(before);
}

bool ends_path(std::string_view text, std::size_t end) {
    if (end == text.size()) return true;
    char after = text[end];
    return is_separator(after) || is_quote(after) || is_space(after);
}

}  // namespace

bool is_root(std::string_view folder) noexcept {
    // A drive root ("C:\", "C:/") is the drive letter, a colon and separators.
    if (folder.size() >= 2 && folder[1] == ':' &&
        ((folder[0] >= 'a' && folder[0] <= 'z') || (folder[0] >= 'A' && folder[0] <= 'Z'))) {
        folder.remove_prefix(2);
        if (folder.empty()) return false;  // "C:" is the drive's current folder
    }
    if (folder.empty()) return false;
    for (char c : folder) {
        if (!is_separator(c)) return false;
    }
    return true;
}

std::string mask(std::string_view text, std::string_view folder, std::string_view marker) {
    if (folder.empty() || is_root(folder)) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(folder, from);
        if (at == std::string_view::npos) break;
        std::size_t end = at + folder.size();
        if (starts_path(text, at) && ends_path(text, end)) {
            result.append(text.substr(copied, at - copied));
            result.append(marker);
            copied = end;
            from = end;
        } else {
            from = at + 1;
        }
    }
    result.append(text.substr(copied));
    return result;
}

}  // namespace ts::folder_mask
