// Number texts of XML packet values, read the lenient way the packet reader
// reads them: leading white space is skipped, an optional sign is taken,
// decimal digits are read up to the first other character. No digit gives 0,
// a value out of range gives the largest (smallest) value of the type, a
// negative text read as unsigned wraps modulo 2^64. The narrow types keep
// the low bits of the 64-bit result, so every value the packet writer prints
// comes back unchanged.
//
// The text (UTF-16 units, or bytes each one unit) is narrowed first: cut at
// its first U+0000 unit, each unit to its low 8 bits. Doubles are read in the "C" locale whatever the process locale
// is; a text without a number leaves the value as it was.
//
// Threading: free functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/xml/xml_tag.h"

namespace Serialization {

// ParseUInt64, ParseInt64, ParseBool, ParseChar, ParseUInt32, ParseUInt16,
// ParseInt32 and ParseInt16 follow, inline.
void ParseDouble(const xml_text& text, double& value);

namespace Detail {

// The usual text of a number: 1 to `maxDigits` decimal digits, behind a
// '-' where `minus` allows one, and nothing else; kept narrow. Its
// magnitude (which `maxDigits` keeps within the type read) and sign; false
// for any other text, which the C library's readers take as they take it.
// Inline, so that a value's short number costs no call.
[[gnu::always_inline]] inline bool PlainDecimal(const xml_text& text, size_t maxDigits, bool minus, uint64_t& magnitude,
                                                bool& negative)
{
    if (!text.is_narrow())
        return false;
    const std::string_view bytes = text.narrow();
    size_t i = 0;
    negative = minus && !bytes.empty() && bytes[0] == '-';
    if (negative)
        i = 1;
    const size_t digits = bytes.size() - i;
    if (digits == 0 || digits > maxDigits)
        return false;
    uint64_t value = 0;
    for (; i < bytes.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(bytes[i]) - unsigned{'0'};
        if (digit > 9)
            return false;
        value = value * 10 + digit;
    }
    magnitude = value;
    return true;
}

// The readers of every other text, by the C library.
uint64_t UInt64ByLibrary(const xml_text& text);
int64_t Int64ByLibrary(const xml_text& text);

// ParseUInt64 and ParseInt64, for the readers of the narrower types.
[[gnu::always_inline]] inline uint64_t UInt64Of(const xml_text& text)
{
    // Up to 19 digits: below 2^64.
    uint64_t magnitude = 0;
    bool negative = false;
    return PlainDecimal(text, 19, false, magnitude, negative) ? magnitude : UInt64ByLibrary(text);
}

[[gnu::always_inline]] inline int64_t Int64Of(const xml_text& text)
{
    // Up to 18 digits: below 2^63.
    uint64_t magnitude = 0;
    bool negative = false;
    if (PlainDecimal(text, 18, true, magnitude, negative))
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return Int64ByLibrary(text);
}

} // namespace Detail

inline void ParseUInt64(const xml_text& text, uint64_t& value)
{
    value = Detail::UInt64Of(text);
}

inline void ParseInt64(const xml_text& text, int64_t& value)
{
    value = Detail::Int64Of(text);
}

inline void ParseBool(const xml_text& text, bool& value)
{
    value = Detail::UInt64Of(text) != 0;
}

inline void ParseChar(const xml_text& text, char& value)
{
    value = static_cast<char>(static_cast<unsigned char>(Detail::UInt64Of(text) & 0xFF));
}

inline void ParseUInt32(const xml_text& text, uint32_t& value)
{
    value = static_cast<uint32_t>(Detail::UInt64Of(text));
}

inline void ParseUInt16(const xml_text& text, uint16_t& value)
{
    value = static_cast<uint16_t>(Detail::UInt64Of(text));
}

inline void ParseInt32(const xml_text& text, int32_t& value)
{
    value = static_cast<int32_t>(static_cast<uint64_t>(Detail::Int64Of(text)));
}

inline void ParseInt16(const xml_text& text, int16_t& value)
{
    value = static_cast<int16_t>(static_cast<uint64_t>(Detail::Int64Of(text)));
}

// The text cut at its first U+0000 unit, each unit reduced to its low 8 bits
// (so it also ends at a unit whose low 8 bits are 0).
std::string NarrowText(const xml_text& text);
// The same into `out`, whose room it reuses: AssignNarrowText, below.

namespace Detail {

// How many bytes come before the first 0 byte (all of them when there is
// none). Value texts are short: up to 16 bytes they are looked at as two
// words that overlap, without a call.
[[gnu::always_inline]] inline size_t BytesBeforeZero(std::string_view bytes) noexcept
{
    constexpr uint64_t kLow = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    const size_t size = bytes.size();
    if (size >= 8 && size <= 16) {
        uint64_t first;
        uint64_t last;
        std::memcpy(&first, bytes.data(), 8);
        std::memcpy(&last, bytes.data() + size - 8, 8);
        if (((((first - kLow) & ~first) | ((last - kLow) & ~last)) & kHigh) == 0)
            return size; // no 0 byte among them
    }
    const void* zero = std::memchr(bytes.data(), 0, size);
    return zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes.data()) : size;
}

// AssignNarrowText of a wide text.
void AssignNarrowUnits(std::u16string_view units, std::string& out);

} // namespace Detail

inline void AssignNarrowText(const xml_text& text, std::string& out)
{
    if (!text.is_narrow()) {
        Detail::AssignNarrowUnits(text.wide(), out);
        return;
    }
    const std::string_view bytes = text.narrow();
    const size_t length = Detail::BytesBeforeZero(bytes);
    if (length <= out.capacity()) {
        // Into the room the string has: cannot fail, and costs less than an
        // assignment, which allows for overlapping bytes.
        out.clear();
        out.append(bytes.data(), length);
    } else {
        out.assign(bytes.data(), length);
    }
}

// The same narrowed text, 0-ended, held on the stack when it is as short as
// value texts are.
class NarrowedText
{
public:
    explicit NarrowedText(const xml_text& text);
    NarrowedText(const NarrowedText&) = delete;
    NarrowedText& operator=(const NarrowedText&) = delete;

    const char* c_str() const { return m_text; }
    size_t size() const { return m_length; }

private:
    char m_small[64];
    std::string m_large;
    const char* m_text;
    size_t m_length;
};

} // namespace Serialization
