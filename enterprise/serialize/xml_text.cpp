#include "enterprise/serialize/xml_text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The byte shuffle is taken where the processor has it (checked at run time).
#if defined(__SSE2__) && defined(__GNUC__)
#include <tmmintrin.h>
#define OBJPATCHER_XML_TEXT_SHUFFLE 1
#else
#define OBJPATCHER_XML_TEXT_SHUFFLE 0
#endif

#include "core/common/assertion.h"
#include "core/common/utf8_shuffle.h"

namespace Serialization::Detail {

namespace {

// One character of the text. `unit` marks a UTF-16 unit that is no character
// on its own (a lone surrogate, U+FFFE, U+FFFF): it is always a reference.
struct Character
{
    uint32_t value;
    bool unit;
};

inline Character NextCharacter(const char*& position, const char*)
{
    return Character{static_cast<unsigned char>(*position++), false};
}

inline Character NextCharacter(const char16_t*& position, const char16_t* end)
{
    uint32_t first = *position++;
    if (first >= 0xD800 && first <= 0xDBFF && position != end && *position >= 0xDC00 && *position <= 0xDFFF) {
        uint32_t second = *position++;
        return Character{0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), false};
    }
    bool unit = (first >= 0xD800 && first <= 0xDFFF) || first == 0xFFFE || first == 0xFFFF;
    return Character{first, unit};
}

inline size_t Utf8Length(uint32_t value)
{
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

inline size_t DecimalLength(uint32_t value)
{
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

inline char* PutUtf8(char* out, uint32_t value)
{
    if (value < 0x80) {
        *out++ = static_cast<char>(value);
    } else if (value < 0x800) {
        *out++ = static_cast<char>(0xC0 | (value >> 6));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (value >> 12));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (value >> 18));
        *out++ = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    }
    return out;
}

inline char* PutReference(char* out, uint32_t value)
{
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    *out++ = '&';
    *out++ = '#';
    while (count != 0)
        *out++ = digits[--count];
    *out++ = ';';
    return out;
}

inline char* PutLiteral(char* out, const char* literal, size_t length)
{
    std::memcpy(out, literal, length);
    return out + length;
}

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr char kCdataClose[] = "]]>";
constexpr size_t kCdataOpenLength = sizeof(kCdataOpen) - 1;
constexpr size_t kCdataCloseLength = sizeof(kCdataClose) - 1;

#if defined(__SSE2__)
// Sixteen units of the text as bytes. A unit above 7F comes out as a byte
// from 80 or as 0 (the pack saturates): like the unit, no plain character.
inline __m128i LoadBytes(const char* text)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
}

inline __m128i LoadBytes(const char16_t* text)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 8));
    return _mm_packus_epi16(first, second);
}

// Of sixteen bytes of text: the bits of the bytes that stand as they are in
// the referenced form wherever they are (printable ASCII other than the
// blank, '<' and '&'), and of the blanks.
struct BlockClasses
{
    unsigned plain;
    unsigned blanks;
};

inline BlockClasses ClassifyBlock(__m128i bytes)
{
    const __m128i blank = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    // Signed: bytes from 80 count as below 21 as well.
    const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x21));
    const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')),
                                        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')));
    return BlockClasses{static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, markup))) ^ 0xFFFF,
                        static_cast<unsigned>(_mm_movemask_epi8(blank))};
}
#endif

// Whether the unit is a character beyond ASCII on its own: no surrogate,
// no U+FFFE or U+FFFF. Such a character stands as its UTF-8 in either form.
inline bool IsWideCharacter(uint32_t unit)
{
    return unit >= 0x80 && !(unit >= 0xD800 && unit <= 0xDFFF) && unit < 0xFFFE;
}

#if defined(__SSE2__)
// One bit for each of eight 16-bit lanes of a mask.
inline unsigned LaneBits(__m128i mask)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(mask, _mm_setzero_si128())));
}

