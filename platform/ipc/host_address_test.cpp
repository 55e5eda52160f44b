/*
 * Tests ReadHostArgument and several makers of ipc_errors through tables of cases. Each case gives
 * an argument and either the host and port it must yield, or the error code and exact text it must
 * give. BadHostText and BadPortText spell out the catalogue templates, so any change to those
 * catalogue messages must be matched here. The escaping cases check that bytes outside printable
 * ASCII, the quote and the backslash show as "\xNN", and that long texts are cut at the kMaxShown
 * limits with "...". Failure cases start the address at a marker value and check that it is kept.
 */
#include "platform/ipc/host_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/common/text_conversion.h"
#include "platform/ipc/ipc_errors.h"
#include "testing/error_matchers.h"

namespace {

using ::testing::AllOf;
using Testing::ErrorIs;
using Testing::HasText;
using Testing::IsSuccessError;

// A single colon splits host from port, and leading zeros only add nothing to the value: in
// "host:0000000000065535" the value stays 0 through the zeros and passes 65535 at no digit, so it
// is accepted.
TEST(HostArgument, SplitsHostAndPort)
{
    struct Case
    {
        const char* argument;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"example.org", "example.org", Ipc::kDefaultServicePort},
        {"127.0.0.1:5000", "127.0.0.1", 5000},
        {"host:1", "host", 1},
        {"host:65535", "host", 65535},
        {"host:00080", "host", 80},
        {"host:0000000000065535", "host", 65535},
        {"[::1]:7", "::1", 7},
        {"[::1]:47806", "::1", 47806},
        {"[::1]", "::1", Ipc::kDefaultServicePort},
        {"::1", "::1", Ipc::kDefaultServicePort},
        {"fe80::1:80", "fe80::1:80", Ipc::kDefaultServicePort}, // more than one colon: an IPv6 address whole
    };
    for (const Case& c : cases) {
        Ipc::HostAddress address;
        // ASSERT stops the whole test at the first failing argument, since the host and port
        // checks below would then only compare an untouched default address.
        ASSERT_THAT(Ipc::ReadHostArgument(c.argument, address), IsSuccessError()) << c.argument;
        EXPECT_EQ(address.host, c.host) << c.argument;
        EXPECT_EQ(address.port, c.port) << c.argument;
    }
}

// The text of the error for a malformed `argument` (as the text shows it): `what` follows the quoted argument.
std::u16string BadHostText(const std::string& argument, const std::string& what)
{
    // FromUtf8 takes a C string, so a NUL would end the text here; callers therefore pass the
    // shown form, in which a NUL is already "\x00".
    return Common::FromUtf8(("IPC: The host argument \"" + argument + "\" " + what).c_str());
}

// These tails must match, word for word, the catalogue texts kNoHostText, kUnclosedBracketText,
// kAfterBracketText, kMisplacedBracketText and kNulInHostText after the quoted argument.
const std::string kNoHost = "names no host.";
const std::string kUnclosed = "has a \"[\" that no \"]\" closes.";
const std::string kAfterBracket = "has something other than \":port\" after its \"]\".";
const std::string kMisplaced = "has a \"[\" or \"]\" out of place: brackets only enclose an IPv6 address at its start.";
const std::string kNul = "holds a NUL byte in its host.";

