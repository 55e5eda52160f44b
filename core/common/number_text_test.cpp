/*
 * Checks the number texts against the standard library: PutDecimal against std::to_chars, and
 * PutDoubleG16 against both snprintf "%.16g" and to_chars in general form with 16 digits. Output
 * buffers are filled with '#' first, so any byte written past the returned end or past the stated
 * room shows up. The parser tests are tables of texts with their expected result, plus single
 * checks of other bases, of the partial value after an overflow, and of a null text. Random inputs
 * come from fixed seeds, so each run sees the same values.
 */
#include "core/common/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(NumberText, DecimalAndHex)
{
    EXPECT_EQ(Common::ToDecimalText(0), u"0");
    EXPECT_EQ(Common::ToDecimalText(1234567890), u"1234567890");
    EXPECT_EQ(Common::ToDecimalText(UINT64_MAX), u"18446744073709551615");
    EXPECT_EQ(Common::ToHexText(0), u"0x0");
    EXPECT_EQ(Common::ToHexText(0x4000E), u"0x4000e");
    EXPECT_EQ(Common::ToHexText(UINT64_MAX), u"0xffffffffffffffff");
}

// Every length and the values on either side of each power of ten, against
// the library's formatting.
TEST(NumberText, PutDecimalWritesWhatToCharsWrites)
{
    // 0x8000000000000000 has bit width 64, so PutDecimal estimates (64 * 1233) >> 12 = 19 digits,
    // which is already right because the value lies below 10^19.
    std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1, 0x8000000000000000u};
    uint64_t power = 1;
    // Each power 10^i with i from 0 to 19, and the values one and two below it. Those have one
    // digit fewer and exercise the length correction against kPowersOfTen.
    for (int i = 0; i < 20; ++i) {
        for (uint64_t delta : {0, 1, 2})
            values.push_back(power - delta);
        values.push_back(power + 1);
        values.push_back(power * 9 / 10 * 10 + power / 2);
        // power stops at 10^19, the last power of ten below 2^64.
        if (i < 19)
            power *= 10;
    }
    // A xorshift generator with shifts 13, 7 and 17 and a fixed seed.
    uint64_t state = 88172645463325252u;
    for (int i = 0; i < 10000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Shifting right by a random 0 to 63 bits spreads the values over every bit width, and so
        // over every length. Raw states would be almost all 19 or 20 digits.
        values.push_back(state >> (state % 64));
    }
    for (const uint64_t value : values) {
        char expected[24];
        const char* expectedEnd = std::to_chars(expected, expected + sizeof expected, value).ptr;
        char actual[Common::kMaxDecimalLength + 4];
        std::memset(actual, '#', sizeof actual);
        const char* actualEnd = Common::PutDecimal(actual, value);
        ASSERT_EQ(std::string_view(actual, static_cast<size_t>(actualEnd - actual)),
                  std::string_view(expected, static_cast<size_t>(expectedEnd - expected)))
            << value;
        // PutDecimal stores overlapping words, so a wrong length would show as a changed byte
        // here.
        EXPECT_EQ(actual[actualEnd - actual], '#') << value; // nothing behind the text
    }
}

// The text PutDoubleG16 writes for `value`, checked against printf's "%.16g"
// and the library's general form of 16 digits, and for writing nothing
// beyond its room.
void ExpectG16(double value)
{
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.16g", value);
    char library[64];
    const char* libraryEnd =
        std::to_chars(library, library + sizeof library, value, std::chars_format::general, 16).ptr;
    char actual[Common::kMaxDoubleG16Length + 4];
    std::memset(actual, '#', sizeof actual);
    const char* actualEnd = Common::PutDoubleG16(actual, value);
    ASSERT_LE(actualEnd - actual, static_cast<ptrdiff_t>(Common::kMaxDoubleG16Length));
    const std::string_view text(actual, static_cast<size_t>(actualEnd - actual));
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    ASSERT_EQ(text, std::string_view(library, static_cast<size_t>(libraryEnd - library))) << std::hex << bits;
    // NaNs are compared only with the to_chars text, which the header gives as their form.
    if (!std::isnan(value)) {
        ASSERT_EQ(text, printed) << std::hex << bits;
    }
    // The byte just past kMaxDoubleG16Length must stay '#'. This catches stores beyond the room
    // even when the returned end is within it.
    ASSERT_EQ(actual[Common::kMaxDoubleG16Length], '#');
}

