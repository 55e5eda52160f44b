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

// How many bytes come before the first 0 byte (all of them when there is
// none). Value texts are short: up to 16 bytes they are looked at as two
// words that overlap, without a call.
size_t BytesBeforeZero(std::string_view bytes) noexcept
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
            const size_t length = BytesBeforeZero(units);
            if (length <= out.capacity()) {
                // Into the room the string has: cannot fail, and costs less
                // than an assignment, which allows for overlapping bytes.
                out.clear();
                out.append(units.data(), length);
            } else {
                out.assign(units.data(), length);
            }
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

namespace Detail {

uint64_t UInt64ByLibrary(const xml_text& text)
{
    const NarrowedText narrow(text);
    return std::strtoull(narrow.c_str(), nullptr, 10);
}

int64_t Int64ByLibrary(const xml_text& text)
{
    const NarrowedText narrow(text);
    return std::strtoll(narrow.c_str(), nullptr, 10);
}

} // namespace Detail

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

} // namespace Serialization
