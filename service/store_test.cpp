#include "service/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/common/file_errors.h"
#include "service/file_trust.h"
#include "service/service_test_support.h"
#include "service/store_connection.h"
#include "service/store_errors.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using ServiceTesting::B;
using ServiceTesting::Contents;
using ServiceTesting::Snapshot;
using ::testing::AllOf;
using ::testing::ElementsAre;
using Testing::ErrorIs;
using Testing::HasText;
using Testing::HasTextThat;
using Testing::IsSuccessError;

constexpr int32_t kDml = 46;
constexpr int32_t kHub = 33;

class ObjectStore : public ServiceTesting::MemoryFolder
{
protected:
    void SetUp() override { Reopen(); }
    void Reopen()
    {
        m_store.reset();
        ASSERT_THAT(Service::Store::Open(PathOf("objects.db"), m_store), IsSuccessError());
    }

    // Removes the store file and its companions.
    void RemoveStoreFiles() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path())) {
            if (entry.path().filename().string().rfind("objects.db", 0) == 0)
                std::filesystem::remove(entry.path());
        }
    }

    Common::Error Write(const Service::Store::Work& work) { return m_store->Run(Service::Store::Mode::Write, work); }
    Common::Error Insert(int32_t code, const std::string& key, const std::string& body)
    {
        return Write([&](Service::Transaction& objects) { return objects.Insert(code, B(key), B(body)); });
    }

    // "key=body" of each object of `code` in store order.
    std::vector<std::string> Contents(int32_t code = kDml, const Service::BodyFilter& filter = {},
                                      size_t limit = Service::kNoLimit)
    {
        std::vector<Service::StoredObject> objects;
        EXPECT_THAT(m_store->Run(Service::Store::Mode::Read,
                                 [&](Service::Transaction& t) { return t.List(code, filter, limit, objects); }),
                    IsSuccessError());
        std::vector<std::string> texts;
        int64_t previous = 0;
        for (const auto& object : objects) {
            EXPECT_GT(object.order, previous);
            EXPECT_EQ(object.serviceCode, code);
            previous = object.order;
            texts.push_back(std::string(object.key.begin(), object.key.end()) + "=" +
                            std::string(object.body.begin(), object.body.end()));
        }
        return texts;
    }

    std::unique_ptr<Service::Store> m_store;
};

TEST_F(ObjectStore, KeysAreUniquePerServiceCodeAndComparedByTheirBytes)
{
    ASSERT_THAT(Insert(kDml, "a", "1"), IsSuccessError());
    EXPECT_THAT(Insert(kDml, "a", "2"),
                AllOf(ErrorIs(Service::kObjectExists), HasText(u"DML store: An object with this key already exists.")));
    EXPECT_THAT(Insert(kHub, "a", "hub"), IsSuccessError());
    EXPECT_THAT(Insert(kDml, "A", "3"), IsSuccessError());
    EXPECT_THAT(Insert(kDml, std::string("a\0", 2), "4"), IsSuccessError());
    EXPECT_THAT(Insert(kDml, "", ""), IsSuccessError()); // an empty key and body are bytes like any other
    EXPECT_THAT(Insert(kDml, "", "again"), ErrorIs(Service::kObjectExists));
    EXPECT_THAT(Contents(), ElementsAre("a=1", "A=3", std::string("a\0=4", 4), "="));
    EXPECT_THAT(Contents(kHub), ElementsAre("a=hub"));
}

TEST_F(ObjectStore, GetFindsOnlyTheServiceCodesOwnObject)
{
    ASSERT_THAT(Insert(kDml, "k", "body"), IsSuccessError());
    bool found = false;
    Service::StoredObject object;
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) { return t.Get(kDml, B("k"), found, object); }),
                IsSuccessError());
    EXPECT_TRUE(found);
    EXPECT_EQ(object.body, B("body"));
    EXPECT_EQ(object.key, B("k"));
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) { return t.Get(kHub, B("k"), found, object); }),
                IsSuccessError());
    EXPECT_FALSE(found);
}

TEST_F(ObjectStore, FindTellsTheOrderAndBodySizeGetReadsForTheServiceCodesOwnObjectOnly)
{
    // Bodies empty, small, holding zeros, and beyond the size written into
    // their row after it is made (kept in overflow pages).
    const std::string bodies[] = {"", "body", std::string("a\0b", 3), std::string((size_t{1} << 20) + 3, 'x')};
    for (size_t i = 0; i < std::size(bodies); ++i)
        ASSERT_THAT(Insert(kDml, "k" + std::to_string(i), bodies[i]), IsSuccessError());
    for (size_t i = 0; i < std::size(bodies); ++i) {
        const auto key = B("k" + std::to_string(i));
        bool got = false;
        bool found = false;
        Service::StoredObject object;
        Service::ObjectPlace place;
        ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                                 [&](Service::Transaction& t) {
                                     Common::Error error = t.Get(kDml, key, got, object);
                                     return error.IsSuccess() ? t.Find(kDml, key, found, place) : error;
                                 }),
                    IsSuccessError());
        ASSERT_TRUE(got && found) << i;
        EXPECT_EQ(place.order, object.order) << i;
        EXPECT_EQ(place.bodySize, bodies[i].size()) << i;
    }
    bool found = true;
    Service::ObjectPlace place;
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) { return t.Find(kHub, B("k1"), found, place); }),
                IsSuccessError());
    EXPECT_FALSE(found);
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) { return t.Find(kDml, B("k"), found, place); }),
                IsSuccessError());
    EXPECT_FALSE(found);
}

TEST_F(ObjectStore, ReplaceKeepsThePlaceAndGuardsKeyUniqueness)
{
    for (const char* key : {"a", "b", "c"})
        ASSERT_THAT(Insert(kDml, key, "old"), IsSuccessError());
    auto replace = [&](const char* key, const char* newKey, const char* body) {
        return Write([&](Service::Transaction& t) { return t.Replace(kDml, B(key), B(newKey), B(body)); });
    };
    EXPECT_THAT(replace("a", "a", "new"), IsSuccessError());
    EXPECT_THAT(replace("b", "b2", "moved"), IsSuccessError());
    EXPECT_THAT(replace("c", "a", "clash"), ErrorIs(Service::kObjectExists));
    EXPECT_THAT(replace("zz", "zz", "none"),
                AllOf(ErrorIs(Service::kObjectNotFound), HasText(u"DML store: No object with this key exists.")));
    EXPECT_THAT(Contents(), ElementsAre("a=new", "b2=moved", "c=old"));
}

TEST_F(ObjectStore, RemoveAndOrderThatIsNeverGivenOutAgain)
{
    ASSERT_THAT(Insert(kDml, "a", "1"), IsSuccessError());
    ASSERT_THAT(Insert(kDml, "b", "2"), IsSuccessError());
    auto remove = [&](const char* key) {
        return Write([&](Service::Transaction& t) { return t.Remove(kDml, B(key)); });
    };
    EXPECT_THAT(remove("b"), IsSuccessError());
    EXPECT_THAT(remove("b"), ErrorIs(Service::kObjectNotFound));
    Reopen();
    ASSERT_THAT(Insert(kDml, "b", "3"), IsSuccessError()); // after the removed last one, also across reopening
    std::vector<Service::StoredObject> objects;
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) { return t.List(kDml, {}, Service::kNoLimit, objects); }),
                IsSuccessError());
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].order, objects[0].order + 2);
}

TEST_F(ObjectStore, FilteredListingIsCappedButTheCountIsNot)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_THAT(Insert(kDml, "k" + std::to_string(i), i % 2 ? "odd" : "even"), IsSuccessError());
    const Service::BodyFilter odd = [](Ipc::ByteView body, bool& selected) {
        selected = std::string(body.begin(), body.end()) == "odd";
        return Common::Success;
    };
    EXPECT_THAT(Contents(kDml, odd, 2), ElementsAre("k1=odd", "k3=odd"));
    EXPECT_THAT(Contents(kDml, odd), ::testing::SizeIs(5));
    EXPECT_THAT(Contents(kDml, {}, 0), ::testing::IsEmpty());

    uint64_t all = 0, odds = 0, hubs = 7;
    ASSERT_THAT(m_store->Run(Service::Store::Mode::Read,
                             [&](Service::Transaction& t) {
                                 Common::Error error = t.Count(kDml, {}, all);
                                 if (error.IsSuccess())
                                     error = t.Count(kDml, odd, odds);
                                 if (error.IsSuccess())
                                     error = t.Count(kHub, {}, hubs);
                                 return error;
                             }),
                IsSuccessError());
    EXPECT_EQ(all, 10u);
    EXPECT_EQ(odds, 5u);
    EXPECT_EQ(hubs, 0u);
}

TEST_F(ObjectStore, FailingWorkRollsBackEverythingItDid)
{
    ASSERT_THAT(Insert(kDml, "kept", "1"), IsSuccessError());
    const Common::Error failed = Write([](Service::Transaction& t) {
        (void)t.Insert(kDml, B("new"), B("2")); // rolled back with the rest
        (void)t.Remove(kDml, B("kept"));
        return t.Insert(kDml, B("new"), B("3"));
    });
    EXPECT_THAT(failed, ErrorIs(Service::kObjectExists));

    EXPECT_THROW(Write([](Service::Transaction& t) -> Common::Error {
                     (void)t.Remove(kDml, B("kept"));
                     throw std::runtime_error("work failed");
                 }),
                 std::runtime_error);

    const Service::BodyFilter broken = [](Ipc::ByteView, bool&) {
        return Common::Error(0xFA0001, "cannot read the body", Common::NoLocation);
    };
    std::vector<Service::StoredObject> objects;
    EXPECT_THAT(Write([&](Service::Transaction& t) {
                    (void)t.Insert(kDml, B("other"), B("4"));
                    return t.List(kDml, broken, Service::kNoLimit, objects);
                }),
                ErrorIs(0xFA0001u));
    EXPECT_THAT(Contents(), ElementsAre("kept=1"));
}

