// The byte classes of the text XML reader, shared by the tokenizer and the
// tree builder's one-pass loop over usual content, so that both take exactly
// the same bytes as names, blanks and character data.
//
// Threading: constant tables only.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace XmlBytes {

constexpr uint8_t kWhite = 0x01;      // 09 0A 0D 20
constexpr uint8_t kNameStart = 0x02;  // : A-Z _ a-z
constexpr uint8_t kNameChar = 0x04;   // name start, - . 0-9
constexpr uint8_t kContentRun = 0x08; // 21-25 27-3B 3D-FF
constexpr uint8_t kMarkupSkip = 0x10; // 09 0A 0D 20-FF: comment, PI and DOCTYPE bodies
constexpr uint8_t kCdataRun = 0x20;   // 20-FF
constexpr uint8_t kPlainValue = 0x40; // content run below 80 but the quotes: a plain attribute value

constexpr std::array<uint8_t, 256> MakeByteClasses()
{
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t flags = 0;
        const bool white = b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20;
        const bool nameStart = b == ':' || b == '_' || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (white)
            flags |= kWhite;
        if (nameStart)
            flags |= kNameStart | kNameChar;
        if (b == '-' || b == '.' || (b >= '0' && b <= '9'))
            flags |= kNameChar;
        if (b > 0x20 && b != '&' && b != '<')
            flags |= kContentRun;
        if (b > 0x20 && b < 0x80 && b != '&' && b != '<' && b != '"' && b != '\'')
            flags |= kPlainValue;
        if (white || b >= 0x20)
            flags |= kMarkupSkip;
        if (b >= 0x20)
            flags |= kCdataRun;
        table[b] = flags;
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

inline bool Is(unsigned char byte, uint8_t mask)
{
    return (kByteClass[byte] & mask) != 0;
}

#if defined(__SSE2__)
// Bit i set where byte i of the block ends a run of content: at or below a
// blank, '<' or '&'.
inline unsigned ContentStops(__m128i block)
{
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('<')),
                                        _mm_cmpeq_epi8(block, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, markup)));
}
#endif

} // namespace XmlBytes
