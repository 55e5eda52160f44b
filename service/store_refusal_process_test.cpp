// What the two roads do with files they must not take for a store's, or
// must not let SQLite see beside one: the tool on the local road (its store
// in $OBJPATCHER_STORE_DIR) and objpatcher-service with --store, each
// started as a process. A refusal names the file, comes at once (the process
// ends; the service before it listens), and leaves every file of the store's
// folder as it was, byte for byte and mode for mode, with nothing made
// beside it; a store's objects are all there afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/file_trust.h"
#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_location.h"
#include "service/store_test_support.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using ServiceTesting::B;
using ServiceTesting::Contents;
using ServiceTesting::OwnerOf;
using ServiceTesting::Snapshot;
using ::testing::HasSubstr;
using Testing::IsSuccessError;
using namespace std::chrono_literals;

constexpr int32_t kDml = 46;
// Long enough for a start under a sanitizer on a loaded machine; a road
// that waits for a FIFO never ends.
constexpr auto kEndLimit = 30s;

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `sql` on the database at `path` (made when missing) through a
// connection of its own, closed again: what another program leaves.
void RunOnDatabase(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// How a road's process ended.
struct Outcome
{
    bool ended = false; // within kEndLimit (else it was killed)
    int status = 0;
    bool listened = false; // the service wrote its port file
    std::string output;    // standard error (and the tool's standard output)
};

class StoreRefusalRoads : public ::testing::Test
{
protected:
    StoreRefusalRoads() : m_folder("store_refusal_process_test"), m_aside("store_refusal_process_test")
    {
        std::filesystem::create_directory(m_folder.PathOf("store"));
        m_store = m_folder.PathOf("store") + "/" + Service::kStoreFileName;
    }

    void SetUp() override
    {
        ASSERT_TRUE(ServiceTesting::AddUserSharingHash(m_aside.PathOf("users"), "alice", "secret"));
        Write(m_aside.PathOf("object.por"),
              ".Composite()\n"
              "  .Property(\"ID\").String(\"road-object\")\n"
              "    .Trait(\"PrimaryKey\").Nil().End()\n"
              "  .End()\n"
              ".End()\n");
    }

    std::string StoreFolder() const { return m_storeFolder.empty() ? m_folder.PathOf("store") : m_storeFolder; }

    // The tool's create on the local road, over the store of StoreFolder(),
    // or of the folder `environment` ("NAME=value" entries) gives it.
    Outcome RunTool(const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> arguments{OBJPATCHER_PROGRAM,          "localhost", "-", "-", "DML", "create",
                                           m_aside.PathOf("object.por")};
        std::vector<std::string> variables = ServiceTesting::EnvironmentWith(
            environment.empty()
                ? std::vector<std::string>{std::string(Service::kStoreFolderVariable) + "=" + StoreFolder()}
                : environment);
        std::vector<char*> argv = ServiceTesting::PointersTo(arguments);
        std::vector<char*> envp = ServiceTesting::PointersTo(variables);
        int output[2];
        Outcome outcome;
        if (pipe2(output, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return outcome;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            execve(OBJPATCHER_PROGRAM, argv.data(), envp.data());
            _exit(127);
        }
        close(output[1]);
        const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd readable{output[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0)
                break;
            const ssize_t count = read(output[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                outcome.ended = true;
                break;
            }
            outcome.output.append(buffer, static_cast<size_t>(count));
        }
        close(output[0]);
        Finish(pid, outcome);
        return outcome;
    }

    // objpatcher-service started on the store m_store, or, with
    // `environment` ("NAME=value" entries), without --store on the local
    // road's store as the environment gives it; stopped again once it
    // listens.
    Outcome StartService(const std::vector<std::string>& environment = {})
    {
        const std::string portFile = m_aside.PathOf("port");
        (void)unlink(portFile.c_str());
        Outcome outcome;
        int alive = -1;
        std::vector<std::string> arguments{"--port", "0", "--port-file", portFile};
        if (environment.empty())
            arguments.insert(arguments.end(), {"--store", m_store});
        arguments.push_back(m_aside.PathOf("users"));
        const pid_t pid = ServiceTesting::StartServiceProcess({arguments, environment, m_aside.PathOf("stderr")},
                                                              alive);
        if (pid <= 0) {
            ADD_FAILURE() << "the service could not be started";
            return outcome;
        }
        const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
        for (;;) {
            outcome.listened = ServiceTesting::ReadPortFile(portFile) != 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (outcome.listened || left.count() <= 0)
                break;
            // The port file's arrival does not wake the poll: look again every few milliseconds.
            pollfd ended{alive, POLLIN, 0};
            if (poll(&ended, 1, static_cast<int>(std::min<int64_t>(left.count(), 5))) > 0) {
                outcome.ended = true;
                outcome.listened = ServiceTesting::ReadPortFile(portFile) != 0;
                break;
            }
        }
        close(alive);
        if (outcome.listened) {
            kill(pid, SIGTERM);
            outcome.ended = true;
        }
        Finish(pid, outcome);
        outcome.output = Contents(m_aside.PathOf("stderr"));
        return outcome;
    }

    // The road refused the store: it ended (the service before it listened)
    // with a failure, saying `refusal`. `what`: the case and the road.
    static void ExpectRefusal(const Outcome& outcome, const std::string& refusal, const std::string& what)
    {
        EXPECT_TRUE(outcome.ended) << what << ": still running after " << kEndLimit.count() << " s";
        EXPECT_FALSE(outcome.listened) << what;
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) != 0)
            << what << ": status " << outcome.status;
        EXPECT_THAT(outcome.output, HasSubstr(refusal)) << what;
    }

    // Makes our own store with `count` objects, closed again (its -wal
    // checkpointed and gone).
    void MakeStore(int first, int count)
    {
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(m_store, store), IsSuccessError());
        for (int i = first; i < first + count; ++i) {
            ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                                   [&](Service::Transaction& t) {
                                       return t.Insert(kDml, B("key-" + std::to_string(i)), B("body"));
                                   }),
                        IsSuccessError());
        }
    }

    // The objects of the store file, read by another SQLite program (the
    // store was closed: it holds everything).
    int64_t CountObjects() const { return ServiceTesting::CountWithPlainSQLite(m_store); }

    Testing::TemporaryFolder m_folder; // on disk: owners and modes
    Testing::TemporaryFolder m_aside;  // the users file, the input, the port file
    std::string m_store;
    std::string m_storeFolder; // set: the store's folder, elsewhere than m_folder/store