TEST_F(ObjectStore, LargeBodiesAreStoredByteForByte)
{
    // Bodies below, at and well beyond the size from which a body is written
    // into its row after the row is made, in several pieces.
    auto body = [](size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 131 + seed);
        return bytes;
    };
    const size_t sizes[] = {(size_t{1} << 20) - 1, size_t{1} << 20, (size_t{33} << 20) + 5};
    for (unsigned i = 0; i < std::size(sizes); ++i)
        ASSERT_THAT(Insert(kDml, "k" + std::to_string(i), body(sizes[i], i)), IsSuccessError());
    EXPECT_THAT(Insert(kDml, "k0", body(size_t{2} << 20, 9)), ErrorIs(Service::kObjectExists));
    // A large body goes with the work that failed.
    EXPECT_THAT(Write([&](Service::Transaction& t) {
                    (void)t.Insert(kDml, B("gone"), B(body(size_t{2} << 20, 7)));
                    return t.Insert(kDml, B("k1"), B("clash"));
                }),
                ErrorIs(Service::kObjectExists));
    Reopen();
    const auto contents = Contents();
    ASSERT_EQ(contents.size(), std::size(sizes));
    for (unsigned i = 0; i < std::size(sizes); ++i)
        EXPECT_TRUE(contents[i] == "k" + std::to_string(i) + "=" + body(sizes[i], i)) << i;
}

// SQLite's memory in use in the process (the test's own store only).
sqlite3_int64 SqliteMemoryUsed()
{
    sqlite3_int64 used = 0;
    sqlite3_int64 highest = 0;
    return sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0) == SQLITE_OK ? used : 0;
}

TEST_F(ObjectStore, LargeBodiesPassThroughTheWritersPageCacheWithoutFillingIt)
{
    ASSERT_THAT(Insert(kDml, "small", "body"), IsSuccessError()); // the writer's statements and first pages
    const sqlite3_int64 start = SqliteMemoryUsed();
    if (start == 0)
        GTEST_SKIP() << "this SQLite counts no memory";
    // Left to itself, SQLite would keep some 2 MB of the body's pages after
    // each of these; a body is written with 256 KiB of cache.
    constexpr sqlite3_int64 kKept = sqlite3_int64{512} << 10;
    const std::string large(size_t{8} << 20, 'x');
    ASSERT_THAT(Insert(kDml, "large", large), IsSuccessError());
    EXPECT_LT(SqliteMemoryUsed() - start, kKept) << "after an insert";
    ASSERT_THAT(Write([&](Service::Transaction& t) {
                    return t.Replace(kDml, B("large"), B("large"), B(std::string(large.size(), 'y')));
                }),
                IsSuccessError());
    EXPECT_LT(SqliteMemoryUsed() - start, kKept) << "after a replacement";

    // The cache has its size back for other work: a transaction of many
    // small objects keeps more of its pages.
    ASSERT_THAT(Write([](Service::Transaction& t) {
                    Common::Error error;
                    for (int i = 0; i < 4000 && error.IsSuccess(); ++i)
                        error = t.Insert(kDml, B("many" + std::to_string(i)), B(std::string(1000, 'z')));
                    return error;
                }),
                IsSuccessError());
    EXPECT_GT(SqliteMemoryUsed() - start, 2 * kKept);
}

TEST_F(ObjectStore, LargeBodiesReadAtTheirPlacePassThroughTheReadersPageCacheWithoutFillingIt)
{
    const std::string large(size_t{8} << 20, 'x');
    ASSERT_THAT(Insert(kDml, "small", "body"), IsSuccessError());
    ASSERT_THAT(Insert(kDml, "large", large), IsSuccessError());
    // Reads the object of `key` at the place Find gives, as a view does.
    auto readAt = [&](const std::string& key, Service::StoredObject& object) {
        bool found = false;
        bool got = false;
        const Common::Error error = m_store->Run(Service::Store::Mode::Read, [&](Service::Transaction& t) {
            Service::ObjectPlace place;
            Common::Error read = t.Find(kDml, B(key), found, place);
            return read.IsSuccess() && found ? t.GetAt(kDml, place, got, object) : read;
        });
        EXPECT_TRUE(found && got) << key;
        return error;
    };
    Service::StoredObject object;
    ASSERT_THAT(readAt("small", object), IsSuccessError()); // the reader's statements and first pages
    const sqlite3_int64 start = SqliteMemoryUsed();
    if (start == 0)
        GTEST_SKIP() << "this SQLite counts no memory";
    // Left to itself, SQLite would keep some 2 MB of the body's pages after
    // the read; a body of 1 MiB or more is read with 256 KiB of cache.
    constexpr sqlite3_int64 kKept = sqlite3_int64{512} << 10;
    ASSERT_THAT(readAt("large", object), IsSuccessError());
    EXPECT_TRUE(object.key == B("large") && object.body == B(large));
    object = {};
    EXPECT_LT(SqliteMemoryUsed() - start, kKept);
}

TEST_F(ObjectStore, ReadTransactionsRefuseChanges)
{
    const Common::Error error = m_store->Run(Service::Store::Mode::Read,
                                             [](Service::Transaction& t) { return t.Insert(kDml, B("k"), B("b")); });
    EXPECT_THAT(error, ErrorIs(Service::kStoreFailed));
    EXPECT_THAT(Contents(), ::testing::IsEmpty());
}

TEST_F(ObjectStore, StoreSurvivesReopening)
{
    ASSERT_THAT(Insert(kDml, "a", std::string(100000, 'x')), IsSuccessError());
    ASSERT_THAT(Insert(kDml, "b", "small"), IsSuccessError());
    Reopen();
    const auto contents = Contents();
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(contents[0], "a=" + std::string(100000, 'x'));
    EXPECT_EQ(contents[1], "b=small");
}

TEST_F(ObjectStore, FilesThatAreNoStoreAreRefused)
{
    m_store.reset();
    std::ofstream(PathOf("text.db")) << "this is not a database, it is a text file long enough to be looked at";
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::Store::Open(PathOf("text.db"), store), ErrorIs(Service::kStoreFailed));

    // A store of a later format.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(PathOf("later.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_THAT(Service::Store::Open(PathOf("later.db"), store), ErrorIs(Service::kStoreFailed));
    EXPECT_EQ(store, nullptr);

    EXPECT_THAT(Service::Store::Open(PathOf("missing/folder/objects.db"), store), ErrorIs(Service::kStoreFailed));
}

// Tests of file modes make their stores on disk.
TEST_F(ObjectStore, NewStoreFilesAreTheOwnersOnlyWhateverTheUmask)
{
    m_store.reset();
    const Testing::TemporaryFolder disk("store_test");
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        const std::string path = disk.PathOf("private-" + std::to_string(mask) + ".db");
        const mode_t saved = umask(mask);
        std::unique_ptr<Service::Store> store;
        const Common::Error opened = Service::Store::Open(path, store);
        umask(saved);
        ASSERT_THAT(opened, IsSuccessError());
        ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("k"), B("b")); }),
                    IsSuccessError());
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat status
            {
            };
            ASSERT_EQ(stat((path + suffix).c_str(), &status), 0) << path << suffix;
            EXPECT_EQ(status.st_mode & 07777, 0600u) << path << suffix << " under umask " << std::oct << mask;
        }
    }
}

// A store as the earlier build made it, with the very SQL it wrote: the
// table without the order index.
TEST_F(ObjectStore, AStoreOfTheEarlierBuildOpensWithItsObjectsAndStaysAtVersionOne)
{
    m_store.reset();
    const std::string path = PathOf("earlier.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           (std::string(ServiceTesting::kEarlierBuildsFirstOpening) +
                            "INSERT INTO objects(service_code, object_key, body) VALUES"
                            " (46, x'7a', x'31'), (46, x'61', x'32'), (33, x'61', x'68'), (46, x'6d', x'33');")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    ASSERT_THAT(Service::Store::Open(path, m_store), IsSuccessError());
    EXPECT_THAT(Contents(), ElementsAre("z=1", "a=2", "m=3"));
    ASSERT_THAT(Insert(kDml, "n", "4"), IsSuccessError());
    EXPECT_THAT(Contents(), ElementsAre("z=1", "a=2", "m=3", "n=4"));
    m_store.reset();

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto single = [&](const char* sql) {
        sqlite3_stmt* query = nullptr;
        int value = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
            value = sqlite3_column_int(query, 0);
        sqlite3_finalize(query);
        return value;
    };
    EXPECT_EQ(single("PRAGMA user_version"), 1);
    EXPECT_EQ(single("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'objects_in_order'"), 1);
    sqlite3_close(db);
}

// Runs `sql` on the database at `path` (made when missing) through a
// connection of its own, closed again: what another program leaves.
void RunOnDatabase(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The files of a store at its opening: the lock that openers take turns
// through, and the files Open trusts. Their tests make the stores on disk.

class StoreFiles : public ServiceTesting::TemporaryFolder
{
protected:
    std::string Store() const { return PathOf("objects.db"); }

    // Options that collect the notices.
    Service::StoreOpenOptions Collecting(std::chrono::milliseconds lockWait = std::chrono::seconds(30))
    {
        Service::StoreOpenOptions options;
        options.lockWait = lockWait;
        options.notice = [this](const std::string& line) { m_notices.push_back(line); };
        return options;
    }

    static mode_t ModeOf(const std::string& path)
    {
        struct stat status
        {
        };
        return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    // Makes a store at `path` with one object, and closes it.
    static void MakeStore(const std::string& path)
    {
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError());
        ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("k"), B("b")); }),
                    IsSuccessError());
    }

    // The bytes of a store with one object, made elsewhere and closed, after
    // `sql` ran on it (when given).
    static std::string StoreBytes(const char* sql = nullptr)
    {
        const Testing::TemporaryFolder elsewhere("store_test");
        const std::string path = elsewhere.PathOf("objects.db");
        MakeStore(path);
        if (sql)
            RunOnDatabase(path, sql);
        return Contents(path);
    }

    std::vector<std::string> m_notices;
};

TEST_F(StoreFiles, AHeldLockIsWaitedForWithOneNoticeThenNamedInTheFailure)
{
    ServiceTesting::HeldStoreLock held(Store());
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Service::Store> store;
    const Common::Error error = Service::Store::Open(Store(), Collecting(std::chrono::milliseconds(100)), store);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    const std::string lock = Store() + ".lock";
    EXPECT_THAT(error,
                AllOf(ErrorIs(FileErrors::kLockFailed),
                      HasTextThat(::testing::StrEq("DML store: " + lock +
                                                   ": another process holds this lock file; gave up waiting for it "
                                                   "after 100 ms"))));
    EXPECT_EQ(store, nullptr);
    EXPECT_THAT(m_notices,
                ElementsAre("waiting for the lock file " + lock + ", which another process holds (at most 100 ms)"));
}

