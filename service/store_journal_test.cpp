/*
 * Tests JudgeJournal on journals built in memory and on one written by a real SQLite transaction,
 * and tests LookAtJournal on a FIFO, a symbolic link, a regular file and a missing name. Judge
 * passes the first min(size, 28) bytes and the full size, which are the same arguments
 * LookAtJournal derives from a file. Each case names what it stands for, so a failing expectation
 * reports which journal was misjudged.
 */
#include "service/store_journal.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "service/store_test_support.h"
#include "testing/temporary_folder.h"

namespace {

using Service::JournalVerdict;
using ServiceTesting::Contents;

JournalVerdict Judge(const std::string& journal)
{
    // A journal shorter than the header passes all of its bytes, for example 20 bytes for the
    // cut-short case.
    const size_t header = std::min(journal.size(), Service::kJournalHeaderSize);
    return Service::JudgeJournal(Ipc::ByteView(reinterpret_cast<const uint8_t*>(journal.data()), header),
                                 journal.size());
}

// The journal of a new store's switch to WAL: its header alone, no page
// records and the size 0 before the transaction.
std::string SwitchJournal()
{
    return ServiceTesting::Journal(4096, 0, {});
}

// The journal another program leaves when it is killed in the middle of a
// transaction that changed more pages than its cache holds.
std::string HotJournalOfAnotherProgram(const std::string& path)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE notes(text TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                           " FROM n WHERE i < 300) INSERT INTO notes SELECT hex(zeroblob(500)) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ServiceTesting::KillWhereTold([&](const std::function<void()>& dieHere) {
        sqlite3* killed = nullptr;
        // 300 rows of 1000 hex characters span far more than two cache pages, so the uncommitted
        // update spills changed pages to the database and leaves a hot journal when the program
        // dies at dieHere.
        if (sqlite3_open(path.c_str(), &killed) == SQLITE_OK &&
            sqlite3_exec(killed, "PRAGMA cache_size = 2; BEGIN; UPDATE notes SET text = replace(text, '0', '1');",
                         nullptr, nullptr, nullptr) == SQLITE_OK)
            dieHere();
    });
    // The journal is read after the killed transaction, while it is still on disk and hot.
    return Contents(path + "-journal");
}

TEST(StoreJournal, OnlyANewStoresSwitchToWalIsAHotJournalThatRollsNothingBack)
{
    const Testing::TemporaryFolder folder("store_journal_test");
    const std::string hot = HotJournalOfAnotherProgram(folder.PathOf("other.db"));
    // More than 512 bytes shows the journal holds page records beyond a header.
    ASSERT_GT(hot.size(), 512u);
    std::string zeroed = hot;
    // Zeroing the 28 header bytes makes the first byte zero, which makes the journal Cold whatever
    // follows.
    std::fill(zeroed.begin(), zeroed.begin() + 28, '\0');
    std::string otherMagic = SwitchJournal();
    // Index 7 is the last magic byte, so the memcmp fails and the journal rolls back.
    otherMagic[7] = 'x';
    struct Case
    {
        const char* what;
        std::string journal;
        JournalVerdict expected;
    };
    // Each RollsBack case with a page record, a nonzero page count, a changed magic number, a
    // short header or an extra byte breaks one condition that NewStoresSwitch requires.
    const Case cases[] = {
        {"an empty file", "", JournalVerdict::Cold},
        {"a journal whose header was zeroed (a transaction ended in PERSIST mode)", zeroed, JournalVerdict::Cold},
        {"a single zero byte", std::string(1, '\0'), JournalVerdict::Cold},
        {"a new store's switch to WAL", SwitchJournal(), JournalVerdict::NewStoresSwitch},
        {"a new store's switch to WAL with a byte more", SwitchJournal() + "x", JournalVerdict::RollsBack},
        {"another program's, killed in the middle of a transaction", hot, JournalVerdict::RollsBack},
        {"page 1 of an empty database over a store of one page",
         ServiceTesting::Journal(4096, 1, {{1, ServiceTesting::EmptyDatabasePage()}}), JournalVerdict::RollsBack},
        {"no page record, but cutting the store to one page", ServiceTesting::Journal(4096, 1, {}),
         JournalVerdict::RollsBack},
        {"a page record over a store that had no page",
         ServiceTesting::Journal(4096, 0, {{1, ServiceTesting::EmptyDatabasePage()}}), JournalVerdict::RollsBack},
        {"another magic number", otherMagic, JournalVerdict::RollsBack},
        {"a header cut short", SwitchJournal().substr(0, 20), JournalVerdict::RollsBack},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Judge(c.journal), c.expected) << c.what;
}

// The look opens nothing but a regular file: a FIFO (which a reader would
// wait at for a writer) and a link are judged by their status alone.
TEST(StoreJournal, TheLookWaitsForNoFifoAndFollowsNoLink)
{
    const Testing::TemporaryFolder folder("store_journal_test");
    const std::string fifo = folder.PathOf("fifo-journal");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat status
    {
    };
    JournalVerdict verdict = JournalVerdict::RollsBack;
    // A FIFO returns 0 with its status filled in and no wait for a writer.
    EXPECT_EQ(Service::LookAtJournal(fifo, status, verdict), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    const std::string target = folder.PathOf("target");
    std::ofstream(target, std::ios::binary) << ServiceTesting::Journal(4096, 1, {});
    const std::string link = folder.PathOf("link-journal");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A link is refused with ELOOP even though its target is a readable journal.
    EXPECT_EQ(Service::LookAtJournal(link, status, verdict), ELOOP);

    EXPECT_EQ(Service::LookAtJournal(target, status, verdict), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The verdict was preset to RollsBack, but LookAtJournal resets it to Cold first, so this
    // result comes from judging the target's page count of 1.
    EXPECT_EQ(verdict, JournalVerdict::RollsBack);
    EXPECT_EQ(Service::LookAtJournal(folder.PathOf("missing-journal"), status, verdict), ENOENT);
}

} // namespace
