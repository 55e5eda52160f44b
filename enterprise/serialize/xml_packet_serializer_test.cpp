/*
 * Checks the XML packet serializer from the bytes it hands over: value texts, element and trait
 * layout, target-version refusal, and how packet buffers move between serializers and caller
 * vectors on one thread. Most tests build a serializer with format version 2, write through the
 * Serializer interface, and compare the packet with GetData, often after stripping the fixed head
 * and end. Two tests write the same 2,000 generated packets and compare fixed digests, one over
 * the packet bytes and one over the trees the XML test reader loads from them. The room tests run
 * serializers one after another on the same thread, because each one starts in the buffer room its
 * predecessor left behind.
 */
#include "enterprise/serialize/xml_packet_serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "core/common/error.h"
#include "core/xml/xml_test_support.h"

namespace Serialization {
namespace {

// The fixed packet head: the UTF-8 byte order mark followed by the root start tag.
const std::string kHead = "\xEF\xBB\xBF<XML_SERIALIZER>";
const std::string kEnd = "</XML_SERIALIZER>";

// GetData replaces the vector's content rather than appending to it, so a fresh vector receives
// exactly the packet taken so far.
std::string Take(Serializer& serializer)
{
    std::vector<unsigned char> bytes;
    serializer.GetData(bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The packet content between head and end of a serializer filled by `fill`.
std::string Content(const std::function<void(Serializer&)>& fill, int32_t targetVersion = 0)
{
    // Format version 2 is passed only to be stored; the target version decides which descriptors
    // are written, and 0 writes descriptors bound to any peer version.
    XMLPacketSerializer serializer(2, targetVersion);
    fill(serializer);
    std::string packet = Take(serializer);
    // Checking both ends before cutting keeps a malformed packet from yielding a content string
    // that merely looks right.
    EXPECT_EQ(packet.substr(0, kHead.size()), kHead);
    EXPECT_EQ(packet.substr(packet.size() - kEnd.size()), kEnd);
    return packet.substr(kHead.size(), packet.size() - kHead.size() - kEnd.size());
}

// Writes one value under a descriptor named "v" at top level, so the expected content is always
// the text wrapped by Element.
template <typename T>
std::string Value(const T& value)
{
    return Content([&](Serializer& s) { s.Write(MetaInfo("v"), value); });
}

std::string Element(const std::string& text)
{
    return "<v>" + text + "</v>";
}

TEST(XmlPacket, EmptyPacketIsHeadAndEnd)
{
    // The vector starts with three bytes to show that GetData replaces what it held instead of
    // appending to it.
    XMLPacketSerializer serializer(2, 0);
    std::vector<unsigned char> bytes{9, 9, 9};
    serializer.GetData(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>");
}

TEST(XmlPacket, FactoryOverloadsMakePacketSerializers)
{
    std::unique_ptr<Serializer> out;
    CreateXMLPacketSerializer(out, 2, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Take(*out), kHead + kEnd);
    // A serializer targeting peer version 5 still writes a descriptor that carries no target
    // version of its own.
    std::unique_ptr<Serializer> returned = CreateXMLPacketSerializer(2, 5);
    ASSERT_NE(returned, nullptr);
    returned->Write(MetaInfo("x"), true);
    EXPECT_EQ(Take(*returned), kHead + "<x>1</x>" + kEnd);
}

TEST(XmlPacketValues, ScalarTexts)
{
    // The Guid text is uppercase hex in 8-4-4-4-12 groups: the first field, the two 16-bit fields,
    // then the eight trailing bytes split two and six, each byte in the order stored.
    Common::Guid guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    struct Case
    {
        const char* what;
        std::string content;
        // A char is written as its unsigned byte value, so '\xFF' gives 255 rather than -1.
        std::string expected;
    } cases[] = {
        {"true", Value(true), "1"},
        {"false", Value(false), "0"},
        {"char A", Value('A'), "65"},
        {"char FF", Value('\xFF'), "255"},
        {"char 0", Value('\0'), "0"},
        {"guid", Value(guid), "01020304-0506-0708-090A-0B0C0D0E0F10"},
        {"success error", Value(Common::Error()), "AQ=="},
        {"uint32 max", Value(uint32_t{0xFFFFFFFF}), "4294967295"},
        {"uint32 0", Value(uint32_t{0}), "0"},
        {"double 0.1", Value(0.1), "0.1"},
        {"double third", Value(1.0 / 3), "0.3333333333333333"},
        {"double big", Value(123456789012345678.0), "1.234567890123457e+17"},
        {"double 1e16", Value(1e16), "1e+16"},
        {"double small", Value(1e-300), "1e-300"},
        {"double minus zero", Value(-0.0), "-0"},
        {"double inf", Value(std::numeric_limits<double>::infinity()), "inf"},
        {"double nan", Value(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {"int32 min", Value(std::numeric_limits<int32_t>::min()), "-2147483648"},
        {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"int64 max", Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {"int16 -2", Value(int16_t{-2}), "-2"},
        {"int16 min", Value(std::numeric_limits<int16_t>::min()), "-32768"},
        {"uint16 max", Value(uint16_t{65535}), "65535"},
    };
    // The cases are built before the loop, so each Value call runs its own serializer and compares
    // content only, without head or end.
    for (const Case& c : cases)
        EXPECT_EQ(c.content, Element(c.expected)) << c.what;
}

TEST(XmlPacketValues, BytesAsBase64WithFill)
{
    // Builds a SharedData from a vector; an empty vector leaves data null with size 0, which also
    // checks that a null block of count 0 is never read.
    auto block = [](std::vector<unsigned char> bytes) {
        SharedData data;
        data.size = bytes.size();
        if (!bytes.empty()) {
            data.data.reset(new unsigned char[bytes.size()]);
            std::memcpy(data.data.get(), bytes.data(), bytes.size());
        }
        return data;
    };
    struct Case
    {
        std::vector<unsigned char> bytes;
        // The Base64 groups can be traced by hand: 0xFF is 111111 11 and is padded to 111111
        // 110000, giving indices 63 and 48 ("/w") plus "=="; 0xFB 0xFF gives 111110 111111 111100,
        // that is "+/8" plus "=".
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{0xFF}, "/w=="},
        {{0xFB, 0xFF}, "+/8="},
        {{1, 2, 3}, "AQID"},
        {{'a', 'b', 'c', 'd'}, "YWJjZA=="},
        {{0, 0, 0, 0, 0}, "AAAAAAA="},
    };
    for (const Case& c : cases) {
        // Both the vector overload and the SharedData overload must produce the same element text
        // for the same bytes.
        EXPECT_EQ(Value(c.bytes), Element(c.expected));
        EXPECT_EQ(Value(block(c.bytes)), Element(c.expected));
    }
    // A block of count 0 is not read, whatever it points at.
    SharedData empty;
    EXPECT_EQ(Value(empty), "<v></v>");
}

TEST(XmlPacketValues, ByteBlockOfFourGigabytesIsRefused)
{
    XMLPacketSerializer serializer(2, 0);
    // The refused value sits inside an open element so the test can show that the throw leaves the
    // element stack intact for the close that follows.
    serializer.StartWriteMetaInfo(MetaInfo("outer"));
    SharedData huge;
    // With data left null, any attempt to read the 2^32 bytes would crash, so the refusal has to
    // come from the size check alone.
    huge.size = uint64_t{1} << 32; // never read: refused before any byte is touched
    try {
        serializer.Write(MetaInfo("v"), huge);
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        // The code and text are compared exactly, since callers may match on them; the element "v"
        // is not written at all, as the packet checked below shows.
        EXPECT_EQ(error.GetCode(), 0x9C0005u);
        EXPECT_EQ(error.GetText(), u"The value is too large to be written into a packet.");
    }
    serializer.FinishWriteMetaInfo(MetaInfo("outer"));
    EXPECT_EQ(Take(serializer), kHead + "<outer></outer>" + kEnd);
}

TEST(XmlPacketValues, OversizedByteBlockUnderARefusedDescriptorIsDroppedSilently)
{
    // A value that is not written at all is not measured either.
    SharedData huge;
    huge.size = uint64_t{1} << 32;
    MetaInfo otherTarget("v");
    otherTarget.targetVersion = 6;
    MetaInfo refusedParent("p");
    refusedParent.targetVersion = 6;
    // The serializer targets version 5 and the descriptor targets 6, so the value is dropped
    // before its size is checked, and no error is thrown.
    EXPECT_EQ(Content([&](Serializer& s) { s.Write(otherTarget, huge); }, 5), "");
    EXPECT_EQ(Content(
                  [&](Serializer& s) {
                      s.StartWriteMetaInfo(refusedParent);
                      s.Write(MetaInfo("v"), huge);
                      // An unnamed write inside a refused element is dropped as well, even though
                      // it opens no element of its own.
                      s.Write(MetaInfo(""), huge);
                      s.FinishWriteMetaInfo(refusedParent);
                  },
                  5),
              "");
}

TEST(XmlPacketValues, DoubleTextMatchesPrintfG16)
{
    // The seed is fixed so that a failure can be reproduced from the reported bit pattern.
    std::mt19937_64 random(42);
    char expected[64];
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // NaN bit patterns are skipped because their printf text depends on sign and payload; the
        // single NaN case above covers the plain form.
        if (std::isnan(value))
            continue;
        // Odd rounds replace the raw bit pattern with an integer shifted right by 0 to 63 bits and
        // divided by 1 to 4096, which gives values with fewer digits and more exact integers than
        // random bits produce.
        if (i % 2)
            value = static_cast<double>(static_cast<int64_t>(bits) >> (bits & 63)) / (1 + (bits & 0xFFF));
        // %.16g gives 16 significant digits with the shortest exponent form, for example 1.0/3
        // becomes 0.3333333333333333 and 1e16 becomes 1e+16.
        std::snprintf(expected, sizeof expected, "%.16g", value);
        ASSERT_EQ(Value(value), Element(expected)) << bits;
    }
}

TEST(XmlPacketValues, DoubleTextIgnoresTheProcessLocale)
{
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name setlocale returns may be overwritten by the next setlocale call, so it is copied
    // into a string before the locale changes.
    std::string saved = previous ? previous : "C";
    // When neither locale exists both calls fail and leave the locale unchanged, so skipping needs
    // no restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    std::string content = Value(0.5);
    // The locale is restored before the assertion so that a failure cannot leave later tests
    // running under a decimal comma.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(content, Element("0.5"));
}

struct TextCase
{
    std::string text;     // 8-bit text (also used widened, byte for byte)
    std::string expected; // packet bytes
};

// The expected texts show the rules: a blank at either end or the second blank of a pair becomes
// &#32; ("a   b" gives "a &#32; b"), while < and & are escaped and > is not. A text with a newline
// becomes one CDATA section with CRLF line ends, unless it also holds "]]>", a CR or a control
// character, in which case every such character is written as a reference.
const TextCase kTextCases[] = {
    {"", ""},
    {"abc", "abc"},
    {" a", "&#32;a"},
    {"a ", "a&#32;"},
    {"a b", "a b"},
    {"a  b", "a &#32;b"},
    {"a   b", "a &#32; b"},
    {" ", "&#32;"},
    {"  ", "&#32;&#32;"},
    {"a\tb", "a&#9;b"},
    {"<&>", "&lt;&amp;>"},
    {"\"'\x7F", "\"'\x7F"},
    {std::string("a\0b", 3), "a&#0;b"},
    {"x\ny", "<![CDATA[x\r\ny]]>"},
    {"\n", "<![CDATA[\r\n]]>"},
    {" a\n b <&\t", "<![CDATA[ a\r\n b <&\t]]>"},
    {"x\ny]]>", "x&#10;y]]>"},
    {"x\ny]]", "<![CDATA[x\r\ny]]]]>"},
    {"x\ny] ]>", "<![CDATA[x\r\ny] ]>]]>"},
    {"x\r\ny", "x&#13;&#10;y"},
    {"x\n\x01", "x&#10;&#1;"},
    {"x \n y", "<![CDATA[x \r\n y]]>"},
    {"a \x01 b", "a &#1; b"},
};

TEST(XmlPacketText, ReferenceAndCdataForms)
{
    // Each 8-bit case is repeated widened unit by unit into UTF-16, so bytes up to 0x7F must give
    // the same text in both overloads.
    for (const TextCase& c : kTextCases) {
        EXPECT_EQ(Value(c.text), Element(c.expected)) << "8-bit: " << c.text;
        std::u16string wide(c.text.begin(), c.text.end());
        EXPECT_EQ(Value(wide), Element(c.expected)) << "UTF-16: " << c.text;
    }
}

TEST(XmlPacketText, EncodesUtf8)
{
    struct Case
    {
        std::u16string wide;
        std::string expected;
    } cases[] = {
        {u"\u00E9", "\xC3\xA9"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {u"\xD83D", "&#55357;"},
        {u"\xDE00", "&#56832;"},
        {u"a\xD83D"
         u"b",
         "a&#55357;b"},
        {u"\xDE00\xD83D", "&#56832;&#55357;"},
        {u"\xFFFF", "&#65535;"},
        {u"\xFFFE", "&#65534;"},
        {u"\xFFFD", "\xEF\xBF\xBD"},
        // A pair in a CDATA text is one character; a lone surrogate forces references.
        {u"\xD83D\xDE00\n", "<![CDATA[\xF0\x9F\x98\x80\r\n]]>"},
        {u"\xD83D\n", "&#55357;&#10;"},
        {u"\xFFFF\n", "&#65535;&#10;"},
        // A pair at the end is the last character: a blank before it is plain.
        {u"a \xD83D\xDE00", "a \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Value(c.wide), Element(c.expected));

    // Bytes of an 8-bit string are taken as code points 0 to 255, so 0xE9 becomes the two UTF-8
    // bytes C3 A9.
    EXPECT_EQ(Value(std::string("\xE9")), Element("\xC3\xA9"));
    EXPECT_EQ(Value(std::string("\x80\xFF")), Element("\xC2\x80\xC3\xBF"));
    EXPECT_EQ(Value(std::string("\xFF\n")), Element("<![CDATA[\xC3\xBF\r\n]]>"));
}

TEST(XmlPacketElements, VersionAttribute)
{
    MetaInfo versioned("x");
    versioned.version = 3;
    EXPECT_EQ(Content([&](Serializer& s) { s.Write(versioned, true); }), "<x version=\"3\">1</x>");
    MetaInfo unversioned("x");
    EXPECT_EQ(Content([&](Serializer& s) { s.Write(unversioned, true); }), "<x>1</x>");
    // The largest uint64 version checks that the attribute is written in full, with no truncation
    // to a narrower type.
    versioned.version = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(Content([&](Serializer& s) {
                  s.StartWriteMetaInfo(versioned);
                  s.FinishWriteMetaInfo(versioned);
              }),
              "<x version=\"18446744073709551615\"></x>");
}

TEST(XmlPacketElements, EmptyNameWritesIntoTheEnclosingElement)
{
    // An empty name writes only the value's text, with no tags, into whatever element encloses it;
    // at top level that is the root.
    EXPECT_EQ(Content([](Serializer& s) { s.Write(MetaInfo(""), true); }), "1");
    EXPECT_EQ(Content([](Serializer& s) {
                  s.StartWriteMetaInfo(MetaInfo("x"));
                  // Opening an unnamed descriptor adds no tag, so the string and the integer run
                  // together as "a b7" inside x.
                  s.StartWriteMetaInfo(MetaInfo(""));
                  s.Write(MetaInfo(""), std::string("a b"));
                  s.Write(MetaInfo(""), int32_t{7});
                  s.FinishWriteMetaInfo(MetaInfo(""));
                  s.Write(MetaInfo("y"), int32_t{8});
                  s.FinishWriteMetaInfo(MetaInfo("x"));
              }),
              "<x>a b7<y>8</y></x>");
}

TEST(XmlPacketElements, TargetVersions)
{
    // Builds a descriptor with its target version, its own version and the version it carries for
    // that target.
    auto meta = [](int32_t target, uint64_t version, uint64_t versionForTarget) {
        MetaInfo m("x");
        m.targetVersion = target;
        m.version = version;
        m.versionForTarget = versionForTarget;
        return m;
    };
    auto open = [](const MetaInfo& m) {
        return [m](Serializer& s) {
            s.StartWriteMetaInfo(m);
            s.FinishWriteMetaInfo(m);
        };
    };
    struct Case
    {
        int32_t serializerTarget;
        MetaInfo meta;
        std::string expected;
    } cases[] = {
        {5, meta(5, 1, 7), "<x version=\"7\"></x>"},
        {5, meta(5, 0, 7), "<x></x>"},
        {5, meta(5, 3, 0), "<x version=\"0\"></x>"},
        {5, meta(0, 3, 7), "<x version=\"3\"></x>"},
        {0, meta(6, 3, 7), "<x version=\"3\"></x>"},
        {5, meta(6, 3, 7), ""},
        {-1, meta(1, 3, 7), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Content(open(c.meta), c.serializerTarget), c.expected);
        // Derives the expected Write output from the open-and-close output by removing the 4-byte
        // "</x>" and appending the value "1" before it, for example "<x></x>" becomes "<x>1</x>".
        std::string written = c.expected.empty() ? "" : c.expected.substr(0, c.expected.size() - 4);
        if (!written.empty())
            written += "1</x>";
        EXPECT_EQ(Content([&](Serializer& s) { s.Write(c.meta, true); }, c.serializerTarget), written);
    }
}

TEST(XmlPacketElements, RefusedElementIsSkippedWholeAndPacketStaysWellFormed)
{
    MetaInfo refused("a");
    refused.targetVersion = 6;
    MetaInfo refusedInner("r");
    refusedInner.targetVersion = 6;
    std::string current;
    std::string content = Content(
        [&](Serializer& s) {
            s.StartWriteMetaInfo(MetaInfo("top"));
            s.StartWriteMetaInfo(refused);
            s.StartWriteMetaInfo(MetaInfo("b"));
            s.Write(MetaInfo("c"), true);
            s.Write(MetaInfo(""), true);
            s.StartWriteMetaInfo(refusedInner);
            s.FinishWriteMetaInfo(refusedInner);
            // Taken while three elements are open, two of them refused; a refused element does not
            // become current, so the name reported is "top".
            current = s.GetCurrentMetaInfo().name;
            s.FinishWriteMetaInfo(MetaInfo("b"));
            s.Write(MetaInfo("d"), true);
            s.FinishWriteMetaInfo(refused);
            s.Write(MetaInfo("e"), true);
            s.FinishWriteMetaInfo(MetaInfo("top"));
        },
        5);
    // Everything between opening and closing the refused "a", including named, unnamed and nested
    // refused writes, leaves nothing in the packet, while "e" after it is written normally.
    EXPECT_EQ(content, "<top><e>1</e></top>");
    EXPECT_EQ(current, "top");
}

TEST(XmlPacketElements, Traits)
{
    auto viewSpec = std::make_shared<MetaInfoTraitList>(MetaInfoTraitList{{"Is", "StringValue", "Dml::ViewSpec"}});
    MetaInfo meta("x");
    meta.primaryTraits = viewSpec;
    EXPECT_EQ(Content([&](Serializer& s) { s.Write(meta, int32_t{1}); }),
              "<x>1<traits><trait  name=\"Is\" type=\"StringValue\">Dml::ViewSpec</trait></traits></x>");

    MetaInfo empty("x");
    // An empty but present list still writes an empty traits element; a null list writes none.
    empty.primaryTraits = std::make_shared<MetaInfoTraitList>();
    EXPECT_EQ(Content([&](Serializer& s) {
                  s.StartWriteMetaInfo(empty);
                  s.FinishWriteMetaInfo(empty);
              }),
              "<x><traits></traits></x>");

    MetaInfo both("x");
    // Secondary traits are set first but still come after the primary ones, so the order follows
    // the list kind rather than the order of assignment.
    both.secondaryTraits = std::make_shared<MetaInfoTraitList>(MetaInfoTraitList{{"s", "t", " a  b<\xE9"}});
    both.primaryTraits = std::make_shared<MetaInfoTraitList>(MetaInfoTraitList{{"p", "q", "1"}, {"p2", "q2", ""}});
    // Trait values pass through the same text escaping as values: a leading blank and the second
    // of two blanks become references, < is escaped and 0xE9 becomes UTF-8.
    EXPECT_EQ(Content([&](Serializer& s) { s.Write(both, true); }),
              "<x>1<traits><trait  name=\"p\" type=\"q\">1</trait><trait  name=\"p2\" type=\"q2\"></trait>"
              "<trait  name=\"s\" type=\"t\">&#32;a &#32;b&lt;\xC3\xA9</trait></traits></x>");
}

TEST(XmlPacketElements, ClosingNameIsTheDescriptorsAndUnbalancedCloseIsHarmless)
{
    // Closing writes the name from the descriptor passed to FinishWriteMetaInfo, not the name that
    // was opened, and a close with nothing open still writes its tag.
    EXPECT_EQ(Content([](Serializer& s) {
                  s.StartWriteMetaInfo(MetaInfo("a"));
                  s.FinishWriteMetaInfo(MetaInfo("b"));
                  s.FinishWriteMetaInfo(MetaInfo("c"));
                  // After more closes than opens, the current descriptor is the empty one, just as
                  // before anything was opened.
                  EXPECT_EQ(s.GetCurrentMetaInfo().name, "");
              }),
              "<a></b></c>");
}

// Writes one packet of generated values of every type (but errors, whose
// blob carries the build tag) in nested, versioned elements.
void WriteGeneratedPacket(Serializer& serializer, std::mt19937_64& random)
{
    // Both helpers draw from the one engine the caller passes in, so the packet depends only on
    // the seed and on how many packets were drawn before.
    auto pick = [&](uint64_t bound) { return random() % bound; };
    auto bits = [&] { return random(); };
    // One trait list shared by every call; its value holds <, > and & so that escaping in traits
    // is covered too.
    static const std::shared_ptr<MetaInfoTraitList> traits = std::make_shared<MetaInfoTraitList>(
        MetaInfoTraitList{{"Is", "StringValue", "a <b> & c"}});
    MetaInfo outer("packet");
    outer.version = pick(4);
    if (pick(4) == 0)
        outer.primaryTraits = traits;
    // WriteScope opens the descriptor here and closes it when the scope ends, so the items below
    // are nested inside "packet".
    WriteScope scope(serializer, outer);
    const uint64_t items = 1 + pick(6);
    for (uint64_t item = 0; item < items; ++item) {
        MetaInfo meta("item");
        meta.version = pick(3);
        WriteScope itemScope(serializer, meta);
        serializer.Write(MetaInfo("b"), pick(2) == 0);
        serializer.Write(MetaInfo("c"), static_cast<char>(bits()));
        Common::Guid guid;
        // Two 64-bit draws fill the Guid: the low 32 bits, the next 16 and the top 16 of g, then
        // eight bytes of h copied in host byte order.
        const uint64_t g = bits(), h = bits();
        guid.first = static_cast<uint32_t>(g);
        guid.second = static_cast<uint16_t>(g >> 32);
        guid.third = static_cast<uint16_t>(g >> 48);
        std::memcpy(guid.last, &h, sizeof guid.last);
        serializer.Write(MetaInfo("g"), guid);
        std::u16string wide;
        const uint64_t wideLength = pick(40);
        // Code units chosen to reach every text rule: blanks, CR, LF and tab, markup characters,
        // the pieces of "]]>", control characters, a non-ASCII character, both surrogate halves
        // used alone or paired, U+FFFE, U+FFFF and NUL.
        static const char16_t kUnits[] = {u'a', u' ', u'\n',  u'\r',  u'\t',  u'<',   u'&',   u']', u'>', 0x7F,
                                          0x1F, 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFE, 0xFFFF, 0,    u'Z', u'9'};
        for (uint64_t i = 0; i < wideLength; ++i)
            wide.push_back(kUnits[pick(sizeof kUnits / sizeof kUnits[0])]);
        serializer.Write(MetaInfo("w"), wide);
        serializer.Write(MetaInfo("u32"), static_cast<uint32_t>(bits()));
        double number;
        // About one draw in three uses a raw bit pattern, which may be NaN or infinite; the rest
        // divide a random integer by 1 to 1000.
        const uint64_t numberBits = pick(3) == 0 ? bits() : 0;
        std::memcpy(&number, &numberBits, sizeof number);
        if (numberBits == 0)
            number = static_cast<double>(static_cast<int64_t>(bits())) / static_cast<double>(1 + pick(1000));
        serializer.Write(MetaInfo("d"), number);
        serializer.Write(MetaInfo("u64"), static_cast<uint64_t>(bits() >> pick(64)));
        serializer.Write(MetaInfo("i32"), static_cast<int32_t>(bits()));
        serializer.Write(MetaInfo("i64"), static_cast<int64_t>(bits() >> pick(64)));
        std::string narrow;
        const uint64_t narrowLength = pick(30);
        for (uint64_t i = 0; i < narrowLength; ++i)
            narrow.push_back(static_cast<char>(pick(4) == 0 ? bits() : 'a' + pick(26)));
        serializer.Write(MetaInfo("s"), narrow);
        serializer.Write(MetaInfo("i16"), static_cast<int16_t>(bits()));
        serializer.Write(MetaInfo("u16"), static_cast<uint16_t>(bits()));
        std::vector<unsigned char> bytes(pick(70));
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(bits());
        serializer.Write(MetaInfo("v"), bytes);
        SharedData shared;
        // Sizes 0 to 4, where size 0 leaves data null, as a block of count 0 may.
        shared.size = pick(5);
        if (shared.size != 0) {
            shared.data.reset(new unsigned char[shared.size]);
            for (uint64_t i = 0; i < shared.size; ++i)
                shared.data[i] = static_cast<unsigned char>(bits());
        }
        serializer.Write(MetaInfo("sd"), shared);
    }
}

TEST(XmlPacketBytes, GeneratedPacketsKeepTheirBytes)
{
    // 2,000 packets of generated values; the digest of their bytes was taken
    // from the writer as it stands and must not move when the writer changes
    // inside.
    std::mt19937_64 random(41);
    // A running hash: each byte is xored in and the result multiplied by the fixed constant, so
    // any change to a byte or to the byte order changes the digest.
    uint64_t digest = 0xcbf29ce484222325ull;
    uint64_t total = 0;
    for (int packet = 0; packet < 2000; ++packet) {
        XMLPacketSerializer serializer(2, 0);
        WriteGeneratedPacket(serializer, random);
        std::vector<unsigned char> bytes;
        serializer.GetData(bytes);
        for (unsigned char byte : bytes)
            digest = (digest ^ byte) * 0x100000001b3ull;
        total += bytes.size();
    }
    // The total length is checked apart from the hash so that a size change shows up as such.
    EXPECT_EQ(total, 2978441u);
    EXPECT_EQ(digest, 17267235913513200462ull);
}

TEST(XmlPacketTrees, GeneratedPacketsLoadAsBefore)
{
    // The same 2,000 packets read back as trees: the digest of results,
    // positions and trees was taken from the reader before its elements
    // moved into a store per document and before it read memory input in
    // place, and must not move.
    std::mt19937_64 random(41);
    uint64_t digest = 0xcbf29ce484222325ull;
    for (int packet = 0; packet < 2000; ++packet) {
        XMLPacketSerializer serializer(2, 0);
        WriteGeneratedPacket(serializer, random);
        std::vector<unsigned char> bytes;
        serializer.GetData(bytes);
        XmlTest::Loaded loaded;
        XmlTest::Load(loaded, std::string(bytes.begin(), bytes.end()));
        // Each packet must load as well-formed XML; the digest then covers what the reader
        // produced from it.
        EXPECT_TRUE(loaded.ok) << packet;
        digest = (digest ^ XmlTest::LoadDigest(loaded)) * 0x100000001b3ull;
    }
    EXPECT_EQ(digest, 10864730764338530135ull);
}

TEST(XmlPacketState, CurrentMetaInfoNamesInnermostOpenElement)
{
    XMLPacketSerializer serializer(2, 0);
    EXPECT_EQ(serializer.GetCurrentMetaInfo().name, "");
    MetaInfo outer("outer");
    outer.version = 4;
    serializer.StartWriteMetaInfo(outer);
    serializer.StartWriteMetaInfo(MetaInfo("inner"));
    MetaInfo current = serializer.GetCurrentMetaInfo();
    EXPECT_EQ(current.name, "inner");
    // The current descriptor of an element opened with defaults reports version 0 and no traits.
    EXPECT_EQ(current.version, 0u);
    EXPECT_EQ(current.primaryTraits, nullptr);
    serializer.FinishWriteMetaInfo(MetaInfo("inner"));
    EXPECT_EQ(serializer.GetCurrentMetaInfo().name, "outer");
}

TEST(XmlPacketState, SharedDataTakesThePacketOnce)
{
    XMLPacketSerializer serializer(2, 0);
    serializer.StartWriteMetaInfo(MetaInfo("open"));
    // The packet taken here has the end tag appended while "open" stays unclosed, so the bytes are
    // not well-formed XML even though the serializer still counts "open" as current.
    SharedData first = serializer.GetSharedData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data.get()), first.size), kHead + "<open>" + kEnd);
    EXPECT_EQ(serializer.GetCurrentMetaInfo().name, "open");
    SharedData second = serializer.GetSharedData();
    // The head is written once per serializer, so a second take holds only what was written since
    // the first, which here is nothing, plus the end tag.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data.get()), second.size), kEnd);
    serializer.FinishWriteMetaInfo(MetaInfo("open"));
    // The close written after the takes shows up in the next take, followed by the end tag once
    // more.
    EXPECT_EQ(Take(serializer), "</open>" + kEnd);
}

TEST(XmlPacketState, PacketsBeyondTheKeptRoomComeWhole)
{
    // Packets below and beyond the room a thread keeps (1 MiB), one after
    // another on the same thread: each comes whole, replacing what the
    // receiving vector held, and the serializer goes on from an empty buffer.
    for (size_t size :
         {size_t{3}, size_t{9} << 20, size_t{6}, size_t{3} << 18, size_t{3} << 20, size_t{3} << 19, size_t{12} << 20}) {
        const std::vector<unsigned char> bytes(size, 0xFB);
        std::string expected;
        for (size_t i = 0; i < size / 3; ++i)
            expected += "+/v7";
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("v"), bytes);
        std::vector<unsigned char> out{1, 2, 3};
        serializer.GetData(out);
        // The 7 is the three bytes of "<v>" and the four of "</v>"; at 9 MiB of input the text is
        // 12 MiB, well beyond the 1 MiB room that is kept.
        ASSERT_EQ(out.size(), kHead.size() + expected.size() + 7 + kEnd.size()) << size;
        EXPECT_TRUE(std::string(out.begin(), out.end()) == kHead + "<v>" + expected + "</v>" + kEnd) << size;
        // After GetData the serializer goes on with an empty buffer and no head, so a second take
        // holds only the end tag.
        EXPECT_EQ(Take(serializer), kEnd) << size;
    }
}

TEST(XmlPacketState, PacketsAreHandedOverToVectorsWithRoomForThem)
{
    // A vector with room for the packet gets the packet's own buffer, and the
    // room it had is where the thread's next packet is written; a vector
    // without room gets a copy, and the buffer stays for the next packet.
    const auto write = [](std::vector<unsigned char>& out) {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("s"), std::string(5000, 'k'));
        serializer.GetData(out);
    };
    // The packet is 19 bytes of head, 3 + 5000 + 4 bytes of element and 17 of end, 5043 in all,
    // well below the 1 MiB room that is kept.
    const std::string expected = kHead + "<s>" + std::string(5000, 'k') + "</s>" + kEnd;
    std::vector<unsigned char> first;
    // A vector with no room cannot take the buffer, so the packet is copied and the buffer stays
    // for the thread.
    write(first); // a copy

    std::vector<unsigned char> roomy(7, 1);
    // Room for the packet that is also at least half the buffer's room, so the buffer is handed
    // over and the vector's old room is kept for the thread in its place.
    roomy.reserve(expected.size());
    const unsigned char* roomyRoom = roomy.data();
    write(roomy);
    EXPECT_EQ(std::string(roomy.begin(), roomy.end()), expected);
    EXPECT_NE(roomy.data(), roomyRoom); // handed over

    std::vector<unsigned char> empty;
    // Written in the room `roomy` brought; an empty vector cannot take it, so the packet is copied
    // out and that room stays kept.
    write(empty);
    EXPECT_EQ(std::string(empty.begin(), empty.end()), expected);
    EXPECT_NE(empty.data(), roomyRoom); // copied out of the room `roomy` had

    std::vector<unsigned char> again;
    // Twice the packet size satisfies both conditions, so this vector receives the kept room
    // itself, the room `roomy` had before.
    again.reserve(2 * expected.size());
    write(again);
    EXPECT_EQ(std::string(again.begin(), again.end()), expected);
    EXPECT_EQ(again.data(), roomyRoom); // written in the room kept for the thread
    EXPECT_EQ(std::string(first.begin(), first.end()), expected);

    // A small packet in the large room of an earlier packet is copied out
    // into a vector with room for it alone: the vector does not come to
    // hold the large room.
    {
        // A packet of about 200,000 bytes leaves a buffer with at least that much room kept for
        // the thread.
        XMLPacketSerializer large(2, 0);
        large.Write(MetaInfo("s"), std::string(200000, 'k'));
        std::vector<unsigned char> out;
        large.GetData(out);
    }
    std::vector<unsigned char> small;
    // 5043 bytes of room hold the packet but are far less than half the kept room, so the packet
    // is copied and the vector keeps its own room.
    small.reserve(expected.size());
    const unsigned char* smallRoom = small.data();
    write(small);
    EXPECT_EQ(std::string(small.begin(), small.end()), expected);
    EXPECT_EQ(small.data(), smallRoom);
    EXPECT_EQ(small.capacity(), expected.size());
}

TEST(XmlPacketState, PacketsOfSomeMegabytesAreWrittenInTheRoomTheCallersVectorBrought)
{
    // A caller that writes packets beyond the kept size into the same vector
    // has each written in the room that vector brought back (kept for the
    // thread in exchange), not in a room grown anew from nothing: the third
    // packet, of no given size, comes in the first one's room of an odd size
    // that no growth makes. A small packet after it is copied out of that
    // room into a vector of its own size, and the room stays for the thread.
    const std::string text(1500000, 'k');
    // 1,600,007 bytes holds the roughly 1.5 MB packet, lies beyond 1 MiB and is not a size a
    // doubling growth would reach, so finding it again shows where a packet was written.
    const size_t oddRoom = 1600007;
    std::vector<unsigned char> reused;
    {
        XMLPacketSerializer serializer(2, 0);
        // A packet beyond the 1 MiB kept room is handed over as is, so `reused` receives exactly
        // the reserved room.
        serializer.Reserve(oddRoom);
        serializer.Write(MetaInfo("s"), text);
        serializer.GetData(reused);
    }
    ASSERT_EQ(reused.capacity(), oddRoom);
    {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("s"), text);
        // The new packet is written in grown room; `reused` holds it and has at least half of that
        // room, so the buffer is handed over and the odd room is kept for the thread in exchange.
        serializer.GetData(reused); // brings the odd room back
    }
    std::vector<unsigned char> fresh;
    {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("s"), text);
        // Written in the kept odd room with no growth and, being beyond 1 MiB, handed over as is,
        // so `fresh` comes to own the odd room.
        serializer.GetData(fresh);
    }
    const std::string expected = kHead + "<s>" + text + "</s>" + kEnd;
    EXPECT_EQ(std::string(fresh.begin(), fresh.end()), expected);
    EXPECT_EQ(fresh.capacity(), oddRoom);
    EXPECT_EQ(std::string(reused.begin(), reused.end()), expected);

    // The room `fresh` had was none: the thread keeps none beyond 1 MiB now.
    std::vector<unsigned char> again = std::move(fresh);
    {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("s"), text);
        // The move carries the odd room over, so `again` brings it back in exchange for this
        // packet, as `reused` did before.
        serializer.GetData(again); // brings the odd room back once more
    }
    std::vector<unsigned char> small;
    {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("v"), true);
        // A small packet is written in the kept odd room and copied out, so the vector gets room
        // of about its own size and the odd room stays kept.
        serializer.GetData(small);
    }
    EXPECT_EQ(std::string(small.begin(), small.end()), kHead + "<v>1</v>" + kEnd);
    EXPECT_LT(small.capacity(), size_t{1} << 20);
    std::vector<unsigned char> last;
    {
        XMLPacketSerializer serializer(2, 0);
        serializer.Write(MetaInfo("s"), text);
        // The odd room was still kept after the small packet, so this packet is written in it and
        // handed over whole.
        serializer.GetData(last);
    }
    EXPECT_EQ(last.capacity(), oddRoom);
    EXPECT_EQ(std::string(last.begin(), last.end()), expected);
}

