#include "core/xml/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/buf_ifile.h"
#include "core/xml/binary_xml_test_support.h"
#include "core/xml/xml_byte_classes.h"
#include "core/xml/xml_test_support.h"

namespace {

using XmlTest::Describe;
using XmlTest::Load;
using XmlTest::Loaded;
using XmlTest::TrickleSource;

struct ShapeCase
{
    const char* what;
    std::string input;
    std::string tree;
};

void CheckShapes(const std::vector<ShapeCase>& cases)
{
    for (const ShapeCase& c : cases) {
        Loaded loaded;
        Load(loaded, c.input);
        EXPECT_TRUE(loaded.ok) << c.what << " failed at " << loaded.line << ":" << loaded.column;
        ASSERT_NE(loaded.root, nullptr) << c.what;
        EXPECT_EQ(Describe(*loaded.root), c.tree) << c.what;
    }
}

// Checks the tree invariants: one more piece than children, parents set.
void CheckInvariants(const xml_tag& root)
{
    EXPECT_EQ(root.parent, nullptr) << root.name;
    const xml_tag* fault = XmlTest::FindShapeFault(root);
    EXPECT_EQ(fault, nullptr) << "invariant broken at " << (fault != nullptr ? fault->name.view() : "");
}

TEST(XmlTreeShape, TextPiecesSurroundTheChildren)
{
    CheckShapes({
        {"empty element", "<a/>", "a(\"\")"},
        {"empty pair", "<a></a>", "a(\"\")"},
        {"runs of blanks merge, ends drop", "<a> x  y </a>", "a(\"x y\")"},
        {"blank next to an empty child", "<a>x <b/> y</a>", "a(\"x \" b(\"\") \" y\")"},
        {"pretty-printed children", "<a>\n  <b/>\n  <c/>\n</a>", "a(\"\" b(\"\") \" \" c(\"\") \"\")"},
        {"nested text", "<a><b><c>t</c></b>u</a>", "a(\"\" b(\"\" c(\"t\") \"\") \"u\")"},
        {"tab, LF and CR between words", "<a>x\t\r\ny</a>", "a(\"x y\")"},
        {"names with all name characters", "<_A:b-c.9 z.-:_='1'/>", "_A:b-c.9(@z.-:_=\"1\" \"\")"},
    });
}

TEST(XmlTreeShape, PreserveKeepsWhiteSpaceAndIsInherited)
{
    CheckShapes({
        {"preserved content", "<a xml:space=\"preserve\"> x  y \n</a>", "a(@xml:space=\"preserve\" \" x  y \\u000A\")"},
        {"inherited by children, not switched off by another value",
         "<a xml:space='preserve'><b> x </b><c xml:space='default'> y </c></a>",
         "a(@xml:space=\"preserve\" \"\" b(\" x \") \"\" c(@xml:space=\"default\" \" y \") \"\")"},
        // The token right behind a child's end tag is still read under the
        // child's setting; the parent's setting applies from the next one.
        {"ends after the element", "<r><a xml:space='preserve'> </a> <b> x </b> </r>",
         "r(\"\" a(@xml:space=\"preserve\" \" \") \" \" b(\"x\") \"\")"},
        {"empty preserved child", "<r><a xml:space='preserve'/>  <b> x </b></r>",
         "r(\"\" a(@xml:space=\"preserve\" \"\") \"  \" b(\"x\") \"\")"},
        {"other value changes nothing", "<a xml:space='Preserve'> x </a>", "a(@xml:space=\"Preserve\" \"x\")"},
    });
}

TEST(XmlTreeShape, AttributeValues)
{
    CheckShapes({
        {"white space trimmed and merged", "<a k=' x \t\n y ' j=\"it's\" i='say \"hi\"'/>",
         "a(@i=\"say \\u0022hi\\u0022\" @j=\"it's\" @k=\"x y\" \"\")"},
        {"references", "<a k='&lt;&#65;&#x41;&amp;' l = \"a &gt; b\"/>", "a(@k=\"<AA&\" @l=\"a > b\" \"\")"},
        {"empty and blank-only values", "<a k='' l='   '/>", "a(@k=\"\" @l=\"\" \"\")"},
        {"byte-wise order of names", "<a b='1' B='2' ab='3' a='4'/>", "a(@B=\"2\" @a=\"4\" @ab=\"3\" @b=\"1\" \"\")"},
        {"referenced blanks stay", "<a k='x&#32;&#32;'/>", "a(@k=\"x  \" \"\")"},
    });
}

// An end tag matches its start tag at every length of the name, whatever
// follows the name in either tag, and no other name matches it.
TEST(XmlTreeShape, EndTagsMatchNamesOfEveryLength)
{
    for (size_t length = 1; length <= 40; ++length) {
        std::string name(length, 'n');
        name[0] = 'N';
        std::string other = name;
        other.back() = 'm';
        const std::string element = "<" + name + " k='1'></" + name + ">";
        {
            Loaded loaded;
            Load(loaded, "<r>" + element + "<" + name + "></" + name + "  ></r>");
            EXPECT_TRUE(loaded.ok) << length << " failed at " << loaded.line << ":" << loaded.column;
            ASSERT_NE(loaded.root, nullptr) << length;
            EXPECT_EQ(loaded.root->children.size(), 2u) << length;
        }
        {
            Loaded loaded;
            Load(loaded, "<r><" + name + " k='1'></" + other + "></r>");
            EXPECT_FALSE(loaded.ok) << length;
            EXPECT_EQ(loaded.column, static_cast<int32_t>(4 + name.size() + 8)) << length; // at "</"
        }
    }
}

TEST(XmlTreeShape, EntitiesAndCharacterReferences)
{
    CheckShapes({
        {"the five entities", "<a>&amp;&apos;&gt;&lt;&quot;</a>", "a(\"&'><\\u0022\")"},
        {"decimal and hexadecimal", "<a>&#65;&#x41;&#x0061;&#00066;</a>", "a(\"AAaB\")"},
        {"astral character", "<a>&#x1F600;</a>", "a(\"\\uD83D\\uDE00\")"},
        {"zero, surrogate and last code point", "<a>&#0;&#xD800;&#x10FFFF;</a>", "a(\"\\u0000\\uD800\\uDBFF\\uDFFF\")"},
        {"blank before a reference", "<a>x &amp; y</a>", "a(\"x & y\")"},
    });
}

TEST(XmlTreeShape, CdataSections)
{
    CheckShapes({
        {"markup characters", "<a><![CDATA[<&]x]]]]></a>", "a(\"<&]x]]\")"},
        {"CR dropped, TAB and LF kept", "<a><![CDATA[a\r\nb\tc  d]]></a>", "a(\"a\\u000Ab\\u0009c  d\")"},
        {"pending blank in front", "<a>x <![CDATA[y]]> z</a>", "a(\"x y z\")"},
        {"empty section", "<a><![CDATA[]]></a>", "a(\"\")"},
    });
}

TEST(XmlTreeShape, CommentsInstructionsAndDoctypeAreSkipped)
{
    CheckShapes({
        {"prolog and epilog",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a SYSTEM \"a.dtd\">\n<!-- c -->\n<a/>\n<!-- after -->\n"
         "<?pi?>\n",
         "a(\"\")"},
        {"inside content", "<a>x<!-- -- - -->y<?pi a?b?>z</a>", "a(\"xyz\")"},
        {"comment between blanks", "<a>x <!-- c --> y</a>", "a(\"x y\")"},
        {"unterminated comment after the root", "<a/><!-- open", "a(\"\")"},
        {"byte-order mark at the start", "\xEF\xBB\xBF<a/>", "a(\"\")"},
        {"byte-order mark in content", "<a>\xEF\xBB\xBF</a>", "a(\"\\uFEFF\")"},
        {"UTF-8 text", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F</a>", "a(\"\\u00E9\\u20AC\\uD83D\\uDE00\\u007F\")"},
        {"long runs around UTF-8", "<a>abcdefghijklmnop\xC3\xA9qrstuvw~\x7F!</a>",
         "a(\"abcdefghijklmnop\\u00E9qrstuvw~\\u007F!\")"},
    });
}

TEST(XmlTreeShape, InvariantsHoldForAMixedDocument)
{
    Loaded loaded;
    Load(loaded, "<r a='1'>t<x>u<y/>v</x>w<z/></r>");
    ASSERT_TRUE(loaded.ok);
    CheckInvariants(*loaded.root);
}

struct RejectCase
{
    const char* what;
    std::string input;
    int32_t line;
    int32_t column;
};

// Each case fails to load, at its line and column.
template <size_t N>
void ExpectRejected(const RejectCase (&cases)[N])
{
    for (const RejectCase& c : cases) {
        Loaded loaded;
        Load(loaded, c.input);
        EXPECT_FALSE(loaded.ok) << c.what;
        EXPECT_EQ(loaded.line, c.line) << c.what;
        EXPECT_EQ(loaded.column, c.column) << c.what;
    }
}

TEST(XmlRejection, BrokenDocumentsFailWithTheirPosition)
{
    const RejectCase cases[] = {
        {"empty input", "", 1, 1},
        {"only white space", "  \n ", 2, 2},
        {"duplicate attribute", "<a k='1' k='2'/>", 1, 10},
        {"mismatched end tag", "<a>\n  <b></c></a>", 2, 6},
        {"attribute inside an end tag", "<a></a x='1'>", 1, 8},
        {"attribute without '='", "<a k/>", 1, 5},
        {"'=' without quote", "<a k=1/>", 1, 5},
        {"bare '&'", "<a>x & y</a>", 1, 6},
        {"unknown entity", "<a>&nbsp;</a>", 1, 4},
        {"reference without ';'", "<a>&#65</a>", 1, 4},
        {"reference without digits", "<a>&#x;</a>", 1, 4},
        {"upper-case X", "<a>&#X41;</a>", 1, 4},
        {"reference beyond the last code point", "<a>&#x110000;</a>", 1, 4},
        {"huge decimal reference", "<a>&#99999999999999999999;</a>", 1, 4},
        {"text after the root", "<a/>x", 1, 5},
        {"second element", "<a/><b/>", 1, 5},
        {"NUL byte in content", std::string("<a>x\0</a>", 9), 1, 5},
        {"NUL byte after the root", std::string("<a/>\0", 5), 1, 5},
        {"control character", "<a>\x01</a>", 1, 4},
        {"'<' in a value", "<a k='<'/>", 1, 7},
        {"DOCTYPE with internal subset", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", 1, 13},
        {"'<!' of no known form", "<a><!x></a>", 1, 4},
        {"name starting with a byte above 7F", "<\xC3\xA9/>", 1, 1},
        {"name continuing with a byte above 7F", "<a\xC3\xA9/>", 1, 3},
        {"unclosed root", "<a>", 1, 4},
        {"unclosed tag", "<a", 1, 3},
        {"unterminated comment inside the root", "<a><!-- x", 1, 10},
        {"text before the root", "x<a/>", 1, 1},
        {"end tag first", "</a>", 1, 1},
        {"signature letters followed by text", "BXM<a/>", 1, 1},
        {"byte-order mark later in the prolog", " \xEF\xBB\xBF<a/>", 1, 2},
        {"'/' not closing", "<a / >", 1, 4},
        {"TAB moves to the next multiple of 8", "<a>\n\t<b></c></a>", 2, 12},
    };
    ExpectRejected(cases);
}

TEST(XmlRejection, PositionsCountLinesOfLongStretches)
{
    // Lines counted over stretches of thousands of blocks (runs of LFs longer
    // than a byte can count), the column from the last LF on, TABs in it, and
    // the position of a complete document at its end.
    const std::string lines(5000, '\n');
    const std::string words = "<w>x y</w>\n\t<w>z</w>\n";
    std::string many;
    for (int i = 0; i < 700; ++i)
        many += words;
    const RejectCase cases[] = {
        {"a run of LFs", "<a>" + lines + "</b></a>", 5001, 1},
        {"a run of LFs, TAB before the fault", "<a>" + lines + "x\t</b></a>", 5001, 9},
        {"lines of elements", "<a>" + many + "\t\t</b></a>", 1401, 17},
        {"LFs with no LF in the last blocks", "<a>" + lines + std::string(100, 'x') + "</b></a>", 5001, 101},
        // A copy knows its LFs: those behind a fault nearer the end are
        // taken from them.
        {"fewer LFs behind the fault", "<a>" + lines + "</b>" + std::string(3000, '\n') + "</a>", 5001, 1},
        {"lines behind the fault", "<a>" + many + many + "\t</b>\n" + many + "</a>", 2801, 9},
        {"more LFs behind the fault", "<a>" + lines + "</b>" + lines + lines + "</a>", 5001, 1},
    };
    ExpectRejected(cases);
    Loaded complete;
    Load(complete, "<a>" + many + lines + "\t</a>\n ");
    EXPECT_TRUE(complete.ok);
    EXPECT_EQ(complete.line, 1400 + 5000 + 2);
    EXPECT_EQ(complete.column, 2);
    Load(complete, "<a>" + many + lines + "\t</a>\n\n\n\t");
    EXPECT_TRUE(complete.ok);
    EXPECT_EQ(complete.line, 1400 + 5000 + 4);
    EXPECT_EQ(complete.column, 9);
}

TEST(XmlRejection, AFaultAmongTwoByteLettersPointsAtItsByte)
{
    // A word of 24 Cyrillic letters (taken eight and four at a time) with one
    // letter broken at each place: an overlong lead, a lead without its
    // continuation, a lone continuation, a three-byte lead. The text and an
    // attribute value fail at the broken letter's first byte.
    const char* const kBroken[] = {"\xC1\xBF", "\xC0\x80", "\xD0(", "\x80\x80", "\xE0\xB0"};
    for (size_t at = 0; at < 24; ++at) {
        for (const char* broken : kBroken) {
            std::string word;
            for (size_t i = 0; i < 24; ++i)
                word += i == at ? std::string(broken) : std::string("\xD0\xB6");
            for (const bool inValue : {false, true}) {
                const std::string document = inValue ? "<a k='" + word + "'/>" : "<a>" + word + "</a>";
                Loaded loaded;
                Load(loaded, document);
                EXPECT_FALSE(loaded.ok) << at << " " << inValue;
                EXPECT_EQ(loaded.line, 1) << at << " " << inValue;
                EXPECT_EQ(loaded.column, static_cast<int32_t>((inValue ? 7 : 4) + 2 * at)) << at << " " << inValue;
            }
        }
    }
}

TEST(XmlRejection, InvalidUtf8PointsAtTheOffendingByte)
{
    const RejectCase cases[] = {
        {"truncated sequence in text", "<a>ab\xC3(</a>", 1, 6},
        {"lone continuation byte", "<a>\x80</a>", 1, 4},
        {"overlong two-byte form", "<a>x\xC0\x80</a>", 1, 5},
        {"overlong three-byte form", "<a>x\xE0\x80\x80</a>", 1, 5},
        {"surrogate", "<a>xy\xED\xA0\x80</a>", 1, 6},
        {"U+FFFE", "<a>\xEF\xBF\xBE</a>", 1, 4},
        {"U+FFFF", "<a>\xEF\xBF\xBF</a>", 1, 4},
        {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", 1, 4},
        {"lead byte F5", "<a>\xF5\x80\x80\x80</a>", 1, 4},
        {"in an attribute value", "<a k='xyz\xFF'/>", 1, 10},
        {"in CDATA", "<a><![CDATA[ab\xC3]]></a>", 1, 15},
        {"after a pending blank", "<a>x \xC3</a>", 1, 6},
        {"behind a long ASCII run", "<a>abcdefghijklmnop\xC3(</a>", 1, 20},
        {"behind a long run in a value", "<a k='abcdefghij\xFF'/>", 1, 17},
    };
    ExpectRejected(cases);
}

TEST(XmlRejection, NestingBeyondTheLimitFailsCleanly)
{
    auto nested = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i)
            text += "<e>";
        text += "x";
        for (size_t i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    {
        Loaded loaded;
        Load(loaded, nested(kMaxXmlDepth));
        EXPECT_TRUE(loaded.ok);
    }
    {
        Loaded loaded;
        Load(loaded, nested(kMaxXmlDepth + 1));
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.column, static_cast<int32_t>(3 * kMaxXmlDepth + 1));
    }
    {
        Loaded loaded;
        Load(loaded, nested(100000));
        EXPECT_FALSE(loaded.ok);
    }
    {
        // Deep empty elements take the same bound.
        std::string text;
        for (size_t i = 0; i < kMaxXmlDepth; ++i)
            text += "<e>";
        text += "<e/>";
        Loaded loaded;
        Load(loaded, text);
        EXPECT_FALSE(loaded.ok);
    }
}

TEST(XmlLoad, LoadingFreesThePreviousTree)
{
    Loaded loaded;
    Load(loaded, "<a><b/></a>");
    ASSERT_TRUE(loaded.ok);
    Load(loaded, "<c/>");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(Describe(*loaded.root), "c(\"\")");
    Load(loaded, "");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.root, nullptr);
}

TEST(XmlLoad, PartialTreeStaysAfterAFailure)
{
    Loaded loaded;
    Load(loaded, "<a>x<b>y</b><c>");
    EXPECT_FALSE(loaded.ok);
    ASSERT_NE(loaded.root, nullptr);
    EXPECT_EQ(loaded.root->children.size(), 2u);
    CheckInvariants(*loaded.root);
}

TEST(XmlLoad, BinarySignatureLeavesTheSourceRightBehindIt)
{
    const std::string signatureOnly = "BXML";
    buf_ifile<char> bare(signatureOnly.data(), signatureOnly.size());
    xml_tag* root = nullptr;
    int32_t line = 0;
    int32_t column = 0;
    EXPECT_FALSE(load_xml_document(root, bare, line, column));
    EXPECT_EQ(bare.Move(0), 4u);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, 1);
    free_xml_tag(root);
    delete root;

    // The binary reader continues right behind the signature.
    Loaded loaded;
    Load(loaded,
         std::string("BXML\x02\x00\x01\x01"
                     "a\x00\x02x\x00",
                     13));
    EXPECT_TRUE(loaded.ok);
    ASSERT_NE(loaded.root, nullptr);
    EXPECT_EQ(Describe(*loaded.root), "a(\"x\")");
}

TEST(XmlLoad, FirstReadAsksForFourBytesThenWholeChunks)
{
    const std::string input = "<root>" + std::string(100000, 'x') + "</root>";
    TrickleSource source(input, 1 << 30);
    xml_tag* root = nullptr;
    int32_t line = 0;
    int32_t column = 0;
    EXPECT_TRUE(load_xml_document(root, source, line, column));
    ASSERT_GE(source.Requests().size(), 2u);
    EXPECT_EQ(source.Requests()[0], 4u);
    for (size_t i = 1; i < source.Requests().size(); ++i)
        EXPECT_EQ(source.Requests()[i], 0x8000u);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Text[0].size(), 100000u);
    free_xml_tag(root);
    delete root;
}

