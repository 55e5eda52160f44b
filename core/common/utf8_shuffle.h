// Common::Utf8Shuffle: the UTF-8 of eight UTF-16 units at a time with the
// processor's byte shuffle (SSSE3), for callers that check the processor has
// it and call from code compiled for it. Each unit's candidate bytes stand in
// a 32-bit word, [lead, low byte of the unit, second, last], and the form of
// each unit picks them, four words at a time:
//   ASCII            its low byte
//   below 0x800      lead and last
//   others           lead, second and last
// A caller makes the words of its units (and may give a surrogate pair's
// four bytes as two units of the second form); the table and the stores are
// here, and those of the units a decoder of UTF-8 keeps of eight lanes.
//
// Threading: constants and functions without state.
#pragma once

#if defined(__SSE2__) && defined(__GNUC__)
#define COMMON_UTF8_SHUFFLE 1

#include <cstdint>

#include <emmintrin.h>
#include <tmmintrin.h>

namespace Common::Utf8Shuffle {

// A shuffle's selections by key: for each key, the bytes to take in order
// (0x80, which takes a zero, after them) and how many elements the store
// moves over (bytes or units, as the table's maker counts).
struct Selection
{
    alignas(16) uint8_t select[256][16];
    uint8_t taken[256];
};

// Byte selections for four units: by the key of their ASCII lanes (bits 0-3)
// and of their lanes below 0x800 (bits 4-7), the bytes of their UTF-8.
constexpr Selection MakeTable()
{
    Selection table{};
    for (unsigned key = 0; key < 256; ++key) {
        unsigned length = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const uint8_t word = static_cast<uint8_t>(4 * lane);
            if (key >> lane & 1) {
                table.select[key][length++] = word + 1;
            } else if (key >> (4 + lane) & 1) {
                table.select[key][length++] = word;
                table.select[key][length++] = word + 3;
            } else {
                table.select[key][length++] = word;
                table.select[key][length++] = word + 2;
                table.select[key][length++] = word + 3;
            }
        }
        for (unsigned i = length; i < 16; ++i)
            table.select[key][i] = 0x80;
        table.taken[key] = static_cast<uint8_t>(length);
    }
    return table;
}

inline constexpr Selection kTable = MakeTable();

// Stores the bytes of `values` that `table` selects by `key` at `write` (all
// sixteen bytes of room are written) and moves `write` over what it took.
template <typename Element>
[[gnu::target("ssse3")]] inline void StoreSelected(Element*& write, __m128i values, const Selection& table,
                                                   unsigned key)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(write),
                     _mm_shuffle_epi8(values, _mm_load_si128(reinterpret_cast<const __m128i*>(table.select[key]))));
    write += table.taken[key];
}

// Whether the processor has the shuffle (SSSE3); looked up once.
inline bool ProcessorHasIt()
{
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return present;
}

// Stores the bytes of eight units at `write` and moves it over them: `head`
// holds each unit's lead and its low byte (lead | unit << 8), `tail` its
// second and last; `ascii` and `small` mark the lanes of ASCII units and of
// those below 0x800 (or taking two bytes as such). Each of the two stores is
// sixteen bytes wide: the second reaches up to twelve bytes beyond the
// units' UTF-8, into room the caller holds.
[[gnu::target("ssse3")]] inline void StoreEight(char*& write, __m128i head, __m128i tail, __m128i ascii, __m128i small)
{
    // Keys of the lanes 0-3 in the low byte, of the lanes 4-7 in the next.
    const unsigned keys = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_unpacklo_epi64(ascii, small), _mm_unpackhi_epi64(ascii, small))));
    const unsigned low = keys & 0xFF;
    const unsigned high = keys >> 8;
    StoreSelected(write, _mm_unpacklo_epi16(head, tail), kTable, low);
    StoreSelected(write, _mm_unpackhi_epi16(head, tail), kTable, high);
}

// The other way, UTF-8 decoded to units: unit selections for eight 16-bit
// lanes, by the key of the lanes to keep, those lanes in order.
constexpr Selection MakeUnitSelection()
{
    Selection table{};
    for (unsigned key = 0; key < 256; ++key) {
        unsigned count = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if (key >> lane & 1) {
                table.select[key][2 * count] = static_cast<uint8_t>(2 * lane);
                table.select[key][2 * count + 1] = static_cast<uint8_t>(2 * lane + 1);
                ++count;
            }
        }
        for (unsigned i = 2 * count; i < 16; ++i)
            table.select[key][i] = 0x80;
        table.taken[key] = static_cast<uint8_t>(count);
    }
    return table;
}

inline constexpr Selection kUnitSelection = MakeUnitSelection();

// Stores the lanes of `units` that `key` selects at `write` (all eight lanes
// of room are written) and moves `write` over them.
[[gnu::target("ssse3")]] inline void StoreSelectedUnits(char16_t*& write, __m128i units, unsigned key)
{
    StoreSelected(write, units, kUnitSelection, key);
}

} // namespace Common::Utf8Shuffle

#else
#define COMMON_UTF8_SHUFFLE 0
#endif
