#include "service/user_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/text_conversion.h"
#include "platform/ipc/frame.h"
#include "service/process_log.h"
#include "service/service_test_support.h"
#include "testing/error_matchers.h"

namespace {

using ::testing::AllOf;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::IsSuccessError;

class UserFile : public ServiceTesting::TemporaryFolder
{
protected:
    std::string Users() const { return PathOf("users"); }

    // The hash adduser writes for the password "pw" (a user "model" added to a new users file).
    std::string HashAddUserMakes()
    {
        EXPECT_THAT(Service::AddUser(Users(), "model", "pw"), IsSuccessError());
        std::ifstream in(Users());
        std::string line;
        EXPECT_TRUE(std::getline(in, line));
        return line.substr(line.find(':') + 1);
    }
};

TEST_F(UserFile, AddedUsersCheckTheirOwnPasswordOnly)
{
    ASSERT_THAT(Service::AddUser(Users(), "alice", "secret"), IsSuccessError());
    ASSERT_THAT(Service::AddUser(Users(), "bob", "hunter2"), IsSuccessError());
    struct stat status
    {
    };
    ASSERT_EQ(stat(Users().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "secret"));
    EXPECT_TRUE(Service::CheckPassword(users, "bob", "hunter2"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "hunter2"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "secret "));
    EXPECT_FALSE(Service::CheckPassword(users, "carol", ""));

    // The stored line holds a hash, not the password.
    std::ifstream in(Users());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// Adding a user again replaces the password, and the caller learns whether
// it did: only for a user already in the file, and only when the file was
// written.
TEST_F(UserFile, AddingAgainReplacesThePasswordAndSaysSo)
{
    bool replaced = true;
    ASSERT_THAT(Service::AddUser(Users(), "alice", "old", &replaced), IsSuccessError());
    EXPECT_FALSE(replaced) << "the file was made";
    replaced = true;
    ASSERT_THAT(Service::AddUser(Users(), "bob", "other", &replaced), IsSuccessError());
    EXPECT_FALSE(replaced) << "a new user beside another";
    ASSERT_THAT(Service::AddUser(Users(), "alice", "new", &replaced), IsSuccessError());
    EXPECT_TRUE(replaced);
    EXPECT_THAT(Service::AddUser(Users(), "alice", "", &replaced), ErrorIs(FileErrors::kCorrupted));
    EXPECT_FALSE(replaced) << "a refusal replaces nothing";
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    EXPECT_EQ(users.GetHashes().size(), 2u);
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "new"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "old"));
    EXPECT_TRUE(Service::CheckPassword(users, "bob", "other"));
}

// The checks that refusing `password` to `user` ran, in order, each as the
// cost its hash states (ServiceTesting::ChecksDuring).
std::vector<std::string> ChecksOfRefusal(const Service::UserTable& users, const std::string& user,
                                         const std::string& password = "wrong")
{
    return ServiceTesting::ChecksDuring([&] { EXPECT_FALSE(Service::CheckPassword(users, user, password)) << user; });
}

const std::string kFullCost = "argon2id m=65536 t=2";

// A refusal must not tell an unknown user from a wrong password by its time:
// without weak hashes, each runs one check at adduser's cost, whatever the
// name and the password.
TEST_F(UserFile, UnknownUserTakesAsLongAsAWrongPassword)
{
    ASSERT_THAT(Service::AddUser(Users(), "alice", "secret"), IsSuccessError());
    ASSERT_THAT(Service::AddUser(Users(), "bob", "hunter2"), IsSuccessError());
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    ASSERT_THAT(users.GetWeakUsers(), ::testing::IsEmpty());
    const std::string longest(Service::kMaxPasswordSize, 'p');
    struct Case
    {
        const char* name;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"an unknown user", "nobody", "wrong"},
        {"a wrong password", "alice", "wrong"},
        {"another user's password", "alice", "hunter2"},
        {"an unknown user with a user's password", "nobody", "secret"},
        {"an unknown user, the longest password", "carol", longest},
        {"a wrong password, the longest", "bob", longest},
        {"an unknown user, a one-byte password", "", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChecksOfRefusal(users, c.user, c.password), std::vector<std::string>{kFullCost}) << c.name;
}