private:
    static void Finish(pid_t pid, Outcome& outcome)
    {
        if (!outcome.ended)
            kill(pid, SIGKILL);
        EXPECT_EQ(waitpid(pid, &outcome.status, 0), pid);
    }
};

// Files planted beside our own store by another account, as anyone who can
// make a file in the store's folder can (a shared or sticky folder): SQLite
// must never play them back over the store, nor wait for them.
TEST_F(StoreRefusalRoads, AJournalPlantedBesideTheStoreIsRefusedByNameOnBothRoadsAndNoObjectIsLost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user can only be made as root";
    struct Case
    {
        const char* what;
        int objects;
        // Plants the journal at `journal` beside the store, which holds
        // `objects` objects; `copy` is the store file when it held one.
        std::function<void(const std::string& journal, const std::string& copy)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a hot journal taken from a copy of the store when it held one object", 30,
         [](const std::string& journal, const std::string& copy) {
             const uint32_t pageSize = 4096;
             std::map<uint32_t, std::string> pages;
             for (uint32_t at = 0; at < copy.size() / pageSize; ++at)
                 pages[at + 1] = copy.substr(at * pageSize, pageSize);
             Write(journal, ServiceTesting::Journal(pageSize, ServiceTesting::BigEndian32(copy, 28), pages));
         },
         "not owned by this user"},
        {"a journal made from nothing, holding page 1 of an empty database", 40,
         [](const std::string& journal, const std::string&) {
             Write(journal, ServiceTesting::Journal(4096, 1, {{1, ServiceTesting::EmptyDatabasePage()}}));
             ASSERT_EQ(Contents(journal).size(), 4616u);
         },
         "not owned by this user"},
        {"a FIFO", 30,
         [](const std::string& journal, const std::string&) { ASSERT_EQ(mkfifo(journal.c_str(), 0644), 0); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        for (const bool service : {false, true}) {
            const std::string road = service ? "the service" : "the local road";
            std::filesystem::remove_all(StoreFolder());
            std::filesystem::create_directory(StoreFolder());
            MakeStore(0, 1);
            const std::string copy = Contents(m_store);
            MakeStore(1, c.objects);
            const std::string journal = m_store + "-journal";
            c.plant(journal, copy);
            ASSERT_EQ(lchown(journal.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(journal.c_str(), 0644), 0);
            const auto before = Snapshot(StoreFolder());

            const Outcome outcome = service ? StartService() : RunTool();
            ExpectRefusal(outcome, "DML store: " + journal + ": " + c.reason, c.what + (", " + road));
            EXPECT_EQ(Snapshot(StoreFolder()), before) << c.what << ", " << road;
            (void)unlink(journal.c_str()); // gone already when SQLite played it back
            EXPECT_EQ(CountObjects(), 1 + c.objects) << c.what << ", " << road;
        }
    }
}

// Databases another program made (with user version 1, the first value a
// schema migration sets) given as the store: refused as no store of this
// format before anything about them or beside them changes.
TEST_F(StoreRefusalRoads, AnotherProgramsDatabaseOfUserVersionOneIsRefusedOnBothRoadsWithNothingChanged)
{
    // The table and the version in one transaction, as a schema migration makes them.
    const std::string rows = "BEGIN; CREATE TABLE notes(text TEXT); PRAGMA user_version = 1;"
                             " INSERT INTO notes VALUES('kept'); INSERT INTO notes SELECT text FROM notes; COMMIT;";
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::vector<const char*> files; // beside the database
    };
    const Case cases[] = {
        {"in rollback mode", [&](const std::string& path) { RunOnDatabase(path, rows); }, {}},
        {"in rollback mode with a hot journal",
         [&](const std::string& path) {
             RunOnDatabase(path,
                           "CREATE TABLE notes(text TEXT); PRAGMA user_version = 1; BEGIN;"
                           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                           " INSERT INTO notes SELECT hex(zeroblob(500)) FROM n; COMMIT;");
             ServiceTesting::KillWhereTold([&](const std::function<void()>& dieHere) {
                 sqlite3* db = nullptr;
                 // A cache of two pages: the changes go into the file, the
                 // old pages into the journal, before the commit.
                 if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                     sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN; UPDATE notes SET text = replace(text, '0', '1');",
                                  nullptr, nullptr, nullptr) == SQLITE_OK)
                     dieHere();
             });
             const std::string journal = Contents(path + "-journal");
             ASSERT_FALSE(journal.empty());
             ASSERT_NE(journal[0], '\0');
         },
         {"-journal"}},
        {"in WAL mode, its program killed",
         [&](const std::string& path) { ServiceTesting::RunAndKill(path, "PRAGMA journal_mode = WAL; " + rows); },
         {"-wal", "-shm"}},
        {"in WAL mode, its program killed, without a -shm",
         [&](const std::string& path) {
             ServiceTesting::RunAndKill(path, "PRAGMA journal_mode = WAL; " + rows);
             ASSERT_EQ(unlink((path + "-shm").c_str()), 0);
         },
         {"-wal"}},
        {"with a table named objects of its own columns",
         [&](const std::string& path) {
             RunOnDatabase(path,
                           "CREATE TABLE objects(id INTEGER PRIMARY KEY, name TEXT, service_code INTEGER);"
                           " PRAGMA user_version = 1; INSERT INTO objects(name) VALUES('kept');");
         },
         {}},
        {"cut short after its header",
         [&](const std::string& path) {
             RunOnDatabase(path, rows);
             const std::string bytes = Contents(path);
             Write(path, bytes.substr(0, 1000));
         },
         {}},
    };
    for (const Case& c : cases) {
        for (const bool service : {false, true}) {
            const std::string road = service ? "the service" : "the local road";
            std::filesystem::remove_all(StoreFolder());
            std::filesystem::create_directory(StoreFolder());
            c.make(m_store);
            ASSERT_EQ(chmod(m_store.c_str(), 0644), 0);
            for (const char* suffix : c.files)
                ASSERT_EQ(chmod((m_store + suffix).c_str(), 0644), 0) << c.what << suffix;
            const auto before = Snapshot(StoreFolder());
            ASSERT_EQ(before.size(), 1 + c.files.size()) << c.what;

            const Outcome outcome = service ? StartService() : RunTool();
            ExpectRefusal(outcome,
                          "DML store: " + m_store +
                              ": not an object store of this format (a database of another program, or of a "
                              "later format)",
                          c.what + (", " + road));
            EXPECT_EQ(Snapshot(StoreFolder()), before) << c.what << ", " << road;
        }
    }
}

