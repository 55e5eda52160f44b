#include "core/common/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace Common {
namespace {

// Longest decimal text ParseDecimal64 looks at.
constexpr size_t kDecimalLimit = 63;

constexpr char16_t kBlank = u' ';

// Value of a digit "0"-"9", "A"-"Z", "a"-"z" (0..35), or -1.
int DigitValue(char16_t unit)
{
    if (unit >= u'0' && unit <= u'9')
        return unit - u'0';
    if (unit >= u'A' && unit <= u'Z')
        return unit - u'A' + 10;
    if (unit >= u'a' && unit <= u'z')
        return unit - u'a' + 10;
    return -1;
}

bool IsSuffix(char16_t unit)
{
    return unit == u'h' || unit == u'H';
}

// "00" to "99": two digits a step.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// base^0 to base^(Count - 1).
template <size_t Count>
constexpr std::array<uint64_t, Count> PowersOf(uint64_t base)
{
    std::array<uint64_t, Count> powers{};
    uint64_t power = 1;
    for (uint64_t& p : powers) {
        p = power;
        power *= base;
    }
    return powers;
}

constexpr auto kPowersOfTen = PowersOf<20>(10);
// 5^0 to 5^27, the powers that fit in 64 bits.
constexpr auto kPowersOfFive = PowersOf<28>(5);

constexpr uint64_t kSixteenDigits = kPowersOfTen[16];

// mantissa * 2^exponent * 10^scale rounded to an integer, half to even,
// exactly (the product is formed in 128 bits); false when it does not fit
// below 2^64 or the scale has no power of five in the table.
bool ScaleAndRound(uint64_t mantissa, int exponent, int scale, uint64_t& result)
{
    if (scale < 0 || scale >= static_cast<int>(kPowersOfFive.size()))
        return false;
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) *
        kPowersOfFive[static_cast<size_t>(scale)];
    const int shift = exponent + scale; // the power of two left over
    if (shift >= 0) {
        if (shift >= 64 || (product >> (64 - shift)) != 0)
            return false;
        result = static_cast<uint64_t>(product << shift);
        return true;
    }
    const int right = -shift;
    if (right >= 128)
        return false;
    const unsigned __int128 whole = product >> right;
    if ((whole >> 64) != 0)
        return false;
    const unsigned __int128 rest = product - (whole << right);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
    result = static_cast<uint64_t>(whole);
    if (rest > half || (rest == half && (result & 1) != 0))
        ++result;
    return true;
}

// The 16 significant digits of a finite, non-zero magnitude m * 2^e (m with
// its leading bit at 2^52) and the decimal exponent of the first: the
// digits are round(|value| * 10^(15 - exponent)), between 10^15 and
// 10^16. False for magnitudes out of the table's reach (from 10^16 on, and
// below about 10^-12), which the library then formats.
bool SixteenDigits(uint64_t mantissa, int exponent, uint64_t& digits, int& decimalExponent)
{
    // floor(log10 2^(e + 52)), the decimal exponent of the value or one
    // below it (log10 2 is about 78913 / 2^18).
    const int estimate = ((exponent + 52) * 78913) >> 18;
    // The value times 10^(15 - estimate) lies in [10^15, 10^17): at most one
    // step down; so does a rounding up to 10^16.
    for (int scale = 15 - estimate; scale >= 14 - estimate; --scale) {
        if (!ScaleAndRound(mantissa, exponent, scale, digits))
            return false;
        if (digits < kSixteenDigits) {
            decimalExponent = 15 - scale;
            return digits >= kSixteenDigits / 10;
        }
    }
    return false;
}

// The eight digits of a value below 10^8, with leading zeros, as a word
// whose lowest byte is the first digit: four pairs from the table, found
// with divisions of 32 bits that do not wait for one another (a chain of
// divisions of the whole value, a pair after a pair, is twice as slow).
inline uint64_t Pair(uint32_t value)
{
    uint16_t pair;
    std::memcpy(&pair, &kDigitPairs[2 * value], 2);
    if constexpr (std::endian::native == std::endian::big)
        pair = static_cast<uint16_t>(pair >> 8 | pair << 8);
    return pair;
}

inline uint64_t EightDigits(uint32_t value)
{
    const uint32_t high = value / 10000;
    const uint32_t low = value % 10000;
    return Pair(high / 100) | Pair(high % 100) << 16 | Pair(low / 100) << 32 | Pair(low % 100) << 48;
}

