#include "enterprise/serialize/xml_text.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Serialization::Detail::AllowTextShuffle;
using Serialization::Detail::AppendXmlText;
using Serialization::Detail::PacketText;

// Units that the text rules treat differently, drawn at random.
char16_t RandomUnit(uint64_t& state)
{
    static const char16_t kUnits[] = {u'a', u'Z', u'0', u' ',   u' ',   u'<',   u'&',   u'>',   u']',   u'\t', u'\r',
                                      0x01, 0x7F, 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xDC00, 0xFFFE, 0xFFFF, u'"'};
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return kUnits[(state >> 33) % (sizeof kUnits / sizeof kUnits[0])];
}

// Runs `check` with the byte shuffle allowed (where the processor has one)
// and without, as on a processor without it.
template <typename Check>
void WithAndWithoutShuffle(Check check)
{
    for (const bool shuffle : {true, false}) {
        SCOPED_TRACE(shuffle ? "with the shuffle" : "without the shuffle");
        AllowTextShuffle(shuffle);
        check();
        AllowTextShuffle(true);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

template <typename Text>
std::string Appended(const Text& text)
{
    std::string out = "<v>";
    AppendXmlText(out, text.data(), text.size());
    return out;
}

TEST(XmlText, ShortAndLongTextsFollowTheSameRules)
{
    // A short text without line feed is written in one pass; a long one is
    // planned first. Followed by a long plain tail, a text that does not end
    // in a blank must come out as on its own, followed by the tail.
    const std::u16string tail(5000, u'x');
    const std::string narrowTail(5000, 'x');
    uint64_t state = 7;
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        const size_t length = 1 + round % 40;
        while (text.size() < length)
            text.push_back(RandomUnit(state));
        if (text.back() == u' ')
            text.back() = u'y';
        EXPECT_EQ(Appended(text + tail), Appended(text) + std::string(tail.begin(), tail.end())) << round;

        std::string narrow;
        for (char16_t unit : text)
            narrow.push_back(static_cast<char>(unit & 0xFF));
        EXPECT_EQ(Appended(narrow + narrowTail), Appended(narrow) + narrowTail) << round;
    }
}

TEST(XmlText, PlainTextsAcrossBlocksOfSixteen)
{
    // The usual text goes out as it stands; two blanks in a row, also where
    // one block of sixteen ends and the next begins, make it referenced.
    const struct
    {
        std::u16string text;
        std::string expected;
    } cases[] = {
        {u"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {u"0123456789abcde f0123456789abcde", "0123456789abcde f0123456789abcde"},
        {u"0123456789abcde  123456789abcdef", "0123456789abcde &#32;123456789abcdef"},
        {u"0123456789abcdef  23456789abcdef", "0123456789abcdef &#32;23456789abcdef"},
        {u"0123456789abcde\u00e9 123456789abcdef", "0123456789abcde\xC3\xA9 123456789abcdef"},
        {u"0123456789abcdef0123456789<bcdef", "0123456789abcdef0123456789&lt;bcdef"},
        {u"0123456789abcdef\u01000123456789abcdef",
         "0123456789abcdef\xC4\x80"
         "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Appended(c.text), "<v>" + c.expected);
        const std::string narrow(c.text.begin(), c.text.end());
        if (c.text.find_first_of(u"\u00e9\u0100") == std::u16string::npos) {
            EXPECT_EQ(Appended(narrow), "<v>" + c.expected);
        }
    }
}

// The text rules written out character by character, as the header gives
// them: the model the writer's quick paths must agree with.
std::string ModelContent(const std::u16string& text, bool wide)
{
    struct Character
    {
        uint32_t value;
        bool unit;
    };
    std::vector<Character> characters;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t first = text[i];
        if (wide && first >= 0xD800 && first <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            characters.push_back({0x10000 + ((first - 0xD800) << 10) + (text[i + 1] - 0xDC00u), false});
            ++i;
            continue;
        }
        characters.push_back(
            {first, wide && ((first >= 0xD800 && first <= 0xDFFF) || first == 0xFFFE || first == 0xFFFF)});
    }
    const auto utf8 = [](std::string& out, uint32_t value) {
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | value >> 6);
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | value >> 12);
            out += static_cast<char>(0x80 | (value >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | value >> 18);
            out += static_cast<char>(0x80 | (value >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (value >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    };
    bool lineFeed = false;
    bool cdata = true;
    for (size_t i = 0; i < characters.size(); ++i) {
        const Character c = characters[i];
        lineFeed = lineFeed || c.value == '\n';
        if (c.unit || (c.value < 0x20 && c.value != '\t' && c.value != '\n'))
            cdata = false;
        if (c.value == '>' && i >= 2 && characters[i - 1].value == ']' && characters[i - 2].value == ']')
            cdata = false;
    }
    std::string out;
    if (lineFeed && cdata) {
        out = "<![CDATA[";
        for (const Character c : characters) {
            if (c.value == '\n')
                out += "\r\n";
            else
                utf8(out, c.value);
        }
        return out + "]]>";
    }
    bool afterPlainBlank = true;
    for (size_t i = 0; i < characters.size(); ++i) {
        const Character c = characters[i];
        if (!c.unit && c.value == ' ' && !afterPlainBlank && i + 1 != characters.size()) {
            out += ' ';
            afterPlainBlank = true;
            continue;
        }
        if (c.unit || c.value <= 0x20)
            out += "&#" + std::to_string(c.value) + ";";
        else if (c.value == '<')
            out += "&lt;";
        else if (c.value == '&')
            out += "&amp;";
        else
            utf8(out, c.value);
        afterPlainBlank = false;
    }
    return out;
}

void ExpectModel(const std::u16string& text)
{
    std::string wide;
    AppendXmlText(wide, text.data(), text.size());
    ASSERT_EQ(wide, ModelContent(text, true)) << std::string(text.begin(), text.end());
    PacketText packet;
    AppendXmlText(packet, text.data(), text.size());
    ASSERT_EQ(std::string(packet.data(), packet.size()), wide);
    // Written in the packet's own room, over the bytes an earlier text left
    // there: the same bytes, none of the earlier ones behind them.
    PacketText reused;
    const std::string stale(9 * text.size() + 64, '\x01');
    reused.append(stale.data(), stale.size());
    reused.clear();
    AppendXmlText(reused, text.data(), text.size());
    ASSERT_EQ(std::string(reused.data(), reused.size()), wide);
    if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit <= 0xFF; })) {
        const std::string narrow(text.begin(), text.end());
        std::string out;
        AppendXmlText(out, narrow.data(), narrow.size());
        ASSERT_EQ(out, ModelContent(text, false)) << narrow;
    }
}

TEST(XmlText, EveryLengthAndPositionFollowsTheRules)
{
    // Texts of 0 to 40 units (around the blocks of sixteen) of plain
    // characters and single blanks, each with one unit of every kind at every
    // position, and with two in a row; then random mixes.
    const std::u16string specials[] = {u" ",      u"  ",     u"<",          u"&",           u">",      u"\t",
                                       u"\n",     u"\x01",   u"\x7F",       u"\u0080",      u"\u00E9", u"\u00FF",
                                       u"\u0100", u"\u4E2D", u"\U0001F600", u"\xD83D",      u"\xDE00", u"\uFFFE",
                                       u"\uFFFF", u"\u8041", u"]]>",        u"\xD83D\xD83D"};
    const std::u16string base = u"Sample title, plain text with single blanks in it; and more";
    for (size_t length = 0; length <= 40; ++length) {
        std::u16string text = base.substr(0, length);
        ExpectModel(text);
        for (size_t at = 0; at <= length; ++at) {
            for (const std::u16string& special : specials) {
                std::u16string changed = text;
                changed.insert(at, special);
                ExpectModel(changed);
                if (at < length) {
                    changed = text;
                    changed.replace(at, 1, special);
                    ExpectModel(changed);
                }
            }
        }
    }
    uint64_t state = 99;
    for (int round = 0; round < 4000; ++round) {
        std::u16string text;
        const size_t length = round % 80;
        while (text.size() < length) {
            state = state * 6364136223846793005ull + 1;
            text.push_back((state >> 40) % 3 == 0 ? RandomUnit(state) : static_cast<char16_t>(u'a' + round % 26));
        }
        ExpectModel(text);
    }
}

TEST(XmlText, LongTextsOfOtherScriptsFollowTheRules)
{
    // Texts that are planned before they are written (a line feed, or beyond
    // 8,192 units) and those that are not: lines of words of Latin-1,
    // Cyrillic and CJK letters,
    // runs of them broken by what takes another form (a pair, a lone
    // surrogate, U+FFFE, a control character, "]]>"), in 8-bit form where
    // every unit allows it.
    const std::u16string words[] = {u"caf\u00E9",    u"\u00FCber",        u"\u043F\u0440\u0438\u0432\u0435\u0442",
                                    u"\u4E2D\u6587", u"\u3001",           u"\u00E9\u00E8\u00EA\u00EB\u00E0",
                                    u"plain",        u"\U0001F600\u4E2D", u"\u4E2D\xD83D",
                                    u"\u00E9\uFFFE", u"\u0435\x01",       u"]]>\u00E9",
                                    u"\u00FF\u0100", u"\u07FF\u0800",     u"\uFFFD\uFFFF"};
    const std::u16string latin[] = {u"caf\u00E9", u"\u00FCber", u"\u00E9\u00E8\u00EA\u00EB\u00E0", u"plain", u"\u00FF"};
    uint64_t state = 5;
    auto next = [&state](size_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % bound);
    };
    WithAndWithoutShuffle([&] {
        state = 5;
        for (int round = 0; round < 60; ++round) {
            const bool narrow = round % 3 == 0;
            const size_t length = round % 2 == 0 ? 300 + next(200)
                : round % 5 == 1                 ? 8200 + next(2000)
                                                 : 4100 + next(2000);
            const bool lines = round % 4 != 1;
            std::u16string text;
            while (text.size() < length) {
                text += narrow ? latin[next(std::size(latin))] : words[next(std::size(words))];
                text += lines && next(8) == 0 ? u"\n" : next(4) == 0 ? u"" : u" ";
            }
            ExpectModel(text);
        }
    });
}