TEST(XmlLoad, ShortReadsGiveTheSameTree)
{
    // Lexemes cut at every possible point by one-byte and odd-sized reads.
    const std::string input =
        "\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE r><!--c--><r k=' a  &amp; b ' l=\"&#x1F600;\">x  "
        "\xE2\x82\xAC <c><![CDATA[ <]] \r\n]]></c>&#65;&lt;<d xml:space='preserve'> p </d> <e/></r><!--end-->";
    Loaded whole;
    Load(whole, input);
    ASSERT_TRUE(whole.ok);
    for (size_t step : {1u, 2u, 3u, 7u}) {
        TrickleSource source(input, step);
        xml_tag* root = nullptr;
        int32_t line = 0;
        int32_t column = 0;
        EXPECT_TRUE(load_xml_document(root, source, line, column)) << step;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Describe(*root), Describe(*whole.root)) << step;
        free_xml_tag(root);
        delete root;
    }
}

// Loads `input` through a source with the given read limits.
struct TrickleLoad
{
    Loaded loaded;
    std::vector<uint64_t> requests;
};

void LoadTrickled(TrickleLoad& result, const std::string& input, const std::vector<size_t>& steps)
{
    TrickleSource source(input, steps);
    result.loaded.ok = load_xml_document(result.loaded.root, source, result.loaded.line, result.loaded.column);
    result.requests = source.Requests();
}