// Nor by its time whatever the hash of a known name: a user whose hash is far
// cheaper than adduser's, alone in the table, is refused with the checks of a
// made-up name, one at adduser's cost and one at the weak hash's, however
// often and in whichever turn either is asked.
TEST_F(UserFile, AWeakHashsRefusalTakesAsLongAsAMadeUpNames)
{
    const std::string cheapest = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(cheapest.empty());
    const Service::UserTable users{{"weak", cheapest}};
    const std::vector<std::string> expected{kFullCost, "argon2id m=8 t=1"};
    for (int run = 0; run < 9; ++run) {
        const std::string madeUp = "made-up " + std::to_string(run);
        EXPECT_EQ(ChecksOfRefusal(users, madeUp), expected) << madeUp;
        EXPECT_EQ(ChecksOfRefusal(users, "weak"), expected) << "run " << run;
        EXPECT_EQ(ChecksOfRefusal(users, madeUp, "pw"), expected) << madeUp << " with the weak user's password";
    }
    // Its right password still passes.
    EXPECT_TRUE(Service::CheckPassword(users, "weak", "pw"));
}

// A refusal's cost depends on nothing a prober can steer or learn: every
// refusal runs one check at adduser's cost and, while the file holds a weak
// hash, one at that hash's cost, whether the name is made up, known with a
// hash at adduser's cost, or known with a weak hash; whatever was checked
// before it.
TEST_F(UserFile, EveryRefusalRunsOneCheckAtFullCostAndOneAtTheWeakCostWhileThereIsOne)
{
    ASSERT_THAT(Service::AddUser(Users(), "alice", "secret"), IsSuccessError());
    const std::string cheapest = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(cheapest.empty());
    {
        std::ofstream(Users(), std::ios::app) << "weak:" << cheapest << "\n";
    }
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    const std::vector<std::string> expected{kFullCost, "argon2id m=8 t=1"};
    struct Case
    {
        const char* name;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"a made-up name", "nobody", "wrong"},
        {"a user at adduser's cost, wrong password", "alice", "wrong"},
        {"a user with a weak hash, wrong password", "weak", "wrong"},
        {"a made-up name with the weak user's password", "nobody", "pw"},
        {"the weak user with the other's password", "weak", "secret"},
    };
    // Twice through, and after a passing check of either: nothing before a refusal changes it.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases)
            EXPECT_EQ(ChecksOfRefusal(users, c.user, c.password), expected) << c.name << ", round " << round;
        EXPECT_TRUE(Service::CheckPassword(users, round == 0 ? "weak" : "alice", round == 0 ? "pw" : "secret"));
    }

    // Without weak hashes in the file, one check at adduser's cost, and so for one that passes.
    ASSERT_THAT(Service::AddUser(Users(), "weak", "secret"), IsSuccessError());
    ASSERT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    EXPECT_THAT(users.GetWeakUsers(), ::testing::IsEmpty());
    EXPECT_EQ(ChecksOfRefusal(users, "nobody"), std::vector<std::string>{kFullCost});
    EXPECT_EQ(ChecksOfRefusal(users, "alice"), std::vector<std::string>{kFullCost});
    std::vector<Service::HashParameters> log;
    Service::LogChecksForTesting(&log);
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "secret"));
    Service::LogChecksForTesting(nullptr);
    EXPECT_EQ(log.size(), 1u);
}