// Copies the 64 bits into a double byte for byte.
double FromBits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The edges of the form printf chooses (exponent -5 and 16), of the digits
// (a rounding that carries into a new leading digit, ties of exact binary
// values), and the values the quick path leaves to the library.
TEST(NumberText, PutDoubleG16EdgeCases)
{
    // The list takes in 1e-4 and 1e-5, where printf moves to exponent form, and 1e15 and 1e16 at
    // the other end. It has runs of nines that round up into a new leading digit, taking
    // SixteenDigits' second loop step. It has 1e-12, 1e-13 and 1e17 near the quick path's limits,
    // and zeros, subnormals, infinities and NaNs, which go to the library.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.5,
                            2.0,
                            0.1,
                            0.2,
                            0.3,
                            1.0 / 3,
                            2.0 / 3,
                            142857.0 / 7,
                            1e15,
                            1e16,
                            1e17,
                            9999999999999999.0,
                            9999999999999998.0,
                            10000000000000002.0,
                            1e-4,
                            1e-5,
                            0.0001,
                            0.00001,
                            0.000123456789012345678,
                            0.0000123456789012345678,
                            1e-12,
                            1e-13,
                            1.5e-12,
                            9.99999999999999999e-13,
                            1e-300,
                            1e300,
                            123456789012345678.0,
                            0.9999999999999999,
                            0.99999999999999994,
                            9.999999999999999,
                            9.9999999999999995,
                            99.99999999999999,
                            999999999999999.9,
                            999999999999999.94,
                            0.09999999999999999,
                            4503599627370496.5,
                            4503599627370497.5,
                            2251799813685248.25,
                            2251799813685248.75,
                            1125899906842624.125,
                            1125899906842624.375,
                            562949953421312.0625,
                            9007199254740992.0,
                            9007199254740993.0,
                            1234567890123456.5,
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::epsilon(),
                            5e-324,
                            2.2250738585072009e-308,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
    // Each case is also checked negated and with both neighbouring doubles, so an error of one
    // unit in the last place at a boundary is found.
    for (const double value : cases) {
        ExpectG16(value);
        ExpectG16(-value);
        ExpectG16(std::nextafter(value, 0.0));
        ExpectG16(std::nextafter(value, std::numeric_limits<double>::infinity()));
    }
    // Exponents below the subnormal range and above the largest double make pow give 0 and
    // infinity, so those paths are covered too. Multiplying by 9.999999999999999 lands just under
    // the next power.
    for (int exponent = -330; exponent <= 310; ++exponent) {
        const double power = std::pow(10.0, exponent);
        ExpectG16(power);
        ExpectG16(std::nextafter(power, 0.0));
        ExpectG16(std::nextafter(power, std::numeric_limits<double>::infinity()));
        ExpectG16(power * 9.999999999999999);
        ExpectG16(power * 1.0000000000000005);
    }
    // Every power of two from the smallest subnormal 2^-1074 to 2^1023, so every biased exponent
    // is taken.
    for (int exponent = -1074; exponent <= 1023; ++exponent)
        ExpectG16(std::ldexp(1.0, exponent));
}

// Doubles of every bit pattern, then of the magnitudes the quick path takes
// (every exponent from about 10^-13 to 10^17 with random digits), and
// values with few decimal digits, as data holds them.
TEST(NumberText, PutDoubleG16MatchesPrintfOnRandomDoubles)
{
    std::mt19937_64 random(20261214);
    for (int i = 0; i < 200000; ++i)
        ExpectG16(FromBits(random()));
    for (int i = 0; i < 400000; ++i) {
        // Biased exponents 978 to 1080, that is magnitudes from 2^-45 (about 2.8e-14) to below
        // 2^58 (about 2.9e17). These span the quick path's range with some margin on each side.
        // The mask keeps the random sign and mantissa bits.
        const uint64_t biased = 1023 - 45 + random() % (45 + 58);
        ExpectG16(FromBits((random() & 0x800FFFFFFFFFFFFFull) | biased << 52));
    }
    for (int i = 0; i < 200000; ++i) {
        // whole lies in [-10^9, 10^9]. It is divided by 1 to 100000, or scaled by 10^-20 to 10^9.
        const int64_t whole = static_cast<int64_t>(random() % 2000000001) - 1000000000;
        ExpectG16(static_cast<double>(whole) / static_cast<double>(1 + random() % 100000));
        ExpectG16(static_cast<double>(whole) * std::pow(10.0, static_cast<int>(random() % 30) - 20));
    }
}

