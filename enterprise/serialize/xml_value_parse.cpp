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

namespace Detail {

void AssignNarrowUnits(std::u16string_view units, std::string& out)
{
    size_t length = 0;
    while (length < units.size() && (units[length] & 0xFF) != 0)
        ++length;
    out.resize(length);
    char* bytes = out.data();
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(units[i] & 0xFF);
}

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
