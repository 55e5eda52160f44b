/*
 * Checks JudgeFirstPage against real SQLite files rather than hand-built bytes. The fixture makes
 * each database either by running SQL through a plain sqlite3 connection or by opening a real
 * Store, then reads back the closed file's bytes. The first test walks a table of pages, each with
 * the judgement it must get. The second takes page 1 of a real store, spoils one byte of its
 * b-tree header, cell pointers or first cell, and requires AnotherFormat. Each spoiled page is
 * judged from a heap block of exactly its size.
 */
#include "service/store_schema.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using Service::StoreSchema;
using ServiceTesting::Contents;
using Testing::IsSuccessError;

// The SQL of the store's table as every build wrote it.
const char* const kTable = "CREATE TABLE objects("
                           " registration INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " service_code INTEGER NOT NULL,"
                           " object_key BLOB NOT NULL,"
                           " body BLOB NOT NULL,"
                           " UNIQUE(service_code, object_key));";
// Appending this to the first build's schema gives a store of that build after a later one added
// the order index.
const char* const kOrderIndex = "CREATE INDEX IF NOT EXISTS objects_in_order ON objects(service_code, registration);";

class StoreSchemaPages : public ::testing::Test
{
protected:
    // The file of a database that `sql` made (closed again: the -wal
    // checkpointed into it).
    std::string Made(const std::string& sql)
    {
        // m_made numbers every file that Made or StoreOfThisBuild writes, so each case gets a file
        // of its own in the one folder.
        const std::string path = m_folder.PathOf("db" + std::to_string(++m_made));
        sqlite3* db = nullptr;
        // These are EXPECT rather than ASSERT because an ASSERT cannot return from a function that
        // returns a value. A failure is recorded, and the bytes of whatever file exists are still
        // returned.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
        return Contents(path);
    }

    // A store as this build makes it, with an object.
    std::string StoreOfThisBuild()
    {
        const std::string path = m_folder.PathOf("store" + std::to_string(++m_made));
        {
            // The inner scope destroys the Store, closing it, before Contents reads the file.
            std::unique_ptr<Service::Store> store;
            EXPECT_THAT(Service::Store::Open(path, store), IsSuccessError());
            EXPECT_THAT(store->Run(Service::Store::Mode::Write,
                                   [](Service::Transaction& t) {
                                       return t.Insert(46, ServiceTesting::B("k"), ServiceTesting::B("b"));
                                   }),
                        IsSuccessError());
        }
        return Contents(path);
    }

    Testing::TemporaryFolder m_folder{"store_schema_test"};
    int m_made = 0;
};