// Whether each of eight UTF-16 units stands as it is in the referenced form
// (see PutStandingBlock); `blanks` gets the bits of the blanks among them.
inline bool BlockStands(__m128i units, bool afterPlainBlank, unsigned& blanks)
{
    // Unsigned order as signed: every unit less 8000.
    const __m128i shifted = _mm_xor_si128(units, _mm_set1_epi16(static_cast<short>(0x8000)));
    const auto below = [&shifted](int unit) {
        return _mm_cmplt_epi16(shifted, _mm_set1_epi16(static_cast<short>(unit - 0x8000)));
    };
    const __m128i blank = _mm_cmpeq_epi16(units, _mm_set1_epi16(' '));
    const __m128i markup = _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('<')),
                                        _mm_cmpeq_epi16(units, _mm_set1_epi16('&')));
    const __m128i ascii = _mm_andnot_si128(_mm_or_si128(below(0x21), markup), below(0x80));
    const __m128i surrogate = _mm_andnot_si128(below(0xD800), below(0xE000));
    const __m128i wide = _mm_andnot_si128(_mm_or_si128(below(0x80), surrogate), below(0xFFFE));
    blanks = LaneBits(blank);
    const unsigned blankAfterBlank = blanks & ((blanks << 1) | (afterPlainBlank ? 1u : 0u));
    return (LaneBits(_mm_or_si128(_mm_or_si128(ascii, wide), blank)) & ~blankAfterBlank) == 0xFF;
}

// Of eight UTF-16 units (at least two follow them in the text): writes their
// referenced form and moves past them when each stands as it is there
// (printable ASCII other than '<' and '&', a blank behind a character other
// than a blank standing as it is, a character beyond ASCII on its own);
// false, nothing written, otherwise. Room: each unit's bytes, and two bytes
// more, which the units behind the eight (at least two) take at least.
inline bool PutStandingBlock(char*& out, const char16_t*& position, bool& afterPlainBlank)
{
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position));
    unsigned blanks;
    if (!BlockStands(units, afterPlainBlank, blanks))
        return false;
    // Unsigned order as signed: every unit less 8000.
    const __m128i shifted = _mm_xor_si128(units, _mm_set1_epi16(static_cast<short>(0x8000)));
    const auto below = [&shifted](int unit) {
        return _mm_cmplt_epi16(shifted, _mm_set1_epi16(static_cast<short>(unit - 0x8000)));
    };
    const __m128i surrogate = _mm_andnot_si128(below(0xD800), below(0xE000));
    const __m128i wide = _mm_andnot_si128(_mm_or_si128(below(0x80), surrogate), below(0xFFFE));
    const __m128i narrow = _mm_andnot_si128(below(0x80), below(0x800));
    if (LaneBits(narrow) == 0xFF) {
        // Eight two-byte characters: lead byte C0 | unit >> 6, then 80 | the
        // low six bits, in each unit's two bytes.
        const __m128i lead = _mm_or_si128(_mm_srli_epi16(units, 6), _mm_set1_epi16(0xC0));
        const __m128i trail = _mm_or_si128(_mm_and_si128(units, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(lead, _mm_slli_epi16(trail, 8)));
        out += 16;
    } else if (LaneBits(_mm_andnot_si128(below(0x800), wide)) == 0xFF) {
        // Eight three-byte characters (a word of CJK), four at a time in
        // lanes of 32 bits: E0 | unit >> 12, 80 | the middle six bits, 80 |
        // the low six; each pair of lanes joined into six bytes. The last
        // store reaches two bytes beyond the 24 written, into room the units
        // behind the eight take.
        const auto putFour = [](char* at, __m128i four) {
            const __m128i lead = _mm_or_si128(_mm_srli_epi32(four, 12), _mm_set1_epi32(0xE0));
            const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_slli_epi32(four, 2), _mm_set1_epi32(0x3F00)),
                                                _mm_set1_epi32(0x8000));
            const __m128i last = _mm_or_si128(_mm_and_si128(_mm_slli_epi32(four, 16), _mm_set1_epi32(0x3F0000)),
                                              _mm_set1_epi32(0x800000));
            const __m128i words = _mm_or_si128(_mm_or_si128(lead, middle), last);
            const __m128i joined = _mm_or_si128(
                _mm_and_si128(words, _mm_set1_epi64x(0xFFFFFF)),
                _mm_and_si128(_mm_srli_epi64(words, 8), _mm_set1_epi64x(0xFFFFFF000000)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), joined);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 6), _mm_unpackhi_epi64(joined, joined));
        };
        putFour(out, _mm_unpacklo_epi16(units, _mm_setzero_si128()));
        putFour(out + 12, _mm_unpackhi_epi16(units, _mm_setzero_si128()));
        out += 24;
    } else if (LaneBits(below(0x800)) == 0xFF) {
        // Letters of one and two bytes taking turns (a word of Latin-1): each
        // unit as its two bytes, stored whole and kept for its length, the
        // form chosen by a mask, not a branch.
        for (int i = 0; i < 8; ++i) {
            const uint32_t unit = position[i];
            const uint32_t beyondAscii = unit >= 0x80;
            const uint32_t two = (0xC0 | unit >> 6) | (0x80 | (unit & 0x3F)) << 8;
            const uint16_t pair = static_cast<uint16_t>(unit ^ ((unit ^ two) & (0 - beyondAscii)));
            std::memcpy(out, &pair, 2);
            out += 1 + beyondAscii;
        }
    } else {
        // Each unit as a word of its one to three bytes, stored whole and
        // kept for its length; the form chosen by masks, not branches, as
        // letters of one and two bytes take turns in a word of Latin-1.
        for (int i = 0; i < 8; ++i) {
            const uint32_t unit = position[i];
            const uint32_t beyondAscii = unit >= 0x80;
            const uint32_t threeBytes = unit >= 0x800;
            const uint32_t two = (0xC0 | unit >> 6) | (0x80 | (unit & 0x3F)) << 8;
            const uint32_t three = (0xE0 | unit >> 12) | (0x80 | (unit >> 6 & 0x3F)) << 8 |
                (0x80 | (unit & 0x3F)) << 16;
            const uint32_t word = (unit & (beyondAscii - 1)) | (two & (0 - (beyondAscii & ~threeBytes))) |
                (three & (0 - threeBytes));
            std::memcpy(out, &word, 4);
            out += 1 + beyondAscii + threeBytes;
        }
    }
    position += 8;
    afterPlainBlank = (blanks >> 7) != 0;
    return true;
}

