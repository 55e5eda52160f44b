/*
 * These tests cover the service's command-line parser and its reading of the reply budget from the
 * environment. Each test runs a table of argument vectors or values through ParseServiceOptions or
 * ResolveReplyBudget and compares the returned flag, the parsed options and the problem text. The
 * usage tests parse a bare command line and check that kServiceUsage quotes the same defaults the
 * parser sets, so the parser and the usage text cannot drift apart unnoticed. Each case gets a
 * fresh ServiceOptions and problem string, so nothing carries over from one case to the next.
 */
#include "service/service_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ipc/host_address.h"
#include "service/store_location.h"

namespace {

using Command = Service::ServiceOptions::Command;

TEST(ServiceOptions, ServeAndAddUserForms)
{
    struct Case
    {
        // These are only the arguments after the program name: a lone "users" parses as the users
        // file.
        std::vector<std::string> arguments;
        Command command;
        const char* address;
        uint16_t port;
        const char* portFile;
        const char* storePath;
        const char* usersFile;
        const char* user;
    };
    const Case cases[] = {
        {{"users"}, Command::Serve, "127.0.0.1", Ipc::kDefaultServicePort, "", "", "users", ""},
        {{"--port", "0", "--port-file", "p", "users"}, Command::Serve, "127.0.0.1", 0, "p", "", "users", ""},
        {{"--listen", "::1", "users", "--port", "65535"}, Command::Serve, "::1", 65535, "", "", "users", ""},
        {{"--store", "/tmp/s.db", "users"},
         Command::Serve,
         "127.0.0.1",
         Ipc::kDefaultServicePort,
         "",
         "/tmp/s.db",
         "users",
         ""},
        {{"adduser", "users", "alice"},
         Command::AddUser,
         "127.0.0.1",
         Ipc::kDefaultServicePort,
         "",
         "",
         "users",
         "alice"},
    };
    // A new options object and problem string for each case keep a value set by one case from
    // passing the next.
    for (const Case& c : cases) {
        Service::ServiceOptions options;
        std::string problem;
        // The assertion ends the test at the first refused case and streams the parser's problem
        // text, so the failure says why it was refused.
        ASSERT_TRUE(Service::ParseServiceOptions(c.arguments, options, problem)) << problem;
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.address, c.address);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.portFile, c.portFile);
        EXPECT_EQ(options.storePath, c.storePath);
        EXPECT_EQ(options.usersFile, c.usersFile);
        EXPECT_EQ(options.user, c.user);
    }
}

// Help is chosen even after an unknown option (--bogus), after a valid option with its value, and
// in an adduser form that lacks its user.
TEST(ServiceOptions, HelpWinsWhereverItIsAsked)
{
    const std::vector<std::string> cases[] = {
        {"--help"},        {"-h"}, {"--port", "1", "-h"}, {"users", "--help"}, {"adduser", "users", "--help"},
        {"--bogus", "-h"},
    };
    for (const auto& arguments : cases) {
        Service::ServiceOptions options;
        std::string problem;
        ASSERT_TRUE(Service::ParseServiceOptions(arguments, options, problem)) << problem;
        EXPECT_EQ(options.command, Command::Help);
    }
}

// Each of these must be refused with a non-empty problem. They cover no operand, two serve
// operands, --port without a value, 65536, a negative or non-numeric port, --store without a
// value, an unknown option, and adduser with too few or too many operands.
TEST(ServiceOptions, MistakesAreNamed)
{
    const std::vector<std::string> cases[] = {
        {},
        {"a", "b"},
        {"--port"},
        {"--port", "65536", "users"},
        {"--port", "-1", "users"},
        {"--port", "x", "users"},
        {"users", "--store"},
        {"--verbose", "users"},
        {"adduser", "users"},
        {"adduser", "users", "alice", "extra"},
    };
    for (const auto& arguments : cases) {
        Service::ServiceOptions options;
        std::string problem;
        EXPECT_FALSE(Service::ParseServiceOptions(arguments, options, problem));
        EXPECT_FALSE(problem.empty());
    }
}

