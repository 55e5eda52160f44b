#include "enterprise/serialize/xml_value_parse.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string_view>
#include <type_traits>

namespace Serialization {

namespace {

// The "C" locale, made once; null when it cannot be made (then the process
// locale is used).
locale_t ClassicLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// The usual text of a number: 1 to `maxDigits` decimal digits, behind a
// '-' where `minus` allows one, and nothing else; kept narrow. Its
// magnitude (which `maxDigits` keeps within the type read) and sign; false
// for any other text, which the C library's readers take as they take it.
bool PlainDecimal(const xml_text& text, size_t maxDigits, bool minus, uint64_t& magnitude, bool& negative)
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

} // namespace

NarrowedText::NarrowedText(const xml_text& text)
{
    // Each unit to its low 8 bits, up to the first unit that gives 0 (a
    // U+0000 unit among them). Bytes are their own low 8 bits: the text up
    // to its first 0 byte, as it is.
    text.visit([this](auto units) {
        size_t length = 0;
        if constexpr (std::is_same_v<decltype(units), std::string_view>) {
            const void* zero = std::memchr(units.data(), 0, units.size());
            length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - units.data())
                                     : units.size();
        } else {
            while (length < units.size() && (units[length] & 0xFF) != 0)
                ++length;
        }
        char* out = m_small;
        if (length >= sizeof m_small) {
            m_large.resize(length);
            out = m_large.data();
        }
        if constexpr (std::is_same_v<decltype(units), std::string_view>) {
            if (length != 0)
                std::memcpy(out, units.data(), length);
        } else {
            for (size_t i = 0; i < length; ++i)
                out[i] = static_cast<char>(units[i] & 0xFF);
        }
        out[length] = '\0';
        m_text = out;
        m_length = length;
    });
}

std::string NarrowText(const xml_text& text)
{
    std::string narrow;
    AssignNarrowText(text, narrow);
    return narrow;
}

void AssignNarrowText(const xml_text& text, std::string& out)
{
    text.visit([&out](auto units) {
        if constexpr (std::is_same_v<decltype(units), std::string_view>) {
            const void* zero = std::memchr(units.data(), 0, units.size());
            out.assign(units.data(),
                       zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - units.data())
                                       : units.size());
        } else {
            size_t length = 0;
            while (length < units.size() && (units[length] & 0xFF) != 0)
                ++length;
            out.resize(length);
            char* bytes = out.data();
            for (size_t i = 0; i < length; ++i)
                bytes[i] = static_cast<char>(units[i] & 0xFF);
        }
    });
}

void ParseUInt64(const xml_text& text, uint64_t& value)
{
    // Up to 19 digits: below 2^64.
    uint64_t magnitude = 0;
    bool negative = false;
    if (PlainDecimal(text, 19, false, magnitude, negative)) {
        value = magnitude;
        return;
    }
    const NarrowedText narrow(text);
    value = std::strtoull(narrow.c_str(), nullptr, 10);
}

void ParseInt64(const xml_text& text, int64_t& value)
{
    // Up to 18 digits: below 2^63.
    uint64_t magnitude = 0;
    bool negative = false;
    if (PlainDecimal(text, 18, true, magnitude, negative)) {
        value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return;
    }
    const NarrowedText narrow(text);
    value = std::strtoll(narrow.c_str(), nullptr, 10);
}

void ParseDouble(const xml_text& text, double& value)
{
    const NarrowedText narrow(text);
    char* end = nullptr;
    const locale_t locale = ClassicLocale();
    const double parsed = locale != static_cast<locale_t>(0) ? strtod_l(narrow.c_str(), &end, locale)
                                                             : std::strtod(narrow.c_str(), &end);
    if (end != narrow.c_str())
        value = parsed;
}

void ParseBool(const xml_text& text, bool& value)
{
    uint64_t number = 0;
    ParseUInt64(text, number);
    value = number != 0;
}

void ParseChar(const xml_text& text, char& value)
{
    uint64_t number = 0;
    ParseUInt64(text, number);
    value = static_cast<char>(static_cast<unsigned char>(number & 0xFF));
}

void ParseUInt32(const xml_text& text, uint32_t& value)
{
    uint64_t number = 0;
    ParseUInt64(text, number);
    value = static_cast<uint32_t>(number);
}

void ParseUInt16(const xml_text& text, uint16_t& value)
{
    uint64_t number = 0;
    ParseUInt64(text, number);
    value = static_cast<uint16_t>(number);
}

void ParseInt32(const xml_text& text, int32_t& value)
{
    int64_t number = 0;
    ParseInt64(text, number);
    value = static_cast<int32_t>(static_cast<uint64_t>(number));
}

void ParseInt16(const xml_text& text, int16_t& value)
{
    int64_t number = 0;
    ParseInt64(text, number);
    value = static_cast<int16_t>(static_cast<uint64_t>(number));
}

} // namespace Serialization