#if OBJPATCHER_XML_TEXT_SHUFFLE
// Off only for tests (AllowTextShuffle).
std::atomic<bool> shuffleAllowed{true};

// Whether to take the shuffle: the processor has it (SSSE3) and it is allowed.
bool UseShuffle()
{
    return Common::Utf8Shuffle::ProcessorHasIt() && shuffleAllowed.load(std::memory_order_relaxed);
}

// Units behind a shuffled block: its second store reaches up to twelve
// bytes beyond its UTF-8, into room these units take (at least a byte each
// in either form).
constexpr ptrdiff_t kShuffledBehind = 12;

// The UTF-8 of eight units that stand as they are (none a surrogate) at
// `out`, moved over it: each unit's candidate bytes in a 32-bit word
// (ASCII: its low byte; below 0x800: lead C0 | u >> 6 and last 80 | u & 3F;
// others: lead E0 | u >> 12, second 80 | u >> 6 & 3F, last), four words at
// a time shuffled into place by the key of their forms.
[[gnu::target("ssse3")]] inline void ShuffleEight(char*& out, __m128i units)
{
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                          _mm_setzero_si128());
    const __m128i small = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                          _mm_setzero_si128());
    const __m128i above6 = _mm_srli_epi16(units, 6);
    const __m128i lead = _mm_or_si128(
        _mm_and_si128(small, _mm_or_si128(above6, _mm_set1_epi16(0xC0))),
        _mm_andnot_si128(small, _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0))));
    const __m128i head = _mm_or_si128(lead, _mm_slli_epi16(units, 8));
    const __m128i tail = _mm_or_si128(_mm_or_si128(_mm_and_si128(above6, _mm_set1_epi16(0x3F)),
                                                   _mm_slli_epi16(_mm_and_si128(units, _mm_set1_epi16(0x3F)), 8)),
                                      _mm_set1_epi16(static_cast<short>(0x8080)));
    Common::Utf8Shuffle::StoreEight(out, head, tail, ascii, small);
}

