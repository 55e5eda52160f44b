// What page 1 of a database tells of whether it is a store of this service,
// read from its bytes alone: neither SQLite nor its recovery is asked.
//
// Page 1 holds SQLite's header (store_header.h) and then the root of the
// schema table, a b-tree whose rows name each table and index with the SQL
// that made it. Every build of this service made its store's schema in one
// transaction together with the user version kStoreFormatVersion, and every
// store lies in WAL mode from its first page on; the rows are the store's
// table, the index SQLite makes for its UNIQUE clause, SQLite's table of
// AUTOINCREMENT counters and, from the second build on, the order index
// (added to earlier stores on opening). A page 1 is a store's only when it
// holds those rows with exactly the SQL those builds wrote (each at a root
// page of its own), in WAL mode, under the format version; or when it holds
// no row at all under user version 0: a new store that is not yet made. No
// other program writes that by chance, and a schema of more rows than fit
// on one page is no store's.
//
// The reader takes any bytes: it never reads past them, follows no pointer
// out of the page, and stops at kMaxSchemaRows rows.
//
// Threading: pure functions.
#pragma once

#include <cstddef>

#include "platform/ipc/bytes.h"
#include "service/store_header.h"

namespace Service {

// The most rows the schema of a store has.
inline constexpr size_t kMaxSchemaRows = 4;

enum class StoreSchema
{
    // No rows and user version 0: SQLite makes the store's table there.
    New,
    // A store of this format, made by any build.
    Store,
    // An SQLite database whose page 1 is no store's (another program's, or a
    // page cut short).
    AnotherFormat,
    // No SQLite database: its header is refused (JudgeStoreHeader).
    NotAStore,
};

// The judgement of `page`, the first bytes of a database file or of a copy
// of page 1 (empty: a file SQLite makes a new store of). Fewer bytes than the
// header's page size give AnotherFormat.
StoreSchema JudgeFirstPage(Ipc::ByteView page);

} // namespace Service