// The tree with the form each text is kept in: n"..." narrow, w"..." wide.
std::string DescribeForms(const xml_tag* tag)
{
    if (tag == nullptr)
        return "(no tree)";
    auto text = [](const xml_text& t) { return (t.is_narrow() ? "n\"" : "w\"") + XmlTest::Printable(t.str()) + "\""; };
    std::string out(tag->name);
    out += "(";
    for (const auto& [name, value] : tag->attributes)
        out.append("@").append(name).append("=").append(text(value)).append(" ");
    for (size_t i = 0; i < tag->Text.size(); ++i) {
        if (i > 0 && i - 1 < tag->children.size())
            out += " " + DescribeForms(tag->children[i - 1]) + " ";
        out += text(tag->Text[i]);
    }
    return out + ")";
}

// Texts and attribute values of every mix of scripts and lengths (around
// the blocks of sixteen and eight the decoder takes at once) come out as
// their characters, words joined by single blanks, as read in one pass from
// memory and as read token by token.
TEST(XmlTreeShape, TextsOfEveryScriptAreTheirCharacters)
{
    // Code points of one to four bytes, at the edges of their forms.
    const char32_t kCharacters[] = {U'a',  U'Z',   U'7',   U'-',   U'>',   0x7F,   0x80,   0xE9,    0x43F,   0x7FF,
                                    0x800, 0x2019, 0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0xFEFF, 0x10000, 0x1F600, 0x10FFFF};
    const char* const kBlanks[] = {" ", " ", " ", "  ", "\n\t", "\t", "\r\n"};
    auto utf8 = [](std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    auto utf16 = [](std::u16string& out, char32_t c) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
        }
    };
    uint64_t state = 11;
    auto next = [&state](size_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % bound);
    };
    // Letters of two bytes, for the words made of them alone.
    const char32_t kTwoBytes[] = {0x80, 0xE9, 0x43F, 0x7FF, 0x416, 0x5D0};
    for (int round = 0; round < 3000; ++round) {
        // Mostly ASCII, mostly letters beyond it, or an even mix; every fourth
        // round's letters beyond ASCII all of two bytes.
        const size_t beyond = round % 3 == 0 ? 2 : round % 3 == 1 ? 18 : 9;
        const bool twoBytes = round % 4 == 3;
        std::string bytes;
        std::u16string expected;
        const size_t words = 1 + next(8);
        for (size_t w = 0; w < words; ++w) {
            if (w != 0) {
                bytes += kBlanks[next(std::size(kBlanks))];
                expected += u' ';
            }
            const size_t letters = 1 + next(round % 5 == 0 ? 40 : 9);
            for (size_t i = 0; i < letters; ++i) {
                const char32_t c = next(20) >= beyond ? U'a' + next(26)
                    : twoBytes                        ? kTwoBytes[next(std::size(kTwoBytes))]
                                                      : kCharacters[next(std::size(kCharacters))];
                utf8(bytes, c);
                utf16(expected, c);
            }
        }
        const std::string document = "<r><x>1</x><a k='" + bytes + "'>" + bytes + "</a></r>";
        Loaded whole;
        Load(whole, document);
        TrickleLoad trickled;
        LoadTrickled(trickled, document, {1, 7, 3, 16});
        for (const Loaded* loaded : {&whole, &trickled.loaded}) {
            ASSERT_TRUE(loaded->ok) << document << " at " << loaded->line << ":" << loaded->column;
            const xml_tag& a = *loaded->root->children[1];
            EXPECT_EQ(a.Text[0], expected) << document;
            ASSERT_EQ(a.attributes.size(), 1u) << document;
            EXPECT_EQ(a.attributes[0].value, expected) << document;
        }
    }
}