// The store's folder, and each folder above it, as another account could
// change them: a store is refused on both roads before anything is made in
// its folder, with a text naming the folder, its owner and mode, and what to
// do; a private folder under a sticky one is used.
TEST_F(StoreRefusalRoads, AStoreOnlyLiesInAFolderNoOtherAccountCanChangeOnBothRoads)
{
    const bool root = geteuid() == 0;
    const uid_t self = geteuid();
    const std::string shared = m_folder.PathOf("shared");
    const std::string give = "Give the store a folder of its own, ";
    struct Case
    {
        const char* what;
        mode_t sharedMode; // 0: the store's folder lies in m_folder itself
        uid_t sharedOwner;
        mode_t storeMode;
        uid_t storeOwner;
        bool needsRoot;      // a folder of another account
        std::string refusal; // empty: the store is used
    };
    const std::string store = StoreFolder();
    const Case cases[] = {
        {"a folder of root's of mode 1777", 0, 0, 01777, 0, false,
         "The store's folder " + store + " (owner " + OwnerOf(root ? 0 : self) +
             ", mode 1777) may be written by group or others"},
        {"a folder of mode 0777", 0, 0, 0777, self, false,
         "The store's folder " + store + " (owner " + OwnerOf(self) + ", mode 0777) may be written by group or others"},
        {"a folder of mode 0770", 0, 0, 0770, self, false,
         "The store's folder " + store + " (owner " + OwnerOf(self) + ", mode 0770) may be written by group or others"},
        {"a folder of another account of mode 0755", 0, 0, 0755, 65534, true,
         "The store's folder " + store + " (owner " + OwnerOf(65534) +
             ", mode 0755) is owned by neither the user the program runs as nor root"},
        {"a private folder under a sticky one", 01777, 0, 0700, self, false, ""},
        {"a private folder under one of mode 0777", 0777, self, 0700, self, false,
         "The folder " + shared + " (owner " + OwnerOf(self) + ", mode 0777) above the store's folder " + shared +
             "/store may be written by group or others and has no sticky bit"},
        {"a private folder under one of another account", 0755, 65534, 0700, self, true,
         "The folder " + shared + " (owner " + OwnerOf(65534) + ", mode 0755) above the store's folder " + shared +
             "/store is owned by neither the user the program runs as nor root"},
    };
    const std::string normalStore = m_store;
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue; // a folder of another account can only be made as root
        for (const bool service : {false, true}) {
            const std::string road = service ? "the service" : "the local road";
            m_storeFolder.clear();
            std::filesystem::remove_all(StoreFolder());
            std::filesystem::remove_all(shared);
            std::string folder = StoreFolder();
            if (c.sharedMode != 0) {
                ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
                if (root) {
                    ASSERT_EQ(chown(shared.c_str(), c.sharedOwner, c.sharedOwner), 0);
                }
                ASSERT_EQ(chmod(shared.c_str(), c.sharedMode), 0);
                folder = shared + "/store";
            }
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            if (root) {
                ASSERT_EQ(chown(folder.c_str(), c.storeOwner, c.storeOwner == self ? getegid() : c.storeOwner), 0);
            }
            ASSERT_EQ(chmod(folder.c_str(), c.storeMode), 0);
            m_store = folder + "/" + Service::kStoreFileName;
            m_storeFolder = folder;

            const Outcome outcome = service ? StartService() : RunTool();
            EXPECT_TRUE(outcome.ended) << c.what << ", " << road;
            if (c.refusal.empty()) {
                EXPECT_EQ(outcome.listened, service) << c.what << ", " << road << ": " << outcome.output;
                if (!service) {
                    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                        << c.what << ": " << outcome.output;
                }
                EXPECT_EQ(CountObjects(), service ? 0 : 1) << c.what << ", " << road;
            } else {
                ExpectRefusal(outcome, "DML store: " + c.refusal, c.what + (", " + road));
                EXPECT_THAT(outcome.output, HasSubstr(give)) << c.what << ", " << road;
                EXPECT_THAT(Snapshot(folder), ::testing::IsEmpty()) << c.what << ", " << road;
            }
        }
    }
    m_store = normalStore;
    m_storeFolder.clear();
    std::filesystem::remove_all(shared); // a folder of another account's may hold the store
}

