// Several processes on one store file: forked children, started together
// through a pipe, and children killed in the middle of a write transaction or
// with committed writes not yet checkpointed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"

namespace {

using ServiceTesting::B;
using Testing::IsSuccessError;

constexpr int32_t kDml = 46;

class StoreProcesses : public ServiceTesting::MemoryFolder
{
protected:
    uint64_t CountObjects()
    {
        std::unique_ptr<Service::Store> store;
        EXPECT_THAT(Service::Store::Open(PathOf("objects.db"), store), IsSuccessError());
        uint64_t count = 0;
        if (store) {
            EXPECT_THAT(store->Run(Service::Store::Mode::Read,
                                   [&](Service::Transaction& t) { return t.Count(kDml, {}, count); }),
                        IsSuccessError());
        }
        return count;
    }
};

// Waits for the start pipe to close, then inserts `count` objects named
// after `prefix`, one transaction each. Exit status 0 when all went in.
[[noreturn]] void InsertInChild(int startPipe, const std::string& path, const std::string& prefix, int count)
{
    char byte;
    while (read(startPipe, &byte, 1) < 0 && errno == EINTR) {}
    std::unique_ptr<Service::Store> store;
    if (!Service::Store::Open(path, store).IsSuccess())
        _exit(10);
    for (int i = 0; i < count; ++i) {
        const std::string key = prefix + std::to_string(i);
        if (!store
                 ->Run(Service::Store::Mode::Write,
                       [&](Service::Transaction& t) { return t.Insert(kDml, B(key), B("body of " + key)); })
                 .IsSuccess())
            _exit(11);
    }
    _exit(0);
}

TEST_F(StoreProcesses, TwoProcessesInsertingAtOnceEndWithAllTheirObjects)
{
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (const char* prefix : {"first-", "second-"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(start[1]);
            InsertInChild(start[0], PathOf("objects.db"), prefix, 200);
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]); // both start now, on a store neither has created yet
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(CountObjects(), 400u);
}

TEST_F(StoreProcesses, ProcessKilledInTheMiddleOfAWriteLeavesThePreviousState)
{
    {
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(PathOf("objects.db"), store), IsSuccessError());
        ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) { return t.Insert(kDml, B("before"), B("1")); }),
                    IsSuccessError());
    }
    ServiceTesting::KillWhereTold([this](const std::function<void()>& dieHere) {
        std::unique_ptr<Service::Store> store;
        if (!Service::Store::Open(PathOf("objects.db"), store).IsSuccess())
            return;
        (void)store->Run(Service::Store::Mode::Write, [&](Service::Transaction& t) {
            for (int i = 0; i < 500; ++i)
                (void)t.Insert(kDml, B("during-" + std::to_string(i)), B(std::string(2000, 'x')));
            (void)t.Remove(kDml, B("before"));
            dieHere(); // with the transaction open
            return Common::Success;
        });
    });

    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(PathOf("objects.db"), store), IsSuccessError());
    std::vector<Service::StoredObject> objects;
    ASSERT_THAT(store->Run(Service::Store::Mode::Read,
                           [&](Service::Transaction& t) { return t.List(kDml, {}, Service::kNoLimit, objects); }),
                IsSuccessError());
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].key, B("before"));
    // And it takes writes again.
    EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                           [](Service::Transaction& t) { return t.Insert(kDml, B("after"), B("2")); }),
                IsSuccessError());
}

// A store whose process was killed with committed writes in its -wal alone,
// before the first checkpoint (the main file holding the new store this
// build made, or, made by an earlier build, its header still without the
// store's version) or after some: every committed object is there when it is
// opened again.
TEST_F(StoreProcesses, AStoreKilledWithCommittedWritesInItsWalOpensWithThemAll)
{
    struct Case
    {
        const char* what;
        int objects;
        size_t bodySize;
        uint8_t mainFileVersion;   // the last byte of the user version in the main file's header
        bool earlierBuild = false; // made as an earlier build's first opening made a store: all in the -wal
    };
    const Case cases[] = {
        {"before the first checkpoint", 20, 100, 1},
        {"of an earlier build, before the first checkpoint", 20, 100, 0, true},
        {"after checkpoints", 12, size_t{1} << 20, 1}, // SQLite checkpoints once the -wal passes 1000 pages
    };
    for (const Case& c : cases) {
        const std::string path = PathOf(std::string(c.what) + ".db");
        std::unique_ptr<Service::Store> killed; // in the child, open until it is killed
        if (c.earlierBuild) {
            std::string sql = ServiceTesting::kEarlierBuildsFirstOpening;
            for (int i = 0; i < c.objects; ++i) {
                sql += "INSERT INTO objects(service_code, object_key, body) VALUES(46, CAST('key-" + std::to_string(i) +
                    "' AS BLOB), CAST('" + std::string(c.bodySize, static_cast<char>('a' + i)) + "' AS BLOB));";
            }
            std::ofstream{path};
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            ServiceTesting::RunAndKill(path, sql);
        } else {
            ServiceTesting::KillOnceDone([&] {
                bool written = Service::Store::Open(path, killed).IsSuccess();
                for (int i = 0; written && i < c.objects; ++i) {
                    written = killed
                                  ->Run(Service::Store::Mode::Write,
                                        [&](Service::Transaction& t) {
                                            return t.Insert(kDml, B("key-" + std::to_string(i)),
                                                            B(std::string(c.bodySize, static_cast<char>('a' + i))));
                                        })
                                  .IsSuccess();
                }
                return written;
            });
        }
        struct stat wal
        {
        };
        ASSERT_EQ(stat((path + "-wal").c_str(), &wal), 0) << c.what;
        ASSERT_GT(wal.st_size, 0) << c.what;
        std::ifstream main(path, std::ios::binary);
        std::string header(100, '\0');
        ASSERT_TRUE(main.read(header.data(), 100)) << c.what;
        ASSERT_EQ(static_cast<uint8_t>(header[63]), c.mainFileVersion) << c.what;

        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(path, store), IsSuccessError()) << c.what;
        std::vector<Service::StoredObject> objects;
        ASSERT_THAT(store->Run(Service::Store::Mode::Read,
                               [&](Service::Transaction& t) { return t.List(kDml, {}, Service::kNoLimit, objects); }),
                    IsSuccessError());
        ASSERT_EQ(objects.size(), static_cast<size_t>(c.objects)) << c.what;
        for (int i = 0; i < c.objects; ++i) {
            EXPECT_EQ(objects[i].key, B("key-" + std::to_string(i))) << c.what;
            EXPECT_EQ(objects[i].body, B(std::string(c.bodySize, static_cast<char>('a' + i)))) << c.what;
        }
    }
}

} // namespace