TEST(XmlLoad, InputInMemoryGivesWhatTheTokensGive)
{
    // Input in memory is read in one pass where its content is usual, and
    // handed to the tokens at the byte where it is not; a stream is read
    // token by token. Both give the same result, position and tree, down to
    // the form of each text, also where the document fails half-way.
    const char* const inputs[] = {
        // Usual content.
        "<r><a>x</a><b>one two</b><c/><d></d>tail</r>",
        "<r><a k=\"1\" j='2'>v</a><b k = \"x\"/><c k=\"\"></c><d k=\"1\"l=\"2\"/></r>",
        "<r>\n  <a>x</a>\n  <b/>\n</r>",
        "<r><a>x</a> <b>y</b> z <c/> </r>",
        "<r>\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD<a>a \xE2\x82\xAC b</a></r>",
        "<r>a &lt;tag&gt; &amp; &quot;q&apos; <a>&amp;</a>&lt;</r>",
        "<r>x\t\r\ny  z<a>  lead</a>trail  </r>",
        // Attribute values with blanks (behind a text, where the one pass
        // has taken over from the tokens): between words, around them, at the edges of
        // blocks of sixteen, blank only; doubled or other blanks.
        "<r><x>1</x><a k='one two' l=' lead' m='trail ' n='  both  ' o=' '/></r>",
        "<r><x>1</x><a d=\"M 0.707031 0.570312 L 281.578125 0.570312 Z \" s=\" stroke:none;fill:rgb(1%,2%,3%);\"/></r>",
        "<r><x>1</x><a k='0123456789abcde f' l='0123456789abcdef g' m='0123456789abcdefg h'/></r>",
        "<r><x>1</x><a k='x  y'/><b k='x\ty'/><c k='x\ny'/><d k='0123456789abcdef  y'/></r>",
        // Values the one pass gathers: blanks of every kind and number
        // between and around words, letters of two, three and four bytes
        // (alone, among ASCII words, the other quote inside), and names out
        // of their order, also names that share their first eight bytes.
        "<r><x>1</x><a\n\t\tcode=\"AE-SH\"\tname=\"Ash Sh\xC4\x81riqah\" />\n\t<b k='\r\n x\t\ty \n'/></r>",
        "<r><x>1</x><a k='caf\xC3\xA9' l=' \xE6\x97\xA5\xE6\x9C\xAC  \xF0\x9F\x98\x80\tx ' m=\"it\xE2\x80\x99s "
        "'q'\"/></r>",
        "<r><x>1</x><e id='aac' status='Active' scope='I' type='L' reference_name='Ari' name='Ari'/></r>",
        "<r><x>1</x><e reference_zz='1' reference_name='2' referenc='3' reference='4' r='5' reference_name2='6'/></r>",
        "<r><x>1</x><e b='\xC3\xA9' a='x  y' c='plain'/></r>",
        // Texts of words across blocks, runs of letters of two and three
        // bytes, comments and CDATA longer than a block, tabs in lines.
        "<r>0123456789abcde f 0123456789abcdef g 0123456789abcdefg  h<a>x</a></r>",
        "<r>\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80\xD0\xB0\xD0\xB1\xD0\xB2"
        " \xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xB8\xAD caf\xC3\xA9s</r>",
        "<r>\t<!-- a comment that is longer than sixteen bytes -->\t<a>x</a>"
        "<![CDATA[a section that is longer than sixteen bytes]]></r>",
        // CDATA sections the one pass takes where they lie: empty, lines and
        // tabs, ']' and "]]" inside, across blocks, behind and before text,
        // behind a blank that a start tag suppressed, between elements.
        "<r><a><![CDATA[]]></a><b>x<![CDATA[<&>]]>y</b><c> <![CDATA[z]]> </c></r>",
        "<r><a><![CDATA[line one\n\tline two\nthird line that is longer than a block]]></a></r>",
        "<r><a><![CDATA[]]]></a><b><![CDATA[x]]]]]></b><c><![CDATA[0123456789abcde]]]]></c><d/><![CDATA[e]]></r>",
        "<r><a>x<![CDATA[y]]><![CDATA[z]]>&amp;<![CDATA[0123456789abcdef0123456789abcdef]]></a></r>",
        // CRs dropped: between lines, at both ends, alone, in a row.
        "<r><a><![CDATA[a\r\nb]]></a><b><![CDATA[\r]]></b><c>x<![CDATA[\r\r]]></c><d><![CDATA[\ry\r]]></d></r>",
        "<r><a><![CDATA[0123456789abcdef\r\n0123456789abcdef\r\n]]>z</a></r>",
        // CRs dropped from a section behind a text in place, a wide text, a
        // gathered one.
        "<r><a>x<![CDATA[a\r\nb]]></a><b>\xC3\xA9<![CDATA[c\r\nd]]></b><c>&amp;<![CDATA[\r\ne]]>f</c></r>",
        // References joined with the words around them: behind a blank or
        // right behind a word, in a row, at the ends of the text, across
        // blocks; then what they hand back: two blanks, a line, letters
        // beyond ASCII, other references, a control character, the end of
        // the input; behind a wide text.
        "<r><a>a &lt;x> b &amp; c&amp;d &lt; &gt;e</a><b>x &amp;</b><c>&amp; x</c><d>y&lt;&gt;&amp;</d></r>",
        "<r><a>0123456789abcdef &lt; 0123456789abcdef&amp;0123456789abcdefg &quot;x&apos;</a></r>",
        "<r><a>x &lt;  y &amp;\nz &lt;\t</a><b>x &lt; \xC3\xA9t\xC3\xA9 &amp;y&amp;\xC3\xA9</b></r>",
        "<r><a>x &amp; &#65; y</a><b>x&amp;&#65;</b><c>x &amp;&bogus;</c></r>",
        "<r><a>\xC3\xA9 x &lt; y</a><b>x &lt;\x01</b></r>",
        "<r xml:space='preserve'><a>x &lt; y &amp;z </a> <b>q &amp; </b><c> &lt;  x\t&amp;\n</c></r>",
        "<r><a>x &amp;",
        "<r><a>x &amp",
        "<r><a>x &lt; y",
        // CDATA sections left to the tokens from their start: letters
        // beyond ASCII, control characters, behind a pending blank, no end.
        "<r><b><![CDATA[caf\xC3\xA9 0123456789abcdef]]></b></r>",
        "<r><a>x <![CDATA[y]]></a><b><![CDATA[0123456789abcdef\x01]]></b></r>",
        "<r><a><![CDATA[0123456789abcdef\xC3]]></a></r>",
        "<r><a><![CDATA[0123456789abcdef]]",
        "<r><a><![CDATA[x]",
        "<r><a><![CDAT[x]]></a></r>",
        // Comments the one pass skips, leaving the blank state as it was:
        // between elements and words, behind a pending or suppressed blank,
        // empty, with '-' and "--" inside, bytes beyond ASCII (no UTF-8 is
        // asked of them), lines and tabs across blocks; then faults in them:
        // a control character, no end, no second '-'.
        "<r><a/><!-- c --><b>y<!---->z</b> <!-- - -- --->  w<!--->x--></r>",
        "<r><a/>x <!--c--> <b/>one <!--c-->two<!--c--> three<c> <!--c--> x</c><!--> --></r>",
        "<r><a/><!-- caf\xC3\xA9 \xFF\x80 --><b/>\t<!-- line one\n\tline two\r\n0123456789abcdef -->\n</r>",
        "<r><a/><!-- 0123456789abcdef\x01 --></r>",
        "<r><a/><!-- 0123456789abcdef -",
        "<r><a/><!-x--></r>",
        // White space of a block and more between elements and words, and
        // up to the end of the input.
        "<r><a/>\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t<b/> \r\n                  x  \t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
        "\t y</r>",
        "<r><a/>x                    ",
        // Handed to the tokens: references, markup, settings, odd attributes.
        "<r>&#65;&#x1F600;b<!--c--><?p i?><![CDATA[ <]] ]]>e</r>",
        "<r xml:space='preserve'> <a> x </a> <b xml:space='default'> y </b> </r>",
        "<r><a xml:space='preserve'> x </a>  <b/>  </r>",
        "<r><a k=\"&amp; x  y\" l=\"\xC3\xA9\" m='\"'/></r>",
        "<r><a a='1' b='2' c='3' d='4' e='5' f='6' g='7' h='8' i='9'/></r>",
        "<r><a>x</a ><b>y</b\n></r>",
        // Faults in the middle of usual content.
        "<r><a>x</b></r>",
        "<r><a k='1' k='2'/></r>",
        "<r><a k=1/></r>",
        "<r><a>x\x01y</a></r>",
        "<r><a>ok</a><b>\xC3(</b></r>",
        "<r><a>ok x \xE4\xB8</a></r>",
        "<r><a>\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xC1\x82\xD0\xBC\xD0\xB8</a></r>",
        "<r><a>\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\x35\xD1\x82\xD0\xBC\xD0\xB8</a></r>",
        "<r><x>1</x>\t<a k='0123456789abcdef g' l=1/></r>",
        // Faults in values the one pass gathers: no strict UTF-8, a control
        // character, markup, a doubled name, the end of the input.
        "<r><x>1</x><a k='ok \xC3 bad'/></r>",
        "<r><x>1</x><a k='ok\t\xED\xA0\x80'/></r>",
        "<r><x>1</x><a k='x  \x01y'/></r>",
        "<r><x>1</x><a k='\xC3\xA9 <b'/></r>",
        "<r><x>1</x><a k='x  y' l='1' k='z'/></r>",
        "<r><x>1</x><a k='\xC3\xA9  y",
        "<r>\n\t<!-- a comment that is longer than sixteen bytes -- x --></r>",
        "<r><a>x &bogus; y</a></r>",
        "<r><a>unclosed",
        "<r><a k='v",
        "<r><a>x</a><",
        "<r><a/><1/></r>",
        "<r><a></a></r>trailing",
    };
    // With the paths for the byte shuffle and AVX2 where the processor has
    // them, and with SSE2 alone.
    struct Restore
    {
        ~Restore() { XmlBytes::AllowExtensions(true); }
    } restore;
    for (const bool extensions : {true, false}) {
        XmlBytes::AllowExtensions(extensions);
        const char* const paths = extensions ? " (extensions)" : " (SSE2)";
        for (const std::string input : inputs) {
            Loaded whole;
            Load(whole, input);
            Loaded borrowed; // refers to `input`, which outlives it
            Load(borrowed, input, XmlText::Borrowed);
            for (size_t step : {1u, 3u}) {
                TrickleSource source(input, step);
                Loaded trickled;
                trickled.ok = load_xml_document(trickled.root, source, trickled.line, trickled.column);
                EXPECT_EQ(whole.ok, trickled.ok) << input << paths;
                EXPECT_EQ(whole.line, trickled.line) << input << paths;
                EXPECT_EQ(whole.column, trickled.column) << input << paths;
                EXPECT_EQ(DescribeForms(whole.root), DescribeForms(trickled.root)) << input << paths;
            }
            EXPECT_EQ(whole.ok, borrowed.ok) << input << paths;
            EXPECT_EQ(whole.column, borrowed.column) << input << paths;
            EXPECT_EQ(DescribeForms(whole.root), DescribeForms(borrowed.root)) << input << paths;
        }
    }
}