StoreSchema Judge(const std::string& bytes)
{
    // This is a view over the string's bytes, not a copy, so `bytes` must outlive the call.
    return Service::JudgeFirstPage(Ipc::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(StoreSchemaPages, OnlyTheSchemaEveryBuildWroteUnderItsVersionInWalModeIsAStore)
{
    const std::string wal = "PRAGMA journal_mode = WAL; ";
    // The table and user version 1 are committed in one transaction under WAL, as a store's first
    // opening does. Every Store case below starts from this.
    const std::string firstBuild = wal + "BEGIN IMMEDIATE; " + kTable + " PRAGMA user_version = 1; COMMIT;";
    const std::string store = StoreOfThisBuild();
    struct Case
    {
        const char* what;
        std::string bytes;
        StoreSchema expected;
    };
    // Cases judged Store or New come first, then AnotherFormat, then NotAStore. In the
    // many-objects case, 2000 rows of 300 bytes fill many pages while the schema stays on page 1.
    // The other-spaces case shows the SQL is compared byte for byte. Cutting to 4095 leaves one
    // byte less than the 4096-byte page. With 512-byte pages, the schema no longer fits on page 1.
    // Zeroing bytes 16 and 17 clears the header's page size, which the header's own judgement
    // refuses.
    const Case cases[] = {
        {"a store of this build", store, StoreSchema::Store},
        {"a store of the first build, without the order index", Made(firstBuild), StoreSchema::Store},
        {"a store of the first build that a later one gave the order index", Made(firstBuild + kOrderIndex),
         StoreSchema::Store},
        {"a store with many objects",
         Made(firstBuild + kOrderIndex +
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
              " INSERT INTO objects(service_code, object_key, body) SELECT 46, i, zeroblob(300) FROM n;"),
         StoreSchema::Store},
        {"page 1 of a store with bytes after it", store.substr(0, 4096) + std::string(100, 'x'), StoreSchema::Store},
        {"an empty file", "", StoreSchema::New},
        {"a new store after its switch to WAL", Made(wal), StoreSchema::New},

        {"the store's schema under user version 0", Made(wal + kTable + kOrderIndex), StoreSchema::AnotherFormat},
        {"the store's schema in rollback mode", Made(std::string(kTable) + kOrderIndex + "PRAGMA user_version = 1;"),
         StoreSchema::AnotherFormat},
        {"the store's schema in UTF-16", Made("PRAGMA encoding = 'UTF-16le'; " + firstBuild + kOrderIndex),
         StoreSchema::AnotherFormat},
        {"the store's table written with other spaces",
         Made(wal +
              "CREATE TABLE objects(registration INTEGER PRIMARY KEY AUTOINCREMENT, service_code INTEGER NOT "
              "NULL, object_key BLOB NOT NULL, body BLOB NOT NULL, UNIQUE(service_code, object_key));"
              "PRAGMA user_version = 1;"),
         StoreSchema::AnotherFormat},
        {"the store's schema and a table more", Made(firstBuild + kOrderIndex + "CREATE TABLE notes(text);"),
         StoreSchema::AnotherFormat},
        {"the store's schema and an index more",
         Made(firstBuild + kOrderIndex + "CREATE INDEX by_key ON objects(object_key);"), StoreSchema::AnotherFormat},
        {"the order index without the table's",
         Made(wal +
              "BEGIN; CREATE TABLE objects(registration INTEGER PRIMARY KEY AUTOINCREMENT, service_code INTEGER"
              " NOT NULL); CREATE INDEX objects_in_order ON objects(service_code, registration);"
              " PRAGMA user_version = 1; COMMIT;"),
         StoreSchema::AnotherFormat},
        {"a table named objects of other columns, version 1",
         Made(wal + "CREATE TABLE objects(id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 1;"),
         StoreSchema::AnotherFormat},
        {"another program's database, version 1", Made("CREATE TABLE notes(text TEXT); PRAGMA user_version = 1;"),
         StoreSchema::AnotherFormat},
        {"an empty database whose schema changed (another program's)", Made("PRAGMA user_version = 0; VACUUM;"),
         StoreSchema::AnotherFormat},
        {"an empty database of version 1", Made(wal + "PRAGMA user_version = 1;"), StoreSchema::AnotherFormat},
        {"page 1 of a store cut short", store.substr(0, 4095), StoreSchema::AnotherFormat},
        {"a store's header alone", store.substr(0, 100), StoreSchema::AnotherFormat},
        {"a store's schema over more than page 1 (pages of 512 bytes)",
         Made("PRAGMA page_size = 512; VACUUM; " + firstBuild + kOrderIndex), StoreSchema::AnotherFormat},
        {"a text file", "# objpatcher\n\nA text file given as the store by mistake.\n", StoreSchema::NotAStore},
        {"a store whose page size was wiped", std::string(store).replace(16, 2, std::string(2, '\0')),
         StoreSchema::NotAStore},
    };
    // The loop does not stop at a failure. `what` names every case that misjudges.
    for (const Case& c : cases)
        EXPECT_EQ(Judge(c.bytes), c.expected) << c.what;
}

// A store's page 1 with a byte changed where the reader must not trust it:
// no longer a store's, and nothing read outside the page.
TEST_F(StoreSchemaPages, APageWhoseCellsPointAnywhereIsNoStoresAndIsReadWithinItsBounds)
{
    // This keeps page 1 alone, taking this build's store pages to be 4096 bytes. The ASSERT that
    // follows requires the page still to be judged a store before it is spoiled.
    const std::string store = StoreOfThisBuild().substr(0, 4096);
    ASSERT_EQ(Judge(store), StoreSchema::Store);
    // Page 1's b-tree header follows the 100-byte file header. A leaf's header is 8 bytes long, so
    // the cell pointer array begins at 108.
    const size_t firstPointer = 108;
    // The first cell's offset in the page is big-endian. For example, bytes 0x0f 0x80 give 3968.
    const size_t firstCell = static_cast<uint8_t>(store[firstPointer]) << 8 |
        static_cast<uint8_t>(store[firstPointer + 1]);
    struct Case
    {
        const char* what;
        std::function<void(std::string& page)> spoil;
    };
    // 0xffff points past the 4096-byte page, and 108 points into the pointer array itself. 0x0fff
    // is 4095, the page's last byte. Payload varint ff 7f decodes to (0x7f << 7) | 0x7f = 16383
    // bytes, more than the page. Byte 104 is the low byte of the cell count, and five exceeds
    // kMaxSchemaRows. Byte 100 is the page type, and 0x05 makes it an interior table page. Zero
    // cells under user version 1 is neither a store nor a new one.
    const Case cases[] = {
        {"a cell past the page", [](std::string& page) { page[firstPointer] = page[firstPointer + 1] = '\xff'; }},
        {"a cell inside the pointers", [](std::string& page) { page[firstPointer] = 0, page[firstPointer + 1] = 108; }},
        {"a cell at the page's last byte",
         [](std::string& page) { page[firstPointer] = 0x0f, page[firstPointer + 1] = '\xff'; }},
        {"a payload longer than the page", [&](std::string& page) { page.replace(firstCell, 2, "\xff\x7f"); }},
        {"five cells", [](std::string& page) { page[104] = 5; }},
        {"an interior page", [](std::string& page) { page[100] = 0x05; }},
        {"no cells under the format version", [](std::string& page) { page[104] = 0; }},
        {"a row type of the reserved serial type 10",
         [&](std::string& page) {
             // The record of the first cell: payload size and rowid (one byte
             // each), its header size, then the serial type of "type".
             page[firstCell + 3] = 10;
         }},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so one case's change never carries into the next.
        std::string page = store;
        c.spoil(page);
        // The page alone in memory of its own size: a read past it shows under a sanitizer.
        const std::unique_ptr<uint8_t[]> copy(new uint8_t[page.size()]);
        std::copy(page.begin(), page.end(), copy.get());
        EXPECT_EQ(Service::JudgeFirstPage(Ipc::ByteView(copy.get(), page.size())), StoreSchema::AnotherFormat)
            << c.what;
    }
}

} // namespace