TEST_F(StoreFiles, ALockReleasedDuringTheWaitLetsTheOpeningGoOn)
{
    ServiceTesting::HeldStoreLock held(Store());
    Service::StoreOpenOptions options = Collecting();
    options.notice = [&](const std::string& line) {
        m_notices.push_back(line);
        held.Release(); // the other opener is done
    };
    std::unique_ptr<Service::Store> store;
    // Opened: the lock was taken within the wait of 30 s, after the one notice.
    ASSERT_THAT(Service::Store::Open(Store(), options, store), IsSuccessError());
    EXPECT_EQ(m_notices.size(), 1u);
    ASSERT_THAT(
        store->Run(Service::Store::Mode::Write, [](Service::Transaction& t) { return t.Insert(kDml, B("k"), B("b")); }),
        IsSuccessError());
}

TEST_F(StoreFiles, TheNoticeOfTheWaitComesOnlyOnceItLastedItsTime)
{
    ServiceTesting::HeldStoreLock held(Store());
    std::unique_ptr<Service::Store> store;
    Service::StoreOpenOptions options = Collecting(std::chrono::milliseconds(50));
    options.lockNoticeAfter = std::chrono::hours(1);
    EXPECT_THAT(Service::Store::Open(Store(), options, store), ErrorIs(FileErrors::kLockFailed));
    EXPECT_THAT(m_notices, ::testing::IsEmpty());

    options.lockWait = std::chrono::seconds(30);
    options.lockNoticeAfter = std::chrono::milliseconds(100);
    const auto started = std::chrono::steady_clock::now();
    auto toldAfter = std::chrono::steady_clock::duration::zero();
    options.notice = [&](const std::string&) {
        toldAfter = std::chrono::steady_clock::now() - started;
        held.Release();
    };
    EXPECT_THAT(Service::Store::Open(Store(), options, store), IsSuccessError());
    EXPECT_GE(toldAfter, std::chrono::milliseconds(100));
}

TEST_F(StoreFiles, FilesThatAreNotRegularAreRefusedByName)
{
    struct Kind
    {
        const char* name;
        std::function<int(const std::string& path, const std::string& target)> make;
        const char* reason;
    };
    const Kind kinds[] = {
        {"link",
         [](const std::string& path, const std::string& target) { return symlink(target.c_str(), path.c_str()); },
         "a symbolic link, not a regular file"},
        {"FIFO", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600); },
         "not a regular file"},
        {"socket",
         [](const std::string& path, const std::string&) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (path.size() >= sizeof address.sun_path)
                 return -1;
             path.copy(address.sun_path, path.size());
             const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             if (fd >= 0)
                 close(fd); // the socket file stays
             return bound;
         },
         "not a regular file"},
    };
    for (const Kind& kind : kinds) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
            const Testing::TemporaryFolder folder("store_test");
            const std::string store = folder.PathOf("objects.db");
            const std::string target = folder.PathOf("target");
            {
                std::ofstream(target) << "a file of the test's own";
            }
            ASSERT_EQ(kind.make(store + suffix, target), 0) << kind.name << suffix;
            std::unique_ptr<Service::Store> opened;
            const Common::Error error = Service::Store::Open(store, Collecting(), opened);
            EXPECT_THAT(error,
                        AllOf(ErrorIs(FileErrors::kAccessDenied),
                              HasTextThat(::testing::StrEq("DML store: " + store + suffix + ": " + kind.reason))))
                << kind.name << " " << suffix;
            EXPECT_EQ(Contents(target), "a file of the test's own") << kind.name << " " << suffix;
        }
    }
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
}

TEST_F(StoreFiles, FilesOfAnotherUserAreRefusedByNameAndLeftAsTheyAre)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user can only be made as root";
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string store = folder.PathOf("objects.db");
        MakeStore(store);
        const std::string foreign = store + suffix;
        if (std::string(suffix) == "-wal" || std::string(suffix) == "-shm" || std::string(suffix) == "-journal")
            std::ofstream{foreign}; // the companions go with the store's last connection
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0) << suffix;
        ASSERT_EQ(chmod(foreign.c_str(), 0666), 0) << suffix;
        std::unique_ptr<Service::Store> opened;
        EXPECT_THAT(Service::Store::Open(store, Collecting(), opened),
                    AllOf(ErrorIs(FileErrors::kAccessDenied),
                          HasTextThat(::testing::StrEq("DML store: " + foreign + ": not owned by this user"))))
            << suffix;
        struct stat status
        {
        };
        ASSERT_EQ(stat(foreign.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u) << suffix;
        EXPECT_EQ(status.st_mode & 07777, 0666u) << suffix;
    }
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
}

TEST_F(StoreFiles, FilesOpenToGroupOrOthersLoseThoseBitsWithANoticeEach)
{
    struct Case
    {
        mode_t mode;
        mode_t after; // 0: the same, without a notice
    };
    const Case cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0666, 0600}, {0600, 0}, {0700, 0}};
    for (const Case& c : cases) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string store = folder.PathOf("objects.db");
        MakeStore(store);
        // Another connection keeps the companions there.
        std::unique_ptr<Service::Store> first;
        ASSERT_THAT(Service::Store::Open(store, first), IsSuccessError());
        m_notices.clear();
        std::vector<std::string> expected;
        for (const char* suffix : {".lock", "", "-wal", "-shm"}) {
            ASSERT_EQ(chmod((store + suffix).c_str(), c.mode), 0) << suffix;
            if (c.after != 0)
                expected.push_back(store + suffix + " was open to group or others (mode " + Service::ModeText(c.mode) +
                                   "); its mode is now " + Service::ModeText(c.after));
        }
        std::unique_ptr<Service::Store> second;
        ASSERT_THAT(Service::Store::Open(store, Collecting(), second), IsSuccessError()) << std::oct << c.mode;
        EXPECT_EQ(m_notices, expected) << std::oct << c.mode;
        for (const char* suffix : {".lock", "", "-wal", "-shm"})
            EXPECT_EQ(ModeOf(store + suffix), c.after != 0 ? c.after : c.mode) << suffix << " " << std::oct << c.mode;
        EXPECT_THAT(second->Run(Service::Store::Mode::Write,
                                [](Service::Transaction& t) { return t.Insert(kDml, B("k2"), B("b")); }),
                    IsSuccessError());
    }
}

TEST_F(StoreFiles, CompanionsMadeAfterwardsTakeTheModeTheStoreWasGiven)
{
    MakeStore(Store());
    ASSERT_EQ(chmod(Store().c_str(), 0644), 0);
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(Store(), Collecting(), store), IsSuccessError());
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(ModeOf(Store() + suffix), 0600u) << suffix;
}

// A file that is no store of this format, given with group and others'
// permissions as an earlier build's store could be: the opening refuses it by
// name before anything about it changes, and makes nothing beside it; a lock
// file left there before stays as it was too.
TEST_F(StoreFiles, AFileThatIsNoStoreIsRefusedBeforeAnythingAboutItChanges)
{
    const std::string notAStore = "not an object store (its first bytes are not those of one)";
    const std::string anotherFormat =
        "not an object store of this format (a database of another program, or of a later format)";
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> make;
        const std::string& reason;
        size_t files = 1; // made in the folder
    };
    // Another program's database in WAL mode, that program killed after
    // `sql` with the -wal and -shm beside the database (given to group).
    auto killedInWalMode = [](const char* sql) {
        return [sql](const std::string& path) {
            ServiceTesting::RunAndKill(path, std::string("PRAGMA journal_mode = WAL; ") + sql);
            for (const char* suffix : {"-wal", "-shm"})
                ASSERT_EQ(chmod((path + suffix).c_str(), 0660), 0) << suffix;
        };
    };
    const Case cases[] = {
        {"a text file",
         [](const std::string& path) {
             std::ofstream(path) << "# objpatcher\n\n`objpatcher` writes one change into the object store of a "
                                    "running service.\n";
         },
         notAStore},
        {"a short file", [](const std::string& path) { std::ofstream(path) << "SQLite"; }, notAStore},
        {"the first bytes of a database and no more",
         [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string("SQLite format 3\0", 16); },
         notAStore},
        {"a store whose page size was wiped",
         [](const std::string& path) {
             std::string bytes = StoreBytes();
             bytes[16] = bytes[17] = 0;
             std::ofstream(path, std::ios::binary) << bytes;
         },
         notAStore},
        {"a database of another program",
         [](const std::string& path) {
             RunOnDatabase(path, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept');");
         },
         anotherFormat},
        {"a database of another program in WAL mode",
         [](const std::string& path) {
             RunOnDatabase(path,
                           "PRAGMA journal_mode = WAL; CREATE TABLE notes(text TEXT);"
                           " INSERT INTO notes VALUES('kept');");
         },
         anotherFormat},
        {"a database of another program in WAL mode, killed with its schema in its -wal alone",
         killedInWalMode("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept');"), anotherFormat, 3},
        {"a database of another program in WAL mode, killed with rows in its -wal and its schema checkpointed",
         killedInWalMode("CREATE TABLE notes(text TEXT); PRAGMA wal_checkpoint; INSERT INTO notes VALUES('kept');"),
         anotherFormat, 3},
        {"a database of another program in WAL mode, killed with its application id in its -wal alone",
         killedInWalMode("PRAGMA application_id = 1330858576;"), anotherFormat, 3},
        {"a database with an application id",
         [](const std::string& path) { RunOnDatabase(path, "PRAGMA application_id = 1330858576;"); }, anotherFormat},
        {"a database in UTF-16 with the store's table and version",
         [](const std::string& path) {
             RunOnDatabase(path, "PRAGMA encoding = 'UTF-16le'; CREATE TABLE objects(x); PRAGMA user_version = 1;");
         },
         anotherFormat},
        {"a store of a later format",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary) << StoreBytes("PRAGMA user_version = 2;");
         },
         anotherFormat},
    };
    for (const Case& c : cases) {
        for (const bool lockBefore : {false, true}) {
            const Testing::TemporaryFolder folder("store_test");
            const std::string path = folder.PathOf("README.md");
            c.make(path);
            ASSERT_EQ(chmod(path.c_str(), 0644), 0) << c.what;
            if (lockBefore) {
                std::ofstream(path + ".lock") << "left by an earlier opening";
                ASSERT_EQ(chmod((path + ".lock").c_str(), 0644), 0);
            }
            const auto before = Snapshot(folder.Path());
            ASSERT_EQ(before.size(), c.files + (lockBefore ? 1u : 0u)) << c.what;
            std::unique_ptr<Service::Store> store;
            EXPECT_THAT(Service::Store::Open(path, Collecting(), store),
                        AllOf(ErrorIs(Service::kStoreFailed),
                              HasTextThat(::testing::StrEq("DML store: " + path + ": " + c.reason))))
                << c.what;
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(Snapshot(folder.Path()), before) << c.what << (lockBefore ? ", a lock file there before" : "");
        }
    }
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
}

