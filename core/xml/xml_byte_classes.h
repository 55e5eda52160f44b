// The byte classes of the text XML reader, shared by the tokenizer and the
// tree builder's one-pass loop over usual content, so that both take exactly
// the same bytes as names, blanks and character data.
//
// Where the processor has a byte shuffle (SSSE3, looked up once), UTF-8
// beyond ASCII is decoded sixteen bytes at a time with it; where it has
// AVX2, the tree builder finds the ends of texts 32 bytes at a time.
// AllowExtensions turns both off for the tests.
//
// Threading: constant tables, and the switch of AllowExtensions (an atomic
// flag).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/utf8_shuffle.h"

#if COMMON_UTF8_SHUFFLE
#define XML_BYTES_SHUFFLE 1
#else
#define XML_BYTES_SHUFFLE 0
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

#if defined(__SSE2__)
// Bit i set where byte i of the block is no plain value byte: at or below a
// blank, from 80, '<', '&' or a quote.
inline unsigned ValueStops(__m128i block)
{
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    const __m128i markup = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('<')), _mm_cmpeq_epi8(block, _mm_set1_epi8('&'))),
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\''))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, markup))) |
        static_cast<unsigned>(_mm_movemask_epi8(block));
}
#endif

inline bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

#if defined(__SSE2__)
// Stores the sixteen bytes of the block as sixteen units.
inline void WidenSixteen(__m128i block, char16_t* out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(block, _mm_setzero_si128()));
}
#endif

// Whether a byte from 80 is among the eight at `s`.
inline bool HasHighByte(const unsigned char* s)
{
    uint64_t word;
    std::memcpy(&word, s, sizeof word);
    return (word & 0x8080808080808080u) != 0;
}

#if defined(__SSE2__)
// Characters of one and two bytes in any mix (words of Latin-1 letters
// between ASCII, words of Cyrillic or Greek between blanks and marks) from
// the sixteen bytes at `s`, with the byte behind them readable, without a
// branch on each character's length: the units of those that lie within the
// block in front of its first lead of three bytes or more are written at `t`
// (all sixteen slots of room may be written), and the number of bytes they
// take is returned. 0 where there are none (a longer lead first) or where
// one of them breaks the rules of DecodeUtf8, `bad` then the offset of the
// first byte not taken.
inline unsigned DecodeShortSixteen(const unsigned char* s, char16_t* t, unsigned& units, unsigned& bad)
{
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const auto bits = [](__m128i x, int mask, int value) {
        return _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(mask))),
                              _mm_set1_epi8(static_cast<char>(value)));
    };
    // Printable ASCII, TAB, LF and CR; bytes from 80 are negative.
    const __m128i ascii = _mm_or_si128(
        _mm_cmpgt_epi8(c0, _mm_set1_epi8(0x1F)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c0, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(c0, _mm_set1_epi8('\n'))),
                     _mm_cmpeq_epi8(c0, _mm_set1_epi8('\r'))));
    if (_mm_movemask_epi8(ascii) == 0xFFFF) {
        // A block of ASCII, as most of a text with a letter beyond it here
        // and there: widened whole.
        WidenSixteen(c0, t);
        units = 16;
        return 16;
    }
    // Leads of two bytes from C2; continuations; leads from E0 end the run.
    const __m128i lead2 = _mm_andnot_si128(bits(c0, 0x1E, 0x00), bits(c0, 0xE0, 0xC0));
    const __m128i cont0 = bits(c0, 0xC0, 0x80);
    const unsigned longer = static_cast<unsigned>(_mm_movemask_epi8(bits(c0, 0xE0, 0xE0)));
    const unsigned lead2Bits = static_cast<unsigned>(_mm_movemask_epi8(lead2));
    unsigned size = longer != 0 ? static_cast<unsigned>(__builtin_ctz(longer)) : 16;
    if (size == 0) {
        bad = 0;
        return 0;
    }
    // A character that a lead at the block's end starts is left to the next.
    if (size == 16 && (lead2Bits & 0x8000) != 0)
        size = 15;
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
    // A continuation belongs to the lead in front of it; a lead needs one.
    const __m128i good = _mm_or_si128(_mm_or_si128(ascii, _mm_and_si128(cont0, _mm_slli_si128(lead2, 1))),
                                      _mm_and_si128(lead2, bits(c1, 0xC0, 0x80)));
    const unsigned within = (1u << size) - 1;
    const unsigned failed = ~static_cast<unsigned>(_mm_movemask_epi8(good)) & within;
    if (failed != 0) {
        bad = static_cast<unsigned>(__builtin_ctz(failed));
        return 0;
    }
    // Each character's unit where its lead lies: the byte, or the lead's five
    // bits and the continuation's six.
    const __m128i zero = _mm_setzero_si128();
    const auto units16 = [](__m128i lead, __m128i next, __m128i isLead) {
        const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6),
                                         _mm_and_si128(next, _mm_set1_epi16(0x3F)));
        return _mm_or_si128(_mm_andnot_si128(isLead, lead), _mm_and_si128(isLead, two));
    };
    alignas(16) char16_t slots[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(slots),
                    units16(_mm_unpacklo_epi8(c0, zero), _mm_unpacklo_epi8(c1, zero), _mm_unpacklo_epi8(lead2, lead2)));
    _mm_store_si128(reinterpret_cast<__m128i*>(slots + 8),
                    units16(_mm_unpackhi_epi8(c0, zero), _mm_unpackhi_epi8(c1, zero), _mm_unpackhi_epi8(lead2, lead2)));
    // The units side by side.
    const unsigned starts = ~static_cast<unsigned>(_mm_movemask_epi8(cont0)) & within;
    unsigned at = 0;
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i) {
        t[at] = slots[i];
        at += (starts >> i) & 1;
    }
    units = at;
    return size;
}
#endif