// A word first that is no command, followed by more operands than the serve
// form takes, is a misspelled command: it is named as one, with the commands
// known. Operands after an option, or after a first argument with a dash, are
// the serve form's, counted as such.
TEST(ServiceOptions, AnUnknownCommandWordIsNamedWithTheCommandsKnown)
{
    // This suffix follows every unknown-command message, listing the commands the parser knows.
    const std::string known = "; the commands are adduser, fingerprint and --help, or none to serve USERS_FILE";
    struct Case
    {
        std::vector<std::string> arguments;
        std::string problem;
    };
    // "serve" is named as an unknown command even though options follow it. When the first
    // argument starts with a dash, as with "--port" or "-p", the message is never the
    // unknown-command one.
    const Case cases[] = {
        {{"addusr", "users.txt", "alice"}, "unknown command addusr" + known},
        {{"add-user", "users.txt"}, "unknown command add-user" + known},
        {{"serve", "--port", "0", "users.txt"}, "unknown command serve" + known},
        {{"a", "b"}, "unknown command a" + known},
        {{"--port", "0", "addusr", "users.txt", "alice"}, "one USERS_FILE is needed"},
        {{"-p", "0", "users.txt"}, "one USERS_FILE is needed"},
        {{}, "one USERS_FILE is needed"},
    };
    for (const Case& c : cases) {
        Service::ServiceOptions options;
        std::string problem;
        // The expected text is streamed so that a failing case shows which message was wanted.
        EXPECT_FALSE(Service::ParseServiceOptions(c.arguments, options, problem)) << c.problem;
        EXPECT_EQ(problem, c.problem);
    }
}

// A users file followed by more operands: the serve form serves one, and the
// problem names it and the first argument too many, wherever the options lie.
TEST(ServiceOptions, AUsersFileFollowedByMoreNamesTheArgumentTooMany)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string problem;
    };
    // Only the first users file and the first surplus operand are named. With three files,
    // users3.txt never appears, and "adduser" after an option is counted as a surplus operand.
    const Case cases[] = {
        {{"users.txt", "users2.txt"}, "one USERS_FILE is served, users.txt; the argument users2.txt is one too many"},
        {{"users.txt", "users2.txt", "users3.txt"},
         "one USERS_FILE is served, users.txt; the argument users2.txt is one too many"},
        {{"/etc/objpatcher/users", "--port", "0", "adduser"},
         "one USERS_FILE is served, /etc/objpatcher/users; the argument adduser is one too many"},
        {{"--port", "0", "./users", "users"}, "one USERS_FILE is served, ./users; the argument users is one too many"},
    };
    for (const Case& c : cases) {
        Service::ServiceOptions options;
        std::string problem;
        EXPECT_FALSE(Service::ParseServiceOptions(c.arguments, options, problem)) << c.problem;
        EXPECT_EQ(problem, c.problem);
    }
}

// The usage names the defaults that a bare command line gets, and how the
// default store is found.
TEST(ServiceOptions, UsageNamesTheDefaultsInForce)
{
    using ::testing::HasSubstr;
    Service::ServiceOptions options;
    std::string problem;
    // The defaults come from what the parser actually set, so changing a default in the parser
    // without changing the usage text fails here.
    ASSERT_TRUE(Service::ParseServiceOptions({"users"}, options, problem)) << problem;
    const std::string usage = Service::kServiceUsage;
    EXPECT_THAT(usage, HasSubstr("(default " + options.address + ")"));
    // In the usage text the port's default is followed by a semicolon, not a closing parenthesis,
    // hence the ";" in the expected text.
    EXPECT_THAT(usage, HasSubstr("(default " + std::to_string(options.port) + ";"));
    EXPECT_THAT(usage, HasSubstr(std::string(Service::kStoreFileName) + " in\n"));
    EXPECT_THAT(usage, HasSubstr(std::string("$") + Service::kStoreFolderVariable));
    EXPECT_THAT(usage, HasSubstr("SIGTERM or SIGINT"));
}