// With weak hashes of several costs, a user with a weak hash is checked
// against its own, and any other name against one of them that its name
// picks: always the same for a name, and each of them for some names, so
// that the time of one name tells nothing of whether it is one of theirs.
TEST_F(UserFile, ANameWithoutAWeakHashMeetsTheSameWeakHashEachTimeAndEachIsMetByNames)
{
    const std::string strong = HashAddUserMakes();
    const std::map<std::string, std::string> weak{
        {"cheap", ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 1, 8192)},
        {"lean", ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 2, 16384)},
    };
    Service::UserTable::Hashes hashes{{"alice", strong}};
    for (const auto& [user, hash] : weak) {
        ASSERT_FALSE(hash.empty());
        hashes[user] = hash;
    }
    const Service::UserTable users(hashes);
    EXPECT_THAT(users.GetWeakUsers(), ::testing::ElementsAre("cheap", "lean"));
    std::set<std::vector<std::string>> ownChecks; // of the weak users
    for (const auto& [user, hash] : weak) {
        const std::vector<std::string> checks = ChecksOfRefusal(users, user);
        ASSERT_EQ(checks.size(), 2u) << user;
        EXPECT_EQ(checks[0], kFullCost) << user;
        ownChecks.insert(checks);
    }
    ASSERT_EQ(ownChecks.size(), 2u) << "each weak user is checked against its own hash";
    // Each of 20 names picks one of the two; that all pick the same one has a
    // chance of 2 in 2^20.
    std::set<std::vector<std::string>> met;
    for (int name = 0; name < 20; ++name) {
        const std::string user = name == 0 ? "alice" : "made-up " + std::to_string(name);
        const std::vector<std::string> checks = ChecksOfRefusal(users, user);
        EXPECT_EQ(ownChecks.count(checks), 1u) << user;
        if (name < 4) {
            EXPECT_EQ(ChecksOfRefusal(users, user, "another"), checks) << user << ", asked again";
        }
        met.insert(checks);
    }
    EXPECT_EQ(met, ownChecks) << "each weak hash is met by some names";
}

TEST_F(UserFile, FilesOtherThanPrivateAreRefused)
{
    ASSERT_THAT(Service::AddUser(Users(), "alice", "secret"), IsSuccessError());
    for (mode_t mode : {0644, 0640, 0400, 0700, 0602}) {
        ASSERT_EQ(chmod(Users().c_str(), mode), 0);
        Service::UserTable users;
        EXPECT_THAT(Service::LoadUsers(Users(), users), ErrorIs(FileErrors::kAccessDenied)) << std::oct << mode;
        EXPECT_THAT(Service::AddUser(Users(), "bob", "x"), ErrorIs(FileErrors::kAccessDenied)) << std::oct << mode;
    }
    ASSERT_EQ(symlink(Users().c_str(), PathOf("link").c_str()), 0);
    Service::UserTable users;
    EXPECT_THAT(Service::LoadUsers(PathOf("link"), users), ErrorIs(FileErrors::kOpenFailed));
    EXPECT_THAT(Service::LoadUsers(PathOf("missing"), users), ErrorIs(FileErrors::kOpenFailed));
}