#if XML_BYTES_SHUFFLE
// Off only for tests (AllowExtensions).
inline std::atomic<bool> extensionsAllowed{true};

// Whether DecodeUtf8 takes its blocks with the byte shuffle: the processor
// has it and the tests have not turned it off.
inline bool ShuffleInUse()
{
    return Common::Utf8Shuffle::ProcessorHasIt() && extensionsAllowed.load(std::memory_order_relaxed);
}

// Whether the processor has AVX2 (looked up once) and the tests have not
// turned it off.
inline bool Avx2InUse()
{
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return present && extensionsAllowed.load(std::memory_order_relaxed);
}

// Characters of one, two and three bytes in any mix, sixteen bytes at a time
// with the byte shuffle, from `s` on while sixteen bytes are left: each
// block's characters that lie within it whole (up to its first lead of four
// bytes) are checked as masks and their units stored side by side at
// `target`, which moves on (room for one unit a byte, all of which may be
// written). Stops at a block that holds no such character or one that breaks
// the rules of DecodeUtf8 (for the characters one at a time to take or
// refuse); returns where it stopped.
[[gnu::target("ssse3")]] inline const unsigned char*
DecodeShuffleBlocks(const unsigned char* s, const unsigned char* const last, char16_t*& target)
{
    const auto bytes = [](int value) { return _mm_set1_epi8(static_cast<char>(value)); };
    // By the high half of each byte: the length of the character a byte
    // starts (0 for a continuation), and the bits of a lead that the
    // character's value takes.
    const __m128i lengths = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4);
    const __m128i payloadMasks = _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F, 0x3F, 0x3F, 0x3F,
                                               0x1F, 0x1F, 0x0F, 0x07);
    // Bytes that need a closer look, as flags of their high half and of their
    // low half that meet: controls but TAB, LF and CR (1: 00-1F, 2: 10-1F),
    // C0 and C1 (4), E0, ED and EF (8, 16, 32), F0-FF (64).
    constexpr char kLow = 1, kHigh = 2, kOverlong = 4, kE0 = 8, kED = 16, kEF = 32, kFour = 64;
    const __m128i specialHigh = _mm_setr_epi8(kLow, kHigh, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kOverlong, 0, kE0 | kED | kEF,
                                              kFour);
    constexpr char kAny = kHigh | kFour;
    const __m128i specialLow = _mm_setr_epi8(kAny | kLow | kOverlong | kE0, kAny | kLow | kOverlong, kAny | kLow,
                                             kAny | kLow, kAny | kLow, kAny | kLow, kAny | kLow, kAny | kLow,
                                             kAny | kLow, kAny, kAny, kAny | kLow, kAny | kLow, kAny | kED, kAny | kLow,
                                             kAny | kLow | kEF);
    const __m128i zero = _mm_setzero_si128();
    char16_t* t = target;
    while (last - s >= 16) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(c0, 4), bytes(0x0F));
        const __m128i special = _mm_and_si128(_mm_shuffle_epi8(specialHigh, high),
                                              _mm_shuffle_epi8(specialLow, _mm_and_si128(c0, bytes(0x0F))));
        const unsigned specialBits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(special, zero)));
        if ((specialBits | static_cast<unsigned>(_mm_movemask_epi8(c0))) == 0) {
            // ASCII: widened whole.
            WidenSixteen(c0, t);
            t += 16;
            s += 16;
            continue;
        }
        // A character that runs beyond the block is the next one's: found
        // from the block's last two bytes read on their own, so that the
        // next block's place does not wait for the masks.
        unsigned size = s[15] >= 0xC0 ? 15 : s[14] >= 0xE0 ? 14 : 16;
        const __m128i length = _mm_shuffle_epi8(lengths, high);
        const __m128i c1 = _mm_srli_si128(c0, 1);
        const __m128i c2 = _mm_srli_si128(c0, 2);
        if (specialBits != 0) {
            const auto flagged = [&](char flag) {
                return static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(special, bytes(flag)), bytes(flag))));
            };
            // Up to the first lead of four bytes (or none that is one).
            const unsigned fours = flagged(kFour);
            if (fours != 0)
                size = std::min(size, static_cast<unsigned>(__builtin_ctz(fours)));
            const unsigned taken = (1u << size) - 1;
            // Controls, C0 and C1; E0 before 80-9F (overlong), ED before
            // A0-BF (surrogates), EF BF before BE or BF (U+FFFE, U+FFFF).
            const __m128i secondHigh = _mm_cmpeq_epi8(_mm_and_si128(c1, bytes(0x20)), bytes(0x20));
            const unsigned refused = (flagged(kLow) | flagged(kHigh) | flagged(kOverlong) |
                                      (flagged(kE0) & ~static_cast<unsigned>(_mm_movemask_epi8(secondHigh))) |
                                      (flagged(kED) & static_cast<unsigned>(_mm_movemask_epi8(secondHigh))) |
                                      (flagged(kEF) &
                                       static_cast<unsigned>(_mm_movemask_epi8(
                                           _mm_and_si128(_mm_cmpeq_epi8(c1, bytes(0xBF)),
                                                         _mm_cmpeq_epi8(_mm_or_si128(c2, bytes(1)), bytes(0xBF))))))) &
                taken;
            if (size == 0 || refused != 0)
                break;
        }
        // A continuation where a lead in front asks for one, and only there,
        // throughout the block: so the characters taken, those in front of
        // `size` (a lead), end in front of it. (A fault behind them leaves
        // the block to the characters one at a time all the same.)
        const __m128i continuation = _mm_cmpeq_epi8(length, zero);
        const __m128i expected = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(_mm_slli_si128(length, 1), bytes(1)),
                                                           _mm_subs_epu8(_mm_slli_si128(length, 2), bytes(2))),
                                              _mm_subs_epu8(_mm_slli_si128(length, 3), bytes(3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_cmpeq_epi8(expected, zero), continuation)) != 0)
            break;
        const unsigned continuationBits = static_cast<unsigned>(_mm_movemask_epi8(continuation));
        const unsigned within = (1u << size) - 1;
        // Each character's value at its last byte, as low and high bytes:
        // the payload of that byte, and those of the one or two bytes in
        // front where they belong to the same character.
        const __m128i payload = _mm_and_si128(c0, _mm_shuffle_epi8(payloadMasks, high));
        const __m128i payload1 = _mm_and_si128(_mm_slli_si128(payload, 1), continuation);
        const __m128i payload2 = _mm_and_si128(_mm_slli_si128(payload, 2),
                                               _mm_and_si128(continuation, _mm_slli_si128(continuation, 1)));
        const __m128i low = _mm_or_si128(payload, _mm_slli_epi16(_mm_and_si128(payload1, bytes(0x03)), 6));
        const __m128i highByte = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(payload1, 2), bytes(0x3F)),
                                              _mm_and_si128(_mm_slli_epi16(payload2, 4), bytes(0xF0)));
        // The last byte of each character: the one in front of a byte that
        // is no continuation, and the block's last byte taken.
        const unsigned keep = (((~continuationBits & 0xFFFF) >> 1) | 0x8000 >> (16 - size)) & within;
        Common::Utf8Shuffle::StoreSelectedUnits(t, _mm_unpacklo_epi8(low, highByte), keep & 0xFF);
        Common::Utf8Shuffle::StoreSelectedUnits(t, _mm_unpackhi_epi8(low, highByte), keep >> 8);
        s += size;
    }
    target = t;
    return s;
}