// The usage lists every environment variable the service process reads, one
// line each, with the ranges and defaults of the numbers as in force.
TEST(ServiceOptions, UsageListsTheEnvironmentTheServiceReads)
{
    using ::testing::HasSubstr;
    const std::string usage = Service::kServiceUsage;
    // If the heading is missing, find returns npos and substr throws std::out_of_range, which
    // fails the test.
    const std::string environment = usage.substr(usage.find("\nEnvironment:\n"));
    // Each name must start its own line, indented two spaces and followed by two spaces, so a
    // mention of the name elsewhere in the text does not count.
    for (const std::string& name :
         {std::string(Service::kStoreFolderVariable), std::string("XDG_STATE_HOME, HOME"),
          std::string(Service::kLockWaitVariable), std::string(Service::kReplyBudgetVariable),
          std::string("QUORVAN_SAFE_ASSERT"), std::string("QUORVAN_SAFE_ASSERT_LOGFILE"),
          std::string("QUORVAN_SAFE_CLOSE"), std::string("RESOURCEAPI_ROOT"), std::string("LC_ALL, LC_MESSAGES, LANG")})
        EXPECT_THAT(environment, HasSubstr("\n  " + name + "  ")) << name;
    // The padding after the variable name is part of the expected text, so realigning the usage
    // column means changing these expectations too.
    EXPECT_THAT(environment,
                HasSubstr(std::string(Service::kLockWaitVariable) + "  store lock wait: whole ms from 0 to " +
                          std::to_string(Service::kMaxLockWaitMilliseconds) + " (default " +
                          std::to_string(Service::kLockWaitMilliseconds) + ")\n"));
    EXPECT_THAT(environment,
                HasSubstr(std::string(Service::kReplyBudgetVariable) + "     replies' memory: whole MiB from 1 to " +
                          std::to_string(Service::kMaxReplyBudgetMegabytes) + " (default " +
                          std::to_string(Service::kDefaultReplyBudgetMegabytes) + ")\n"));
}

// A value is a whole number of MiB in range, or an error naming the
// variable, the value (escaped, cut short) and what it takes; unset or empty
// is the default.
TEST(ServiceOptions, TheReplyBudgetIsAWholeNumberOfMegabytesWithinItsBoundOrAnError)
{
    // The bounds 1 and 65536 and the default 256 are spelled out literally here, so changing the
    // constants changes this message too.
    const std::string takes = "\": it takes whole MiB from 1 to 65536 (unset: 256)";
    const std::string named = "environment variable OBJPATCHER_REPLY_BUDGET_MB is \"";
    struct Case
    {
        const char* value;
        // 0 can mark a refusal because 0 MiB is itself refused.
        size_t megabytes; // 0: refused with `problem`
        std::string problem;
    };
    // "0065536" is accepted as 65536, but a sign, a space, a unit, a fraction or a hex prefix is
    // refused. 18446744073709551617 is 2^64+1 and is refused rather than wrapped to 1. Control
    // bytes, the quote, the backslash and non-ASCII bytes appear as \xHH. The 70-digit value is
    // cut to its first 64 characters with "..." after the closing quote; takes.substr(1) drops the
    // takes string's own opening quote.
    const Case cases[] = {
        {nullptr, 256, ""},
        {"", 256, ""},
        {"16", 16, ""},
        {"1", 1, ""},
        {"65536", 65536, ""},
        {"0065536", 65536, ""},
        {"0", 0, named + "0" + takes},
        {"65537", 0, named + "65537" + takes},
        {"abc", 0, named + "abc" + takes},
        {"-16", 0, named + "-16" + takes},
        {"+16", 0, named + "+16" + takes},
        {" 16", 0, named + " 16" + takes},
        {"16 ", 0, named + "16 " + takes},
        {"16MB", 0, named + "16MB" + takes},
        {"1.5", 0, named + "1.5" + takes},
        {"0x10", 0, named + "0x10" + takes},
        {"99999999999999999999999", 0, named + "99999999999999999999999" + takes},
        {"18446744073709551617", 0, named + "18446744073709551617" + takes},
        {"1\n6", 0, named + "1\\x0A6" + takes},
        {"\x1B[2J\"\\\xC3\xA9", 0, named + "\\x1B[2J\\x22\\x5C\\xC3\\xA9" + takes},
        {"1234567890123456789012345678901234567890123456789012345678901234567890", 0,
         named + "1234567890123456789012345678901234567890123456789012345678901234\"..." + takes.substr(1)},
    };
    for (const Case& c : cases) {
        // bytes starts at 1 so that a refusal can be seen to leave it untouched.
        size_t bytes = 1;
        std::string problem;
        const bool accepted = Service::ResolveReplyBudget(c.value, bytes, problem);
        // A null value is shown as "(unset)" because streaming a null char pointer is undefined.
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(accepted, c.megabytes != 0) << shown;
        if (c.megabytes != 0)
            EXPECT_EQ(bytes, c.megabytes << 20) << shown;
        else
            EXPECT_EQ(bytes, 1u) << shown << ": left as it was";
        EXPECT_EQ(problem, c.problem) << shown;
    }
}

} // namespace