// Which tail a case gets follows the order of ReadHostArgument's checks. "[::1]]" finds its "]" at
// index 4 and fails on the next byte, which is not ":". "[]:80" parses port 80 and then finds the
// host empty. "[[::1]" yields the host "[::1" and fails on its bracket.
TEST(HostArgument, AMalformedArgumentIsQuotedWithWhatIsWrongAndLeavesTheAddress)
{
    struct Case
    {
        std::string argument;
        std::string what;
        // Needed for arguments holding a NUL, which the error text shows escaped and BadHostText
        // could not take whole.
        std::string shown; // the argument as the text shows it; empty: as it is
    };
    const Case cases[] = {
        {"", kNoHost, ""},
        {":80", kNoHost, ""},
        {":47806", kNoHost, ""},
        {"[]", kNoHost, ""},
        {"[]:80", kNoHost, ""},
        {"[", kUnclosed, ""},
        {"[::1", kUnclosed, ""},
        {"[::1:80", kUnclosed, ""},
        {"[::1]x", kAfterBracket, ""},
        {"[::1]80", kAfterBracket, ""},
        {"[::1]]", kAfterBracket, ""},
        {"[::1] :80", kAfterBracket, ""},
        {"]", kMisplaced, ""},
        {"host]:80", kMisplaced, ""},
        {"::1]", kMisplaced, ""}, // a bare IPv6 address, taken whole
        {"a[b", kMisplaced, ""},
        {"x[::1]:80", kMisplaced, ""},
        {"[[::1]", kMisplaced, ""},
        {"[::1[]:80", kMisplaced, ""},
        // The lookup would read "host" and reach another host than the one named.
        {std::string("host\0x", 6), kNul, "host\\x00x"},
        {std::string("127.0.0.1\0:80", 13), kNul, "127.0.0.1\\x00:80"},
        {std::string("[::1\0x]:80", 10), kNul, "[::1\\x00x]:80"},
    };
    for (const Case& c : cases) {
        // The empty argument also has an empty shown form, and falls back to itself, which is the
        // same empty text.
        const std::string shown = c.shown.empty() ? c.argument : c.shown;
        // The marker differs from the default host and port, so any write to the address on
        // failure would show.
        Ipc::HostAddress address{"kept", 9};
        EXPECT_THAT(Ipc::ReadHostArgument(c.argument, address),
                    AllOf(ErrorIs(Ipc::kBadHostArgument), HasText(BadHostText(shown, c.what))))
            << shown;
        EXPECT_EQ(address.host, "kept") << shown;
        EXPECT_EQ(address.port, 9) << shown;
    }
}

// Bytes are escaped one at a time, so the two UTF-8 bytes of "é" give two escapes, and 0x7F counts
// as outside printable ASCII. The cut counts argument bytes before escaping: "[" plus 127 "h"
// makes the 128 bytes shown.
TEST(HostArgument, TheBytesOfAMalformedArgumentAreEscapedAndLongArgumentsCut)
{
    const std::string longHost(1000, 'h');
    struct Case
    {
        std::string argument;
        std::u16string text;
    };
    const Case cases[] = {
        {"[\x1B[2J\n", BadHostText("[\\x1B[2J\\x0A", kUnclosed)},
        {"[\"\\", BadHostText("[\\x22\\x5C", kUnclosed)},
        {"[\xC3\xA9]\x7F", BadHostText("[\\xC3\\xA9]\\x7F", kAfterBracket)},
        {"[" + longHost, BadHostText("[" + std::string(Ipc::kMaxShownArgumentBytes - 1, 'h') + "...", kUnclosed)},
        {longHost + "]:80", BadHostText(std::string(Ipc::kMaxShownArgumentBytes, 'h') + "...", kMisplaced)},
    };
    for (const Case& c : cases) {
        Ipc::HostAddress address;
        EXPECT_THAT(Ipc::ReadHostArgument(c.argument, address), AllOf(ErrorIs(Ipc::kBadHostArgument), HasText(c.text)))
            << c.argument.size() << " bytes";
    }
}

// The text of the error for `argument`, whose port is `port`, both as the text shows them.
std::u16string BadPortText(const std::string& port, const std::string& argument)
{
    return Common::FromUtf8(
        ("IPC: The port \"" + port + "\" of \"" + argument + "\" is not a number from 1 to 65535.").c_str());
}

// ParsePort rejects as soon as the value passes 65535, so a long digit string never wraps. "000"
// reaches value 0 and is rejected. A bad port is reported before the empty host of ":abc".
TEST(HostArgument, APortThatIsNotANumberFromOneTo65535IsQuotedWithTheArgument)
{
    struct Case
    {
        std::string argument;
        std::string port; // as the text shows it
    };
    const Case cases[] = {
        {"127.0.0.1:99999", "99999"},
        {"127.0.0.1:65536", "65536"},
        {"127.0.0.1:4294967377", "4294967377"}, // 2^32 + 81: no wrap to 81
        {"127.0.0.1:abc", "abc"},
        {"127.0.0.1:", ""},
        {"127.0.0.1:0", "0"},
        {"127.0.0.1:000", "000"},
        {"127.0.0.1:-1", "-1"},
        {"127.0.0.1:+80", "+80"},
        {"127.0.0.1: 80", " 80"},
        {"127.0.0.1:80 ", "80 "},
        {"127.0.0.1:8o", "8o"},
        {"127.0.0.1:0x50", "0x50"},
        {"[::1]:99999", "99999"},
        {"[::1]:", ""},
        {":abc", "abc"}, // the port is named before the missing host
    };
    for (const Case& c : cases) {
        Ipc::HostAddress address{"kept", 9};
        EXPECT_THAT(Ipc::ReadHostArgument(c.argument, address),
                    AllOf(ErrorIs(Ipc::kBadPort), HasText(BadPortText(c.port, c.argument))))
            << c.argument;
        EXPECT_EQ(address.host, "kept") << c.argument;
    }
}