// What an earlier build left, or an opening stopped before SQLite wrote the
// file: still opened, and narrowed to the owner with the line that says so.
TEST_F(StoreFiles, AStoreOrAnEmptyFileOpenToOthersIsStillOpenedAndNarrowed)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> make;
        uint64_t objects;
    };
    const Case cases[] = {
        {"a store", [](const std::string& path) { MakeStore(path); }, 1},
        {"an empty file", [](const std::string& path) { std::ofstream{path}; }, 0},
    };
    for (const Case& c : cases) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        c.make(path);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0) << c.what;
        m_notices.clear();
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(path, Collecting(), store), IsSuccessError()) << c.what;
        EXPECT_THAT(m_notices, ElementsAre(path + " was open to group or others (mode 0644); its mode is now 0600"))
            << c.what;
        for (const char* suffix : {"", "-wal", "-shm", ".lock"})
            EXPECT_EQ(ModeOf(path + suffix), 0600u) << c.what << suffix;
        uint64_t count = 99;
        EXPECT_THAT(
            store->Run(Service::Store::Mode::Read, [&](Service::Transaction& t) { return t.Count(kDml, {}, count); }),
            IsSuccessError());
        EXPECT_EQ(count, c.objects) << c.what;
        EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("new"), B("b")); }),
                    IsSuccessError())
            << c.what;
    }
}

// Another program's database that it still has open in WAL mode, its schema
// in its -wal alone: refused by what the -wal holds, before anything about it
// changes, and that program goes on with its database.
TEST_F(StoreFiles, ADatabaseAnotherProgramHasOpenIsRefusedUntouched)
{
    auto single = [](sqlite3* db, const char* sql) {
        sqlite3_stmt* query = nullptr;
        std::string value = "(failed)";
        if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        sqlite3_finalize(query);
        return value;
    };
    const std::string open = PathOf("open.db");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(open.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE notes(text TEXT);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    for (const char* suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(chmod((open + suffix).c_str(), 0644), 0) << suffix;
    const auto before = Snapshot(m_dir);
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::Store::Open(open, Collecting(), store),
                AllOf(ErrorIs(Service::kStoreFailed),
                      HasTextThat(::testing::StrEq("DML store: " + open +
                                                   ": not an object store of this format (a database of another "
                                                   "program, or of a later format)"))));
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(Snapshot(m_dir), before);
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
    EXPECT_EQ(single(other, "SELECT group_concat(name) FROM sqlite_master"), "notes");
    EXPECT_EQ(single(other, "PRAGMA user_version"), "0");
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO notes VALUES('still mine')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

// A database that carries this format's version without the store's table
// only SQLite can tell apart: it is refused in the same words once SQLite
// opened it, and nothing is written into it, in any journal mode: no table,
// no version, no change of journal mode, no checkpoint of its -wal, which
// stays.
TEST_F(StoreFiles, ADatabaseOnlySQLiteCanTellApartIsRefusedWithNothingWrittenIntoIt)
{
    const std::string refusal =
        ": not an object store of this format (a database of another program, or of a later format)";

    // In rollback mode.
    const std::string marked = PathOf("marked.db");
    RunOnDatabase(marked, "CREATE TABLE notes(text TEXT); PRAGMA user_version = 1;");
    const std::string bytes = Contents(marked);
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::Store::Open(marked, store),
                AllOf(ErrorIs(Service::kStoreFailed), HasTextThat(::testing::StrEq("DML store: " + marked + refusal))));
    EXPECT_EQ(Contents(marked), bytes);
    EXPECT_EQ(store, nullptr);

    // In WAL mode, its program killed with all of it in its -wal, the table
    // and the version made in one transaction as a store's are.
    const std::string killed = PathOf("killed.db");
    ServiceTesting::RunAndKill(killed,
                               "PRAGMA journal_mode = WAL; BEGIN; CREATE TABLE notes(text TEXT);"
                               " PRAGMA user_version = 1; INSERT INTO notes VALUES('kept'); COMMIT;");
    const std::string mainFile = Contents(killed);
    const std::string wal = Contents(killed + "-wal");
    ASSERT_FALSE(wal.empty());
    EXPECT_THAT(Service::Store::Open(killed, store),
                AllOf(ErrorIs(Service::kStoreFailed), HasTextThat(::testing::StrEq("DML store: " + killed + refusal))));
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(Contents(killed), mainFile);
    EXPECT_EQ(Contents(killed + "-wal"), wal);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(killed.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM notes", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "kept");
    sqlite3_finalize(query);
    sqlite3_close(db);
}

// A rollback journal beside a store of this user: SQLite would play it back
// on the first read (WAL stores too). One that would write pages over the
// store or cut it is refused by name with every file as it was; the header
// alone that a new store's switch to WAL left in earlier builds is removed
// under the lock (another program would cut the store to nothing with it),
// and a journal SQLite takes for none stays; the store opens with all of its
// objects, and another SQLite program then finds them all.
TEST_F(StoreFiles, AJournalThatWouldRollTheStoreBackIsRefusedByNameAndOthersLeaveTheStoreWhole)
{
    struct Case
    {
        const char* what;
        // The journal beside a store of 20 objects; `copy`: the store when it held one.
        std::function<std::string(const std::string& copy)> journal;
        bool refused;
        bool removed = false; // by the opening, under the lock
    };
    const Case cases[] = {
        {"a hot journal of an older copy of the store",
         [](const std::string& copy) {
             std::map<uint32_t, std::string> pages;
             for (uint32_t at = 0; at < copy.size() / 4096; ++at)
                 pages[at + 1] = copy.substr(at * 4096, 4096);
             return ServiceTesting::Journal(4096, ServiceTesting::BigEndian32(copy, 28), pages);
         },
         true},
        {"page 1 of an empty database",
         [](const std::string&) {
             return ServiceTesting::Journal(4096, 1, {{1, ServiceTesting::EmptyDatabasePage()}});
         },
         true},
        {"the header of a new store's switch to WAL",
         [](const std::string&) { return ServiceTesting::Journal(4096, 0, {}); }, false, true},
        {"a journal whose header is zeroed",
         [](const std::string& copy) { return std::string(512, '\0') + copy.substr(0, 4096); }, false, false},
    };
    for (const Case& c : cases) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError());
        ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("first"), B("b")); }),
                    IsSuccessError());
        store.reset();
        const std::string copy = Contents(path);
        ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError());
        for (int i = 0; i < 19; ++i) {
            ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                                   [&](Service::Transaction& t) {
                                       return t.Insert(kDml, B("key-" + std::to_string(i)), B("b"));
                                   }),
                        IsSuccessError());
        }
        store.reset();
        const std::string journal = path + "-journal";
        {
            std::ofstream(journal, std::ios::binary) << c.journal(copy);
        }
        ASSERT_EQ(chmod(journal.c_str(), 0600), 0);
        const auto before = Snapshot(folder.Path());
        const std::string journalBytes = Contents(journal);

        const Common::Error error = Service::Store::Open(path, Collecting(), store);
        if (c.refused) {
            EXPECT_THAT(error,
                        AllOf(ErrorIs(Service::kStoreFailed),
                              HasTextThat(::testing::StrEq(
                                  "DML store: " + journal +
                                  ": a rollback journal that would write older pages over the store (no "
                                  "opening of a store leaves one)"))))
                << c.what;
            EXPECT_EQ(Snapshot(folder.Path()), before) << c.what;
            ASSERT_EQ(unlink(journal.c_str()), 0) << c.what;
            ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError()) << c.what;
        } else {
            ASSERT_THAT(error, IsSuccessError()) << c.what;
            if (c.removed) {
                EXPECT_FALSE(std::filesystem::exists(journal)) << c.what;
            } else {
                EXPECT_EQ(Contents(journal), journalBytes) << c.what;
            }
        }
        uint64_t count = 0;
        EXPECT_THAT(
            store->Run(Service::Store::Mode::Read, [&](Service::Transaction& t) { return t.Count(kDml, {}, count); }),
            IsSuccessError());
        EXPECT_EQ(count, 20u) << c.what;
        // What another SQLite program finds once the store is closed: every object.
        store.reset();
        EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(path), 20) << c.what;
    }
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
}

// Every file of a store with a second name (a hard link: to a file of this
// user elsewhere, which SQLite would write through, or one another account
// could have given a name in the store's folder before it was private):
// refused by name before anything changes.
TEST_F(StoreFiles, AFileOfTheStoreWithASecondNameIsRefusedByNameAndLeftAsItWas)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        MakeStore(path);
        const std::string file = path + suffix;
        if (!std::filesystem::exists(file)) {
            std::ofstream{file};
            ASSERT_EQ(chmod(file.c_str(), 0600), 0) << suffix;
        }
        const std::string elsewhere = folder.PathOf("elsewhere");
        ASSERT_EQ(link(file.c_str(), elsewhere.c_str()), 0) << suffix;
        const auto before = Snapshot(folder.Path());

        std::unique_ptr<Service::Store> store;
        EXPECT_THAT(Service::Store::Open(path, Collecting(), store),
                    AllOf(ErrorIs(FileErrors::kAccessDenied),
                          HasTextThat(::testing::StrEq("DML store: " + file +
                                                       ": a file with more than one name (a hard link)"))))
            << suffix;
        EXPECT_EQ(Snapshot(folder.Path()), before) << suffix;
        ASSERT_EQ(unlink(elsewhere.c_str()), 0) << suffix;
        ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError()) << suffix;
        uint64_t count = 0;
        EXPECT_THAT(
            store->Run(Service::Store::Mode::Read, [&](Service::Transaction& t) { return t.Count(kDml, {}, count); }),
            IsSuccessError());
        EXPECT_EQ(count, 1u) << suffix;
    }
    EXPECT_THAT(m_notices, ::testing::IsEmpty());
}

