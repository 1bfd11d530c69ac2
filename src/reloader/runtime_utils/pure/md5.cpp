#include "runtime_utils/pure/md5.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ts::md5 {

namespace {

constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The RFC's table: the integer part of |sin(i + 1)| * 2^32, which a double
// gives exactly for these 64 values.
const std::array<std::uint32_t, 64>& sines() {
    static const std::array<std::uint32_t, 64> table = [] {
        std::array<std::uint32_t, 64> values{};
        for (int i = 0; i < 64; ++i) {
            values[static_cast<std::size_t>(i)] =
                static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
        }
        return values;
    }();
    return table;
}

std::uint32_t rotate_left(std::uint32_t value, std::uint32_t count) {
    return (value << count) | (value >> (32 - count));
}

// One of the 64 steps, with its round's function, word and shift known at
// compile time: a loop choosing them at run time (three branches and a
// modulo per step) cost three times as much, and the disk cache hashes
// every module's text whenever its key is made, a reload's new text too.
template <int I>
inline void step(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                 const std::uint32_t* words, const std::uint32_t* k) {
    constexpr int g = I < 16   ? I
                      : I < 32 ? (5 * I + 1) % 16
                      : I < 48 ? (3 * I + 5) % 16
                               : (7 * I) % 16;
    std::uint32_t f;
    if constexpr (I < 16) {
        f = (b & c) | (~b & d);
    } else if constexpr (I < 32) {
        f = (d & b) | (~d & c);
    } else if constexpr (I < 48) {
        f = b ^ c ^ d;
    } else {
        f = c ^ (b | ~d);
    }
    f = f + a + k[I] + words[g];
    a = d;
    d = c;
    c = b;
    b = b + rotate_left(f, kShift[I]);
}

template <int... I>
inline void all_steps(std::integer_sequence<int, I...>, std::uint32_t& a, std::uint32_t& b,
                      std::uint32_t& c, std::uint32_t& d, const std::uint32_t* words,
                      const std::uint32_t* k) {
    (step<I>(a, b, c, d, words, k), ...);
}

void add_block(std::uint32_t state[4], const unsigned char* bytes, const std::uint32_t* k) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* at = bytes + 4 * i;
        words[i] = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                   static_cast<std::uint32_t>(at[2]) << 16 |
                   static_cast<std::uint32_t>(at[3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    all_steps(std::make_integer_sequence<int, 64>{}, a, b, c, d, words, k);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

std::string hex_digest(const unsigned char* data, std::size_t size) {
    std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const std::uint32_t* k = sines().data();
    std::size_t whole = size / 64;
    for (std::size_t i = 0; i < whole; ++i) add_block(state, data + 64 * i, k);
    // The rest, the 0x80 marker, zeros and the length in bits: one block or two.
    unsigned char tail[128] = {};
    std::size_t rest = size % 64;
    if (rest != 0) std::memcpy(tail, data + 64 * whole, rest);
    tail[rest] = 0x80;
    std::size_t tail_size = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_size - 8 + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(bits >> (8 * i));
    add_block(state, tail, k);
    if (tail_size == 128) add_block(state, tail + 64, k);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (std::uint32_t word : state) {
        for (int i = 0; i < 4; ++i) {
            unsigned char byte = static_cast<unsigned char>(word >> (8 * i));
            hex.push_back(kDigits[byte >> 4]);
            hex.push_back(kDigits[byte & 0xf]);
        }
    }
    return hex;
}

}  // namespace ts::md5