TEST(XmlLoad, ShortFirstReadsKeepTheSignatureAndVersion)
{
    using namespace BinaryXmlTest;
    const std::string end(1, '\0');
    const std::string inputs[] = {
        // Version 2 and version 1 documents, with strings longer than one read.
        Header(2) + Define(1, "root") + Define(2, "key") + Value2("value text") + end + Value2("first piece") +
            Define(3, "child") + end + Value2("inner") + end + Value2("after") + end,
        Header(1) + Define(1, "r") + '\x01' + Define(2, "k") + String1("attribute value") + Varint(2) +
            String1("before") + Define(3, "c") + '\0' + Varint(1) + String1("inside") + String1("after"),
        // Cut inside a string: fails the same way however it is delivered.
        Header(2) + Define(1, "root") + end + Value2("complete text").substr(0, 6),
        // Text documents, also shorter than the first four bytes.
        "<a x='1'>text</a>",
        "\xEF\xBB\xBF<a/>",
        "<a/",
        "BXM",
    };
    const std::vector<size_t> stepSets[] = {{1}, {2}, {3}, {1, 2}, {3, 1}, {2, 3, 1, 8}, {5, 1}};
    for (const std::string& input : inputs) {
        Loaded whole;
        Load(whole, input);
        const std::string expected = whole.root != nullptr ? Describe(*whole.root) : "(none)";
        for (const std::vector<size_t>& steps : stepSets) {
            TrickleLoad trickled;
            LoadTrickled(trickled, input, steps);
            const std::string what = XmlTest::Printable(std::u16string(input.begin(), input.end())) + " step " +
                std::to_string(steps[0]);
            EXPECT_EQ(trickled.loaded.ok, whole.ok) << what;
            EXPECT_EQ(trickled.loaded.line, whole.line) << what;
            EXPECT_EQ(trickled.loaded.column, whole.column) << what;
            EXPECT_EQ(trickled.loaded.root != nullptr ? Describe(*trickled.loaded.root) : "(none)", expected) << what;
            // Until four bytes are in, no request reaches past them.
            uint64_t asked = 0;
            for (size_t i = 0; i < trickled.requests.size() && asked < 4; ++i) {
                EXPECT_LE(asked + trickled.requests[i], 4u) << what;
                asked += std::min<uint64_t>({trickled.requests[i], steps[i % steps.size()]});
            }
        }
    }
}