// As PutStandingBlock, block after block while kShuffledBehind units follow
// the block, with the shuffle; false, nothing written, when the first block
// does not stand.
[[gnu::target("ssse3")]] bool PutShuffledUnits(char*& out, const char16_t*& position, const char16_t* end,
                                               bool& afterPlainBlank)
{
    // Worked on in locals: a store of a vector may alias anything.
    char* write = out;
    const char16_t* read = position;
    bool after = afterPlainBlank;
    while (end - read >= kShuffledBehind + 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(read));
        unsigned blanks;
        if (!BlockStands(units, after, blanks))
            break;
        ShuffleEight(write, units);
        read += 8;
        after = (blanks >> 7) != 0;
    }
    if (read == position)
        return false;
    out = write;
    position = read;
    afterPlainBlank = after;
    return true;
}
#endif

// Blocks of eight units that stand as they are, one after the other while
// at least two units follow them (a word of another script goes on in the
// same form); false when the first block does not stand.
inline bool PutStandingUnits(char*& out, const char16_t*& position, const char16_t* end, bool& afterPlainBlank)
{
#if OBJPATCHER_XML_TEXT_SHUFFLE
    if (end - position >= kShuffledBehind + 8 && UseShuffle()) {
        if (!PutShuffledUnits(out, position, end, afterPlainBlank))
            return false;
    } else if (!PutStandingBlock(out, position, afterPlainBlank)) {
        return false;
    }
#else
    if (!PutStandingBlock(out, position, afterPlainBlank))
        return false;
#endif
    while (end - position >= 10 && PutStandingBlock(out, position, afterPlainBlank)) {}
    return true;
}
#endif

// The CDATA form of the text at `out`, returning its end; `checked` for a
// text that may not allow it: nullptr at the first unit it does not allow
// (a control character but TAB and LF, a unit that is no character on its
// own, the "]]>" that would end the section), what was written up to it
// left as it is. Unchecked, "]]>" is not looked for.
template <bool checked = false, typename Unit>
char* PutCdata(char* out, const Unit* text, const Unit* end)
{
    out = PutLiteral(out, kCdataOpen, kCdataOpenLength);
    for (const Unit* position = text; position != end;) {
#if defined(__SSE2__)
        // Sixteen units at a time while they last: all sixteen are stored
        // (each takes at least a byte of the room), and the run of printable
        // ASCII among them is kept.
        if (end - position >= 16) {
            const __m128i bytes = LoadBytes(position);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
            // Signed: units from 80 count as below 20 as well; checked, a
            // ']' stops the run too.
            __m128i stops = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
            if constexpr (checked)
                stops = _mm_or_si128(stops, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')));
            const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(stops));
            if (others == 0) {
                // The whole block: the next one's place does not wait for
                // this one's classes.
                out += 16;
                position += 16;
                continue;
            }
            const size_t run = static_cast<size_t>(__builtin_ctz(others));
            if (run != 0) {
                out += run;
                position += run;
                continue;
            }
        }
#endif
        Character c = NextCharacter(position, end);
        if (checked && (c.unit || (c.value < 0x20 && c.value != '\t' && c.value != '\n')))
            return nullptr;
        if (checked && c.value == ']' && end - position >= 2 && position[0] == ']' && position[1] == '>')
            return nullptr;
        if (c.value == '\n') {
            *out++ = '\r';
            *out++ = '\n';
        } else {
            out = PutUtf8(out, c.value);
        }
    }
    return PutLiteral(out, kCdataClose, kCdataCloseLength);
}

// What one scan of the text finds: the form to use and its exact length.
struct Plan
{
    bool cdata;
    size_t length;
};