// Inserts `count` objects into the store at `path` and closes it.
void InsertAndClose(const std::string& path, int count)
{
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError());
    for (int i = 0; i < count; ++i) {
        ASSERT_THAT(
            store->Run(Service::Store::Mode::Write,
                       [&](Service::Transaction& t) { return t.Insert(kDml, B("key-" + std::to_string(i)), B("b")); }),
            IsSuccessError());
    }
}

// A new store's first opening killed at each of its steps: it leaves no
// journal beside the store, and another SQLite program opens what it left
// with no object lost: none, as none was taken yet, and once the next
// opening took objects, every one of them.
TEST_F(StoreFiles, ANewStoreKilledAtEachStepOfItsFirstOpeningLosesNothingToAnotherSQLiteProgram)
{
    for (int step = 1; step <= Service::kOpeningSteps; ++step) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        ServiceTesting::KillWhereTold([&](const std::function<void()>& dieHere) {
            Service::StoreOpenOptions options;
            options.openingStep = [&](int at) {
                if (at == step)
                    dieHere();
            };
            std::unique_ptr<Service::Store> store;
            (void)Service::Store::Open(path, options, store);
        });
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << "killed at step " << step;
        if (std::filesystem::exists(path)) {
            // Another program opens a copy of what was left, as it lay.
            const Testing::TemporaryFolder copy("store_test");
            std::filesystem::copy(folder.Path(), copy.Path(), std::filesystem::copy_options::recursive);
            EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(copy.PathOf("objects.db")), 0) << "killed at step " << step;
        }

        InsertAndClose(path, 5);
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << "killed at step " << step;
        EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(path), 5) << "killed at step " << step;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            EXPECT_EQ(entry.path().string().find(".new"), std::string::npos)
                << entry.path() << " left after a kill at step " << step;
            EXPECT_EQ(entry.path().string().find(".opening-"), std::string::npos)
                << entry.path() << " left after a kill at step " << step;
        }
    }
}

// Where the system refuses the rename that replaces nothing (a file system
// without RENAME_NOREPLACE, a kernel without renameat2, a filter of system
// calls that refuses it), a new store is made all the same, whole, with a
// plain rename under the lock; any other failure of that rename is told with
// the store's name and leaves no store.
TEST_F(StoreFiles, ANewStoreIsMadeWhereTheSystemRefusesTheRenameThatReplacesNothing)
{
    struct Case
    {
        int refusal;
        bool made;
    };
    const Case cases[] = {{EINVAL, true}, {ENOSYS, true}, {EPERM, true}, {EXDEV, false}, {EACCES, false}};
    for (const Case& c : cases) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        int tries = 0;
        Service::StoreOpenOptions options;
        options.renameNoReplace = [&](const char*, const char*) {
            ++tries;
            errno = c.refusal;
            return -1;
        };
        std::unique_ptr<Service::Store> store;
        const Common::Error error = Service::Store::Open(path, options, store);
        const std::string refusal = strerrorname_np(c.refusal);
        EXPECT_EQ(tries, 1) << refusal;
        if (!c.made) {
            EXPECT_THAT(error,
                        AllOf(ErrorIs(Service::kStoreFailed),
                              HasTextThat(::testing::StrEq("DML store: " + path + ": cannot be made")),
                              Testing::HasPosixCause(c.refusal)))
                << refusal;
            EXPECT_FALSE(std::filesystem::exists(path)) << refusal;
            continue;
        }
        ASSERT_THAT(error, IsSuccessError()) << refusal;
        EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("k"), B("b")); }),
                    IsSuccessError())
            << refusal;
        store.reset();
        EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(path), 1) << refusal;
        EXPECT_FALSE(std::filesystem::exists(path + ".new")) << refusal;
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << refusal;
    }
}

// What a first opening of an earlier build left when it was killed (an empty
// store file, the journal of its switch to WAL): the next opening makes a
// whole store there and leaves no journal, and another SQLite program finds
// every object it took.
TEST_F(StoreFiles, WhatAnEarlierBuildsKilledFirstOpeningLeftBecomesAStoreWithoutAJournal)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> emptyFiles;
        bool switchJournal;
    };
    const Case cases[] = {
        {"an empty store file", {""}, false},
        {"an empty store file and the journal of its switch", {""}, true},
        {"an empty store file, the journal of its switch and empty companions", {"", "-wal", "-shm"}, true},
    };
    for (const Case& c : cases) {
        const Testing::TemporaryFolder folder("store_test");
        const std::string path = folder.PathOf("objects.db");
        for (const char* suffix : c.emptyFiles)
            std::ofstream{path + suffix};
        if (c.switchJournal)
            std::ofstream(path + "-journal", std::ios::binary) << ServiceTesting::Journal(4096, 0, {});
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            ASSERT_EQ(chmod(entry.path().c_str(), 0600), 0);

        InsertAndClose(path, 3);
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << c.what;
        EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(path), 3) << c.what;
    }
}

// A check that fails once SQLite opened the store (here a -wal that gained
// a second name meanwhile) leaves the store as it lay: closing the writer
// then writes nothing of the -wal into the store file.
TEST_F(StoreFiles, AStoreRefusedAfterSQLiteOpenedItIsLeftAsItLay)
{
    const std::string path = Store();
    MakeStore(path);
    ServiceTesting::KillWhereTold([&](const std::function<void()>& dieHere) {
        std::unique_ptr<Service::Store> store;
        if (Service::Store::Open(path, store).IsSuccess() &&
            store
                ->Run(Service::Store::Mode::Write,
                      [](Service::Transaction& t) { return t.Insert(kDml, B("in the wal"), B("b")); })
                .IsSuccess())
            dieHere();
    });
    const std::string storeBytes = Contents(path);
    const std::string walBytes = Contents(path + "-wal");
    ASSERT_FALSE(walBytes.empty());

    Service::StoreOpenOptions options = Collecting();
    options.openingStep = [&](int step) {
        if (step == 9) {
            ASSERT_EQ(link((path + "-wal").c_str(), PathOf("elsewhere").c_str()), 0);
        }
    };
    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::Store::Open(path, options, store),
                AllOf(ErrorIs(FileErrors::kAccessDenied),
                      HasTextThat(::testing::StrEq("DML store: " + path +
                                                   "-wal: a file with more than one name (a hard link)"))));
    EXPECT_EQ(Contents(path), storeBytes);
    EXPECT_EQ(Contents(path + "-wal"), walBytes);
}

// Whether another process finds a POSIX lock on any byte of `path`.
bool LockedByThisProcess(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock query
        {
        };
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &query) < 0)
            _exit(2);
        _exit(query.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        ADD_FAILURE() << "cannot look at the locks of " << path;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// SQLite's POSIX locks belong to the process: closing any descriptor of a
// file drops every one the process holds on it. The checks of a second
// opening must not take away the first connection's.
TEST_F(StoreFiles, TheChecksOfASecondOpeningLeaveTheLocksOfTheFirstInPlace)
{
    MakeStore(Store());
    std::unique_ptr<Service::Store> first;
    ASSERT_THAT(Service::Store::Open(Store(), first), IsSuccessError());
    ASSERT_TRUE(LockedByThisProcess(Store() + "-shm"));
    // Modes to change, so that the checks go all the way.
    for (const char* suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(chmod((Store() + suffix).c_str(), 0644), 0);
    std::unique_ptr<Service::Store> second;
    ASSERT_THAT(Service::Store::Open(Store(), Collecting(), second), IsSuccessError());
    ASSERT_EQ(m_notices.size(), 3u);
    EXPECT_TRUE(LockedByThisProcess(Store() + "-shm"));
}

// A read transaction holds a lock on the store file itself: the looks at its
// first bytes and at its -wal before a second opening must leave it there,
// and the locks on the -shm file too.
TEST_F(StoreFiles, TheLookAtTheFirstBytesLeavesTheLockOfAReadInPlace)
{
    MakeStore(Store());
    std::unique_ptr<Service::Store> first;
    ASSERT_THAT(Service::Store::Open(Store(), first), IsSuccessError());
    ASSERT_THAT(first->Run(Service::Store::Mode::Read,
                           [&](Service::Transaction& t) {
                               Service::StoredObject object;
                               bool found = false;
                               Common::Error error = t.Get(kDml, B("k"), found, object);
                               EXPECT_TRUE(found);
                               EXPECT_TRUE(LockedByThisProcess(Store()));
                               std::unique_ptr<Service::Store> second;
                               EXPECT_THAT(Service::Store::Open(Store(), second), IsSuccessError());
                               EXPECT_TRUE(LockedByThisProcess(Store()));
                               EXPECT_TRUE(LockedByThisProcess(Store() + "-shm"));
                               return error;
                           }),
                IsSuccessError());
}

// Removal by a filter, and where a run of removals by one filter resumes.

// The bodies of the objects of kDml in `store`, in order, as a read sees
// them; "(failed)" when the read fails.
std::vector<std::string> BodiesRead(Service::Store& store)
{
    std::vector<Service::StoredObject> objects;
    if (!store
             .Run(Service::Store::Mode::Read,
                  [&](Service::Transaction& t) { return t.List(kDml, {}, Service::kNoLimit, objects); })
             .IsSuccess())
        return {"(failed)"};
    std::vector<std::string> bodies;
    for (const Service::StoredObject& object : objects)
        bodies.emplace_back(object.body.begin(), object.body.end());
    return bodies;
}

// Inserts objects "O1".. of kDml with `body` into `store`.
void InsertBodies(Service::Store& store, int count, const std::string& body)
{
    for (int i = 1; i <= count; ++i) {
        ASSERT_THAT(
            store.Run(Service::Store::Mode::Write,
                      [&](Service::Transaction& t) { return t.Insert(kDml, B("O" + std::to_string(i)), B(body)); }),
            IsSuccessError());
    }
}

// A store whose folder its owner renames after the opening (to keep a copy),
// with another store put at the old name: every later read, on a reader the
// store opens only then, and every write reach the store's own objects in
// its folder under the new name; the other store is left as it was.
TEST_F(StoreFiles, AStoreWhoseFolderIsRenamedAndReplacedReadsAndWritesOnlyItsOwnObjects)
{
    ServiceTesting::MakeFolderOf(PathOf("sticky"), 01777, 0);
    const std::string folder = PathOf("sticky/svc");
    ServiceTesting::MakeFolderOf(folder, 0700, 0);
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(folder + "/objects.db", store), IsSuccessError());
    InsertBodies(*store, 4, "keep");

    ASSERT_EQ(rename(folder.c_str(), (folder + ".bak").c_str()), 0);
    ServiceTesting::MakeFolderOf(folder, 0700, 0);
    {
        std::unique_ptr<Service::Store> other;
        ASSERT_THAT(Service::Store::Open(folder + "/objects.db", other), IsSuccessError());
        InsertBodies(*other, 3, "junk");
    }

    EXPECT_THAT(BodiesRead(*store), ElementsAre("keep", "keep", "keep", "keep"));
    // An update by the keys a read selected: none is "junk" in this store.
    std::vector<std::string> selected;
    for (int i = 1; i <= 4; ++i) {
        bool found = false;
        Service::StoredObject object;
        ASSERT_THAT(
            store->Run(Service::Store::Mode::Read,
                       [&](Service::Transaction& t) { return t.Get(kDml, B("O" + std::to_string(i)), found, object); }),
            IsSuccessError());
        if (found && std::string(object.body.begin(), object.body.end()) == "junk")
            selected.push_back("O" + std::to_string(i));
    }
    EXPECT_THAT(selected, ::testing::IsEmpty());
    ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                           [](Service::Transaction& t) { return t.Insert(kDml, B("O5"), B("keep")); }),
                IsSuccessError());
    store.reset();

    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + ".bak/objects.db"), 5);
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + "/objects.db"), 3);
}

