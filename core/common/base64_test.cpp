/*
 * Checks EncodeBase64 against fixed vectors, a second alphabet and a bit-at-a-time reference
 * encoder. The Encode helper gives the encoder an output buffer preset to '#' and an input block
 * of exactly the input's length. It then checks the byte just after the returned end, so any write
 * beyond the result or read beyond the input shows up in the test.
 */
#include "core/common/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& input, bool fill, const char* alphabet = Common::kStandardBase64Alphabet)
{
    // Room for the filled form plus one sentinel: (n + 2) / 3 * 4 characters, so 4 input bytes get
    // 8 characters and the '#' sits at index 8.
    std::vector<char> out((input.size() + 2) / 3 * 4 + 1, '#');
    // A block of exactly the input's size, so that the address sanitizer
    // sees a read beyond it.
    const std::vector<uint8_t> bytes(input.begin(), input.end());
    char* end = Common::EncodeBase64(out.data(), bytes.data(), bytes.data() + bytes.size(), alphabet, fill);
    EXPECT_EQ(out[static_cast<size_t>(end - out.data())], '#') << "wrote past the returned end";
    return std::string(out.data(), end);
}

TEST(EncodeBase64, WithAndWithoutFill)
{
    struct Case
    {
        std::string input;
        const char* filled;
        const char* unfilled;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A", "//4A"},
        {std::string("\xFB\xFF", 2), "+/8=", "+/8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.input, true), c.filled) << c.input;
        EXPECT_EQ(Encode(c.input, false), c.unfilled) << c.input;
    }
}

TEST(EncodeBase64, UsesTheGivenAlphabet)
{
    EXPECT_EQ(
        Encode(std::string("\xFB\xFF", 2), true, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        "-_8=");
}

// Every length from 0 to 40 (around the blocks of 3 and 6 bytes and the
// 8-byte loads) of pseudo-random bytes, in the standard alphabet and another one, against an
// encoder that takes the input six bits at a time.
TEST(EncodeBase64, EveryLengthMatchesBitByBitEncoding)
{
    const char* alphabets[] = {Common::kStandardBase64Alphabet,
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};
    // Linear congruential state for the pseudo-random bytes of every round after round 0.
    uint32_t state = 12345;
    for (int round = 0; round < 20; ++round) {
        std::string input;
        // One byte is appended after each length, so at each pass `input` holds exactly `length`
        // bytes.
        for (size_t length = 0; length <= 40; ++length) {
            for (const char* alphabet : alphabets) {
                for (bool fill : {true, false}) {
                    std::string expected;
                    uint32_t bits = 0;
                    int count = 0;
                    // Reference encoder. `bits` collects the input and `count` is the number of
                    // bits not yet emitted. Six are taken from the top whenever at least six are
                    // waiting. The older high bits that shift out of the 32-bit word are never
                    // read, because only the bits below count + 6 are used.
                    for (unsigned char byte : input) {
                        bits = bits << 8 | byte;
                        count += 8;
                        while (count >= 6) {
                            count -= 6;
                            expected += alphabet[bits >> count & 0x3F];
                        }
                    }
                    // Leftover bits are moved up to fill a last six-bit digit. For one byte: count
                    // goes 8, then 2 after the first digit, then the remaining 2 bits are shifted
                    // left by 4.
                    if (count != 0)
                        expected += alphabet[bits << (6 - count) & 0x3F];
                    while (fill && expected.size() % 4 != 0)
                        expected += '=';
                    ASSERT_EQ(Encode(input, fill, alphabet), expected) << length << " " << round;
                }
            }
            state = state * 1103515245 + 12345;
            // Round 0 uses bytes derived from the length instead of the generator, so its inputs
            // are the same in every run.
            input += static_cast<char>(round == 0 ? length * 6 + 255 : state >> 16);
        }
    }
}

} // namespace