TEST_F(UserFile, RefusedLinesAreNamedByFileAndLine)
{
    // A real hash of the interactive limits, and forms of it libsodium reads but that cost more.
    const std::string hash = HashAddUserMakes();
    const auto costlier = [&hash](const std::string& from, const std::string& to) {
        std::string changed = hash;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    ASSERT_NE(hash.find("$m=65536,t=2,p=1$"), std::string::npos) << hash;
    const std::string longName(Ipc::kMaxHelloPayload, 'n');
    struct Case
    {
        std::string text;
        unsigned line;
        const char* reason;
    };
    const Case cases[] = {
        {"alice\n", 1, "is not user:hash"},
        {":" + hash + "\n", 1, "is not user:hash"},
        {"alice:\n", 1, "is not user:hash"},
        {"ok:" + hash + "\nbroken\n", 2, "is not user:hash"},
        {"alice:" + hash + "\r\n", 1, "carriage return"},
        {"ok:" + hash + "\n\r\n", 2, "carriage return"},
        {"\xEF\xBB\xBF"
         "alice:" +
             hash + "\n",
         1, "byte-order mark"},
        {" alice:" + hash + "\n", 1, "starts or ends with a blank"},
        {"alice :" + hash + "\n", 1, "starts or ends with a blank"},
        {"\talice:" + hash + "\n", 1, "starts or ends with a blank"},
        {"al\xFFice:" + hash + "\n", 1, "not valid UTF-8"},
        {longName + ":" + hash + "\n", 1, "too long to log in"},
        {"alice:secret\n", 1, "not one libsodium can read"},
        {"alice:" + hash.substr(0, hash.rfind('$')) + "\n", 1, "not one libsodium can read"},
        {"alice:" + costlier("$argon2id$", "$argon2x$") + "\n", 1, "not one libsodium can read"},
        {"alice:" + costlier("m=65536", "m=1048576") + "\n", 1, "costs more"},
        {"alice:" + costlier("t=2", "t=3") + "\n", 1, "costs more"},
        {"alice:" + costlier("p=1", "p=2") + "\n", 1, "costs more"},
    };
    for (const Case& c : cases) {
        {
            std::ofstream(Users(), std::ios::binary | std::ios::trunc) << c.text;
        }
        ASSERT_EQ(chmod(Users().c_str(), 0600), 0);
        Service::UserTable users{{"kept", "x"}};
        const Common::Error error = Service::LoadUsers(Users(), users);
        const std::string text = Common::ToUtf8(error.GetText().c_str());
        EXPECT_THAT(error, ErrorIs(FileErrors::kCorrupted)) << c.reason;
        EXPECT_THAT(text,
                    AllOf(HasSubstr(Users()), HasSubstr("line " + std::to_string(c.line) + " "), HasSubstr(c.reason)));
        EXPECT_EQ(users.GetHashes().size(), 1u) << c.reason;
    }
    // Blank lines between good ones are no fault, and a good line loads.
    {
        std::ofstream(Users(), std::ios::trunc) << "\nalice:" << hash << "\n\n";
    }
    Service::UserTable users;
    EXPECT_THAT(Service::LoadUsers(Users(), users), IsSuccessError());
    EXPECT_EQ(users.GetHashes().count("alice"), 1u);
}

TEST_F(UserFile, WeakerHashesThanAddUserMakesAreAcceptedWithAWarningNamingTheLine)
{
    const std::string strong = HashAddUserMakes();
    // The same parameters under the older algorithm: libsodium alone would find nothing to rehash.
    std::string argon2i = strong;
    argon2i.replace(0, std::string("$argon2id$").size(), "$argon2i$");
    const std::string lessMemory = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13,
                                                            Service::kHashOperationsLimit, 8192);
    const std::string fewerPasses = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 1,
                                                             Service::kHashMemoryLimit);
    const std::string cheapest = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(lessMemory.empty() || fewerPasses.empty() || cheapest.empty());
    const std::string adduser = "; adduser makes argon2id, m=65536, t=2): add the user again to replace it";
    const std::string text = "strong:" + strong + "\n" + "old:" + argon2i + "\n\n" + "lean:" + lessMemory + "\n" +
        "quick:" + fewerPasses + "\n" + "cheap:" + cheapest + "\n";
    {
        std::ofstream(Users(), std::ios::trunc) << text;
    }
    Service::UserTable users;
    std::vector<std::string> warnings{"kept"};
    ASSERT_THAT(Service::LoadUsers(Users(), users, &warnings), IsSuccessError());
    const std::string named = "users file " + Users() + ": line ";
    const std::string weaker = ": its hash is weaker than those adduser makes (";
    EXPECT_THAT(warnings,
                ::testing::ElementsAre("kept", named + "2" + weaker + "argon2i, m=65536, t=2" + adduser,
                                       named + "4" + weaker + "argon2id, m=8, t=2" + adduser,
                                       named + "5" + weaker + "argon2id, m=65536, t=1" + adduser,
                                       named + "6" + weaker + "argon2id, m=8, t=1" + adduser));
    // Still accepted: they log in.
    EXPECT_EQ(users.GetHashes().size(), 5u);
    EXPECT_TRUE(Service::CheckPassword(users, "lean", "pw"));
    EXPECT_TRUE(Service::CheckPassword(users, "cheap", "pw"));
    EXPECT_FALSE(Service::CheckPassword(users, "cheap", "wrong"));

    // A refused file gives no warnings.
    {
        std::ofstream(Users(), std::ios::trunc) << "cheap:" << cheapest << "\nbroken\n";
    }
    warnings.clear();
    EXPECT_THAT(Service::LoadUsers(Users(), users, &warnings), ErrorIs(FileErrors::kCorrupted));
    EXPECT_THAT(warnings, ::testing::IsEmpty());
}

