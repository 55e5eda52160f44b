// What a rollback journal (`<store>-journal`) found beside a store tells,
// read from its first bytes before SQLite sees it.
//
// SQLite plays a journal back on the first read of a database, WAL ones too,
// when it is "hot": not empty, its first byte not zero, and the database
// file not empty. It writes the pages the journal holds over the database,
// cuts the database to the size the journal's header gives and deletes the
// journal: a journal from an older copy rolls a store back. Every store is
// in WAL mode from its first page on, which writes no journal; the one
// transaction of a store that does is the switch to WAL of a new, empty
// file, whose journal holds no page (there was none to save) and gives the
// size 0. Header: SQLite's 8-byte magic number, the number of page records,
// the checksum's start value, the database's size in pages before the
// transaction, the sector size (the header's room) and the page size, each
// 4 bytes big-endian.
//
// Reading: as the looks of store_header.h; the journal is read in this
// process (SQLite holds no lock on it).
//
// Threading: JudgeJournal is a pure function; LookAtJournal may be called
// from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/bytes.h"

namespace Service {

// The bytes of a journal a look reads: its header's fields.
inline constexpr size_t kJournalHeaderSize = 28;

enum class JournalVerdict
{
    // SQLite takes it for no hot journal: empty, or its first byte zero.
    Cold,
    // The journal of a new store's switch to WAL: no page, size 0.
    NewStoresSwitch,
    // Any other hot journal, which would write pages over the store or cut
    // it: none that an opening of a store leaves.
    RollsBack,
};

// The verdict on a journal of `size` bytes whose first min(size,
// kJournalHeaderSize) bytes are `first`.
JournalVerdict JudgeJournal(Ipc::ByteView first, uint64_t size);

// Looks at the journal at `path` (see Reading above): `status` receives its
// status, and `verdict` the verdict on it when it is a regular file. 0;
// ELOOP for a symbolic link (with its status); else the errno of the failure
// (ENOENT: no file there).
int LookAtJournal(const std::string& path, struct stat& status, JournalVerdict& verdict);
// The same for the journal `name` in the folder of the descriptor `folder`.
int LookAtJournal(int folder, const std::string& name, struct stat& status, JournalVerdict& verdict);

} // namespace Service