// A symbolic link of another account on the store's path, in a sticky
// folder of root's as /tmp is: the link named as the store's folder (the
// tool's OBJPATCHER_STORE_DIR, the service's --store) or as HOME (the
// default store of both roads). It is refused on both roads, naming the link
// and its owner, before anything is made or opened: the store it points to
// keeps its objects, a folder of root's its files, each byte for byte. The
// user's own link (root's, as the tests run as root) is followed.
TEST_F(StoreRefusalRoads, ALinkOfAnotherAccountOnTheStoresPathIsRefusedOnBothRoadsAndWhatItPointsToLeftAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another account can only be made as root";
    const std::string sticky = m_folder.PathOf("sticky");
    ServiceTesting::MakeFolderOf(sticky, 01777, 0);
    // A private folder holding a store, a folder of root's holding other
    // files, and a home folder holding the default store.
    const std::string storeFolder = m_folder.PathOf("store");
    const std::string etc = m_folder.PathOf("etc");
    ServiceTesting::MakeFolderOf(etc, 0755, 0);
    Write(etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    Write(etc + "/hosts", "127.0.0.1 localhost\n");
    const std::string home = m_folder.PathOf("home");
    const std::string defaultStore = home + "/.local/state/objpatcher";
    std::filesystem::create_directories(defaultStore);
    m_store = defaultStore + "/" + Service::kStoreFileName;
    MakeStore(0, 3);
    m_store = storeFolder + "/" + Service::kStoreFileName;
    MakeStore(0, 3);
    struct Case
    {
        const char* what;
        std::string link; // in `sticky`
        std::string target;
        uid_t owner;
        bool asHome;        // else as the store's folder
        std::string folder; // where the store would lie
        int objects;        // in the store there; -1: none
    };
    const Case cases[] = {
        {"another account's link to a private folder holding a store", "other", storeFolder, 65534, false, storeFolder,
         3},
        {"another account's link to a folder of root's holding other files", "etc", etc, 65534, false, etc, -1},
        {"HOME, another account's link to a home holding the default store", "home", home, 65534, true, defaultStore,
         3},
        // Their create adds one object to each store.
        {"the user's own link to a private folder holding a store", "own", storeFolder, geteuid(), false, storeFolder,
         3},
        {"HOME, the user's own link to a home holding the default store", "own-home", home, geteuid(), true,
         defaultStore, 3},
    };
    for (const Case& c : cases) {
        const std::string link = sticky + "/" + c.link;
        ServiceTesting::MakeLinkOf(link, c.target, c.owner);
        const bool refused = c.owner != geteuid();
        const std::vector<std::string> asHome{"HOME=" + link, std::string(Service::kStoreFolderVariable) + "=",
                                              "XDG_STATE_HOME="};
        for (const bool service : {false, true}) {
            const std::string road = service ? "the service" : "the local road";
            const auto before = Snapshot(c.folder);
            const auto tree = ServiceTesting::Tree(c.target);
            m_store = link + "/" + Service::kStoreFileName;
            const Outcome outcome = service
                ? StartService(c.asHome ? asHome : std::vector<std::string>{})
                : RunTool(c.asHome ? asHome
                                   : std::vector<std::string>{std::string(Service::kStoreFolderVariable) + "=" + link});
            EXPECT_TRUE(outcome.ended) << c.what << ", " << road;
            const std::string objects = c.folder + "/" + Service::kStoreFileName;
            if (!refused) {
                EXPECT_EQ(outcome.listened, service) << c.what << ", " << road << ": " << outcome.output;
                EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                    << c.what << ", " << road << ": " << outcome.output;
                EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(objects), c.objects + 1) << c.what << ", " << road;
                continue;
            }
            ExpectRefusal(outcome,
                          "DML store: The symbolic link " + link + " (owner " + OwnerOf(c.owner) +
                              ") on the path of the store's folder ",
                          c.what + (", " + road));
            EXPECT_THAT(outcome.output, HasSubstr("Name the store's folder by a path without this link"))
                << c.what << ", " << road;
            EXPECT_EQ(Snapshot(c.folder), before) << c.what << ", " << road;
            EXPECT_EQ(ServiceTesting::Tree(c.target), tree) << c.what << ", " << road;
            if (c.objects >= 0) {
                EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(objects), c.objects) << c.what << ", " << road;
            }
        }
    }
    m_store = storeFolder + "/" + Service::kStoreFileName;
}