// Fillers of a packet for the room tests: small values of every type, one
// large byte block, and a large byte block handed over in pieces.
void FillGenerated(XMLPacketSerializer& serializer)
{
    // A fixed seed makes every call produce the same bytes, which the room tests compare against a
    // packet written without Reserve.
    std::mt19937_64 random(5);
    for (int i = 0; i < 20; ++i)
        WriteGeneratedPacket(serializer, random);
}

void FillLargeBlock(XMLPacketSerializer& serializer)
{
    std::vector<unsigned char> bytes(size_t{3} << 20);
    // The byte pattern is not uniform, so the Base64 text is not one repeated group and misplaced
    // bytes would show in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 >> 3);
    WriteScope scope(serializer, MetaInfo("outer"));
    serializer.Write(MetaInfo("v"), bytes);
    serializer.Write(MetaInfo("n"), uint32_t{7});
}

void FillLargePieces(XMLPacketSerializer& serializer)
{
    WriteScope scope(serializer, MetaInfo("outer"));
    // One byte beyond 3 MiB makes the Base64 text end in padding and leaves a last piece shorter
    // than the 4099-byte pieces.
    const uint64_t size = (uint64_t{3} << 20) + 1;
    serializer.WriteBytes(MetaInfo("v"), size, [&](XMLPacketSerializer::ByteSink& sink) {
        std::vector<unsigned char> piece(4099);
        for (uint64_t done = 0; done < size;) {
            // The last piece is cut to what remains, so exactly `size` bytes are handed to the
            // sink, as WriteBytes requires.
            const size_t length = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
            for (size_t i = 0; i < length; ++i)
                piece[i] = static_cast<unsigned char>((done + i) * 7);
            sink.Write(piece.data(), length);
            done += length;
        }
    });
    serializer.Write(MetaInfo("n"), uint32_t{7});
}

