// What the first bytes of a file tell of whether it can be a store of this
// service, looked at before anything about the file is changed.
//
// A store is an SQLite database file, and its first kStoreHeaderSize bytes
// are SQLite's header: "SQLite format 3" and a zero byte, then the page size
// and the other fixed fields SQLite itself checks before it reads on. The
// marks this service leaves there: the user version (offset 60) is
// kStoreFormatVersion, set in the transaction that makes the table (before
// it, 0); the text encoding (offset 56) is UTF-8, 1 (before the table, 0);
// the application id (offset 68) is 0, as every build left it.
//
// In WAL mode the header of the main file is what the last checkpoint wrote
// there, and the -wal file beside it may hold a newer one: a new store's
// main file keeps user version 0 until its first checkpoint. A reader may
// also meet a checkpoint writing the header and see a mix of the two, some
// bytes of each. The marks above change only from 0 to 1 in their last byte,
// so such a mix still shows one of them; only the schema cookie (offset 40)
// may show the newer header while the user version shows the older.
//
// Threading: JudgeStoreHeader is a pure function; ReadStoreHeader may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/bytes.h"

namespace Service {

inline constexpr size_t kStoreHeaderSize = 100;
inline constexpr int32_t kStoreFormatVersion = 1;

enum class StoreHeaderVerdict
{
    // Nothing against it: a store of this format, a file SQLite makes a new
    // store of (an empty one), or a database only SQLite can tell apart.
    MayBeAStore,
    // No SQLite database, or one SQLite refuses: shorter than the header, or
    // with other first bytes or fixed fields.
    NotAStore,
    // An SQLite database no build of this service wrote: another program's
    // (its application id, a text encoding of UTF-16, a schema without the
    // store's version), or one of a later format.
    AnotherFormat,
};

// The verdict on `first`, the first min(size, kStoreHeaderSize) bytes of a
// file. `settled`: the main file holds the whole database (no -wal file is
// beside it) and `first` is known not to be a mix of two headers; only then
// does a schema under user version 0 tell another program's database.
StoreHeaderVerdict JudgeStoreHeader(Ipc::ByteView first, bool settled);

// Reads the first min(size, kStoreHeaderSize) bytes of the file at `path`
// into `first`, opened for reading only and never through a symbolic link
// (ELOOP). The reading goes through SQLite's own file layer: that keeps a
// descriptor of a file on which this process holds SQLite locks open until
// the locks go, where closing any other descriptor of the file would drop
// them all. 0, or the errno of the failure (EIO when there is none).
int ReadStoreHeader(const std::string& path, Ipc::Bytes& first);

} // namespace Service