// The sizeof(Word) lowest bytes of `bytes` at `out`, the lowest first.
template <typename Word>
inline void StoreLittle(char* out, uint64_t bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        const Word word = static_cast<Word>(bytes);
        std::memcpy(out, &word, sizeof word);
    } else {
        for (size_t i = 0; i < sizeof(Word); ++i)
            out[i] = static_cast<char>(bytes >> (8 * i));
    }
}

// Stores the `length` (1 to 8) lowest bytes of the word, the lowest first,
// in at most two stores straight from the register: the digits are never
// put on the stack and read back.
inline void StoreBytes(char* out, uint64_t bytes, size_t length)
{
    if (length == 8) {
        StoreLittle<uint64_t>(out, bytes);
    } else if (length >= 4) {
        StoreLittle<uint32_t>(out, bytes);
        StoreLittle<uint32_t>(out + length - 4, bytes >> (8 * (length - 4)));
    } else if (length >= 2) {
        StoreLittle<uint16_t>(out, bytes);
        StoreLittle<uint16_t>(out + length - 2, bytes >> (8 * (length - 2)));
    } else {
        *out = static_cast<char>(bytes);
    }
}

// Stores the `length` (0 to 16) lowest bytes of the text, the lowest first.
inline void StoreText(char* out, unsigned __int128 bytes, size_t length)
{
    if (length > 8) {
        StoreLittle<uint64_t>(out, static_cast<uint64_t>(bytes));
        StoreBytes(out + 8, static_cast<uint64_t>(bytes >> 64), length - 8);
    } else if (length != 0) {
        StoreBytes(out, static_cast<uint64_t>(bytes), length);
    }
}

// The number of digits of an eight-digit text (EightDigits) before its
// trailing zeros; 0 for "00000000".
inline size_t DigitsBeforeZeros(uint64_t text)
{
    const uint64_t others = text ^ 0x3030303030303030ull; // 0 bytes where a '0' stands
    return others == 0 ? 0 : 8 - static_cast<size_t>(__builtin_clzll(others)) / 8;
}

} // namespace

char* PutDoubleG16(char* out, double value) noexcept
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7FF;
    uint64_t digits = 0;
    int exponent = 0;
    // Normal numbers within the table's reach; zeros, subnormals, infinities,
    // NaNs and the largest and smallest magnitudes go to the library.
    if (biased == 0 || biased == 0x7FF ||
        !SixteenDigits((bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52, static_cast<int>(biased) - 1075, digits,
                       exponent))
        return std::to_chars(out, out + kMaxDoubleG16Length, value, std::chars_format::general, 16).ptr;
    if ((bits >> 63) != 0)
        *out++ = '-';
    // The 16 digits, the first in the lowest byte, kept in registers and
    // stored from them: digits put on the stack and copied from there would
    // be read back before their stores can be forwarded.
    const uint64_t first = EightDigits(static_cast<uint32_t>(digits / 100000000));
    const uint64_t second = EightDigits(static_cast<uint32_t>(digits % 100000000));
    const unsigned __int128 text = first | static_cast<unsigned __int128>(second) << 64;
    const size_t inSecond = DigitsBeforeZeros(second);
    const size_t count = inSecond != 0 ? 8 + inSecond : DigitsBeforeZeros(first); // without trailing zeros
    if (exponent < -4) {
        // d.ddde-XX: the exponent lies between -12 and -5 here.
        *out++ = static_cast<char>(first);
        if (count > 1) {
            *out++ = '.';
            StoreText(out, text >> 8, count - 1);
            out += count - 1;
        }
        std::memcpy(out, "e-", 2);
        std::memcpy(out + 2, &kDigitPairs[2 * static_cast<size_t>(-exponent)], 2);
        return out + 4;
    }
    if (exponent < 0) {
        // 0.000ddd
        const size_t zeros = static_cast<size_t>(-exponent - 1);
        std::memcpy(out, "0.0000", 2 + zeros);
        out += 2 + zeros;
        StoreText(out, text, count);
        return out + count;
    }
    // ddd.ddd, the exponent below 16
    const size_t whole = static_cast<size_t>(exponent) + 1;
    StoreText(out, text, whole);
    out += whole;
    if (count > whole) {
        *out++ = '.';
        StoreText(out, text >> (8 * whole), count - whole);
        out += count - whole;
    }
    return out;
}