TEST(XmlPacketReserve, PacketsInGivenRoomKeepTheirBytesAndNeverOutgrowIt)
{
    // Each packet written after Reserve comes out as without it, whether the
    // room is exact, larger or too small. A packet beyond the kept room is
    // handed over in the room it was given when that room held it: its
    // capacity is the room (a growth would have doubled it).
    const struct
    {
        const char* name;
        void (*fill)(XMLPacketSerializer&);
    } fills[] = {{"generated", FillGenerated}, {"large block", FillLargeBlock}, {"large pieces", FillLargePieces}};
    for (const auto& fill : fills) {
        std::vector<unsigned char> expected;
        {
            XMLPacketSerializer serializer(2, 0);
            fill.fill(serializer);
            serializer.GetData(expected);
        }
        const size_t size = expected.size();
        // Rooms exact, one byte over, a page over, one byte short and half: too little room may
        // let the buffer grow but must not change the bytes written.
        for (const size_t room : {size, size + 1, size + 4096, size - 1, size / 2}) {
            XMLPacketSerializer serializer(2, 0);
            serializer.Reserve(room);
            fill.fill(serializer);
            std::vector<unsigned char> out;
            serializer.GetData(out);
            EXPECT_TRUE(out == expected) << fill.name << " " << room;
            // Only when the given room holds a packet beyond the 1 MiB kept room is it handed over
            // as is, so its capacity must equal the room.
            if (room >= size && size > (size_t{1} << 20)) {
                EXPECT_EQ(out.capacity(), room) << fill.name << " " << room;
            }
        }
    }
}