TEST(XmlText, WordsOfOtherScriptsWithoutLineFeedsFollowTheRules)
{
    // Texts without a line feed that mix ASCII, blanks (single and doubled),
    // letters of two and three bytes and, now and then, a unit of another
    // form (markup, a control, a surrogate, U+FFFE): each unit's form in
    // blocks of eight whose units all stand as they are, and around them.
    // Letters of two bytes only, of three bytes only, and of every length,
    // by turns.
    static const char16_t kNarrow[] = {0x80, 0xE9, 0xDF, 0x7FF, 0x430, 0x44F};
    static const char16_t kThreeBytes[] = {0x800, 0x4E2D, 0x3001, 0xD7FF, 0xE000, 0xFFFD, 0x9FFF};
    static const char16_t kLetters[] = {u'a',  u'q',  u'Z',   u'.',   0xE9,   0xDF,   0x7FF, 0x800,
                                        0x430, 0x44F, 0x4E2D, 0x3001, 0xFFFD, 0xD7FF, 0xE000};
    static const char16_t kOthers[] = {u' ', u'<', u'&', u'>', u'\t', 0x01, 0x7F, 0xD83D, 0xDE00, 0xFFFE, 0xFFFF};
    uint64_t state = 17;
    auto next = [&state](size_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % bound);
    };
    WithAndWithoutShuffle([&] {
        state = 17;
        for (int round = 0; round < 6000; ++round) {
            const size_t length = 1 + next(round % 10 == 0 ? 600 : 70);
            // One unit in `rarity` is another form; one in four a blank.
            const size_t rarity = 4 + round % 60;
            std::u16string text;
            while (text.size() < length) {
                const size_t pick = next(rarity * 4);
                if (pick < 4)
                    text += kOthers[next(std::size(kOthers))];
                else if (pick < rarity + 4)
                    text += u' ';
                else
                    text += round % 3 == 0 ? kNarrow[next(std::size(kNarrow))]
                        : round % 3 == 1   ? kThreeBytes[next(std::size(kThreeBytes))]
                                           : kLetters[next(std::size(kLetters))];
            }
            ExpectModel(text);
        }
    });
}