// The opening's folder renamed at its first step after the walk, and another
// account's folder open to all put at its name: the opening goes on in the
// folder it judged, under its new name, and makes nothing in the other.
TEST_F(StoreFiles, AnOpeningWhoseFolderIsRenamedAfterTheWalkMakesTheStoreInTheFolderItJudged)
{
    ServiceTesting::MakeFolderOf(PathOf("sticky"), 01777, 0);
    const std::string folder = PathOf("sticky/svc");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing store" : "a new store");
        ServiceTesting::MakeFolderOf(folder, 0700, 0);
        if (existing)
            MakeStore(folder + "/objects.db");
        Service::StoreOpenOptions options;
        options.openingStep = [&](int step) {
            if (step == 1) {
                ASSERT_EQ(rename(folder.c_str(), (folder + ".bak").c_str()), 0);
                ServiceTesting::MakeFolderOf(folder, 0777, 65534);
            }
        };
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(folder + "/objects.db", options, store), IsSuccessError());
        InsertBodies(*store, 2, "keep");
        const std::vector<std::string> expected = existing ? std::vector<std::string>{"b", "keep", "keep"}
                                                           : std::vector<std::string>{"keep", "keep"};
        EXPECT_EQ(BodiesRead(*store), expected);
        store.reset();
        EXPECT_THAT(ServiceTesting::Tree(folder), ::testing::IsEmpty());
        EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + ".bak/objects.db"), existing ? 3 : 2);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder + ".bak");
    }
}

// A store named like another's new store ("<store>.new", the name earlier
// builds made a new store under) keeps every object it took when the other
// store is made beside it while it is open: an opening makes a new store in
// a folder of its own, and removes nothing it did not make.
TEST_F(StoreFiles, AStoreNamedLikeAnothersNewStoreKeepsItsObjectsWhenTheOtherIsMade)
{
    const std::string prepared = PathOf("objects.db.new");
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(prepared, store), IsSuccessError());
    InsertBodies(*store, 3, "N");
    {
        std::unique_ptr<Service::Store> other;
        ASSERT_THAT(Service::Store::Open(Store(), other), IsSuccessError());
    }
    ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                           [](Service::Transaction& t) {
                               Common::Error error = t.Insert(kDml, B("N4"), B("N"));
                               return error.IsSuccess() ? t.Insert(kDml, B("N5"), B("N")) : error;
                           }),
                IsSuccessError());
    store.reset();
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(prepared), 5);
}

// What an opening killed while it made a new store left, its own folder,
// goes at the next opening of that store; a file or a folder of the same
// kind of name that holds anything else stays as it is, and a store is
// never opened in such a folder.
TEST_F(StoreFiles, OnlyWhatAnOpeningLeftInAFolderOfItsOwnIsRemoved)
{
    const std::string leftover = PathOf("objects.db.opening-0123456789ab");
    ASSERT_EQ(mkdir(leftover.c_str(), 0700), 0);
    std::ofstream(leftover + "/objects.db") << "half";
    std::ofstream{leftover + "/objects.db-journal"};
    const std::string holding = PathOf("objects.db.opening-ba9876543210");
    ASSERT_EQ(mkdir(holding.c_str(), 0700), 0);
    std::ofstream(holding + "/notes") << "mine";
    std::ofstream(PathOf("objects.db.opening-aaaaaaaaaaaa")) << "a file";
    std::ofstream(PathOf("other.db.opening-bbbbbbbbbbbb")) << "another store's name";

    // Folders only named like an opening's: the prefix alone, 12 characters
    // that are not lowercase hexadecimal digits, one digit too many. What
    // they hold under a store's name is the user's.
    const std::vector<std::string> userFolders = {"objects.db.opening-backup", "objects.db.opening-ghijklmnopqr",
                                                  "objects.db.opening-0123456789AB", "objects.db.opening-0123456789abc",
                                                  "objects.db.opening-"};
    for (const std::string& name : userFolders) {
        ASSERT_EQ(mkdir(PathOf(name).c_str(), 0700), 0);
        std::ofstream(PathOf(name + "/objects.db")) << "the user's " << name;
    }

    MakeStore(Store());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_THAT(ServiceTesting::Tree(holding), ElementsAre("notes file 0644"));
    for (const std::string& name : userFolders)
        EXPECT_EQ(Contents(PathOf(name + "/objects.db")), "the user's " + name) << name;
    EXPECT_EQ(Contents(PathOf("objects.db.opening-aaaaaaaaaaaa")), "a file");
    EXPECT_EQ(Contents(PathOf("other.db.opening-bbbbbbbbbbbb")), "another store's name");

    std::unique_ptr<Service::Store> store;
    EXPECT_THAT(Service::Store::Open(holding + "/objects.db", store),
                AllOf(ErrorIs(FileErrors::kAccessDenied), HasTextThat(::testing::HasSubstr(".opening-"))));
    EXPECT_THAT(ServiceTesting::Tree(holding), ElementsAre("notes file 0644"));
}

// A store whose files are removed or replaced while it is open: the next
// write and every read after it fail with a text naming the file, what
// happened and what to do, and nothing of the store reaches the file that
// came to its name. Each row changes the store's folder after two objects
// were written (and, where told, read: the pool then holds a reader).
TEST_F(StoreFiles, AStoreWhoseFilesAreRemovedOrReplacedAnswersNoWriteAndNoRead)
{
    struct Row
    {
        const char* name;
        bool readBefore;
        // Changes the folder `folder` of the open store; returns the objects
        // the file at the store's name holds then (-1: no file there).
        std::function<int64_t(const std::string& folder)> change;
        const char* happened;
        bool asRoot; // of another account's file, made by root
    };
    // Makes a store with `count` objects in `path`, closed, owned by `owner`.
    const auto otherStore = [](const std::string& path, int count, uid_t owner) {
        std::unique_ptr<Service::Store> other;
        EXPECT_THAT(Service::Store::Open(path, other), IsSuccessError());
        for (int i = 0; i < count; ++i) {
            EXPECT_THAT(other->Run(Service::Store::Mode::Write,
                                   [&](Service::Transaction& t) {
                                       return t.Insert(kDml, B("X" + std::to_string(i)), B("other's"));
                                   }),
                        IsSuccessError());
        }
        other.reset();
        std::filesystem::remove(path + ".lock");
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    };
    const Row rows[] = {
        {"the folder removed, no reader open yet", false,
         [](const std::string& folder) {
             std::filesystem::remove_all(folder);
             return int64_t{-1};
         },
         "was removed", false},
        {"the folder removed after a read", true,
         [](const std::string& folder) {
             std::filesystem::remove_all(folder);
             return int64_t{-1};
         },
         "was removed", false},
        {"the store's files removed", true,
         [](const std::string& folder) {
             for (const char* suffix : {"", "-wal", "-shm", ".lock"})
                 std::filesystem::remove(folder + "/objects.db" + suffix);
             return int64_t{-1};
         },
         "was removed", false},
        {"another store moved to the store's name", true,
         [&](const std::string& folder) {
             otherStore(folder + "/other.db", 400, 0);
             EXPECT_EQ(rename((folder + "/other.db").c_str(), (folder + "/objects.db").c_str()), 0);
             return int64_t{400};
         },
         "was replaced", false},
        {"the folder opened to all, another account's store moved to the store's name", true,
         [&](const std::string& folder) {
             EXPECT_EQ(chmod(m_dir.c_str(), 0755), 0); // the other account reaches the store's folder
             EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
             const std::string elsewhere = PathOf("nobody");
             ServiceTesting::MakeFolderOf(elsewhere, 0700, 0);
             otherStore(elsewhere + "/objects.db", 12, 65534);
             EXPECT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
             EXPECT_EQ(ServiceTesting::RunAs(65534,
                                             [&] {
                                                 return std::to_string(rename((elsewhere + "/objects.db").c_str(),
                                                                              (folder + "/objects.db").c_str()));
                                             }),
                       "0");
             return int64_t{12};
         },
         "was replaced", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asRoot && geteuid() != 0) {
            std::cout << "skipped (needs root for another account): " << row.name << "\n";
            continue;
        }
        const std::string folder = PathOf("svc");
        ServiceTesting::MakeFolderOf(folder, 0700, geteuid());
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(folder + "/objects.db", store), IsSuccessError());
        InsertBodies(*store, 2, "mine");
        if (row.readBefore) {
            EXPECT_THAT(BodiesRead(*store), ElementsAre("mine", "mine"));
        }

        const int64_t atTheName = row.change(folder);
        const auto isLost = AllOf(
            ErrorIs(Service::kStoreFailed),
            HasTextThat(AllOf(::testing::HasSubstr(folder + "/objects.db"), ::testing::HasSubstr(row.happened),
                              ::testing::HasSubstr("estart the service (on the local road, run the command again)"))));
        for (int i = 0; i < 2; ++i) { // the first finds it, the second is told so
            EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                                   [&](Service::Transaction& t) {
                                       return t.Insert(kDml, B("N" + std::to_string(i)), B("mine"));
                                   }),
                        isLost);
        }
        std::vector<Service::StoredObject> read;
        EXPECT_THAT(store->Run(Service::Store::Mode::Read,
                               [&](Service::Transaction& t) { return t.List(kDml, {}, Service::kNoLimit, read); }),
                    isLost);
        EXPECT_THAT(read, ::testing::IsEmpty());
        store.reset();

        if (atTheName < 0) {
            EXPECT_FALSE(std::filesystem::exists(folder + "/objects.db"));
        } else {
            // The file at the name is the other store, whole, with nothing of ours.
            EXPECT_FALSE(std::filesystem::exists(folder + "/objects.db-wal"));
            EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + "/objects.db"), atTheName);
        }
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(PathOf("nobody"));
    }
}