// A user on several lines keeps the hash of the last one; each repeat is
// named by its line, the line before it and the user, whose name comes from
// the file and is shown escaped. The warnings follow the order of the lines.
TEST_F(UserFile, AUserOnSeveralLinesKeepsTheLastWithAWarningNamingBothLines)
{
    const std::string strong = HashAddUserMakes();
    const std::string newest = ServiceTesting::HashWith("new", crypto_pwhash_ALG_ARGON2ID13,
                                                        Service::kHashOperationsLimit, Service::kHashMemoryLimit);
    const std::string cheap = ServiceTesting::HashWith("mid", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(newest.empty() || cheap.empty());
    const std::string eve = "eve\x1B[2J"; // a terminal's escape sequence in the name
    const std::string text = "alice:" + strong + "\n" + "bob:" + strong + "\n\n" + "alice:" + cheap + "\n" + eve + ":" +
        strong + "\n" + eve + ":" + strong + "\n" + "alice:" + newest + "\n";
    {
        std::ofstream(Users(), std::ios::trunc) << text;
    }
    Service::UserTable users;
    std::vector<std::string> warnings;
    ASSERT_THAT(Service::LoadUsers(Users(), users, &warnings), IsSuccessError());
    const std::string named = "users file " + Users() + ": line ";
    const std::string used = " too; this later line is the one used";
    EXPECT_THAT(
        warnings,
        ::testing::ElementsAre(named +
                                   "4: its hash is weaker than those adduser makes (argon2id, m=8, t=1; adduser makes "
                                   "argon2id, m=65536, t=2): add the user again to replace it",
                               named + "4: the user \"alice\" is on line 1" + used,
                               named + "6: the user \"eve\\x1B[2J\" is on line 5" + used,
                               named + "7: the user \"alice\" is on line 4" + used));
    EXPECT_EQ(users.GetHashes().size(), 3u);
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "new"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "pw"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "mid"));

    // A long name is cut short in the warning.
    const std::string longName(200, 'n');
    {
        std::ofstream(Users(), std::ios::trunc) << longName << ":" << strong << "\n"
                                                << longName << ":" << strong << "\n";
    }
    warnings.clear();
    ASSERT_THAT(Service::LoadUsers(Users(), users, &warnings), IsSuccessError());
    EXPECT_THAT(warnings,
                ::testing::ElementsAre(named + "2: the user \"" + longName.substr(0, Service::kLoggedUserBytes) +
                                       "\"... is on line 1" + used));
}

