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
// The -wal file: a 32-byte header (a magic number whose last bit gives the
// byte order of the checksums, the WAL format version, the page size, two
// salts and the header's checksum), then frames, each a 24-byte frame header
// (the page number, for the last frame of a transaction the database's size
// in pages, the salts again, and a checksum running on from the previous
// frame's) and a page. SQLite takes the frames up to the first one whose
// salts or checksum do not match, and of those the ones up to the last frame
// of a transaction: the committed ones. A copy of page 1 there is a whole
// page as one transaction left it, never a mix. Every transaction of a store
// that touched page 1 left it with the store's marks (the first one made the
// table and the version together), so any committed copy that lacks them,
// the newest or an older one, tells of another program's database.
//
// Reading: the looks below open a file only through a descriptor that
// cannot read (O_PATH) and never through a symbolic link, and judge it by
// that descriptor's status; only a regular file is then opened for reading,
// by its name in the same folder (its descriptor, `folder`, not a path
// again), without blocking and through no link, and read only when it is
// the very file looked at (device and inode), else the look starts again (a
// few times, then EAGAIN). No /proc is needed. A FIFO, a socket or a device
// put in the file's place is never opened for reading by the look's
// judgement; one put there between the look and the opening can only be the
// work of the user or root, as the store's folder is theirs alone
// (store_folder.h). Closing a descriptor of a file drops every POSIX lock this process
// holds on it, SQLite's included; SQLite holds such locks on the main file
// and on the -shm file, never on the -wal file. So the main file is read by
// a short-lived child process, whose descriptors are its own, into memory it
// shares with this process.
//
// Threading: JudgeStoreHeader and FindNewestFirstPage are pure functions;
// ReadStoreHeader and LookAtWalFile may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/bytes.h"

namespace Service {

inline constexpr size_t kStoreHeaderSize = 100;
inline constexpr size_t kMaxPageSize = 65536;
inline constexpr int32_t kStoreFormatVersion = 1;
// How much of a -wal file a look reads at most (its frames of the largest
// pages take 64 KiB and 24 bytes each).
inline constexpr uint64_t kMaxWalLook = uint64_t{1} << 30;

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

// Looks at the file at `path` (see Reading above): `status` receives its
// status, and only when it is a regular file are its first min(size,
// kStoreHeaderSize) bytes read into `first` (else `first` stays empty). 0;
// ELOOP for a symbolic link (with its status); else the errno of the
// failure (ENOENT: no file there).
int ReadStoreHeader(const std::string& path, struct stat& status, Ipc::Bytes& first);
// The same for the file `name` in the folder of the descriptor `folder`
// (AT_FDCWD: the working folder); so for each look below.
int ReadStoreHeader(int folder, const std::string& name, struct stat& status, Ipc::Bytes& first);

// The same look, reading the first min(size, kMaxPageSize) bytes: page 1
// whole, whatever its page size.
int ReadFirstPage(int folder, const std::string& name, struct stat& status, Ipc::Bytes& page);

// Looks at the file by its name alone (see Reading above), opening nothing
// for reading: `status` receives its status. 0, ELOOP or the errno of the
// failure, as ReadStoreHeader.
int LookAtName(int folder, const std::string& name, struct stat& status);

// Opens the file at `path` for reading in this process (see Reading above)
// when it is a regular file: `status` receives its status, and `file` the
// descriptor, -1 when it is no regular file. 0, ELOOP or the errno of the
// failure, as ReadStoreHeader. Only for a file on which SQLite holds no
// POSIX lock: closing `file` would drop the process's locks on it.
int OpenRegularFile(int folder, const std::string& name, struct stat& status, int& file);

// What a -wal file holds of page 1.
struct WalLook
{
    // The verdict on the -wal: JudgeStoreHeader(first, settled) of any
    // committed copy of page 1 that refuses it, else that of the newest one;
    // MayBeAStore when there is none. NotAStore also for a -wal beside which
    // SQLite opens no database: a header it takes (magic number, page size
    // and checksum) of a WAL format version it does not know.
    StoreHeaderVerdict verdict = StoreHeaderVerdict::MayBeAStore;
    // `first` holds the first kStoreHeaderSize bytes of the newest committed
    // copy of page 1 that was read, `page` the whole copy.
    bool found = false;
    // Every frame SQLite takes was read: the limit did not end the reading.
    bool whole = true;
    Ipc::Bytes first;
    Ipc::Bytes page;
};

// The look at the bytes of a -wal file, of at most its first `limit` bytes.
// Any bytes give a verdict; only two pages' worth of them are held at a time.
WalLook FindNewestFirstPage(Ipc::ByteView wal, uint64_t limit = kMaxWalLook);

// The same look at the -wal file at `path` (see Reading above), of at most
// its first kMaxWalLook bytes: `status` receives its status, and `look` what
// it holds when it is a regular file (else the empty look). 0, ELOOP or the
// errno of the failure, as ReadStoreHeader.
int LookAtWalFile(const std::string& path, struct stat& status, WalLook& look);
int LookAtWalFile(int folder, const std::string& name, struct stat& status, WalLook& look);

} // namespace Service