// Turns the paths for the byte shuffle and AVX2 off or on again (for the
// tests): off, the readers take what SSE2 alone gives.
inline void AllowExtensions(bool allowed)
{
    extensionsAllowed.store(allowed, std::memory_order_relaxed);
}
#else
inline bool ShuffleInUse()
{
    return false;
}
inline bool Avx2InUse()
{
    return false;
}
inline void AllowExtensions(bool)
{
}
#endif

// Converts character data from `p` up to `last` into UTF-16 units at
// `target` (room for one unit a byte, all of which it may write, beyond
// the units it gives too), moving both on. Strict UTF-8: no
// overlong forms, no surrogates, no U+FFFE/U+FFFF, no control characters
// but TAB, LF and CR. Stops at the first byte that breaks these rules (`p`
// then stands on it) or at `last`.
inline void DecodeUtf8(const unsigned char*& p, const unsigned char* const last, char16_t*& target)
{
    const unsigned char* s = p;
    char16_t* t = target;
    [[maybe_unused]] const bool shuffle = ShuffleInUse();
    // Where the characters break the rules or end.
    const auto finish = [&] {
        p = s;
        target = t;
    };
    while (s < last) {
#if defined(__SSE2__)
        // ASCII sixteen bytes at a time, printable or TAB, LF and CR (lines
        // of text): each block is widened whole into the room (one unit a
        // byte), and the units up to its first other byte are kept, so that
        // the ASCII between the letters of a text in another script goes by
        // blocks too.
        while (last - s >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i control = _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)); // also every byte from 80
            const __m128i allowed = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))),
                _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')));
            const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(allowed, control)));
            WidenSixteen(chunk, t);
            if (others == 0) {
                // A whole block: the next one's place does not wait for this
                // one's classes.
                t += 16;
                s += 16;
                continue;
            }
            const unsigned run = static_cast<unsigned>(__builtin_ctz(others));
            t += run;
            s += run;
            break;
        }