TEST(XmlText, ALineFeedTextWithWhatCdataDoesNotAllowIsReferenced)
{
    // Texts with line feeds, short and long (written in place, in the
    // thread's room, or planned first), each with one unit or run that the
    // CDATA form does not allow, before, between and behind the line feeds:
    // referenced, as the model gives them; without it, CDATA.
    const std::u16string breakers[] = {u"\x01", u"\r", u"\x1F", u"\xD800", u"\xDC00", u"\uFFFE", u"\uFFFF", u"]]>"};
    for (const size_t length : {40, 300, 5000, 9000}) {
        std::u16string text;
        for (size_t i = 0; text.size() < length; ++i)
            text += i % 7 == 6 ? u"\n" : i % 3 == 0 ? u"\u00E9t\u0435 " : u"word ";
        text.resize(length);
        ExpectModel(text);
        for (const std::u16string& breaker : breakers) {
            for (const size_t at : {size_t{0}, size_t{3}, length / 2, length - 1, length}) {
                std::u16string changed = text;
                changed.insert(at, breaker);
                ExpectModel(changed);
            }
        }
    }
}

TEST(PacketText, TextSurvivesEveryGrowth)
{
    // Appends, single bytes and resizes (a larger size then written through
    // data(), a smaller one cutting the text) from no room to megabytes:
    // after each step the text is what a string given the same steps holds,
    // and a growth at least doubles the room.
    std::mt19937_64 random(3);
    PacketText text;
    std::string expected;
    size_t growths = 0;
    std::string piece;
    while (expected.size() < (size_t{3} << 20)) {
        const size_t room = text.capacity();
        const uint64_t step = random() % 8;
        const size_t length = step == 0 ? random() % (text.capacity() + 100) : random() % 40;
        piece.assign(length, '\0');
        for (char& c : piece)
            c = static_cast<char>('a' + random() % 26);
        if (step <= 3) {
            text.append(piece.data(), piece.size());
            expected += piece;
        } else if (step <= 5) {
            text.push_back(piece.empty() ? 'z' : piece[0]);
            expected.push_back(piece.empty() ? 'z' : piece[0]);
        } else if (step == 6) {
            const size_t start = text.size();
            text.resize(start + piece.size());
            std::copy(piece.begin(), piece.end(), text.data() + start);
            expected += piece;
        } else {
            const size_t cut = expected.size() - std::min(expected.size(), piece.size() / 4);
            text.resize(cut);
            expected.resize(cut);
        }
        ASSERT_EQ(text.size(), expected.size());
        ASSERT_GE(text.capacity(), text.size());
        if (text.capacity() != room) {
            ++growths;
            ASSERT_GE(text.capacity(), 2 * room);
        }
    }
    EXPECT_EQ(std::string(text.data(), text.size()), expected);
    EXPECT_LT(growths, 40u);

    std::vector<unsigned char> out{1, 2};
    out.reserve(1000);
    const unsigned char* outRoom = out.data();
    const char* bytes = text.data();
    text.ExchangeWith(out);
    EXPECT_EQ(reinterpret_cast<const char*>(out.data()), bytes); // handed over, not copied
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin(), expected.end()));
    EXPECT_EQ(text.size(), 0u); // the room of `out` taken, empty
    EXPECT_EQ(text.capacity(), 1000u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(text.data()), outRoom);
    // That room is written over from its start: its old bytes are no text.
    text.append("abc", 3);
    text.resize(5);
    std::copy_n("de", 2, text.data() + 3);
    EXPECT_EQ(std::string(text.data(), text.size()), "abcde");
}

