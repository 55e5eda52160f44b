// The number readers of packet values take every text as the C library's
// readers take it: the usual texts of numbers, read without them, and every
// other text (blanks, signs, overflow, other characters, wide texts).
#include "enterprise/serialize/xml_value_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/xml/xml_tag.h"

namespace {

using Serialization::ParseInt64;
using Serialization::ParseUInt64;

const char* const kTexts[] = {
    "0", "7", "007", "42", "4294967295", "4294967296", "999999999999999999", "1000000000000000000",
    "9223372036854775807", "9223372036854775808", "9999999999999999999", "18446744073709551615",
    "18446744073709551616", "99999999999999999999", "-0", "-1", "-42", "-999999999999999999",
    "-9223372036854775808", "-9223372036854775809", "", "-", "+5", " 5", "5 ", "5x", "x5", "1e3", "0x10",
    "12\xB3", "\xB3"};

// `text` once narrow and once wide, each read by `read`, against `expected`.
template <typename Value, typename Read>
void ExpectBothForms(const std::string& text, Read read, Value expected)
{
    xml_tag element("v");
    element.SetText(0, std::string_view(text));
    ASSERT_TRUE(element.Text[0].is_narrow() || text.empty());
    Value narrow = 0;
    read(element.Text[0], narrow);
    EXPECT_EQ(narrow, expected) << "narrow '" << text << "'";

    std::u16string units;
    for (const char c : text)
        units.push_back(static_cast<unsigned char>(c));
    element.SetText(0, std::u16string_view(units));
    Value wide = 0;
    read(element.Text[0], wide);
    EXPECT_EQ(wide, expected) << "wide '" << text << "'";
}

TEST(XmlValueParse, UnsignedTextsReadAsTheCLibraryReadsThem)
{
    for (const char* text : kTexts)
        ExpectBothForms<uint64_t>(text, ParseUInt64, std::strtoull(text, nullptr, 10));
}

TEST(XmlValueParse, SignedTextsReadAsTheCLibraryReadsThem)
{
    for (const char* text : kTexts)
        ExpectBothForms<int64_t>(text, ParseInt64, std::strtoll(text, nullptr, 10));
}

} // namespace