template <typename Unit>
Plan PlanText(const Unit* text, const Unit* end)
{
    bool hasLineFeed = false;
    bool cdataAllowed = true;
    size_t cdataLength = kCdataOpenLength + kCdataCloseLength;
    size_t referencedLength = 0;
    bool afterPlainBlank = true;
    uint32_t previous = 0;
    uint32_t beforePrevious = 0;

    for (const Unit* position = text; position != end;) {
#if defined(__SSE2__)
        // Sixteen units at a time while the last unit lies beyond them: the
        // run of those that take one byte in either form (printable ASCII
        // but '<', '&', ']' and '>', and blanks that follow a character
        // other than a blank standing as it is) is counted at once.
        if (end - position > 16) {
            const __m128i bytes = LoadBytes(position);
            const BlockClasses classes = ClassifyBlock(bytes);
            const unsigned brackets = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')))));
            const unsigned blankAfterBlank = classes.blanks & ((classes.blanks << 1) | (afterPlainBlank ? 1u : 0u));
            const unsigned stops = (~((classes.plain & ~brackets) | classes.blanks) | blankAfterBlank) & 0xFFFF;
            if (stops == 0) {
                // The whole block: the next one's place does not wait for
                // this one's classes.
                cdataLength += 16;
                referencedLength += 16;
                position += 16;
                beforePrevious = static_cast<std::make_unsigned_t<Unit>>(position[-2]);
                previous = static_cast<std::make_unsigned_t<Unit>>(position[-1]);
                afterPlainBlank = (classes.blanks >> 15) != 0;
                continue;
            }
            const size_t run = static_cast<size_t>(__builtin_ctz(stops));
            if (run != 0) {
                cdataLength += run;
                referencedLength += run;
                position += run;
                beforePrevious = run >= 2 ? static_cast<std::make_unsigned_t<Unit>>(position[-2]) : previous;
                previous = static_cast<std::make_unsigned_t<Unit>>(position[-1]);
                afterPlainBlank = previous == ' ';
                continue;
            }
        }
#endif
        // A run of characters beyond ASCII takes its UTF-8 in either form
        // (a word of another script at once).
        if (IsWideCharacter(static_cast<std::make_unsigned_t<Unit>>(*position))) {
            do {
                const uint32_t value = static_cast<std::make_unsigned_t<Unit>>(*position);
                if (!IsWideCharacter(value))
                    break;
                const size_t length = value < 0x800 ? 2 : 3;
                cdataLength += length;
                referencedLength += length;
                beforePrevious = previous;
                previous = value;
            } while (++position != end);
            afterPlainBlank = false;
            continue;
        }
        Character c = NextCharacter(position, end);
        bool last = position == end;

        if (c.unit)
            cdataAllowed = false;
        else if (c.value == '\n')
            hasLineFeed = true, cdataLength += 2;
        else if (c.value < 0x20 && c.value != '\t')
            cdataAllowed = false;
        else
            cdataLength += Utf8Length(c.value);
        if (c.value == '>' && previous == ']' && beforePrevious == ']')
            cdataAllowed = false;
        beforePrevious = previous;
        previous = c.value;

        if (c.value == ' ') {
            if (!afterPlainBlank && !last) {
                referencedLength += 1;
                afterPlainBlank = true;
                continue;
            }
            referencedLength += 5;
        } else if (c.unit || c.value < 0x20)
            referencedLength += 3 + DecimalLength(c.value);
        else if (c.value == '<')
            referencedLength += 4;
        else if (c.value == '&')
            referencedLength += 5;
        else
            referencedLength += Utf8Length(c.value);
        afterPlainBlank = false;
    }

    if (hasLineFeed && cdataAllowed)
        return Plan{true, cdataLength};
    return Plan{false, referencedLength};
}

