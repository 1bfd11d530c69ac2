#include "watch/pure/event_merge.hpp"

#include <cmath>
#include <unordered_map>

namespace ts::event_merge {

std::vector<Group> group_by_path(const std::vector<EventFacts>& batch) {
    std::vector<Group> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto [found, added] = index.try_emplace(batch[i].path, groups.size());
        if (added) groups.push_back(Group{batch[i].path, {}});
        groups[found->second].members.push_back(i);
    }
    return groups;
}

bool has_py_suffix(std::string_view path, char separator) {
    std::size_t cut = path.rfind(separator);
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    return name.substr(dot) == ".py";
}

std::string Digest::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[15 - i] = digits[(high >> (4 * i)) & 0xF];
        text[31 - i] = digits[(low >> (4 * i)) & 0xF];
    }
    return text;
}

namespace {

// FNV-1a with the 128-bit parameters: simple, no tables, and wide enough that
// two different texts of one file never meet by chance.
class Fnv128 {
public:
    void add(unsigned char byte) {
        state_ ^= byte;
        state_ *= prime();
    }
    void add(std::string_view bytes) {
        for (char ch : bytes) add(static_cast<unsigned char>(ch));
    }
    Digest digest() const {
        return Digest{static_cast<std::uint64_t>(state_ >> 64), static_cast<std::uint64_t>(state_)};
    }

private:
    // GCC's 128-bit integer; __extension__ keeps -Wpedantic quiet about it.
    __extension__ typedef unsigned __int128 u128;
    static u128 prime() { return (u128(1) << 88) + 0x13B; }
    u128 state_ = (u128(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

// Decodes the code point at `at` of valid UTF-8 and its length.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (char32_t(lead & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    }
    if (lead < 0xF0) {
        length = 3;
        return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(at + 1) & 0x3F) << 6) |
               (byte(at + 2) & 0x3F);
    }
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(byte(at + 1) & 0x3F) << 12) |
           (char32_t(byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F);
}

// str.isspace on CPython 3.11: bidirectional classes WS, B and S, or
// category Zs.
bool is_space(char32_t ch) {
    switch (ch) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return ch >= 0x2000 && ch <= 0x200A;
    }
}

// The start of the first and the end of the last non-space character.
std::pair<std::size_t, std::size_t> stripped_bounds(std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        char32_t ch = code_point_at(text, at, length);
        if (!is_space(ch)) {
            if (begin == text.size()) begin = at;
            end = at + length;
        }
        at += length;
    }
    if (begin == text.size()) return {0, 0};
    return {begin, end};
}

}  // namespace

Digest digest_of(std::string_view data) {
    Fnv128 hash;
    hash.add(data);
    return hash.digest();
}

Digest stripped_text_digest(std::string_view utf8) {
    // "\r" and "\n" are both whitespace, so stripping first and translating
    // line ends afterwards gives the text that reading and stripping give.
    auto [begin, end] = stripped_bounds(utf8);
    std::string_view kept = utf8.substr(begin, end - begin);
    Fnv128 hash;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        char ch = kept[i];
        if (ch == '\r') {
            hash.add('\n');
            if (i + 1 < kept.size() && kept[i + 1] == '\n') ++i;
        } else {
            hash.add(static_cast<unsigned char>(ch));
        }
    }
    return hash.digest();
}

bool within_grace(double earlier_arrival, double later_arrival, double grace) {
    return std::fabs(later_arrival - earlier_arrival) <= grace;
}

}  // namespace ts::event_merge