// Port and argument are cut apart. With 300 nines, the port shows 32 nines plus "...", and the
// argument shows "h:" plus 126 nines, which is 128 bytes. In the last case, 127 "h" plus 0xC3 fill
// the 128 bytes, so 0xA9 and ":x" are dropped while the escape of 0xC3 stays whole.
TEST(HostArgument, TheBytesOfABadPortAreEscapedAndLongTextsCut)
{
    const std::string longHost(1000, 'h');
    const std::string longPort(300, '9');
    struct Case
    {
        std::string argument;
        std::u16string text;
    };
    const Case cases[] = {
        // A port with trailing bytes that a terminal would act on, and a NUL.
        {std::string("h:80\n\x1B[2J\0x", 11), BadPortText("80\\x0A\\x1B[2J\\x00x", "h:80\\x0A\\x1B[2J\\x00x")},
        {"h:\"\\", BadPortText("\\x22\\x5C", "h:\\x22\\x5C")},
        {"h\xC3\xA9:\xC3\xA9", BadPortText("\\xC3\\xA9", "h\\xC3\\xA9:\\xC3\\xA9")},
        {"h:\x7F\xFF", BadPortText("\\x7F\\xFF", "h:\\x7F\\xFF")},
        {longHost + ":x", BadPortText("x", std::string(Ipc::kMaxShownArgumentBytes, 'h') + "...")},
        {"h:" + longPort,
         BadPortText(std::string(Ipc::kMaxShownPortBytes, '9') + "...",
                     "h:" + std::string(Ipc::kMaxShownArgumentBytes - 2, '9') + "...")},
        // A cut between the bytes of an escaped sequence still shows whole escapes.
        {std::string(Ipc::kMaxShownArgumentBytes - 1, 'h') + "\xC3\xA9:x",
         BadPortText("x", std::string(Ipc::kMaxShownArgumentBytes - 1, 'h') + "\\xC3...")},
    };
    for (const Case& c : cases) {
        Ipc::HostAddress address;
        EXPECT_THAT(Ipc::ReadHostArgument(c.argument, address), AllOf(ErrorIs(Ipc::kBadPort), HasText(c.text)))
            << c.argument.size() << " bytes";
    }
}

// The hostile host starts with 10 raw bytes: "evil", ESC, "]0;x" and BEL. So 245 "e" fill the 255
// shown bytes, and ESC and BEL each grow to four characters. "bad\nhost" has no colon and gets no
// brackets; 30000 ms shows as "30".
TEST(HostArgument, AHostNamedInAnErrorsParametersIsEscapedAndCut)
{
    const Common::Error plain = Ipc::MakeIpcAddressError(Ipc::kConnectFailed, Ipc::kConnectFailedText,
                                                         "no-such-host.invalid", 4711, Common::NoLocation);
    EXPECT_STREQ(plain.GetTextParameter("host"), "no-such-host.invalid");
    EXPECT_STREQ(plain.GetTextParameter("port"), "4711");
    const Common::Error hostile = Ipc::MakeIpcAddressError(Ipc::kConnectFailed, Ipc::kConnectFailedText,
                                                           "evil\x1B]0;x\x07" + std::string(400, 'e'), 1,
                                                           Common::NoLocation);
    EXPECT_EQ(std::string(hostile.GetTextParameter("host")),
              "evil\\x1B]0;x\\x07" + std::string(Ipc::kMaxShownHostBytes - 10, 'e') + "...");
    EXPECT_THAT(Ipc::MakeLoginUnansweredError("bad\nhost", 47806, 30000, Common::NoLocation),
                HasText(u"IPC: The service at bad\\x0Ahost:47806 did not answer the login within 30 s."));
}

} // namespace