// A store whose folder is renamed while it is open (to keep a copy) is
// still its own: it serves on, its file at its name in the folder it judged.
TEST_F(StoreFiles, AStoreWhoseFolderIsRenamedStillAnswersWrites)
{
    const std::string folder = PathOf("svc");
    ServiceTesting::MakeFolderOf(folder, 0700, geteuid());
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(folder + "/objects.db", store), IsSuccessError());
    InsertBodies(*store, 2, "mine");
    ASSERT_EQ(rename(folder.c_str(), (folder + ".bak").c_str()), 0);
    EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                           [](Service::Transaction& t) { return t.Insert(kDml, B("N"), B("mine")); }),
                IsSuccessError());
    EXPECT_THAT(BodiesRead(*store), ElementsAre("mine", "mine", "mine"));
    store.reset();
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + ".bak/objects.db"), 3);
}

// The largest names a store may have: one that can be made opens again; a
// longer one is refused before anything is made, naming it and its limit.
TEST_F(StoreFiles, AStoresNameLeavesRoomForTheNamesMadeBesideIt)
{
    constexpr size_t kMost = 234; // 255 less ".opening-" and 12 digits
    for (const size_t length :
         {kMost - 1, kMost, kMost + 1, size_t{240}, size_t{249}, size_t{250}, size_t{255}, size_t{256}}) {
        SCOPED_TRACE(length);
        const std::string folder = PathOf("svc");
        ServiceTesting::MakeFolderOf(folder, 0700, geteuid());
        const std::string path = folder + "/" + std::string(length, 'n');
        for (int opening = 0; opening < 2; ++opening) {
            std::unique_ptr<Service::Store> store;
            const Common::Error error = Service::Store::Open(path, store);
            if (length <= kMost) {
                ASSERT_THAT(error, IsSuccessError());
                EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                                       [&](Service::Transaction& t) {
                                           return t.Insert(kDml, B("k" + std::to_string(opening)), B("b"));
                                       }),
                            IsSuccessError());
            } else {
                EXPECT_THAT(
                    error,
                    AllOf(ErrorIs(Service::kStoreFailed),
                          HasTextThat(AllOf(::testing::HasSubstr(path + " has " + std::to_string(length) + " bytes"),
                                            ::testing::HasSubstr("the " + std::to_string(kMost) +
                                                                 " bytes a store's name may have")))));
                EXPECT_THAT(ServiceTesting::Tree(folder), ::testing::IsEmpty());
            }
        }
        if (length <= kMost) {
            EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(path), 2);
        }
        std::filesystem::remove_all(folder);
    }
}

// A store with an object of 400,000 bytes and 400 of 2 KB, then the large
// one updated in place and the small ones deleted by their filter: SQLite's
// statement journal of each request grows beyond the 64 KiB it keeps in
// memory. Returns the first failure, else success.
Common::Error LargeUpdateAndDeleteOfMany(Service::Store& store)
{
    const std::string small(2048, 's');
    Common::Error error = store.Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
        Common::Error failure = t.Insert(kDml, B("large"), B(std::string(400000, 'a')));
        for (int i = 0; failure.IsSuccess() && i < 400; ++i)
            failure = t.Insert(kDml, B("s" + std::to_string(i)), B(small));
        return failure;
    });
    if (error.IsSuccess()) {
        error = store.Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
            return t.Replace(kDml, B("large"), B("large"), B(std::string(400000, 'b')));
        });
    }
    const Service::BodyFilter smallOnes = [](Ipc::ByteView body, bool& selected) {
        selected = body.size() == 2048;
        return Common::Success;
    };
    size_t removed = 0;
    if (error.IsSuccess()) {
        error = store.Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
            return t.RemoveSelected(kDml, smallOnes, B("small"), Service::kNoLimit, removed);
        });
    }
    if (error.IsSuccess() && removed != 400)
        error = Service::MakeStoreFailure("not all 400 removed", Common::Location{});
    return error;
}

// SQLite's temporary folder is a tmpfs of 64 KiB that another account
// filled (in a mount namespace of a child, as root): a large update and a
// delete of many objects still succeed, as nothing of theirs goes there.
TEST_F(StoreFiles, ALargeUpdateAndADeleteOfManySucceedWithTheTemporaryFolderFull)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a full file system of its own needs root";
    const std::string temporary = PathOf("tmp");
    ASSERT_EQ(mkdir(temporary.c_str(), 0777), 0);
    const std::string folder = PathOf("svc");
    ServiceTesting::MakeFolderOf(folder, 0700, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", temporary.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        const int fill = open((temporary + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(4096, 'f');
        while (fill >= 0 && write(fill, block.data(), block.size()) > 0) {}
        close(fill);
        sqlite3_temp_directory = sqlite3_mprintf("%s", temporary.c_str());
        std::unique_ptr<Service::Store> store;
        Common::Error error = Service::Store::Open(folder + "/objects.db", store);
        if (error.IsSuccess())
            error = LargeUpdateAndDeleteOfMany(*store);
        if (!error.IsSuccess())
            std::cerr << "in the child: " << Common::ToUtf8(error.GetText().c_str()) << "\n";
        _exit(error.IsSuccess() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ServiceTesting::CountWithPlainSQLite(folder + "/objects.db"), 1);
}

// What SQLite writes beside its files for a large update and a delete of
// many objects (a statement journal beyond the 64 KiB it keeps in memory)
// goes into the store's folder, gone from it at once, never into SQLite's
// temporary folder: another account may fill that one, or choose it.
TEST_F(StoreFiles, SQLitesTemporaryFilesLieInTheStoresFolderOnly)
{
    const std::string temporary = PathOf("tmp");
    ASSERT_EQ(mkdir(temporary.c_str(), 0777), 0);
    const std::string folder = PathOf("svc");
    ServiceTesting::MakeFolderOf(folder, 0700, geteuid());
    // Every file made in either folder, by inotify: the temporary ones are
    // removed again at once.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int temporaryWatch = inotify_add_watch(watch, temporary.c_str(), IN_CREATE);
    const int folderWatch = inotify_add_watch(watch, folder.c_str(), IN_CREATE);
    ASSERT_GE(temporaryWatch, 0);
    ASSERT_GE(folderWatch, 0);
    char* const kept = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", temporary.c_str());

    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(folder + "/objects.db", store), IsSuccessError());
    EXPECT_THAT(LargeUpdateAndDeleteOfMany(*store), IsSuccessError());
    EXPECT_THAT(BodiesRead(*store), ElementsAre(std::string(400000, 'b')));
    store.reset();

    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = kept;
    std::vector<std::string> inTemporary, inFolder;
    alignas(inotify_event) char events[65536];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            (event->wd == temporaryWatch ? inTemporary : inFolder).push_back(event->len ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    EXPECT_THAT(inTemporary, ::testing::IsEmpty());
    EXPECT_THAT(inFolder, ::testing::Contains(::testing::StartsWith(Service::kTemporaryFilePrefix)));
    EXPECT_THAT(ServiceTesting::Tree(folder),
                ::testing::Each(::testing::Not(::testing::StartsWith(Service::kTemporaryFilePrefix))));
}

class ObjectRemoval : public ObjectStore
{
protected:
    // Objects k0..k<count-1>; those in `selected` get the body "yes", the others "no".
    void Fill(int count, const std::set<int>& selected)
    {
        ASSERT_THAT(Write([&](Service::Transaction& t) {
                        Common::Error error;
                        for (int i = 0; error.IsSuccess() && i < count; ++i)
                            error = t.Insert(kDml, B("k" + std::to_string(i)), B(selected.count(i) ? "yes" : "no"));
                        return error;
                    }),
                    IsSuccessError());
    }

    // Removes up to `limit` "yes" objects; counts the bodies the filter read.
    Common::Error RemoveYes(size_t limit, size_t& removed, Service::Store* store = nullptr)
    {
        return (store ? store : m_store.get())->Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
            return t.RemoveSelected(kDml, m_yes, B("yes"), limit, removed);
        });
    }

    size_t m_reads = 0;
    const Service::BodyFilter m_yes = [this](Ipc::ByteView body, bool& selected) {
        ++m_reads;
        selected = std::string(body.begin(), body.end()) == "yes";
        return Common::Success;
    };
};