// The referenced form of the text at `out`, returning its end; with
// `lineFeedStops`, nullptr at the first line feed instead (the text may then
// take the CDATA form), what was written up to it left as it is.
template <bool lineFeedStops = false, typename Unit>
char* PutReferenced(char* out, const Unit* text, const Unit* end)
{
    bool afterPlainBlank = true;
    for (const Unit* position = text; position != end;) {
#if defined(__SSE2__)
        // Thirty-two units at a time (two blocks of sixteen), or sixteen,
        // while the last unit lies beyond them: all are stored (each unit
        // left takes at least a byte of the room), and the run of those that
        // stand as they are is kept: plain characters, and blanks that
        // follow a character other than a blank standing as it is.
        if (end - position > 16) {
            uint32_t stops;
            if (end - position > 32) {
                const __m128i first = LoadBytes(position);
                const __m128i second = LoadBytes(position + 16);
                const BlockClasses a = ClassifyBlock(first);
                const BlockClasses b = ClassifyBlock(second);
                const uint32_t blanks = a.blanks | b.blanks << 16;
                const uint32_t blankAfterBlank = blanks & ((blanks << 1) | (afterPlainBlank ? 1u : 0u));
                stops = ~(a.plain | b.plain << 16 | blanks) | blankAfterBlank;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
                if (stops == 0) {
                    // The whole blocks: the next ones' place does not wait
                    // for these ones' classes.
                    out += 32;
                    position += 32;
                    afterPlainBlank = (blanks >> 31) != 0;
                    continue;
                }
            } else {
                const __m128i bytes = LoadBytes(position);
                const BlockClasses classes = ClassifyBlock(bytes);
                const unsigned blankAfterBlank = classes.blanks & ((classes.blanks << 1) | (afterPlainBlank ? 1u : 0u));
                stops = (~(classes.plain | classes.blanks) | blankAfterBlank) & 0xFFFF;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
                if (stops == 0) {
                    out += 16;
                    position += 16;
                    afterPlainBlank = (classes.blanks >> 15) != 0;
                    continue;
                }
            }
            const size_t run = static_cast<size_t>(__builtin_ctz(stops));
            if (run != 0) {
                out += run;
                position += run;
                afterPlainBlank = position[-1] == ' ';
                continue;
            }
            if constexpr (sizeof(Unit) == 2) {
                // A word of another script (two letters beyond ASCII in a
                // row, not one in an ASCII word): eight units at a time while
                // each stands as it is.
                if (position[1] >= 0x80 && PutStandingUnits(out, position, end, afterPlainBlank))
                    continue;
            }
        }
#endif
        // Printable ASCII other than the blank, '<' and '&' stands as it is.
        const uint32_t unit = static_cast<std::make_unsigned_t<Unit>>(*position);
        if (unit > 0x20 && unit <= 0x7F && unit != '<' && unit != '&') {
            *out++ = static_cast<char>(unit);
            ++position;
            afterPlainBlank = false;
            continue;
        }
        // A blank behind another character and before one stands as it is.
        if (unit == ' ' && !afterPlainBlank && position + 1 != end) {
            *out++ = ' ';
            ++position;
            afterPlainBlank = true;
            continue;
        }
        // Characters beyond ASCII that are characters on their own (all but
        // surrogates, U+FFFE and U+FFFF) stand as their UTF-8, a run of them
        // (a word of another script) at once.
        if (unit >= 0x80 && !(unit >= 0xD800 && unit <= 0xDFFF) && unit < 0xFFFE) {
            do {
                const uint32_t value = static_cast<std::make_unsigned_t<Unit>>(*position);
                if (value < 0x80 || (value >= 0xD800 && value <= 0xDFFF) || value >= 0xFFFE)
                    break;
                if (value < 0x800) {
                    out[0] = static_cast<char>(0xC0 | (value >> 6));
                    out[1] = static_cast<char>(0x80 | (value & 0x3F));
                    out += 2;
                } else {
                    out[0] = static_cast<char>(0xE0 | (value >> 12));
                    out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
                    out[2] = static_cast<char>(0x80 | (value & 0x3F));
                    out += 3;
                }
            } while (++position != end);
            afterPlainBlank = false;
            continue;
        }
        // The rest character by character; a blank here is a first or last
        // one, or the second of two, and becomes a reference.
        Character c = NextCharacter(position, end);
        if (lineFeedStops && c.value == '\n')
            return nullptr;
        if (c.unit || c.value <= 0x20)
            out = PutReference(out, c.value);
        else if (c.value == '<')
            out = PutLiteral(out, "&lt;", 4);
        else if (c.value == '&')
            out = PutLiteral(out, "&amp;", 5);
        else
            out = PutUtf8(out, c.value);
        afterPlainBlank = false;
    }
    return out;
}

char* CharsOf(std::string& out)
{
    return out.data();
}

char* CharsOf(PacketText& out)
{
    return out.data();
}

