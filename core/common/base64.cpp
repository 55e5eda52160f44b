#include "core/common/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace Common {

namespace {

// The two characters of every 12-bit value in the standard alphabet: a
// group of three bytes is two lookups.
constexpr auto kStandardPairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (size_t i = 0; i < 4096; ++i) {
        pairs[2 * i] = kStandardBase64Alphabet[i >> 6];
        pairs[2 * i + 1] = kStandardBase64Alphabet[i & 0x3F];
    }
    return pairs;
}();

// The four characters of a 24-bit group.
template <bool Standard>
inline void PutGroup(char* out, uint32_t group, const char* alphabet)
{
    if constexpr (Standard) {
        std::memcpy(out, &kStandardPairs[2 * (group >> 12)], 2);
        std::memcpy(out + 2, &kStandardPairs[2 * (group & 0xFFF)], 2);
    } else {
        const char text[4] = {alphabet[group >> 18], alphabet[group >> 12 & 0x3F], alphabet[group >> 6 & 0x3F],
                              alphabet[group & 0x3F]};
        std::memcpy(out, text, 4);
    }
}

// The whole groups of [in, end): two groups from one 8-byte load while that
// stays within the bytes, then group by group. `in` is left at the rest.
template <bool Standard>
char* PutWholeGroups(char* out, const uint8_t*& in, const uint8_t* end, const char* alphabet)
{
    while (end - in >= 8) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word); // the first byte on top
        PutGroup<Standard>(out, static_cast<uint32_t>(word >> 40), alphabet);
        PutGroup<Standard>(out + 4, static_cast<uint32_t>(word >> 16) & 0xFFFFFF, alphabet);
        in += 6;
        out += 8;
    }
    while (end - in >= 3) {
        PutGroup<Standard>(out, uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2], alphabet);
        in += 3;
        out += 4;
    }
    return out;
}

} // namespace

char* EncodeBase64(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet, bool fill)
{
    const uint8_t* in = begin;
    out = alphabet == kStandardBase64Alphabet ? PutWholeGroups<true>(out, in, end, alphabet)
                                              : PutWholeGroups<false>(out, in, end, alphabet);
    const auto rest = end - in;
    if (rest == 1) {
        *out++ = alphabet[in[0] >> 2];
        *out++ = alphabet[(in[0] & 0x03) << 4];
        if (fill) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (rest == 2) {
        *out++ = alphabet[in[0] >> 2];
        *out++ = alphabet[(in[0] & 0x03) << 4 | in[1] >> 4];
        *out++ = alphabet[(in[1] & 0x0F) << 2];
        if (fill)
            *out++ = '=';
    }
    return out;
}

} // namespace Common