TEST(XmlLoad, GeneratedDocumentsKeepTheirTreesAndPositions)
{
    // 2,000 generated documents: the digest of results, positions and trees
    // was taken from the reader before it read memory input in one piece and
    // joined words across blanks, and must not move. Each document read in
    // small pieces gives the same as read from memory.
    uint64_t all = 0xcbf29ce484222325ull;
    for (uint64_t seed = 0; seed < 2000; ++seed) {
        const std::string document = XmlTest::GenerateDocument(seed);
        Loaded whole;
        Load(whole, document);
        const uint64_t digest = XmlTest::LoadDigest(whole);
        all = (all ^ digest) * 0x100000001b3ull;
        if (seed % 10 == 0) {
            TrickleLoad trickled;
            LoadTrickled(trickled, document, {1, 5, 3, 7, 2});
            EXPECT_EQ(XmlTest::LoadDigest(trickled.loaded), digest) << document;
        }
    }
    EXPECT_EQ(all, 6606401733107411957ull);
}

TEST(XmlLoad, BorrowedTextGivesTheTreeOfACopy)
{
    // Results, positions and trees as from a copy, also for failing and
    // binary documents; the tree then refers to the caller's bytes.
    std::vector<std::string> documents{
        "<r k='v'>plain text<c>more</c></r>",
        "<r><c>broken</r>",
        BinaryXmlTest::Header(2) + BinaryXmlTest::Define(1, "root") + std::string(1, '\0'),
    };
    for (uint64_t seed = 0; seed < 200; ++seed)
        documents.push_back(XmlTest::GenerateDocument(seed));
    for (const std::string& document : documents) {
        Loaded copied;
        Load(copied, document);
        Loaded borrowed;
        Load(borrowed, document, XmlText::Borrowed);
        EXPECT_EQ(XmlTest::LoadDigest(borrowed), XmlTest::LoadDigest(copied)) << document;
    }
    const std::string& plain = documents[0];
    Loaded borrowed;
    Load(borrowed, plain, XmlText::Borrowed);
    ASSERT_TRUE(borrowed.ok);
    auto inPlain = [&](const Loaded& loaded) {
        const char* text = loaded.root->Text[0].narrow().data();
        return text >= plain.data() && text < plain.data() + plain.size();
    };
    EXPECT_TRUE(inPlain(borrowed)) << "the text where it lies";
    Loaded copied;
    Load(copied, plain);
    ASSERT_TRUE(copied.ok);
    EXPECT_FALSE(inPlain(copied)) << "the text in the tree's copy";
}