// A local store's folder refused by the rule, on the path as given: the tool
// (OBJPATCHER_STORE_DIR) and the service without --store refuse it before
// they make any of the folders it lacks.
TEST_F(StoreRefusalRoads, ARefusedLocalStoreFolderLeavesNothingMadeOnBothRoads)
{
    const bool root = geteuid() == 0;
    const std::string open = m_folder.PathOf("open");
    ServiceTesting::MakeFolderOf(open, 0777, geteuid());
    const std::string sticky = m_folder.PathOf("sticky");
    const std::string theirs = m_folder.PathOf("theirs");
    if (root) {
        ServiceTesting::MakeFolderOf(sticky, 01777, 0);
        ServiceTesting::MakeLinkOf(sticky + "/other", m_folder.PathOf("store"), 65534);
        ServiceTesting::MakeFolderOf(theirs, 0755, 65534);
    }
    struct Case
    {
        std::string folder;
        std::string refusal;
        bool needsRoot;
    };
    const Case cases[] = {
        {open + "/a/b/c",
         "The folder " + open + " (owner " + OwnerOf(geteuid()) + ", mode 0777) above the store's folder " + open +
             "/a/b/c may be written by group or others",
         false},
        {theirs + "/a", "The folder " + theirs + " (owner " + OwnerOf(65534) + ", mode 0755) above the store's folder",
         true},
        {sticky + "/other/a/b", "The symbolic link " + sticky + "/other (owner " + OwnerOf(65534) + ")", true},
    };
    const auto tree = ServiceTesting::Tree(m_folder.Path());
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        const std::vector<std::string> environment{std::string(Service::kStoreFolderVariable) + "=" + c.folder};
        for (const bool service : {false, true}) {
            const std::string road = service ? "the service" : "the local road";
            const Outcome outcome = service ? StartService(environment) : RunTool(environment);
            ExpectRefusal(outcome, "DML store: " + c.refusal, c.folder + ", " + road);
            EXPECT_EQ(ServiceTesting::Tree(m_folder.Path()), tree) << c.folder << ", " << road;
        }
    }
}

} // namespace
