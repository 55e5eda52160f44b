// The tool's input: from the command line or a file, echoed while parsed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/tools/objpatcher/input.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/render.h"
#include "testing/captured_output.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using namespace Objpatcher;
using ::testing::AllOf;
using namespace Testing;

const Por::Construction::InMemoryUnitFactory kFactory;

// A scratch folder that is the working directory while the suite runs (the
// file layer reads the working directory once per process).
class InputFolder : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<TemporaryFolder>("objpatcher_input");
        s_previous = std::filesystem::current_path();
        std::filesystem::current_path(s_folder->Path());
    }
    static void TearDownTestSuite()
    {
        std::filesystem::current_path(s_previous);
        s_folder.reset();
    }
    static void Write(const std::string& name, const std::string& text) { s_folder->Write(name, text); }

    static inline std::unique_ptr<TemporaryFolder> s_folder;
    static inline std::filesystem::path s_previous;
};

TEST_F(InputFolder, TextAndFileGiveTheSameUnitAndEcho)
{
    const char* text = ".Composite() .Property(\"Name\").String(\"n\u00e9\").End() .End()";
    Write("object.por", text);
    for (const InputChoice& choice : {InputChoice{true, text}, InputChoice{false, "object.por"}}) {
        CapturedOutput output;
        const auto unit = ReadInput(choice, kFactory);
        ASSERT_TRUE(unit);
        EXPECT_EQ(PorTesting::Render(*unit), "{Name: String \"n\xc3\x83\xc2\xa9\"}") << choice.isText;
        EXPECT_EQ(output.Text(), "Interpret trace: .Composite().Property(\"Name\").String(\"n\u00e9\").End().End()\n");
    }
}

TEST_F(InputFolder, AFileNamedFromTextIsRead)
{
    Write("from_text", ".DWord(7).End()");
    CapturedOutput output;
    const auto unit = ReadInput({false, "from_text"}, kFactory);
    ASSERT_TRUE(unit);
    EXPECT_EQ(PorTesting::Render(*unit), "DWord 7");
}

TEST_F(InputFolder, AnEmptyFileSaysTheInputIsEmpty)
{
    Write("empty.por", "");
    CapturedOutput output;
    try {
        (void)ReadInput({false, "empty.por"}, kFactory);
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_THAT(error, ErrorIs(0xFA000Bu));
        EXPECT_THAT(error, HasText(u"POR: The input is empty: it holds no statement."));
    }
}

TEST_F(InputFolder, AMissingFileIsAReadError)
{
    CapturedOutput output;
    try {
        (void)ReadInput({false, "missing.por"}, kFactory);
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_THAT(error, ErrorIs(1u));
        EXPECT_THAT(error, CausedBy(ErrorIs(0x40011u)));
    }
}

// A folder is named as one however the argument names it: the reader's error
// of a file that cannot be opened, from the reader's place, caused by the
// file layer's refusal of the path it opened (joined to the working directory
// on the text).
TEST_F(InputFolder, AFolderIsNamedAsOne)
{
    std::filesystem::create_directory(s_folder->PathOf("sub"));
    std::filesystem::create_directory_symlink(s_folder->PathOf("sub"), s_folder->PathOf("link"));
    const std::string folder = std::filesystem::current_path().string() + "/sub";
    struct Case
    {
        std::string argument;
        std::string path; // the path the cause names
    };
    const Case cases[] = {
        {"sub", folder},
        {"sub/", folder},
        {folder, folder},
        {"link", std::filesystem::current_path().string() + "/link"},
    };
    for (const Case& c : cases) {
        CapturedOutput output;
        try {
            (void)ReadInput({false, c.argument.c_str()}, kFactory);
            ADD_FAILURE() << "no error for " << c.argument;
        } catch (const Common::Error& error) {
            EXPECT_THAT(error,
                        AllOf(ErrorIs(1u),
                              HasText(Common::FromUtf8(("Cannot read from file '" + c.argument + "'").c_str())),
                              RaisedAt("enterprise/common/por/parser/file_io", "ReadData", 53)))
                << c.argument;
            EXPECT_THAT(error,
                        CausedBy(AllOf(ErrorIs(0x40007u), HasTextParameter("path", c.path),
                                       RaisedIn("core/file/unix/posixsp", "Open"), CausedBy(IsPosixError(EISDIR)))))
                << c.argument;
        }
    }
}

// Why a text gives no unit: no statement, an End too many after the last
// unit (the first of them, by its statement number), or units left open.
TEST(Input, ATextThatCompletesNoUnitSaysHowFarItGot)
{
    struct Case
    {
        const char* text;
        const char16_t* message;
    };
    const Case cases[] = {
        {"", u"POR: The input is empty: it holds no statement."},
        {" \r\n\t ", u"POR: The input is empty: it holds no statement."},
        {".Composite() .Property(\"ID\").String(\"p1\").End()",
         u"POR: The input ends before its unit is complete (statements read: 4; units without their .End(): 1)."},
        {".Composite() .Property(\"a\").Composite()",
         u"POR: The input ends before its unit is complete (statements read: 3; units without their .End(): 2)."},
        {".End()", u"POR: The input has an .End() too many: statement 1 closes no unit."},
        {".Composite() .Property(\"ID\").String(\"p1\").End() .End() .End()",
         u"POR: The input has an .End() too many: statement 6 closes no unit."},
        {".Nil().End() .End() .End()", u"POR: The input has an .End() too many: statement 3 closes no unit."},
        // The End too many before the last unit is not the one that leaves no unit.
        {".End() .Nil().End() .End()", u"POR: The input has an .End() too many: statement 4 closes no unit."},
        // A unit left open after the End too many is what is missing.
        {".Nil().End() .End() .Composite()",
         u"POR: The input ends before its unit is complete (statements read: 4; units without their .End(): 1)."},
    };
    for (const Case& c : cases) {
        CapturedOutput output;
        try {
            (void)ReadInput({true, c.text}, kFactory);
            ADD_FAILURE() << "no error for \"" << c.text << "\"";
        } catch (const Common::Error& error) {
            EXPECT_THAT(error, ErrorIs(0xFA000Bu)) << c.text;
            EXPECT_THAT(error, HasText(c.message)) << c.text;
            EXPECT_STREQ(error.GetLocation().function, "ReadInput");
        }
    }
}

// An End too many that a later unit follows is dropped with the units before
// it: the last complete unit is the input.
TEST(Input, AnEndTooManyBeforeTheLastUnitIsDropped)
{
    for (const char* text : {".End() .DWord(7).End()", ".Nil().End() .End() .DWord(7).End()",
                             ".Composite().End() .End() .End() .DWord(7).End()"}) {
        CapturedOutput output;
        const auto unit = ReadInput({true, text}, kFactory);
        ASSERT_TRUE(unit) << text;
        EXPECT_EQ(PorTesting::Render(*unit), "DWord 7") << text;
    }
}

TEST(Input, AParseErrorPassesThrough)
{
    CapturedOutput output;
    EXPECT_THROW((void)ReadInput({true, ".Composite().Bogus()"}, kFactory), Common::Error);
}

} // namespace