// Room of `length` bytes behind the text, for the caller to write and cut
// back; the caller has made sure the room is there.
char* Extend(std::string& out, size_t length)
{
    const size_t start = out.size();
    out.resize(start + length);
    return out.data() + start;
}

char* Extend(PacketText& out, size_t length)
{
    return out.Extend(length);
}

void Cut(std::string& out, size_t size)
{
    out.resize(size);
}

void Cut(PacketText& out, size_t size)
{
    out.Cut(size);
}

// The usual text: printable ASCII other than '<' and '&', with single
// blanks between other characters. Its referenced form is the text as it
// stands; false (nothing appended) for any other text.
template <typename Out, typename Unit>
bool AppendPlain(Out& out, const Unit* text, size_t length)
{
    if (text[0] == ' ' || text[length - 1] == ' ')
        return false;
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 1) {
        // A short text (a name, a label) as one block of its first and last
        // eight bytes, which overlap, checked and copied at once. A blank at
        // the end of the first eight and one at the start of the last would
        // pass for two in a row: the text then goes the longer way.
        if (length >= 8 && length <= 16 && length <= out.capacity() - out.size()) {
            const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
            const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + length - 8));
            const BlockClasses classes = ClassifyBlock(_mm_unpacklo_epi64(head, tail));
            if ((classes.plain | classes.blanks) != 0xFFFF || (classes.blanks & (classes.blanks << 1)) != 0)
                return false;
            char* const at = Extend(out, length);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), head);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + length - 8), tail);
            return true;
        }
    }
#endif
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen units at a time; a blank may not follow a blank, also across
    // two blocks.
    unsigned previousBlank = 0;
    for (; length - i >= 16; i += 16) {
        const BlockClasses classes = ClassifyBlock(LoadBytes(text + i));
        if ((classes.plain | classes.blanks) != 0xFFFF)
            return false;
        const unsigned blanks = classes.blanks;
        if ((blanks & ((blanks << 1) | previousBlank)) != 0)
            return false;
        previousBlank = blanks >> 15;
    }
    // The rest of a text of sixteen units or more as the last sixteen, which
    // overlap the blocks before: each pair of units in a row lies in one
    // block or the other.
    if (i != length && length >= 16) {
        const BlockClasses classes = ClassifyBlock(LoadBytes(text + length - 16));
        if ((classes.plain | classes.blanks) != 0xFFFF || (classes.blanks & (classes.blanks << 1)) != 0)
            return false;
        i = length;
    }
#endif
    for (; i < length; ++i) {
        const uint32_t c = static_cast<std::make_unsigned_t<Unit>>(text[i]);
        if (c == ' ') {
            if (text[i - 1] == ' ')
                return false;
        } else if (c < 0x21 || c > 0x7F || c == '<' || c == '&') {
            return false;
        }
    }
    if constexpr (sizeof(Unit) == 1) {
        out.append(text, length);
    } else {
        const size_t start = out.size();
        if (length > out.max_size() - start)
            throw std::length_error("basic_string::append");
        out.resize(start + length);
        char* target = CharsOf(out) + start;
        for (size_t j = 0; j < length; ++j)
            target[j] = static_cast<char>(text[j]);
    }
    return true;
}

// Longest referenced form of one unit: "&#65534;".
constexpr size_t kMaxReferencedBytes = 8;
// Texts up to this length are written without planning when they need no
// CDATA section.
constexpr size_t kUnplannedLength = 8192;
// The room of an unplanned text of `length` units: the longest its
// referenced form can be, or its CDATA form (at most three bytes a unit and
// the section's frame).
constexpr size_t UnplannedRoom(size_t length)
{
    return length * kMaxReferencedBytes + kCdataOpenLength + kCdataCloseLength;
}
// Of those, texts up to this length are written in a string's own room
// (which the string zeroes first).
constexpr size_t kInPlaceLength = 256;

// The thread's room for a text of up to kUnplannedLength units in either
// form (never zeroed), for a text the packet has no room for yet.
char* ThreadRoom()
{
    thread_local const std::unique_ptr<char[]> room = std::make_unique_for_overwrite<char[]>(
        UnplannedRoom(kUnplannedLength));
    return room.get();
}