TEST(XmlLoad, AFaultAfterJoinedWordsKeepsTheWordsBeforeIt)
{
    // Words between single blanks are read as one text; a malformed byte in a
    // later word fails at that byte, and the words before it stay in the
    // partial tree as they did when every word was its own text.
    Loaded loaded;
    Load(loaded, "<a>one two th\xFFree</a>");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.line, 1);
    EXPECT_EQ(loaded.column, 14);
    ASSERT_NE(loaded.root, nullptr);
    EXPECT_EQ(Describe(*loaded.root), "a(\"one two\")");

    Loaded first;
    Load(first, "<a>o\xFFne two</a>");
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.column, 5);
    ASSERT_NE(first.root, nullptr);
    EXPECT_EQ(Describe(*first.root), "a(\"\")");
}

TEST(XmlLoad, LexemesAcrossChunkBoundaries)
{
    // Put every kind of lexeme across the 32768-byte boundary of the second
    // read (the first read takes 4 bytes).
    const std::string pieces[] = {"<name-across/>", "&#x1F600;", "\xF0\x9F\x98\x80", "<![CDATA[xy]]>", "<!-- c -->",
                                  "k='v v'",        "</r>"};
    for (const std::string& piece : pieces) {
        for (size_t shift = 0; shift < piece.size(); ++shift) {
            std::string input = "<r>";
            const size_t boundary = 4 + 0x8000;
            const bool attribute = piece[0] == 'k';
            std::string head = attribute ? "<r " : "<r>";
            input = head + std::string(boundary - head.size() - shift - 1, attribute ? ' ' : 'x') + " " + piece;
            if (attribute)
                input += "/>";
            else if (piece != "</r>")
                input += "</r>";
            Loaded loaded;
            Load(loaded, input);
            EXPECT_TRUE(loaded.ok) << piece << " shift " << shift;
        }
    }
}