std::u16string ToDecimalText(uint64_t value)
{
    char digits[kMaxDecimalLength];
    const char* const end = PutDecimal(digits, value);
    std::u16string text(static_cast<size_t>(end - digits), u'0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(digits[i]);
    return text;
}

char* PutDecimal(char* out, uint64_t value) noexcept
{
    // The number of digits from the value's bit width (log10 2 is about
    // 1233 / 4096), then the value in blocks of eight digits, of the first
    // of which only its last digits are written.
    const int bits = 64 - __builtin_clzll(value | 1);
    size_t length = static_cast<size_t>((bits * 1233) >> 12);
    length += value >= kPowersOfTen[length] ? 1 : 0;
    if (length == 0)
        length = 1; // the value 0
    if (length <= 8) {
        StoreBytes(out, EightDigits(static_cast<uint32_t>(value)) >> (8 * (8 - length)), length);
        return out + length;
    }
    const uint64_t high = value / 100000000;
    const uint64_t low = EightDigits(static_cast<uint32_t>(value - high * 100000000));
    if (length <= 16) {
        StoreBytes(out, EightDigits(static_cast<uint32_t>(high)) >> (8 * (16 - length)), length - 8);
    } else {
        const uint64_t top = high / 100000000;
        StoreBytes(out, EightDigits(static_cast<uint32_t>(top)) >> (8 * (24 - length)), length - 16);
        StoreLittle<uint64_t>(out + length - 16, EightDigits(static_cast<uint32_t>(high - top * 100000000)));
    }
    StoreLittle<uint64_t>(out + length - 8, low);
    return out + length;
}

std::u16string ToHexText(uint64_t value)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    char16_t digits[16];
    size_t count = 0;
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::u16string result(u"0x");
    for (size_t i = 0; i < count; ++i)
        result.push_back(digits[count - 1 - i]);
    return result;
}

uint64_t ParseDecimal64(const char* text, size_t length)
{
    if (text == nullptr)
        return 0;
    char copy[kDecimalLimit + 1];
    size_t count = 0;
    while (count < length && count < kDecimalLimit && text[count] != 0) {
        copy[count] = text[count];
        ++count;
    }
    copy[count] = 0;
    return std::strtoull(copy, nullptr, 10);
}

uint32_t ParseDecimal32(const char* text, size_t length)
{
    return static_cast<uint32_t>(ParseDecimal64(text, length));
}

bool ParseUInt64(uint64_t& value, const char16_t* text, unsigned base)
{
    value = 0;
    if (text == nullptr)
        return false;
    const size_t length = std::char_traits<char16_t>::length(text);

    // A trailing "h" (never the first character) makes a base-10 text hexadecimal.
    uint64_t effectiveBase = base;
    if (base == 10) {
        size_t last = length;
        while (last > 0 && text[last - 1] == kBlank)
            --last;
        if (last > 1 && IsSuffix(text[last - 1]))
            effectiveBase = 16;
    }

    size_t index = 0;
    while (index < length && text[index] == kBlank)
        ++index;

    bool digitSeen = false;
    bool prefixSeen = false;
    bool suffixSeen = false;
    bool trailingBlank = false;
    for (; index < length; ++index) {
        const char16_t unit = text[index];
        if (trailingBlank) {
            if (unit != kBlank)
                return false;
            continue;
        }
        if (unit == kBlank) {
            trailingBlank = true;
            continue;
        }
        if (suffixSeen || unit <= u'/')
            return false;
        if (base == 10) {
            if (IsSuffix(unit)) {
                if (prefixSeen)
                    return false;
                suffixSeen = true;
                continue;
            }
            if (unit == u'x' || unit == u'X') {
                if (!digitSeen || value != 0 || prefixSeen)
                    return false;
                prefixSeen = true;
                effectiveBase = 16;
                digitSeen = false;
                continue;
            }
        }
        const int digit = DigitValue(unit);
        if (digit < 0 || static_cast<uint64_t>(digit) >= effectiveBase)
            return false;
        uint64_t product;
        if (__builtin_mul_overflow(value, effectiveBase, &product))
            return false;
        uint64_t sum;
        if (__builtin_add_overflow(product, static_cast<uint64_t>(digit), &sum)) {
            value = product;
            return false;
        }
        value = sum;
        digitSeen = true;
    }
    return digitSeen;
}

} // namespace Common