#endif
        // Eight printable ASCII bytes (20-7F) at a time: they widen unchanged.
        while (last - s >= 8) {
            uint64_t word;
            std::memcpy(&word, s, sizeof word);
            constexpr uint64_t kHigh = 0x8080808080808080u;
            if (((word | (word - 0x2020202020202020u)) & kHigh) != 0)
                break;
            for (int i = 0; i < 8; ++i)
                t[i] = s[i];
            t += 8;
            s += 8;
        }
        // Then one character at a time: text in another script (its words
        // with the blanks and marks between them) stays here until four
        // ASCII bytes come in a row, which go back to the blocks while the
        // input holds one.
        unsigned asciiInRow = 0;
#if defined(__SSE2__)
        const unsigned char* blocked = s;
#endif
        while (s < last) {
            const unsigned char c = *s;
            if (c < 0x80) {
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    return finish();
                *t++ = c;
                ++s;
                if (++asciiInRow >= 4 && last - s >= 16)
                    break;
                continue;
            }
            asciiInRow = 0;
#if XML_BYTES_SHUFFLE
            // With the byte shuffle, characters of up to three bytes in any
            // mix and ASCII between them go by blocks to the end of the text
            // or a block that they cannot take, whose characters then go one
            // at a time.
            if (shuffle && s >= blocked && last - s >= 16) {
                const unsigned char* const from = s;
                s = DecodeShuffleBlocks(s, last, t);
                if (s == from)
                    blocked = s + 1;
                if (s == last || *s < 0x80)
                    continue;
            }
#endif
#if defined(__SSE2__)
            // Without it, letters of one and two bytes by blocks where
            // another such letter follows within eight bytes (a letter here
            // and there in ASCII goes quicker one at a time), unless a block
            // stopped within reach (letters of three bytes have their own
            // loop).
            if (!shuffle && s >= blocked && c < 0xE0 && last - s >= 17 && HasHighByte(s + 2)) {
                while (last - s >= 17) {
                    unsigned units = 0;
                    unsigned bad = 0;
                    const unsigned taken = DecodeShortSixteen(s, t, units, bad);
                    if (taken == 0) {
                        blocked = s + bad + 1;
                        break;
                    }
                    s += taken;
                    t += units;
                    // A block of fewer than two such letters: ASCII again,
                    // or letters here and there, quicker one at a time.
                    if (taken - units < 2)
                        break;
                }
                if (s == last || *s < 0x80)
                    continue;
            }
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if defined(__SSE2__)
            // Eight characters of two bytes each from one sixteen-byte load,
            // in the lanes of sixteen bits as the words below take four.
            while (last - s >= 16) {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                const __m128i form = _mm_cmpeq_epi16(_mm_and_si128(chunk, _mm_set1_epi16(static_cast<short>(0xC0E0))),
                                                     _mm_set1_epi16(static_cast<short>(0x80C0)));
                const __m128i overlong = _mm_cmpeq_epi16(_mm_and_si128(chunk, _mm_set1_epi16(0x001E)),
                                                         _mm_setzero_si128());
                if (_mm_movemask_epi8(_mm_andnot_si128(overlong, form)) != 0xFFFF)
                    break;
                const __m128i units = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(chunk, _mm_set1_epi16(0x001F)), 6),
                                                   _mm_and_si128(_mm_srli_epi16(chunk, 8), _mm_set1_epi16(0x003F)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(t), units);
                t += 8;
                s += 16;
            }
