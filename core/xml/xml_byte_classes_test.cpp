#include "core/xml/xml_byte_classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// What DecodeUtf8 is to give: the units of the characters up to the first
// byte that breaks the rules, and where that byte lies (the size when none
// does), one character at a time.
struct Decoded
{
    std::u16string units;
    size_t stop = 0;
};

Decoded DecodeOneByOne(const std::string& text)
{
    Decoded out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    auto cont = [&](size_t at) { return at < size && (s[at] & 0xC0) == 0x80; };
    while (i < size) {
        const unsigned c = s[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                break;
            out.units.push_back(static_cast<char16_t>(c));
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            out.units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            const unsigned unit = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF) || unit >= 0xFFFE)
                break;
            out.units.push_back(static_cast<char16_t>(unit));
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const uint32_t value = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                (s[i + 3] & 0x3Fu);
            if (value < 0x10000 || value > 0x10FFFF)
                break;
            out.units.push_back(static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10)));
            out.units.push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
            i += 4;
        } else {
            break;
        }
    }
    out.stop = i;
    return out;
}

// DecodeUtf8 over a copy of `text` in a block of its own size, into room of
// one unit a byte and no more, so that a read or write beyond them is caught
// under the address sanitizer.
Decoded Decode(const std::string& text)
{
    const auto bytes = std::make_unique<unsigned char[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), bytes.get());
    const auto room = std::make_unique<char16_t[]>(text.size() + 1);
    const unsigned char* p = bytes.get();
    char16_t* target = room.get();
    XmlBytes::DecodeUtf8(p, bytes.get() + text.size(), target);
    Decoded out;
    out.units.assign(room.get(), target);
    out.stop = static_cast<size_t>(p - bytes.get());
    return out;
}

// DecodeUtf8 with the byte shuffle (where the processor has it) and without
// gives what one character at a time gives.
void ExpectDecodedAsOneByOne(const std::string& text, const std::string& what)
{
    struct Restore
    {
        ~Restore() { XmlBytes::AllowExtensions(true); }
    } restore;
    const Decoded expected = DecodeOneByOne(text);
    for (const bool shuffle : {true, false}) {
        XmlBytes::AllowExtensions(shuffle);
        const Decoded decoded = Decode(text);
        ASSERT_EQ(decoded.stop, expected.stop) << what << (shuffle ? " (shuffle)" : " (plain)");
        ASSERT_EQ(decoded.units, expected.units) << what << (shuffle ? " (shuffle)" : " (plain)");
    }
}

// Pieces that texts are made of: ASCII words, blanks and lines, letters of
// one, two, three and four bytes, and the faults the rules refuse.
const std::vector<std::string>& Pieces()
{
    static const std::vector<std::string> pieces = {
        "a",
        "word",
        " ",
        "\t",
        "\n",
        "\r\n",
        "~\x7F", // ASCII
        "\xC3\xA9",
        "\xC2\x80",
        "\xDF\xBF",
        "\xD0\x96", // two bytes: Latin-1, the lowest, the highest, Cyrillic
        "\xE4\xB8\xAD",
        "\xE3\x80\x81",
        "\xE0\xA0\x80",
        "\xED\x9F\xBF",
        "\xEE\x80\x80",
        "\xEF\xBF\xBD", // three
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF", // four
    };
    return pieces;
}

const std::vector<std::string>& Faults()
{
    static const std::vector<std::string> faults = {
        std::string(1, '\0'),
        "\x01",
        "\x1F",
        "\x80",
        "\xBF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xC3",
        "\xC3 ",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\xEF\xBF\xBE",
        "\xEF\xBF\xBF",
        "\xE4\xB8",
        "\xE4\xB8 ",
        "\xE4 \xAD",
        "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xF0\x9F\x98",
    };
    return faults;
}

TEST(DecodeUtf8, EveryPieceAndFaultAtEveryPlaceOfABlock)
{
    // Each piece and each fault behind 0 to 40 bytes of letters of each
    // length, so that it meets every place of the sixteen-byte blocks and the
    // ends of their characters, with text behind it or none.
    const std::vector<std::string> fillers = {"x",         "\xC3\xA9",  "\xE4\xB8\xAD",
                                              "a\xC3\xA9", "\xD0\x96 ", "\xE4\xB8\xAD "};
    std::vector<std::string> items = Pieces();
    items.insert(items.end(), Faults().begin(), Faults().end());
    for (const std::string& filler : fillers) {
        for (size_t count = 0; count <= 40 / filler.size(); ++count) {
            std::string front;
            for (size_t i = 0; i < count; ++i)
                front += filler;
            for (const std::string& item : items) {
                for (const std::string& behind : {std::string(), std::string(20, 'z'), filler + filler + filler}) {
                    const std::string text = front + item + behind;
                    ExpectDecodedAsOneByOne(text,
                                            "filler " + std::to_string(count) + " x '" + filler + "', then piece of " +
                                                std::to_string(item.size()) + " bytes");
                }
            }
        }
    }
}

TEST(DecodeUtf8, RandomMixesOfPiecesAndFaultsAsOneByOne)
{
    // A fixed seed: the same texts in every run.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::vector<std::string>& pieces = Pieces();
    const std::vector<std::string>& faults = Faults();
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t count = next() % 60;
        // A text of one script mostly, as texts are, or any mix.
        const size_t script = next() % (pieces.size() + 1);
        for (size_t i = 0; i < count; ++i) {
            const uint64_t draw = next();
            if (draw % 97 == 0)
                text += faults[(draw >> 8) % faults.size()];
            else if (script < pieces.size() && draw % 3 != 0)
                text += pieces[script];
            else
                text += pieces[(draw >> 8) % pieces.size()];
        }
        ExpectDecodedAsOneByOne(text, "round " + std::to_string(round));
    }
}

} // namespace