TEST(XmlPacketReserve, ShortValuesAtTheEndOfTheGivenRoomDoNotOutgrowIt)
{
    // A packet beyond the kept room, given exactly the room it takes, whose
    // last value has a short text (which is written in room for its longest
    // form elsewhere in the packet): the room does not grow.
    const std::vector<unsigned char> block(size_t{3} << 20, 0x5A);
    // Each last value is short in its text form, so writing it must not grow the buffer past the
    // exact size reserved.
    const std::vector<std::function<void(XMLPacketSerializer&)>> lastValues = {
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("d"), 0.0); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("i"), int64_t{-1}); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("u"), uint32_t{7}); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("b"), true); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("g"), Common::Guid{}); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo(std::string(56, 'n')), 0.5); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("t"), std::u16string(u"a<b \u00e9")); },
        [](XMLPacketSerializer& s) { s.Write(MetaInfo("t"), std::string("x & y")); },
        [](XMLPacketSerializer& s) {
            s.Write(MetaInfo("b"), std::vector<unsigned char>{1, 2, 3, 4});
        },
    };
    for (size_t i = 0; i < lastValues.size(); ++i) {
        const auto fill = [&](XMLPacketSerializer& s) {
            s.Write(MetaInfo("v"), block);
            lastValues[i](s);
        };
        std::vector<unsigned char> expected;
        {
            XMLPacketSerializer serializer(2, 0);
            fill(serializer);
            serializer.GetData(expected);
        }
        XMLPacketSerializer serializer(2, 0);
        // Exactly the packet's size: any growth while writing the short last value would leave a
        // larger capacity than this.
        serializer.Reserve(expected.size());
        fill(serializer);
        std::vector<unsigned char> out;
        serializer.GetData(out);
        EXPECT_TRUE(out == expected) << i;
        EXPECT_EQ(out.capacity(), expected.size()) << i;
    }
}