#endif
            // Four characters of two bytes each (most letters of Latin,
            // Greek, Cyrillic, Hebrew, Arabic) from one eight-byte load:
            // each pair, a lead from C2 and a continuation, read as a
            // little-endian unit is the character's bits spread out.
            while (last - s >= 8) {
                uint64_t word;
                std::memcpy(&word, s, sizeof word);
                constexpr uint64_t kPairBits = 0xC0E0C0E0C0E0C0E0u;
                constexpr uint64_t kPairForm = 0x80C080C080C080C0u;
                constexpr uint64_t kLeadHigh = 0x001E001E001E001Eu; // a lead of C0 or C1 has none
                constexpr uint64_t kLaneTop = 0x8000800080008000u;
                if ((word & kPairBits) != kPairForm ||
                    (((word & kLeadHigh) + 0x7FFF7FFF7FFF7FFFu) & kLaneTop) != kLaneTop)
                    break;
                const uint64_t units = ((word & 0x001F001F001F001Fu) << 6) | ((word >> 8) & 0x003F003F003F003Fu);
                std::memcpy(t, &units, sizeof units);
                t += 4;
                s += 8;
            }
            if (s == last || *s < 0x80)
                continue;
#endif
            // Characters of three bytes in a row (most of CJK, and marks such
            // as quotes and dashes): those within the rules taken at once; an
            // overlong form, a surrogate or U+FFFE/U+FFFF is left to the
            // checks below.
            if ((*s & 0xF0) == 0xE0) {
                while (last - s >= 3 && (s[0] & 0xF0) == 0xE0 && IsContinuation(s[1]) && IsContinuation(s[2])) {
                    const auto unit = static_cast<char16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) |
                                                            (s[2] & 0x3F));
                    if (unit < 0x800 || (unit & 0xF800) == 0xD800 || unit >= 0xFFFE)
                        break;
                    *t++ = unit;
                    s += 3;
                }
                if (s == last || *s < 0x80)
                    continue;
            }
            const unsigned char lead = *s;
            const size_t available = static_cast<size_t>(last - s);
            if (lead < 0xE0) {
                if (lead < 0xC2 || available < 2 || !IsContinuation(s[1]))
                    return finish();
                *t++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (s[1] & 0x3F));
                s += 2;
                continue;
            }
            if (lead < 0xF0) {
                const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
                const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
                if (available < 3 || s[1] < low || s[1] > high || !IsContinuation(s[2]))
                    return finish();
                if (lead == 0xEF && s[1] == 0xBF && s[2] >= 0xBE)
                    return finish();
                *t++ = static_cast<char16_t>(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
                s += 3;
                continue;
            }
            if (lead > 0xF4)
                return finish();
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (available < 4 || s[1] < low || s[1] > high || !IsContinuation(s[2]) || !IsContinuation(s[3]))
                return finish();
            const uint32_t value = (static_cast<uint32_t>(lead & 0x07) << 18) | ((s[1] & 0x3F) << 12) |
                ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
            *t++ = static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10));
            *t++ = static_cast<char16_t>(0xDC00 | (value & 0x3FF));
            s += 4;
        }
    }
    finish();
}

} // namespace XmlBytes