TEST_F(ObjectRemoval, RemovesTheFirstSelectedUpToTheLimitInOrder)
{
    Fill(10, {1, 2, 5, 8, 9});
    struct Step
    {
        size_t limit;
        size_t removed;
        std::vector<std::string> left;
    };
    const Step steps[] = {
        {0, 0, {"k0=no", "k1=yes", "k2=yes", "k3=no", "k4=no", "k5=yes", "k6=no", "k7=no", "k8=yes", "k9=yes"}},
        {2, 2, {"k0=no", "k3=no", "k4=no", "k5=yes", "k6=no", "k7=no", "k8=yes", "k9=yes"}},
        {1, 1, {"k0=no", "k3=no", "k4=no", "k6=no", "k7=no", "k8=yes", "k9=yes"}},
        {Service::kNoLimit, 2, {"k0=no", "k3=no", "k4=no", "k6=no", "k7=no"}},
        {5, 0, {"k0=no", "k3=no", "k4=no", "k6=no", "k7=no"}},
    };
    for (const Step& step : steps) {
        size_t removed = 99;
        ASSERT_THAT(RemoveYes(step.limit, removed), IsSuccessError());
        EXPECT_EQ(removed, step.removed) << "limit " << step.limit;
        EXPECT_EQ(Contents(), step.left) << "limit " << step.limit;
    }
    size_t removed = 0;
    EXPECT_THAT(
        m_store->Run(Service::Store::Mode::Read,
                     [&](Service::Transaction& t) { return t.RemoveSelected(kDml, m_yes, B("yes"), 1, removed); }),
        ErrorIs(Service::kStoreFailed));
}

TEST_F(ObjectRemoval, BatchesReadEachObjectOnceWhenTheMatchesLieLate)
{
    constexpr int kObjects = 1000;
    std::set<int> late;
    for (int i = 900; i < kObjects; ++i)
        late.insert(i);
    Fill(kObjects, late);
    size_t total = 0;
    int batches = 0;
    for (size_t removed = 1; removed != 0; ++batches) {
        ASSERT_THAT(RemoveYes(10, removed), IsSuccessError());
        total += removed;
    }
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(batches, 11);
    EXPECT_LE(m_reads, static_cast<size_t>(kObjects)); // each body once: no batch reads the 900 again
    EXPECT_EQ(Contents().size(), 900u);
}

Common::Error WriteOn(Service::Store& store, const Service::Store::Work& work)
{
    return store.Run(Service::Store::Mode::Write, work);
}

// The same through a second Store on the file: another connection.
Common::Error WriteElsewhere(const std::string& path, const Service::Store::Work& work)
{
    std::unique_ptr<Service::Store> other;
    Common::Error error = Service::Store::Open(path, other);
    return error.IsSuccess() ? WriteOn(*other, work) : error;
}

TEST_F(ObjectRemoval, ObjectsThatMayNowBeSelectedBehindTheMarkAreFound)
{
    const Service::Store::Work replaceFirst = [](Service::Transaction& t) {
        return t.Replace(kDml, B("k0"), B("k0"), B("yes"));
    };
    const Service::Store::Work removeAndInsertFirst = [](Service::Transaction& t) {
        Common::Error error = t.Remove(kDml, B("k0"));
        return error.IsSuccess() ? t.Insert(kDml, B("k0"), B("yes")) : error;
    };
    struct Case
    {
        const char* what;
        std::function<Common::Error(Service::Store& store, const std::string& path)> change; // between two removals
    };
    const Case cases[] = {
        {"an object passed over is replaced by a selected one",
         [&](Service::Store& store, const std::string&) { return WriteOn(store, replaceFirst); }},
        {"another connection replaces one",
         [&](Service::Store&, const std::string& path) { return WriteElsewhere(path, replaceFirst); }},
        {"another connection removes and inserts again",
         [&](Service::Store&, const std::string& path) { return WriteElsewhere(path, removeAndInsertFirst); }},
        {"the same connection removes and inserts again",
         [&](Service::Store& store, const std::string&) { return WriteOn(store, removeAndInsertFirst); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_store.reset();
        ASSERT_NO_THROW(RemoveStoreFiles());
        Reopen();
        Fill(3, {1}); // k0=no k1=yes k2=no
        size_t removed = 0;
        ASSERT_THAT(RemoveYes(Service::kNoLimit, removed), IsSuccessError()); // passes all three, removes k1
        ASSERT_EQ(removed, 1u);
        ASSERT_THAT(c.change(*m_store, PathOf("objects.db")), IsSuccessError());
        ASSERT_THAT(RemoveYes(Service::kNoLimit, removed), IsSuccessError());
        EXPECT_EQ(removed, 1u);
        EXPECT_THAT(Contents(), ElementsAre("k2=no"));
    }
}

TEST_F(ObjectRemoval, ARemovalThatIsRolledBackLeavesNoMark)
{
    Fill(6, {0, 1, 2, 3, 4, 5});
    size_t removed = 0;
    EXPECT_THAT(Write([&](Service::Transaction& t) {
                    Common::Error error = t.RemoveSelected(kDml, m_yes, B("yes"), 3, removed);
                    EXPECT_THAT(error, IsSuccessError());
                    return Common::Error(0xFA0001, "the request fails after its removal", Common::NoLocation);
                }),
                ErrorIs(0xFA0001u));
    EXPECT_EQ(Contents().size(), 6u);
    ASSERT_THAT(RemoveYes(3, removed), IsSuccessError());
    EXPECT_EQ(removed, 3u);
    EXPECT_THAT(Contents(), ElementsAre("k3=yes", "k4=yes", "k5=yes"));
}

TEST_F(ObjectRemoval, MarksAreKeptPerServiceCodeAndFilterName)
{
    Fill(4, {0, 1, 2, 3});
    ASSERT_THAT(Insert(kHub, "h", "yes"), IsSuccessError());
    size_t removed = 0;
    ASSERT_THAT(RemoveYes(2, removed), IsSuccessError());
    ASSERT_THAT(Write([&](Service::Transaction& t) { return t.RemoveSelected(kHub, m_yes, B("yes"), 5, removed); }),
                IsSuccessError());
    EXPECT_EQ(removed, 1u);
    // Another name for a filter that selects every object starts from the first.
    const Service::BodyFilter any = [](Ipc::ByteView, bool& selected) {
        selected = true;
        return Common::Success;
    };
    ASSERT_THAT(Write([&](Service::Transaction& t) { return t.RemoveSelected(kDml, any, B("any"), 1, removed); }),
                IsSuccessError());
    EXPECT_THAT(Contents(), ElementsAre("k3=yes"));
}

// Group commit and reads beside writes.

class ObjectStoreThreads : public ObjectStore
{
protected:
    // Runs a write on a thread of its own that holds its transaction open
    // until Release; returns once the work is inside it.
    void HoldWriter(const std::string& key)
    {
        std::promise<void> inside;
        m_holder = std::thread([this, key, &inside] {
            EXPECT_THAT(Write([&](Service::Transaction& t) {
                            Common::Error error = t.Insert(kDml, B(key), B("held"));
                            inside.set_value();
                            m_gate.wait();
                            return error;
                        }),
                        IsSuccessError());
        });
        inside.get_future().wait();
    }
    void Release()
    {
        m_open.set_value();
        m_holder.join();
    }
    // Waits until `count` writes are accepted and unanswered; false after 30 s.
    bool AwaitPendingWrites(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_store->PendingWrites() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::promise<void> m_open;
    std::shared_future<void> m_gate = m_open.get_future().share();
    std::thread m_holder;
};

TEST_F(ObjectStoreThreads, WritesThatComeDuringATransactionShareTheNextOneEachWithItsOwnOutcome)
{
    HoldWriter("first");
    enum class Kind
    {
        Succeeds,
        Fails,
        Throws
    };
    const Kind kinds[] = {Kind::Succeeds, Kind::Fails, Kind::Succeeds, Kind::Throws, Kind::Succeeds, Kind::Fails};
    constexpr size_t kWrites = std::size(kinds);
    std::vector<std::thread::id> ranOn(kWrites);
    std::vector<Common::Error> results(kWrites);
    std::vector<bool> thrown(kWrites, false);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < kWrites; ++i)
        writers.emplace_back([&, i] {
            const std::string key = "w" + std::to_string(i);
            try {
                results[i] = Write([&](Service::Transaction& t) -> Common::Error {
                    ranOn[i] = std::this_thread::get_id();
                    Common::Error error = t.Insert(kDml, B(key), B("body"));
                    if (kinds[i] == Kind::Throws)
                        throw std::runtime_error("work failed");
                    if (kinds[i] == Kind::Fails)
                        return Common::Error(0xFA0001, "refused after its insert", Common::NoLocation);
                    return error;
                });
            } catch (const std::runtime_error&) {
                thrown[i] = true;
            }
        });
    ASSERT_TRUE(AwaitPendingWrites(kWrites + 1));
    Release();
    for (std::thread& writer : writers)
        writer.join();

    for (size_t i = 0; i < kWrites; ++i) {
        EXPECT_EQ(ranOn[i], ranOn[0]) << "write " << i << " ran in a transaction of its own";
        EXPECT_EQ(thrown[i], kinds[i] == Kind::Throws) << i;
        if (kinds[i] == Kind::Fails) {
            EXPECT_THAT(results[i], ErrorIs(0xFA0001u)) << i;
        } else if (kinds[i] == Kind::Succeeds) {
            EXPECT_THAT(results[i], IsSuccessError()) << i;
        }
    }
    EXPECT_THAT(Contents(), ::testing::UnorderedElementsAre("first=held", "w0=body", "w2=body", "w4=body"));
    EXPECT_EQ(m_store->PendingWrites(), 0u);
}

TEST_F(ObjectStoreThreads, AReadAnswersWithTheCommittedStateWhileAWriteHoldsItsTransaction)
{
    ASSERT_THAT(Insert(kDml, "old", "1"), IsSuccessError());
    HoldWriter("new");
    auto read = std::async(std::launch::async, [this] { return Contents(); });
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    Release();
    ASSERT_TRUE(answered) << "the read waited for the write";
    EXPECT_THAT(read.get(), ElementsAre("old=1"));
    EXPECT_THAT(Contents(), ElementsAre("old=1", "new=held"));
}

TEST_F(ObjectStoreThreads, ManyWritersAndReadersAtOnceLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_THAT(Insert(kDml, key, "b"), IsSuccessError());
                bool found = false;
                Service::StoredObject object;
                EXPECT_THAT(m_store->Run(Service::Store::Mode::Read,
                                         [&](Service::Transaction& r) { return r.Get(kDml, B(key), found, object); }),
                            IsSuccessError());
                EXPECT_TRUE(found) << key << " was answered before it could be read";
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Contents().size(), static_cast<size_t>(kThreads * kEach));
}

} // namespace