TEST(PacketText, AnAppendPastTheLargestSizeThrowsAndLeavesTheText)
{
    // Lengths whose sum with the text wraps around (to a little, to zero), and
    // one that does not wrap but passes max_size(): each is refused before a
    // byte is copied, and the text and its room stay as they were.
    PacketText text;
    text.append("head", 4);
    const size_t room = text.capacity();
    const char byte = 'x';
    for (const size_t length : {SIZE_MAX, SIZE_MAX - 3, text.max_size() - 3}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(text.append(&byte, length), std::length_error);
        EXPECT_EQ(std::string(text.data(), text.size()), "head");
        EXPECT_EQ(text.capacity(), room);
    }
}

// Pages of [begin, end) in memory, counted with mincore.
size_t ResidentPages(const char* begin, const char* end)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (last <= first)
        return 0;
    std::vector<unsigned char> pages((last - first) / page);
    if (mincore(reinterpret_cast<void*>(first), last - first, pages.data()) != 0)
        return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char flags : pages)
        resident += flags & 1;
    return resident;
}

TEST(PacketText, RoomNotWrittenStaysOutOfMemory)
{
    // Fresh room of 64 MiB with a little text in front, taken by reserve
    // and by growth: the room past the text is not touched, so (apart from
    // what the heap puts at its edge) none of it is resident.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t limit = (size_t{4} << 20) / page; // an eighth of the room at most
    const std::string head(5000, 'h');

    PacketText reserved;
    reserved.append(head.data(), head.size());
    reserved.reserve(size_t{64} << 20);
    reserved.append(head.data(), head.size());
    EXPECT_LE(ResidentPages(reserved.data() + reserved.size(), reserved.data() + reserved.capacity()), limit);

    PacketText grown;
    grown.reserve(size_t{32} << 20);
    grown.resize(size_t{32} << 20); // full: the next byte doubles the room
    grown.push_back('x');
    ASSERT_GE(grown.capacity(), size_t{64} << 20);
    EXPECT_EQ(grown.data()[grown.size() - 1], 'x');
    EXPECT_LE(ResidentPages(grown.data() + grown.size(), grown.data() + grown.capacity()), limit);
}

} // namespace