TEST(XmlPacketReserve, RoomBeyondTheKeptLimitIsNotKeptForTheThread)
{
    // After a packet in 8 MiB of given room, the next small packet on the
    // thread starts from kept room of 1 MiB at most: it is copied out, not
    // handed over in the 8 MiB.
    for (bool writeFirst : {false, true}) {
        {
            XMLPacketSerializer small(2, 0);
            // Leaves room of about 200,000 bytes kept for the thread before the large serializer
            // is made.
            small.Write(MetaInfo("s"), std::string(200000, 'k'));
            std::vector<unsigned char> out;
            small.GetData(out); // leaves room of its own for the thread
        }
        XMLPacketSerializer large(2, 0);
        // The true case writes into the kept room before Reserve, so Reserve has to move that text
        // into the larger room.
        if (writeFirst)
            large.Write(MetaInfo("s"), std::string(1000, 'a'));
        large.Reserve(size_t{8} << 20);
        large.Write(MetaInfo("s"), std::string(100, 'b'));
        std::vector<unsigned char> out;
        large.GetData(out);
        // The 8 MiB reserved is kept as given even though the packet is small, and the packet is
        // handed over in it.
        EXPECT_EQ(out.capacity(), size_t{8} << 20) << writeFirst;
        // 1007 is "<s>" plus 1000 letters plus "</s>", and 107 is the same for 100 letters.
        EXPECT_EQ(out.size(), kHead.size() + (writeFirst ? 1007u : 0u) + 107u + kEnd.size()) << writeFirst;

        XMLPacketSerializer next(2, 0);
        next.Write(MetaInfo("v"), true);
        std::vector<unsigned char> small;
        next.GetData(small);
        EXPECT_EQ(std::string(small.begin(), small.end()), kHead + "<v>1</v>" + kEnd);
        // The 8 MiB room went to `out`, and the thread keeps no more than 1 MiB, so the next small
        // packet is copied into a vector of modest room.
        EXPECT_LE(small.capacity(), size_t{1} << 20) << writeFirst;
    }
}

TEST(XmlPacketState, ContextAndLookup)
{
    XMLPacketSerializer serializer(2, 0);
    EXPECT_EQ(serializer.GetContext(), nullptr);
    int marker = 0;
    serializer.SetContext(&marker);
    EXPECT_EQ(serializer.GetContext(), &marker);
    // The context pointer is held and returned only; the packet shows it writes nothing.
    EXPECT_EQ(Take(serializer), kHead + kEnd); // the context writes nothing

    // Cast answers null both for a null key and for each of the listed keys.
    EXPECT_EQ(serializer.Cast(nullptr), nullptr);
    for (const char* key :
         {"PN13Serialization24ContainerAwareSerializerE", "PN3Por13Serialization18PorAwareSerializerE",
          "PN3Por13Serialization20PorAwareDeserializerE", "PN13Serialization10SerializerE"})
        EXPECT_EQ(serializer.Cast(key), nullptr) << key;
}

} // namespace
} // namespace Serialization