TEST(XmlLoad, PositionsCountEveryChunkAndEveryDelivery)
{
    // 20000 lines of 'x', TAB, LF take the failure beyond two chunk
    // boundaries; the last line puts it behind a TAB at column 8.
    std::string lines = "<a>";
    for (int i = 0; i < 20000; ++i)
        lines += "x\t\n";
    const RejectCase cases[] = {
        {"mismatched end tag", lines + "yy\t</b></a>", 20001, 9},
        {"invalid UTF-8", lines + "yy\tab\xC3(</a>", 20001, 11},
    };
    for (const RejectCase& c : cases) {
        for (size_t step : {size_t{1}, size_t{7}, size_t{0x8000}}) {
            TrickleSource source(c.input, step);
            xml_tag* root = nullptr;
            int32_t line = 0;
            int32_t column = 0;
            EXPECT_FALSE(load_xml_document(root, source, line, column)) << c.what << " " << step;
            EXPECT_EQ(line, c.line) << c.what << " " << step;
            EXPECT_EQ(column, c.column) << c.what << " " << step;
            free_xml_tag(root);
            delete root;
        }
    }
}

TEST(XmlLoad, SourceFailureFailsACompleteDocument)
{
    TrickleSource source("<a/>", 100, true);
    xml_tag* root = nullptr;
    int32_t line = 0;
    int32_t column = 0;
    EXPECT_FALSE(load_xml_document(root, source, line, column));
    ASSERT_NE(root, nullptr);
    free_xml_tag(root);
    delete root;
}

TEST(XmlLoad, LineAndColumnCountEveryByte)
{
    // CR and each byte of a multi-byte character count as one column.
    Loaded loaded;
    Load(loaded, "<a>\r\n\xC3\xA9\xE2\x82\xAC <b></c>");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.line, 2);
    EXPECT_EQ(loaded.column, 10);
}

} // namespace

namespace {

TEST(XmlStoreThreads, TreesLoadedOnOneThreadAreReleasedOnAnother)
{
    // A document's store takes its blocks through the cache of the thread at
    // hand and gives them back to the cache of the thread that releases it.
    // Two threads each load documents and hand every tree to the other one,
    // which checks and releases it.
    constexpr int kDocuments = 300;
    struct Mailbox
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<xml_tag*> trees;
    };
    Mailbox boxes[2];
    std::atomic<int> wrong{0};
    auto work = [&](int self) {
        Mailbox& outgoing = boxes[1 - self];
        Mailbox& incoming = boxes[self];
        for (int i = 0; i < kDocuments; ++i) {
            const std::string document = XmlTest::GenerateDocument(static_cast<uint64_t>(self * kDocuments + i));
            buf_ifile<char> source(document.data(), document.size());
            xml_tag* root = nullptr;
            int32_t line = 0;
            int32_t column = 0;
            static_cast<void>(load_xml_document(root, source, line, column));
            {
                std::lock_guard<std::mutex> lock(outgoing.mutex);
                outgoing.trees.push_back(root);
            }
            outgoing.ready.notify_one();
        }
        for (int received = 0; received < kDocuments; ++received) {
            std::unique_lock<std::mutex> lock(incoming.mutex);
            incoming.ready.wait(lock, [&] { return !incoming.trees.empty(); });
            xml_tag* root = incoming.trees.front();
            incoming.trees.pop_front();
            lock.unlock();
            if (root != nullptr && XmlTest::FindShapeFault(*root) != nullptr)
                ++wrong;
            free_xml_tag(root);
            delete root;
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