// Whether a text of `length` units may be written in the room behind the
// text when the room is there: a string zeroes its room first, a packet's
// room is written as it is.
bool WritesInPlace(const std::string&, size_t length)
{
    return length <= kInPlaceLength;
}

bool WritesInPlace(const PacketText&, size_t)
{
    return true;
}

template <typename Out, typename Unit>
void AppendText(Out& out, const Unit* text, size_t length)
{
    if (length == 0 || AppendPlain(out, text, length))
        return;
    const Unit* end = text + length;
    // Without a line feed the referenced form is the one; with one and
    // without "]]>", the CDATA form where the text allows it. Either is
    // written at once into room for the longest it can be, the referenced
    // form given up at a line feed, the CDATA form at the first unit it does
    // not allow: in the room behind the text, where it stays (a text put
    // together aside and copied in would be read back before its stores can
    // be forwarded), or, where the text has no room for it yet, in the
    // thread's room, copied behind the text once.
    if (length <= kUnplannedLength) {
        const size_t start = out.size();
        const size_t most = UnplannedRoom(length);
        const bool inPlace = WritesInPlace(out, length) && most <= out.capacity() - start;
        char* const room = inPlace ? Extend(out, most) : ThreadRoom();
        const char* last = PutReferenced<true>(room, text, end);
        if (last == nullptr)
            last = PutCdata<true>(room, text, end);
        if (inPlace)
            Cut(out, last != nullptr ? start + static_cast<size_t>(last - room) : start);
        else if (last != nullptr)
            out.append(room, static_cast<size_t>(last - room));
        if (last != nullptr)
            return;
    }
    Plan plan = PlanText(text, end);
    size_t start = out.size();
    if (plan.length > out.max_size() - start)
        throw std::length_error("basic_string::append");
    out.resize(start + plan.length);
    char* first = CharsOf(out) + start;
    char* last = plan.cdata ? PutCdata(first, text, end) : PutReferenced(first, text, end);
    COMMON_ASSERT(last == first + plan.length);
}

} // namespace

void PacketText::Grow(size_t size)
{
    // The room is at most max_size (below half of SIZE_MAX): doubling it
    // cannot wrap, and reserve refuses what lies beyond max_size.
    constexpr size_t kFirstRoom = 64;
    Reroom(std::max(size, std::max(kFirstRoom, 2 * m_bytes.capacity())));
}

void PacketText::GrowBy(size_t length)
{
    // Checked before the sum is formed: it could wrap, and the room it then
    // asks for would not hold the text appended.
    if (length > m_bytes.max_size() - m_size)
        throw std::length_error("PacketText::append");
    Grow(m_size + length);
}

void PacketText::Reroom(size_t size)
{
    // The text alone is copied, not the room made ready behind it.
    std::vector<unsigned char> room;
    room.reserve(size);
    room.assign(m_bytes.begin(), m_bytes.begin() + static_cast<ptrdiff_t>(m_size));
    room.swap(m_bytes);
}

void PacketText::ReadyMore(size_t end)
{
    // Some kilobytes at a time: the zeroing of a piece costs less than the
    // call for it, and the room beyond stays untouched.
    constexpr size_t kReadyStep = size_t{16} << 10;
    m_bytes.resize(std::min(m_bytes.capacity(), std::max(end, m_bytes.size() + kReadyStep)));
}

void AllowTextShuffle([[maybe_unused]] bool allowed)
{
#if OBJPATCHER_XML_TEXT_SHUFFLE
    shuffleAllowed.store(allowed, std::memory_order_relaxed);
#endif
}

void AppendXmlText(std::string& out, const char* text, size_t length)
{
    AppendText(out, text, length);
}

void AppendXmlText(std::string& out, const char16_t* text, size_t length)
{
    AppendText(out, text, length);
}

void AppendXmlText(PacketText& out, const char* text, size_t length)
{
    AppendText(out, text, length);
}

void AppendXmlText(PacketText& out, const char16_t* text, size_t length)
{
    AppendText(out, text, length);
}

} // namespace Serialization::Detail
