/*
 * Tests where the local road's store goes and how it opens. The folder is chosen from the
 * variables and the home folder. Missing folders are made 0700, and existing ones keep their mode.
 * The lock wait variable is read or refused. OpenLocalStore is tried with a held lock, a refused
 * wait, a file that is no store, an unusable folder, a ".." after a missing folder, and no /proc.
 * The fixture tests work in a temporary folder through PathOf, and each umask or environment
 * change is undone before an assertion can end the test.
 */
#include "service/store_location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/text_conversion.h"
#include "service/service_test_support.h"
#include "service/store_errors.h"
#include "service/store_folder.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"
#include "testing/scoped_environment.h"

namespace {

using ::testing::AllOf;
using Testing::CausedBy;
using Testing::ErrorIs;
using Testing::HasPosixCause;
using ::testing::HasSubstr;
using Testing::HasText;
using Testing::HasTextThat;
using Testing::IsSuccessError;

TEST(StoreLocation, OverrideThenAbsoluteStateHomeThenHome)
{
    struct Case
    {
        const char* storeFolder;
        const char* stateHome;
        const char* home;
        const char* expected;
    };
    // The rows follow the precedence. A set, non-empty store variable wins outright, but an empty
    // one counts as unset, so row two falls to the state home. "relative/state" is not absolute
    // and is skipped like an empty one, which gives /home/u/.local/state/objpatcher. With an empty
    // home as well, the result is the empty string.
    const Case cases[] = {
        {"/srv/store", "/state", "/home/u", "/srv/store"},
        {"", "/state", "/home/u", "/state/objpatcher"},
        {nullptr, "/state", "/home/u", "/state/objpatcher"},
        {nullptr, "relative/state", "/home/u", "/home/u/.local/state/objpatcher"},
        {nullptr, "", "/home/u", "/home/u/.local/state/objpatcher"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/state/objpatcher"},
        {nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Service::ResolveStoreFolder(c.storeFolder, c.stateHome, c.home), c.expected)
            << (c.storeFolder ? c.storeFolder : "(unset)") << " " << (c.stateHome ? c.stateHome : "(unset)");
}

// Folders on disk, with the store variable given back as it was found: other
// tests of the program rely on it for the local road's store.
class StoreFolder : public ServiceTesting::TemporaryFolder
{
protected:
    // Each test starts with the variable unset, so a value from the surrounding environment cannot
    // steer the store elsewhere; the old value comes back when the fixture ends.
    Testing::ScopedEnvironmentVariable m_storeFolder{Service::kStoreFolderVariable, Testing::kUnset};
};

TEST_F(StoreFolder, MissingFoldersAreCreatedPrivate)
{
    // Runs once under umask 0 and once under 022, each in its own top folder ("m0" and "m18",
    // since to_string prints the mask in decimal), so all three levels are missing every time.
    for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        const std::string top = "m" + std::to_string(mask);
        m_storeFolder.Set(PathOf(top + "/b/objpatcher").c_str());
        std::string path;
        // umask is process-wide. It is put back right after the call and before any ASSERT, which
        // could return early and leave it changed for later tests.
        const mode_t saved = umask(mask);
        const Common::Error error = Service::GetLocalStorePath(path);
        umask(saved);
        ASSERT_THAT(error, IsSuccessError());
        EXPECT_EQ(path, PathOf(top + "/b/objpatcher/objects.db"));
        for (const std::string& folder : {top, top + "/b", top + "/b/objpatcher"}) {
            struct stat status
            {
            };
            ASSERT_EQ(stat(PathOf(folder).c_str(), &status), 0) << folder;
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            // Masking with 07777 keeps the set-ID and sticky bits, so the check asks for exactly
            // 0700 on every level, including the top folder the call had to make.
            EXPECT_EQ(status.st_mode & 07777, 0700u) << folder << " under umask " << std::oct << mask;
        }
        // A second call finds it there.
        ASSERT_THAT(Service::GetLocalStorePath(path), IsSuccessError());
    }
}

TEST_F(StoreFolder, ExistingFolderKeepsItsMode)
{
    // The folder already exists at 0755, so success together with an unchanged 0755 shows that an
    // existing folder is accepted as it is, not narrowed.
    ASSERT_EQ(mkdir(PathOf("shared").c_str(), 0755), 0);
    ASSERT_THAT(Service::MakeStoreFolder(PathOf("shared")), IsSuccessError());
    struct stat status
    {
    };
    ASSERT_EQ(stat(PathOf("shared").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

TEST_F(StoreFolder, FileInTheWayIsAClearError)
{
    std::ofstream(PathOf("file")) << "x";
    EXPECT_THAT(Service::MakeStoreFolder(PathOf("file")),
                AllOf(ErrorIs(FileErrors::kCreateFailed), HasPosixCause(ENOTDIR)));
    EXPECT_THAT(Service::MakeStoreFolder(PathOf("file/below")),
                AllOf(ErrorIs(FileErrors::kCreateFailed), HasPosixCause(ENOTDIR)));
}

// A value is a whole number of milliseconds in range, or an error naming the
// variable, the value (escaped, cut short) and what it takes; unset or empty
// is the default.
TEST(StoreLocation, TheLockWaitIsAWholeNumberOfMillisecondsWithinItsBoundOrAnError)
{
    // The expected problem is these two pieces around the value as shown; the text names 30000 as
    // the wait for an unset variable.
    const std::string named = "environment variable OBJPATCHER_STORE_LOCK_WAIT_MS is \"";
    const std::string takes = "\": it takes whole milliseconds from 0 to 3600000 (unset: 30000)";
    struct Case
    {
        const char* value;
        int expected; // -1: refused with `problem`
        std::string problem;
    };
    // Leading zeros are read away, so "000000000000250" is 250. Values past the bound, or past any
    // integer type, are refused alike, as are signs, spaces, fractions and exponents. In the
    // problem, the tab of "12\t" appears as \x09. The 70-character value is cut after 64
    // characters and its closing quote comes before "...", which is why that row drops the first
    // character of takes.
    const Case cases[] = {
        {nullptr, Service::kLockWaitMilliseconds, ""},
        {"", Service::kLockWaitMilliseconds, ""},
        {"250", 250, ""},
        {"0", 0, ""},
        {"3600000", 3600000, ""},
        {"000000000000250", 250, ""},
        {"3600001", -1, named + "3600001" + takes},
        {"99999999999", -1, named + "99999999999" + takes},
        {"99999999999999999999999", -1, named + "99999999999999999999999" + takes},
        {"abc", -1, named + "abc" + takes},
        {"-5", -1, named + "-5" + takes},
        {"+5", -1, named + "+5" + takes},
        {"12x", -1, named + "12x" + takes},
        {" 12", -1, named + " 12" + takes},
        {"12\t", -1, named + "12\\x09" + takes},
        {"1.5", -1, named + "1.5" + takes},
        {"1e3", -1, named + "1e3" + takes},
        {"\xFF\x7F", -1, named + "\\xFF\\x7F" + takes},
        {"0000000000111111111122222222223333333333444444444455555555556666666666", -1,
         named + "0000000000111111111122222222223333333333444444444455555555556666\"..." + takes.substr(1)},
    };
    for (const Case& c : cases) {
        // -7 is no value the rule can give, so a refused value must leave wait untouched and an
        // accepted one must overwrite it.
        std::chrono::milliseconds wait{-7};
        std::string problem;
        const bool accepted = Service::ResolveLockWait(c.value, wait, problem);
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(accepted, c.expected >= 0) << shown;
        EXPECT_EQ(wait.count(), c.expected >= 0 ? c.expected : -7) << shown;
        EXPECT_EQ(problem, c.problem) << shown;
    }
}

TEST_F(StoreFolder, TheLocalStoreWaitsForItsLockAsTheEnvironmentSays)
{
    m_storeFolder.Set(PathOf("local").c_str());
    std::string path;
    ASSERT_THAT(Service::GetLocalStorePath(path), IsSuccessError());
    const Testing::ScopedEnvironmentVariable wait(Service::kLockWaitVariable, "50");
    // Holds the store's lock file while OpenLocalStore runs. A 50 ms wait is not a whole number of
    // seconds, so the message ends "after 50 ms".
    ServiceTesting::HeldStoreLock held(path);
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::OpenLocalStore(store),
                AllOf(ErrorIs(FileErrors::kLockFailed),
                      HasTextThat(HasSubstr(path +
                                            ".lock: another process holds "
                                            "this lock file; gave up waiting for it "
                                            "after 50 ms"))));
    held.Release();
    EXPECT_THAT(Service::OpenLocalStore(store), IsSuccessError());
}

// A lock wait the rule refuses fails the local road's opening with the
// store's error, before the folder is made; unset or empty, it opens.
TEST_F(StoreFolder, TheLocalStoreRefusesALockWaitThatIsNotOne)
{
    m_storeFolder.Set(PathOf("local").c_str());
    Testing::ScopedEnvironmentVariable wait(Service::kLockWaitVariable, "12x");
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::OpenLocalStore(store),
                AllOf(ErrorIs(Service::kStoreFailed),
                      HasText(u"DML store: environment variable OBJPATCHER_STORE_LOCK_WAIT_MS is \"12x\": it takes "
                              u"whole milliseconds from 0 to 3600000 (unset: 30000)")));
    EXPECT_EQ(store, nullptr);
    struct stat status
    {
    };
    // The folder's absence shows that the wait was judged before anything was made.
    EXPECT_NE(stat(PathOf("local").c_str(), &status), 0) << "the folder was made";
    // An empty value counts as unset, so the default wait applies and the opening succeeds.
    wait.Set("");
    EXPECT_THAT(Service::OpenLocalStore(store), IsSuccessError());
}

// On the local road, a file in the store's place that is no store is refused
// by name and left as it was, with nothing made beside it.
TEST_F(StoreFolder, AFileInTheLocalStoresPlaceThatIsNoStoreIsRefusedAndLeftAsItWas)
{
    m_storeFolder.Set(PathOf("local").c_str());
    std::string path;
    ASSERT_THAT(Service::GetLocalStorePath(path), IsSuccessError());
    const std::string text = "# Notes\n\nA text file, not a store.\n";
    std::ofstream(path) << text;
    // Set to 0644 so the check below can show that the refusal changed no mode.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::OpenLocalStore(store),
                AllOf(ErrorIs(Service::kStoreFailed),
                      HasTextThat(::testing::StrEq("DML store: " + path +
                                                   ": not an object store (its first bytes are not those of one)"))));
    EXPECT_EQ(store, nullptr);
    struct stat status
    {
    };
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    std::ifstream in(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf("local")))
        names.push_back(entry.path().filename().string());
    // Only the text file remains: no lock file, journal, -wal or -shm was made beside it before
    // the refusal.
    EXPECT_THAT(names, ::testing::ElementsAre(Service::kStoreFileName));
}

// The local road's default folder, made where none was, is one a store may
// lie in (its own, mode 0700, under a home folder no one else can change),
// whatever the umask.
TEST_F(StoreFolder, TheDefaultFolderIsOneTheStoreMayLieIn)
{
    // With XDG_STATE_HOME unset here and the store variable unset by the fixture, the folder comes
    // from HOME, as <home>/.local/state/objpatcher.
    const Testing::ScopedEnvironmentVariable stateHome("XDG_STATE_HOME", Testing::kUnset);
    for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        const std::string home = PathOf("home-" + std::to_string(mask));
        // Each umask gets its own home, made 0755 and owned by this user, so the three folders
        // below it are always missing.
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        const Testing::ScopedEnvironmentVariable homeVariable("HOME", home.c_str());
        const mode_t saved = umask(mask);
        std::unique_ptr<Service::Store> store;
        const Common::Error error = Service::OpenLocalStore(store);
        umask(saved);
        EXPECT_THAT(error, IsSuccessError()) << "under umask " << std::oct << mask;
        struct stat status
        {
        };
        ASSERT_EQ(stat((home + "/.local/state/objpatcher").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
}

// A store folder that cannot be used is named with the reason on the first
// line the user reads; the file layer's error stays behind it.
TEST_F(StoreFolder, AnUnusableFolderIsNamedWithTheReason)
{
    std::ofstream(PathOf("file")) << "x";
    struct Case
    {
        std::string folder;
        int reason;
        const char16_t* reasonText;
    };
    // The first two rows fail on the file made above. The third asks for a folder below a missing
    // entry of /proc, which this test expects to fail with ENOENT. The message names the folder
    // and the system's error text, and the cause keeps the kCreateFailed error.
    const Case cases[] = {
        {PathOf("file"), ENOTDIR, u"Not a directory"},
        {PathOf("file/below"), ENOTDIR, u"Not a directory"},
        {"/proc/no-such-folder/objpatcher", ENOENT, u"No such file or directory"},
    };
    for (const Case& c : cases) {
        m_storeFolder.Set(c.folder.c_str());
        // A sentinel: on failure GetLocalStorePath must leave path as it was.
        std::string path = "unchanged";
        EXPECT_THAT(Service::GetLocalStorePath(path),
                    AllOf(ErrorIs(Service::kStoreFailed),
                          HasText(u"DML store: The folder " + Common::FromUtf8(c.folder.c_str()) +
                                  u" of the local store cannot be used: " + c.reasonText + u"."),
                          CausedBy(AllOf(ErrorIs(FileErrors::kCreateFailed), HasPosixCause(c.reason)))))
            << c.folder;
        EXPECT_EQ(path, "unchanged");
    }
}

// A ".." after a folder that is missing is refused as the kernel's lookup
// refuses it, before any folder is made, on every later run alike; one after
// a folder that is there is taken as the kernel takes it.
TEST_F(StoreFolder, DotDotAfterAMissingFolderIsRefusedBeforeAnythingIsMade)
{
    struct Case
    {
        const char* storeFolder;          // in F; null: unset
        const char* stateHome;            // in Q; null: unset
        std::vector<std::string> folders; // in F and Q afterwards (each holds "e" before)
        bool opens;
    };
    // The paths are relative to the case's base. In "F/a/b/../c", the ".." comes after b, which
    // does not exist, so the whole path is refused and not even F/a is made. In "F/e/../c", e
    // exists, so the path resolves to F/c, which is made. "Q/e/.." as the state home resolves to Q
    // and makes Q/objpatcher.
    const Case cases[] = {
        {"F/a/b/../c", nullptr, {"F/e", "Q/e"}, false},     {"F/x/../y", nullptr, {"F/e", "Q/e"}, false},
        {nullptr, "Q/./x/..", {"F/e", "Q/e"}, false},       {"F/a/c", nullptr, {"F/a", "F/a/c", "F/e", "Q/e"}, true},
        {"F/e/../c", nullptr, {"F/c", "F/e", "Q/e"}, true}, {nullptr, "Q/e/..", {"F/e", "Q/e", "Q/objpatcher"}, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string base = PathOf("case" + std::to_string(++number));
        // Each case gets a fresh base holding F, F/e, Q and Q/e, so folders made by one case
        // cannot change the next.
        for (const char* folder : {"", "/F", "/F/e", "/Q", "/Q/e"})
            ASSERT_EQ(mkdir((base + folder).c_str(), 0700), 0);
        const std::string shown = c.storeFolder ? c.storeFolder : std::string("XDG_STATE_HOME=") + c.stateHome;
        m_storeFolder.Set(c.storeFolder ? (base + "/" + c.storeFolder).c_str() : Testing::kUnset);
        const Testing::ScopedEnvironmentVariable stateHome(
            "XDG_STATE_HOME", c.stateHome ? (base + "/" + c.stateHome).c_str() : Testing::kUnset);
        // Two runs: a refused case must be refused the same way again, which holds only if the
        // first run made nothing that a second lookup could find.
        for (int run = 1; run <= 2; ++run) {
            std::unique_ptr<Service::Store> store;
            const Common::Error error = Service::OpenLocalStore(store);
            if (c.opens)
                EXPECT_THAT(error, IsSuccessError()) << shown << " run " << run;
            else
                EXPECT_THAT(error,
                            AllOf(ErrorIs(Service::kStoreFailed),
                                  HasTextThat(HasSubstr("cannot be used: No such file or directory")),
                                  CausedBy(HasPosixCause(ENOENT))))
                    << shown << " run " << run;
        }
        std::vector<std::string> folders;
        // Only folders are collected, so the store files of the cases that open stay out of the
        // comparison; F and Q are expected because the walk lists them too.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
            if (entry.is_directory())
                folders.push_back(entry.path().string().substr(base.size() + 1));
        }
        std::sort(folders.begin(), folders.end());
        std::vector<std::string> expected = {"F", "Q"};
        expected.insert(expected.end(), c.folders.begin(), c.folders.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folders, expected) << shown;
    }
}

// Without /proc (an empty one mounted over it, in a mount namespace of a
// child; root only), a store opens on both roads, and opens again: the lock
// file, the looks and the narrowing of a mode need no path of a descriptor.
TEST_F(StoreFolder, AStoreOpensTwiceOnBothRoadsWithoutProc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace can only be made as root";
    m_storeFolder.Set(PathOf("local").c_str());
    const std::string given = PathOf("given/objects.db");
    ASSERT_EQ(mkdir(PathOf("given").c_str(), 0700), 0);
    const std::string result = ServiceTesting::RunAs(0, [&]() -> std::string {
        // Makes a new mount namespace, turns every mount in it private so nothing reaches the
        // outer namespace, and mounts an empty tmpfs over /proc. A failure turns into a "(skip"
        // result rather than a test failure.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return std::string("(skip: ") + std::strerror(errno) + ")";
        struct stat status
        {
        };
        if (stat("/proc/self", &status) == 0)
            return "/proc is still there";
        std::string told;
        for (int run = 1; run <= 2; ++run) {
            // Alternates the local road with a store opened by an explicit path, so both kinds of
            // opening run without /proc.
            for (const bool local : {true, false}) {
                std::unique_ptr<Service::Store> store;
                const Common::Error error = local ? Service::OpenLocalStore(store) : Service::Store::Open(given, store);
                if (!error.IsSuccess())
                    return (local ? "local road" : "--store") + std::string(" run ") + std::to_string(run) + ": " +
                        Common::ToUtf8(error.GetText().c_str());
                const std::string key = "run " + std::to_string(run);
                // Writes one row per run and road, keyed "run 1" and then "run 2" under service
                // code 46, so each store ends with the 2 rows counted below with plain SQLite.
                const Common::Error written = store->Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
                    return t.Insert(46, ServiceTesting::B(key), ServiceTesting::B("b"));
                });
                if (!written.IsSuccess())
                    return Common::ToUtf8(written.GetText().c_str());
            }
            // A file open to others, whose mode the next opening narrows.
            if (chmod(given.c_str(), 0644) != 0)
                return "no chmod";
        }
        return "opened";
    });
    if (result.starts_with("(skip"))
        GTEST_SKIP() << "no mount namespace: " << result;
    EXPECT_EQ(result, "opened");
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(given), 2);
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(PathOf("local/objects.db")), 2);
}

} // namespace