TEST(ParseDecimal, ReadsAtMostTheLengthAnd63Characters)
{
    EXPECT_EQ(Common::ParseDecimal64("12345", 3), 123u);
    EXPECT_EQ(Common::ParseDecimal64("42", 2), 42u);
    // 4294967296 is 2^32 and becomes 0: the result is truncated, not clamped.
    EXPECT_EQ(Common::ParseDecimal32("4294967296", 10), 0u);
    EXPECT_EQ(Common::ParseDecimal32("4294967297", 10), 1u);
    // 63 zeros then a 7: the 7 lies beyond what is read.
    const std::string zeros = std::string(63, '0') + "7";
    // Only the 63 zeros are copied, so strtoull never sees the 7.
    EXPECT_EQ(Common::ParseDecimal64(zeros.c_str(), zeros.size()), 0u);
    EXPECT_EQ(Common::ParseDecimal64(nullptr, 5), 0u);
}

// value is checked only when ok, because a failed parse leaves a partial result.
struct ParseCase
{
    std::u16string text;
    bool ok;
    uint64_t value; // checked only when ok
};

TEST(ParseUInt64, Base10Table)
{
    // "00x10" passes because the prefix may follow several zeros. "1x1" fails because value is
    // already non-zero. "0x1Fh" fails because the suffix after a prefix is refused. "h" alone
    // fails because the suffix is never the first character and no digit was seen. "1F" fails
    // because F is not a base-10 digit without the suffix. Tab is refused, being below '/'.
    const std::vector<ParseCase> cases = {
        {u"123", true, 123},
        {u" 42 ", true, 42},
        {u"0", true, 0},
        {u"0x1F", true, 31},
        {u"0X1f", true, 31},
        {u"00x10", true, 16},
        {u"1Fh", true, 31},
        {u"1fH ", true, 31},
        {u"ffh", true, 255},
        {u"18446744073709551615", true, UINT64_MAX},
        {u"0xffffffffffffffff", true, UINT64_MAX},
        {u"12 3", false, 0},
        {u"-1", false, 0},
        {u"+1", false, 0},
        {u"\t", false, 0},
        {u"1\t", false, 0},
        {u"", false, 0},
        {u"   ", false, 0},
        {u"0x", false, 0},
        {u"0x ", false, 0},
        {u"x1", false, 0},
        {u"1x1", false, 0},
        {u"0x0x1", false, 0},
        {u"0x1Fh", false, 0},
        {u"h", false, 0},
        {u"1h2", false, 0},
        {u"1F", false, 0},
        {u"1.5", false, 0},
        {u"1g", false, 0},
        {u"12\u00E9", false, 0},
        {u"18446744073709551616", false, 0},
        {u"99999999999999999999", false, 0},
        {u"0x10000000000000000", false, 0},
    };
    for (const auto& c : cases) {
        // Preset to a non-zero value. ParseUInt64 zeroes it before parsing, so each result starts
        // from 0.
        uint64_t value = 12345;
        EXPECT_EQ(Common::ParseUInt64(value, c.text.c_str(), 10), c.ok) << std::string(c.text.begin(), c.text.end());
        if (c.ok) {
            EXPECT_EQ(value, c.value) << std::string(c.text.begin(), c.text.end());
        }
    }
}

TEST(ParseUInt64, OtherBasesHaveNoPrefixOrSuffix)
{
    uint64_t value = 0;
    EXPECT_TRUE(Common::ParseUInt64(value, u"ff", 16));
    EXPECT_EQ(value, 255u);
    // Outside base 10 the 'x' is an ordinary digit of value 33, too large for base 16.
    EXPECT_FALSE(Common::ParseUInt64(value, u"0x1", 16));
    EXPECT_TRUE(Common::ParseUInt64(value, u"101", 2));
    EXPECT_EQ(value, 5u);
    EXPECT_FALSE(Common::ParseUInt64(value, u"12", 2));
    EXPECT_TRUE(Common::ParseUInt64(value, u"zz", 36));
    // 'z' is worth 35 in any base up to 36.
    EXPECT_EQ(value, 35u * 36 + 35);
}

TEST(ParseUInt64, AdditionOverflowKeepsTheProduct)
{
    uint64_t value = 0;
    // 1844674407370955161 * 10 still fits in 64 bits. Adding the final 6 overflows, so value is
    // left at that product.
    EXPECT_FALSE(Common::ParseUInt64(value, u"18446744073709551616", 10));
    EXPECT_EQ(value, 18446744073709551610ull);
}

TEST(ParseUInt64, NullTextFails)
{
    uint64_t value = 7;
    EXPECT_FALSE(Common::ParseUInt64(value, nullptr, 10));
    // A null text still zeroes value before it returns false.
    EXPECT_EQ(value, 0u);
}

} // namespace