TEST_F(UserFile, AddUserRefusesWhatCouldNeverLogIn)
{
    const size_t room = Ipc::kMaxHelloPayload - 8; // a Hello's bytes for user and password
    struct Case
    {
        std::string user;
        std::string password;
        const char* reason;
    };
    const Case cases[] = {
        {"", "pw", "empty"},
        {"a:b", "pw", "':'"},
        {"a\nb", "pw", "line break"},
        {"a\rb", "pw", "line break"},
        {std::string("a\0b", 3), "pw", "NUL"},
        {" alice", "pw", "blank"},
        {"alice\t", "pw", "blank"},
        {"\xEF\xBB\xBF"
         "alice",
         "pw", "byte-order mark"},
        {"al\xFFice", "pw", "UTF-8"},
        {"al\xC3", "pw", "UTF-8"},
        {std::string(room, 'u'), "pw", "too long to log in"},
        {"alice", "", "1 to 1024 bytes"},
        {"alice", std::string(Service::kMaxPasswordSize + 1, 'p'), "1 to 1024 bytes"},
        {"alice", "pa\xFFss", "UTF-8"},
        {"alice", std::string("pa\0ss", 5), "NUL"},
        {std::string(room - Service::kMaxPasswordSize + 1, 'u'), std::string(Service::kMaxPasswordSize, 'p'),
         "a login may carry"},
    };
    for (const Case& c : cases) {
        const Common::Error error = Service::AddUser(Users(), c.user, c.password);
        EXPECT_THAT(error, ErrorIs(FileErrors::kCorrupted)) << c.reason;
        EXPECT_THAT(Common::ToUtf8(error.GetText().c_str()), AllOf(HasSubstr(Users()), HasSubstr(c.reason)));
    }
    struct stat status
    {
    };
    EXPECT_NE(stat(Users().c_str(), &status), 0); // nothing was written
    // At the limits themselves a user is added.
    EXPECT_THAT(Service::AddUser(Users(), std::string(room - Service::kMaxPasswordSize, 'u'),
                                 std::string(Service::kMaxPasswordSize, 'p')),
                IsSuccessError());
    EXPECT_THAT(Service::AddUser(Users(), "Jürgen", "pässwörd ✓"), IsSuccessError());
}

TEST_F(UserFile, AFileThatCannotBeReadIsNamed)
{
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    for (const std::string& path : {PathOf("missing"), PathOf("fifo"), std::string("/dev/null")}) {
        Service::UserTable users;
        const Common::Error error = Service::LoadUsers(path, users); // a FIFO without writer answers at once
        EXPECT_FALSE(error.IsSuccess()) << path;
        EXPECT_THAT(Common::ToUtf8(error.GetText().c_str()), HasSubstr(path));
    }
}

// The service checks on a few threads at once: there too a weak hash's
// refusal runs the checks of a made-up name's beside it, on each thread its
// own, none skipped or shared while others run.
TEST(UserFileThreads, AWeakHashsRefusalTakesAsLongAsAMadeUpNamesWhileOthersAreChecked)
{
    const std::string lessMemory = ServiceTesting::HashWith("pw", crypto_pwhash_ALG_ARGON2ID13,
                                                            Service::kHashOperationsLimit, 8192);
    ASSERT_FALSE(lessMemory.empty());
    const Service::UserTable users{{"weak", lessMemory}};
    constexpr int kRuns = 5;
    constexpr int kThreads = 4; // made-up names, a weak hash, made-up names, a weak hash
    std::vector<std::vector<std::string>> checks[kThreads];
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&users, &checks, &started, thread] {
            started.arrive_and_wait();
            for (int run = 0; run < kRuns; ++run)
                checks[thread].push_back(ChecksOfRefusal(
                    users, thread % 2 == 0 ? "made-up " + std::to_string(thread) + "-" + std::to_string(run) : "weak"));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> expected{kFullCost, "argon2id m=8 t=2"};
    for (int thread = 0; thread < kThreads; ++thread) {
        ASSERT_EQ(checks[thread].size(), static_cast<size_t>(kRuns)) << "thread " << thread;
        for (const std::vector<std::string>& refusal : checks[thread])
            EXPECT_EQ(refusal, expected) << (thread % 2 == 0 ? "a made-up name" : "the weak user");
    }
}

} // namespace
