#include "service/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/safe_close.h"
#include "service/file_trust.h"
#include "service/store_errors.h"
#include "service/store_folder.h"
#include "service/store_header.h"
#include "service/store_journal.h"
#include "service/store_schema.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store");

constexpr size_t kIdleReaders = 8; // read connections kept open between reads
constexpr size_t kKeptMarks = 16;  // removal marks kept, the most recently used

const char* const kSchema = "CREATE TABLE objects("
                            " registration INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " service_code INTEGER NOT NULL,"
                            " object_key BLOB NOT NULL,"
                            " body BLOB NOT NULL,"
                            " UNIQUE(service_code, object_key));"
                            "PRAGMA user_version = 1;";

// Serves the listings of one service code in registration order. Stores of
// earlier builds lack it: every opening makes sure it is there.
const char* const kOrderIndex = "CREATE INDEX IF NOT EXISTS objects_in_order ON objects(service_code, registration)";

// The user version, the number of entries of the schema, and whether the
// store's table is among them.
const char* const kFormatQuery = "SELECT (SELECT user_version FROM pragma_user_version),"
                                 " (SELECT COUNT(*) FROM sqlite_master),"
                                 " EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'objects')";

struct FileFormat
{
    int64_t version = -1;
    int64_t entries = 0;
    bool hasTable = false;
};

enum Statement
{
    INSERT,
    REPLACE,
    REMOVE,
    REMOVE_AT,
    GET,
    GET_AT,
    LIST,
    COUNT,
    DATA_VERSION,
    STATEMENT_COUNT
};

const char* const kStatementTexts[] = {
    "INSERT INTO objects(service_code, object_key, body) VALUES(?1, ?2, ?3)",
    "UPDATE objects SET object_key = ?3, body = ?4 WHERE service_code = ?1 AND object_key = ?2",
    "DELETE FROM objects WHERE service_code = ?1 AND object_key = ?2",
    "DELETE FROM objects WHERE registration = ?1",
    "SELECT registration, body FROM objects WHERE service_code = ?1 AND object_key = ?2",
    "SELECT object_key, body FROM objects WHERE registration = ?2 AND service_code = ?1",
    "SELECT registration, object_key, body FROM objects WHERE service_code = ?1 AND registration > ?2"
    " ORDER BY registration",
    "SELECT COUNT(*) FROM objects WHERE service_code = ?1",
    "PRAGMA data_version",
};
static_assert(std::size(kStatementTexts) == STATEMENT_COUNT);

// A blob column of the current row (an empty blob reads as null with 0 bytes).
Ipc::ByteView BlobOf(sqlite3_stmt* row, int column)
{
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(row, column));
    return Ipc::ByteView(data, static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

Ipc::Bytes CopyBlob(sqlite3_stmt* row, int column)
{
    const Ipc::ByteView blob = BlobOf(row, column);
    return Ipc::Bytes(blob.begin(), blob.end());
}

// Bodies from this size on are written into their row after it is made.
constexpr size_t kLargeBody = size_t{1} << 20;

// Writes `body` over the zeros of the body of row `row`, in pieces SQLite
// takes (a blob is below 2 GiB: SQLite's length limit is smaller). A failure
// is told with the connection's message for it.
Common::Error WriteBody(sqlite3* db, int64_t row, Ipc::ByteView body, const Common::Location& location)
{
    constexpr size_t kPiece = size_t{1} << 24;
    sqlite3_blob* blob = nullptr;
    int result = sqlite3_blob_open(db, "main", "objects", "body", row, 1, &blob);
    for (size_t at = 0; result == SQLITE_OK && at < body.size(); at += kPiece) {
        const size_t size = std::min(kPiece, body.size() - at);
        result = sqlite3_blob_write(blob, body.data() + at, static_cast<int>(size), static_cast<int>(at));
    }
    if (result == SQLITE_OK) {
        result = sqlite3_blob_close(blob); // closes even when it fails
        blob = nullptr;
    }
    if (result == SQLITE_OK)
        return Common::Success;
    Common::Error failure = MakeStoreFailure(sqlite3_errmsg(db), location);
    (void)sqlite3_blob_close(blob); // frees a handle left open; null is harmless
    return failure;
}

// One use of a prepared statement: binds in order, resets on the way out.
class Use
{
public:
    explicit Use(sqlite3_stmt* statement) : m_statement(statement) {}
    ~Use()
    {
        (void)sqlite3_reset(m_statement); // repeats the last step's result, reported there already
        (void)sqlite3_clear_bindings(m_statement);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Bind(int64_t value)
    {
        Check(sqlite3_bind_int64(m_statement, ++m_index, value));
        return *this;
    }
    Use& Bind(Ipc::ByteView bytes)
    {
        // A null pointer would bind NULL instead of an empty blob.
        static const uint8_t kEmpty = 0;
        Check(sqlite3_bind_blob64(m_statement, ++m_index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                  SQLITE_STATIC));
        return *this;
    }
    // A blob of `size` zero bytes, which SQLite stores without holding them.
    Use& BindZeros(uint64_t size)
    {
        Check(sqlite3_bind_zeroblob64(m_statement, ++m_index, size));
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or the failure (also of a bind).
    int Step() { return m_bindResult != SQLITE_OK ? m_bindResult : sqlite3_step(m_statement); }

    sqlite3_stmt* Statement() const { return m_statement; }

private:
    void Check(int result)
    {
        if (m_bindResult == SQLITE_OK)
            m_bindResult = result;
    }

    sqlite3_stmt* m_statement;
    int m_index = 0;
    int m_bindResult = SQLITE_OK;
};

// What a file that is no store is refused with, after its name: one that is
// no SQLite database or that SQLite refuses, and an SQLite database that no
// build of this service wrote or of a later format.
const char* const kNotAStore = "not an object store (its first bytes are not those of one)";
const char* const kNotAStoreOfThisFormat =
    "not an object store of this format (a database of another program, or of a later format)";
// What a -journal beside a store that would roll it back is refused with.
const char* const kForeignJournal =
    "a rollback journal that would write older pages over the store (no opening of a store leaves one)";

// A narrow-text error of the store naming `path`.
Common::Error FileRefused(unsigned code, const std::string& path, const std::string& what, const char* function,
                          uint32_t line)
{
    return Common::Error(code, ("DML store: " + path + ": " + what).c_str(), kSource.At(function, line));
}

// What SQLite read of the file (kFormatQuery): a database without a schema
// (a new store's) or a store of this format passes; anything else is another
// program's database, or one of a later format.
Common::Error RefuseOtherFormats(const FileFormat& format, const std::string& path, uint32_t line)
{
    if ((format.version == 0 && format.entries == 0) || (format.version == kStoreFormatVersion && format.hasTable))
        return Common::Success;
    return FileRefused(kStoreFailed, path, kNotAStoreOfThisFormat, "Open", line);
}

Common::Error WithCause(Common::Error error, int errnoValue)
{
    error.AddPosixError(errnoValue);
    return error;
}

void Tell(const StoreOpenOptions& options, const std::string& line)
{
    if (options.notice)
        options.notice(line);
}

// "30 s", "250 ms".
std::string DurationText(std::chrono::milliseconds duration)
{
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// Refuses a file of `status` this process cannot trust; takes the permissions
// of group and others from one it can, through `changeMode`, and says so.
Common::Error TrustOrRefuse(const struct stat& status, const std::string& path, const StoreOpenOptions& options,
                            const std::function<int(mode_t mode)>& changeMode)
{
    if (const char* why = WhyStoreFileIsUntrusted(status))
        return FileRefused(FileErrors::kAccessDenied, path, why, "Open", __LINE__);
    const mode_t mode = status.st_mode & 07777;
    if ((mode & 077) == 0)
        return Common::Success;
    const mode_t kept = mode & 0700;
    if (changeMode(kept) < 0) {
        const int cause = errno;
        return WithCause(
            FileRefused(FileErrors::kAccessDenied, path,
                        "open to group or others (mode " + ModeText(mode) + "), and its mode cannot be changed", "Open",
                        __LINE__),
            cause);
    }
    Tell(options,
         path + " was open to group or others (mode " + ModeText(mode) + "); its mode is now " + ModeText(kept));
    return Common::Success;
}

// Checks the file at `path` when it exists (TrustOrRefuse), without following
// a link. SQLite may have this file open in this process: the descriptor used
// here is an O_PATH one, whose closing leaves the POSIX locks of the process
// on the file alone (closing any other descriptor of it would drop them).
Common::Error CheckExistingFile(const std::string& path, const StoreOpenOptions& options)
{
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (cause == ENOENT)
            return Common::Success;
        return WithCause(FileRefused(kStoreFailed, path, "cannot be examined", "Open", __LINE__), cause);
    }
    struct stat status
    {
    };
    Common::Error error;
    if (fstat(fd, &status) < 0) {
        const int cause = errno;
        error = WithCause(FileRefused(kStoreFailed, path, "cannot be examined", "Open", __LINE__), cause);
    } else {
        // The mode of the file this descriptor stands for, whatever is at the path by now.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        error = TrustOrRefuse(status, path, options, [&self](mode_t mode) { return chmod(self.c_str(), mode); });
    }
    (void)Common::SafeClose(fd); // an O_PATH descriptor: nothing to lose
    return error;
}

// Refuses the file at `path` for what a look at it found (ReadStoreHeader,
// LookAtWalFile): a failure of the look, or a file this process cannot trust
// (as CheckExistingFile refuses it).
Common::Error RefuseUnlooked(const std::string& path, int failure, const struct stat& status)
{
    if (failure == ELOOP)
        return FileRefused(FileErrors::kAccessDenied, path, "a symbolic link, not a regular file", "Open", __LINE__);
    if (failure != 0)
        return WithCause(FileRefused(kStoreFailed, path, status.st_mode == 0 ? "cannot be examined" : "cannot be read",
                                     "Open", __LINE__),
                         failure);
    if (const char* why = WhyStoreFileIsUntrusted(status))
        return FileRefused(FileErrors::kAccessDenied, path, why, "Open", __LINE__);
    return Common::Success;
}

// Refuses the store at `path` when `verdict` (of its header, StoreHeaderVerdict, or of page 1,
// StoreSchema) says it is no store of this format.
template <typename Verdict>
Common::Error RefuseOtherFiles(Verdict verdict, const std::string& path, uint32_t line)
{
    if (verdict == Verdict::NotAStore)
        return FileRefused(kStoreFailed, path, kNotAStore, "Open", line);
    if (verdict == Verdict::AnotherFormat)
        return FileRefused(kStoreFailed, path, kNotAStoreOfThisFormat, "Open", line);
    return Common::Success;
}

// The files of a store as they lie, looked at before anything about them or
// beside them changes (the lock file, the companions, their modes) and
// before SQLite opens any of them. The store file and its -wal: one this
// process cannot trust is refused as CheckExistingFile refuses it, and page
// 1 must be a store's (store_schema.h): the newest committed copy the -wal
// holds, else the store file's own. A missing or empty store file passes:
// SQLite makes a new store of it, and an opening stopped between making the
// file and SQLite's first write leaves an empty one. Then each other file
// SQLite or the opening may open beside it, the -shm, the -journal and the
// lock file, must be one this process can trust, and a -journal must be
// none that would roll the store back (store_journal.h). Any file may be
// replaced while it is looked at: the looks follow no link, open nothing but
// a regular file for reading and never wait, and what they read only decides
// a refusal; the checks under the lock follow whatever comes, and SQLite is
// never shown a journal (StoreVfs).
Common::Error LookBeforeChanging(const std::string& path)
{
    struct stat status
    {
    };
    Ipc::Bytes first;
    int failure = ReadFirstPage(path, status, first);
    const bool exists = failure != ENOENT;
    if (exists) {
        Common::Error error = RefuseUnlooked(path, failure, status);
        if (!error.IsSuccess())
            return error;
    }
    const Ipc::ByteView header(first.data(), std::min(first.size(), kStoreHeaderSize));
    Common::Error error = RefuseOtherFiles(exists ? JudgeStoreHeader(header, false) : StoreHeaderVerdict::MayBeAStore,
                                           path, __LINE__);
    if (!error.IsSuccess())
        return error;

    // Another program's database in WAL mode may hold its schema in its -wal
    // alone, uncheckpointed; so may a new store its table.
    const std::string walPath = path + "-wal";
    struct stat walStatus
    {
    };
    WalLook wal;
    failure = LookAtWalFile(walPath, walStatus, wal);
    if (failure != ENOENT) {
        error = RefuseUnlooked(walPath, failure, walStatus);
        if (!error.IsSuccess())
            return error;
        error = RefuseOtherFiles(wal.verdict, path, __LINE__);
        if (!error.IsSuccess())
            return error;
    }

    if (wal.found) {
        error = RefuseOtherFiles(JudgeFirstPage(wal.page), path, __LINE__);
    } else if (exists) {
        // The store file's page 1 decides only when it is whole and current:
        // a checkpoint that wrote it while the first reading took it copied
        // it from the -wal, where that copy stays until the checkpoint is
        // done and the -wal starts anew; a look at the -wal that did not find
        // it came after that, and so does a second reading, which shows the
        // page the checkpoint wrote.
        const StoreSchema schema = JudgeFirstPage(first);
        if (schema == StoreSchema::AnotherFormat || schema == StoreSchema::NotAStore) {
            struct stat again
            {
            };
            Ipc::Bytes second;
            if (ReadFirstPage(path, again, second) == 0 && second == first)
                error = RefuseOtherFiles(schema, path, __LINE__);
        }
    }
    if (!error.IsSuccess())
        return error;

    for (const char* suffix : {"-shm", "-journal", ".lock"}) {
        const std::string companion = path + suffix;
        JournalVerdict journal = JournalVerdict::Cold;
        failure = std::string_view(suffix) == "-journal" ? LookAtJournal(companion, status, journal)
                                                         : LookAtName(companion, status);
        if (failure == ENOENT)
            continue;
        error = RefuseUnlooked(companion, failure, status);
        if (!error.IsSuccess())
            return error;
        if (journal == JournalVerdict::RollsBack)
            return FileRefused(kStoreFailed, companion, kForeignJournal, "Open", __LINE__);
    }
    return Common::Success;
}

// The VFS of the store's connections: SQLite's default one, except that it
// finds no rollback journal. SQLite looks for a hot journal on the first
// read of every connection, in WAL mode too, and plays one back over the
// store; no opening of a store leaves one to play back (store_journal.h),
// and one another user slipped in after the look must not roll the store
// back. SQLite still writes and deletes the journal of a new store's switch
// to WAL. Null when there is no default VFS to build on.
const char* StoreVfs()
{
    static const char* const name = []() -> const char* {
        static sqlite3_vfs* const base = sqlite3_vfs_find(nullptr);
        if (base == nullptr)
            return nullptr;
        static sqlite3_vfs vfs = *base;
        vfs.pNext = nullptr;
        vfs.zName = "objpatcher-store";
        vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* result) -> int {
            constexpr std::string_view kJournal = "-journal";
            const std::string_view file(name);
            if (flags == SQLITE_ACCESS_EXISTS && file.size() > kJournal.size() &&
                file.substr(file.size() - kJournal.size()) == kJournal) {
                *result = 0;
                return SQLITE_OK;
            }
            return base->xAccess(base, name, flags, result);
        };
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

// Holds an exclusive lock on the file `<store>.lock` while it lives. The
// journal mode of a new store can only be switched while no other connection
// reads it, and SQLite answers a race there with "database is locked" at once
// instead of waiting; so the openers of one store take turns here. (Not the
// database file itself: closing any descriptor of it would drop SQLite's own
// locks of this process.) The lock needs no write access to the file.
class SetupLock
{
public:
    SetupLock() = default;
    ~SetupLock()
    {
        if (m_fd >= 0)
            (void)Common::SafeClose(m_fd); // releases the lock; nothing was written
    }
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

    // Opens the lock file (made with mode 0600 when missing), checks it as
    // the store's other files, and takes the lock, waiting as `options` say.
    Common::Error Take(const std::string& storePath, const StoreOpenOptions& options)
    {
        const std::string path = storePath + ".lock";
        Common::Error error = OpenFile(path);
        if (!error.IsSuccess())
            return error;
        struct stat status
        {
        };
        if (fstat(m_fd, &status) < 0) {
            const int cause = errno;
            return WithCause(FileRefused(kStoreFailed, path, "cannot be examined", "Open", __LINE__), cause);
        }
        error = TrustOrRefuse(status, path, options, [this](mode_t mode) { return fchmod(m_fd, mode); });
        if (!error.IsSuccess())
            return error;
        return Wait(path, options);
    }

private:
    // Opens the lock file at `path` for reading into m_fd, or makes it. What
    // is there is opened only once its status shows a regular file of this
    // user, and then the very file looked at, without blocking: a FIFO, a
    // socket or a device is refused unopened, a symbolic link unfollowed.
    Common::Error OpenFile(const std::string& path)
    {
        constexpr int kTries = 3; // a file that keeps coming and going between the two calls below
        for (int tried = 1;; ++tried) {
            const int nameFd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (nameFd >= 0) {
                struct stat status
                {
                };
                Common::Error error;
                if (fstat(nameFd, &status) < 0) {
                    const int cause = errno;
                    error = WithCause(FileRefused(kStoreFailed, path, "cannot be examined", "Open", __LINE__), cause);
                } else if (const char* why = WhyStoreFileIsUntrusted(status)) {
                    error = FileRefused(FileErrors::kAccessDenied, path, why, "Open", __LINE__);
                } else {
                    const std::string self = "/proc/self/fd/" + std::to_string(nameFd);
                    m_fd = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                    if (m_fd < 0) {
                        const int cause = errno;
                        error = WithCause(
                            FileRefused(kStoreFailed, path, "the lock file cannot be opened", "Open", __LINE__), cause);
                    }
                }
                (void)Common::SafeClose(nameFd); // a name only: nothing to lose
                return error;
            }
            int cause = errno;
            if (cause == ENOENT) {
                m_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
                if (m_fd >= 0)
                    return Common::Success;
                cause = errno;
            }
            if (cause != EEXIST || tried == kTries)
                return WithCause(FileRefused(kStoreFailed, path, "the lock file cannot be opened", "Open", __LINE__),
                                 cause);
        }
    }

    Common::Error Wait(const std::string& path, const StoreOpenOptions& options)
    {
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kFirstPause{5}, kLongestPause{200};
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + options.lockWait;
        std::chrono::milliseconds pause = kFirstPause;
        bool told = false;
        for (;;) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                return Common::Success;
            const int cause = errno;
            if (cause == EINTR)
                continue;
            if (cause != EWOULDBLOCK)
                return WithCause(FileRefused(kStoreFailed, path, "the lock file cannot be locked", "Open", __LINE__),
                                 cause);
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return FileRefused(FileErrors::kLockFailed, path,
                                   "another process holds this lock file; gave up waiting for it after " +
                                       DurationText(options.lockWait),
                                   "Open", __LINE__);
            Clock::time_point wake = std::min(now + pause, deadline);
            if (!told) {
                const Clock::time_point tellAt = start + options.lockNoticeAfter;
                if (now >= tellAt) {
                    told = true;
                    Tell(options,
                         "waiting for the lock file " + path + ", which another process holds (at most " +
                             DurationText(options.lockWait) + ")");
                } else {
                    wake = std::min(wake, tellAt);
                }
            }
            std::this_thread::sleep_until(wake);
            pause = std::min(pause * 2, kLongestPause);
        }
    }

    int m_fd = -1;
};

// Tells `options` that the opening comes to `step`.
void Step(const StoreOpenOptions& options, int step)
{
    if (options.openingStep)
        options.openingStep(step);
}

// Removes the file at `path` when there is one.
Common::Error RemoveIfThere(const std::string& path, uint32_t line)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return Common::Success;
    const int cause = errno;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be removed", "Open", line), cause);
}

// Puts what was written into the file (or the folder) at `path` on the disk.
// Only for a file on which SQLite holds no POSIX lock (closing the
// descriptor would drop them): a new store before it is in place, a folder.
Common::Error SyncToDisk(const std::string& path, bool folder, uint32_t line)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    int cause = fd < 0 ? errno : 0;
    if (fd >= 0 && fsync(fd) < 0)
        cause = errno;
    if (fd >= 0 && Common::SafeClose(fd) < 0 && cause == 0)
        cause = errno;
    if (cause == 0)
        return Common::Success;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be put on the disk", "Open", line), cause);
}

// Makes the file at `path`, readable and writable by its owner only,
// whatever the umask; `made` tells whether it was missing. One that is there
// already is left to the checks (never opened here: closing a descriptor of
// it would drop SQLite's locks of this process; a new one has none).
Common::Error MakePrivateFile(const std::string& path, bool& made, uint32_t line)
{
    made = false;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int cause = errno;
        if (cause == EEXIST)
            return Common::Success;
        return WithCause(FileRefused(kStoreFailed, path, "cannot be made", "Open", line), cause);
    }
    made = true;
    int cause = fchmod(fd, 0600) < 0 ? errno : 0; // a umask may have taken the owner's bits
    if (Common::SafeClose(fd) < 0 && cause == 0)
        cause = errno;
    if (cause == 0)
        return Common::Success;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be made", "Open", line), cause);
}

// Makes a whole new store in the file at `fresh` (empty, made by this
// process): SQLite's default VFS on a name no one else opens, its -wal
// checkpointed into it and gone again. A journal its switch to WAL leaves
// there when the process is killed lies beside `fresh`, never beside a store.
Common::Error BuildNewStore(const std::string& fresh)
{
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(fresh.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    for (const char* sql : {"PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; BEGIN IMMEDIATE;", kSchema,
                            kOrderIndex, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"}) {
        if (result == SQLITE_OK)
            result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    const std::string failure = result == SQLITE_OK ? std::string() : db ? sqlite3_errmsg(db) : "out of memory";
    if (sqlite3_close(db) != SQLITE_OK && result == SQLITE_OK) // every statement is done: only a failure to close
        return FileRefused(kStoreFailed, fresh, std::string("cannot be made: ") + sqlite3_errstr(SQLITE_BUSY), "Open",
                           __LINE__);
    if (result != SQLITE_OK)
        return FileRefused(kStoreFailed, fresh, "cannot be made: " + failure, "Open", __LINE__);
    // The last connection's closing checkpointed the -wal and deleted it: the file holds all.
    struct stat status
    {
    };
    if (lstat((fresh + "-wal").c_str(), &status) == 0 || errno != ENOENT)
        return FileRefused(kStoreFailed, fresh, "cannot be made: its -wal stayed", "Open", __LINE__);
    return RemoveIfThere(fresh + "-shm", __LINE__);
}

// Puts the new store `fresh` in place as `path` with one rename: the name
// either holds nothing of it or all of it. `replace`: `path` is an empty file
// to replace; else there is none, and none is replaced that came meanwhile.
Common::Error PutInPlace(const std::string& fresh, const std::string& path, bool replace)
{
    int result = replace ? rename(fresh.c_str(), path.c_str())
                         : renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (result < 0 && !replace && errno == EINVAL) // a file system without RENAME_NOREPLACE: the lock is held
        result = rename(fresh.c_str(), path.c_str());
    if (result == 0)
        return Common::Success;
    const int cause = errno;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be made", "Open", __LINE__), cause);
}

// What the opening does under the lock before SQLite opens the store, once
// every file there passed the checks: it removes what an opening killed
// earlier left (a new store not yet in place, the journal of a new store's
// switch to WAL that earlier builds made in place), makes a missing or empty
// store whole in a file of its own (`<store>.new`) and puts it in place, and
// makes the -wal and -shm this process's own files when they are missing.
// `made` receives the companions it made.
Common::Error SetUpFiles(const std::string& path, const StoreOpenOptions& options, std::vector<std::string>& made)
{
    Step(options, 1);
    const std::string fresh = path + ".new";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        Common::Error error = RemoveIfThere(fresh + suffix, __LINE__);
        if (!error.IsSuccess())
            return error;
    }
    struct stat status
    {
    };
    const bool missing = lstat(path.c_str(), &status) < 0;
    if (missing && errno != ENOENT) {
        const int cause = errno;
        return WithCause(FileRefused(kStoreFailed, path, "cannot be examined", "Open", __LINE__), cause);
    }
    const bool isNew = missing || status.st_size == 0;

    const std::string journalPath = path + "-journal";
    JournalVerdict journal = JournalVerdict::Cold;
    const int failure = LookAtJournal(journalPath, status, journal);
    if (failure != ENOENT) {
        Common::Error error = RefuseUnlooked(journalPath, failure, status);
        if (!error.IsSuccess())
            return error;
        if (journal == JournalVerdict::RollsBack)
            return FileRefused(kStoreFailed, journalPath, kForeignJournal, "Open", __LINE__);
        // A switch's journal holds no page: another program would only cut the store to nothing with it.
        if (isNew || journal == JournalVerdict::NewStoresSwitch) {
            error = RemoveIfThere(journalPath, __LINE__);
            if (!error.IsSuccess())
                return error;
        }
    }

    const std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    if (isNew) {
        // SQLite drops what lies beside an empty store file as well.
        for (const char* suffix : {"-wal", "-shm"}) {
            Common::Error error = RemoveIfThere(path + suffix, __LINE__);
            if (!error.IsSuccess())
                return error;
        }
        Step(options, 2);
        bool madeFresh = false;
        Common::Error error = MakePrivateFile(fresh, madeFresh, __LINE__);
        if (error.IsSuccess() && !madeFresh) // removed above, and the folder is this user's alone
            error = FileRefused(kStoreFailed, fresh, "came back while the lock was held", "Open", __LINE__);
        if (!error.IsSuccess())
            return error;
        Step(options, 3);
        error = BuildNewStore(fresh);
        if (!error.IsSuccess())
            return error;
        Step(options, 4);
        error = SyncToDisk(fresh, false, __LINE__);
        if (!error.IsSuccess())
            return error;
        Step(options, 5);
        error = PutInPlace(fresh, path, !missing);
        if (!error.IsSuccess())
            return error;
        Step(options, 6);
        error = SyncToDisk(folder, true, __LINE__);
        if (!error.IsSuccess())
            return error;
    }

    Step(options, 7);
    for (const char* suffix : {"-wal", "-shm"}) {
        bool madeOne = false;
        Common::Error error = MakePrivateFile(path + suffix, madeOne, __LINE__);
        if (!error.IsSuccess())
            return error;
        if (madeOne)
            made.push_back(path + suffix);
    }
    return Common::Success;
}

} // namespace

// One SQLite connection to the store with its prepared statements.
class Connection
{
public:
    // `create`: the file may be made (the writer); readers need it to exist.
    static Common::Error Open(const std::string& path, bool create, std::unique_ptr<Connection>& connection)
    {
        std::unique_ptr<Connection> opened(new Connection);
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &opened->m_db, flags, StoreVfs()) != SQLITE_OK)
            return opened->Failure("Open", __LINE__);
        (void)sqlite3_extended_result_codes(opened->m_db, 1);               // finer texts only
        (void)sqlite3_busy_timeout(opened->m_db, kBusyTimeoutMilliseconds); // cannot fail on an open handle
        connection = std::move(opened);
        return Common::Success;
    }
    ~Connection()
    {
        for (sqlite3_stmt* statement : m_statements)
            (void)sqlite3_finalize(statement); // null is allowed; the result repeats an earlier one
        (void)sqlite3_close_v2(m_db);          // every statement is finalized; nothing is left to fail on
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Common::Error Prepare()
    {
        for (int i = 0; i < STATEMENT_COUNT; ++i) {
            if (sqlite3_prepare_v3(m_db, kStatementTexts[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[i],
                                   nullptr) != SQLITE_OK)
                return Failure("Prepare", __LINE__);
        }
        return Common::Success;
    }

    Common::Error Execute(const char* sql, const char* function, uint32_t line)
    {
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Common::Success
                                                                               : Failure(function, line);
    }
    Common::Error Failure(const char* function, uint32_t line) const
    {
        return MakeStoreFailure(m_db ? sqlite3_errmsg(m_db) : "out of memory", kSource.At(function, line));
    }

    // Rolls back what is open, when anything is.
    void RollBack(const char* function, uint32_t line)
    {
        if (!InAutocommit())
            (void)Execute("ROLLBACK", function, line); // the failure that led here is the result
    }
    bool InAutocommit() const { return sqlite3_get_autocommit(m_db) != 0; }

    // Whether closing the connection, as the file's last one, leaves the file
    // as it is: no checkpoint of the -wal into it, no companion deleted.
    // Otherwise the last connection to go does both.
    void LeaveFileOnClose(bool leave)
    {
        (void)sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, leave ? 1 : 0, nullptr); // known option
    }

    // What the database file holds (kFormatQuery); one that SQLite finds to
    // be no database is refused as no store, naming `path`.
    Common::Error ReadFormat(const std::string& path, FileFormat& format, const char* function, uint32_t line)
    {
        sqlite3_stmt* query = nullptr;
        Common::Error error;
        if (sqlite3_prepare_v2(m_db, kFormatQuery, -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            format.version = sqlite3_column_int64(query, 0);
            format.entries = sqlite3_column_int64(query, 1);
            format.hasTable = sqlite3_column_int64(query, 2) != 0;
        } else if (sqlite3_errcode(m_db) == SQLITE_NOTADB) {
            error = FileRefused(kStoreFailed, path, kNotAStore, function, line);
        } else {
            error = Failure(function, line);
        }
        (void)sqlite3_finalize(query); // repeats the step's result, read above
        return error;
    }

    sqlite3* Db() const { return m_db; }
    sqlite3_stmt* operator[](Statement statement) const { return m_statements[statement]; }

private:
    Connection() = default;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statements[STATEMENT_COUNT] = {};
};

struct Store::MarkTable
{
    std::vector<RemovalMark> marks; // the most recently used last

    std::vector<RemovalMark>::iterator Find(int32_t serviceCode, Ipc::ByteView filterName)
    {
        return std::find_if(marks.begin(), marks.end(), [&](const RemovalMark& mark) {
            return mark.serviceCode == serviceCode &&
                std::equal(mark.filterName.begin(), mark.filterName.end(), filterName.begin(), filterName.end());
        });
    }
    void Keep(RemovalMark mark)
    {
        auto found = Find(mark.serviceCode, mark.filterName);
        if (found != marks.end())
            marks.erase(found);
        else if (marks.size() >= kKeptMarks)
            marks.erase(marks.begin());
        marks.push_back(std::move(mark));
    }
};

struct Store::PendingWrite
{
    explicit PendingWrite(const Work& work) : work(work) {}

    const Work& work;
    Common::Error result;
    std::exception_ptr exception;
    bool done = false; // guarded by m_queueLock
};

Store::Store(std::string path) : m_path(std::move(path)), m_marks(new MarkTable)
{
}

Store::~Store() = default;

Common::Error Store::Open(const std::string& path, std::unique_ptr<Store>& store)
{
    return Open(path, StoreOpenOptions(), store);
}

Common::Error Store::Open(const std::string& given, const StoreOpenOptions& options, std::unique_ptr<Store>& store)
{
    std::string path;
    Common::Error error = CheckStoreFolder(given, path);
    if (!error.IsSuccess())
        return error;
    error = LookBeforeChanging(path);
    if (!error.IsSuccess())
        return error;
    SetupLock setup;
    error = setup.Take(path, options);
    if (!error.IsSuccess())
        return error;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        error = CheckExistingFile(path + suffix, options);
        if (!error.IsSuccess())
            return error;
    }
    // The companions made for SQLite, removed again when the opening is
    // refused (after the writer below is closed): a refused store is left as
    // it lay.
    class MadeFiles
    {
    public:
        ~MadeFiles()
        {
            // Not once SQLite committed into a -wal made here: the -shm is made again from it.
            struct stat status
            {
            };
            for (const std::string& file : names) {
                if (file.ends_with("-wal") && lstat(file.c_str(), &status) == 0 && status.st_size > 0)
                    return;
            }
            for (const std::string& file : names)
                (void)unlink(file.c_str()); // one left stays harmless: the next opening takes it
        }
        std::vector<std::string> names;
    } made;
    error = SetUpFiles(path, options, made.names);
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Store> opened(new Store(path));
    error = Connection::Open(path, true, opened->m_writer);
    if (!error.IsSuccess())
        return error;
    Step(options, 8);
    Connection& writer = *opened->m_writer;
    // Until every check passed, closing the writer leaves the files as they
    // are: no checkpoint of a -wal into the store, no companion deleted.
    writer.LeaveFileOnClose(true);
    // What the file holds, read before anything is written into it: the
    // switch to WAL rewrites the header of a database kept in another mode.
    FileFormat format;
    error = writer.ReadFormat(path, format, "Open", __LINE__);
    if (error.IsSuccess())
        error = RefuseOtherFormats(format, path, __LINE__);
    if (!error.IsSuccess())
        return error;
    error = writer.Execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", "Open", __LINE__);
    if (!error.IsSuccess())
        return error;
    // The format check, the table's creation and what earlier builds lacked,
    // in one write transaction: what decides, as the file may have changed.
    error = writer.Execute("BEGIN IMMEDIATE", "Open", __LINE__);
    if (!error.IsSuccess())
        return error;
    error = writer.ReadFormat(path, format, "Open", __LINE__);
    if (error.IsSuccess())
        error = RefuseOtherFormats(format, path, __LINE__);
    if (error.IsSuccess() && format.version == 0)
        error = writer.Execute(kSchema, "Open", __LINE__);
    if (error.IsSuccess())
        error = writer.Execute(kOrderIndex, "Open", __LINE__);
    if (error.IsSuccess())
        error = writer.Execute("COMMIT", "Open", __LINE__);
    if (!error.IsSuccess()) {
        writer.RollBack("Open", __LINE__);
        return error;
    }
    Step(options, 9);
    // The companions as SQLite holds them now.
    for (const char* suffix : {"-wal", "-shm"}) {
        error = CheckExistingFile(path + suffix, options);
        if (!error.IsSuccess())
            return error;
    }
    error = writer.Prepare();
    if (!error.IsSuccess())
        return error;
    writer.LeaveFileOnClose(false);
    made.names.clear();
    Step(options, 10);
    store = std::move(opened);
    return Common::Success;
}

Common::Error Store::Run(Mode mode, const Work& work)
{
    return mode == Mode::Write ? Write(work) : Read(work);
}

size_t Store::PendingWrites()
{
    Common::LockGuard guard(m_queueLock);
    return m_pendingWrites;
}

Common::Error Store::Write(const Work& work)
{
    PendingWrite write(work);
    Common::UniqueLock lock(m_queueLock);
    m_queue.push_back(&write);
    ++m_pendingWrites;
    while (!write.done) {
        if (m_writing) {
            m_written.wait(lock.Waitable());
            continue;
        }
        // No transaction runs: this thread runs the next one, for every write waiting now.
        m_writing = true;
        std::deque<PendingWrite*> batch;
        batch.swap(m_queue);
        lock.Unlock();
        CommitBatch(batch);
        lock.Lock();
        for (PendingWrite* pending : batch)
            pending->done = true;
        m_pendingWrites -= batch.size();
        m_writing = false;
        m_written.notify_all();
    }
    lock.Unlock();
    if (write.exception)
        std::rethrow_exception(write.exception);
    return write.result;
}

void Store::CommitBatch(const std::deque<PendingWrite*>& batch)
{
    // Gives `error` to every write that has no failure of its own.
    auto failAll = [&](const Common::Error& error) {
        for (PendingWrite* pending : batch) {
            if (pending->result.IsSuccess() && !pending->exception)
                pending->result = error;
        }
    };
    Connection& writer = *m_writer;
    Common::Error error = writer.Execute("BEGIN IMMEDIATE", "CommitBatch", __LINE__);
    if (!error.IsSuccess()) {
        writer.RollBack("CommitBatch", __LINE__);
        failAll(error);
        return;
    }
    {
        Use use(writer[DATA_VERSION]);
        if (use.Step() == SQLITE_ROW) {
            m_dataVersion = sqlite3_column_int64(use.Statement(), 0);
        } else {
            m_marks->marks.clear(); // no version to judge them by
            m_dataVersion = 0;
        }
    }

    std::vector<RemovalMark> marks;
    try {
        for (size_t i = 0; i < batch.size() && !writer.InAutocommit(); ++i)
            RunInSavepoint(*batch[i], marks);
    } catch (...) { // out of memory between the works: the transaction is given up
        writer.RollBack("CommitBatch", __LINE__);
        for (PendingWrite* pending : batch)
            pending->exception = std::current_exception();
        return;
    }
    if (writer.InAutocommit()) {
        // SQLite ended the transaction under a work (a full disk, an I/O
        // failure): the works before it lost their changes too, and those
        // after it did not run.
        failAll(MakeStoreFailure("the transaction was rolled back", kSource.At("CommitBatch", __LINE__)));
        return;
    }
    error = writer.Execute("COMMIT", "CommitBatch", __LINE__);
    if (!error.IsSuccess()) {
        writer.RollBack("CommitBatch", __LINE__);
        failAll(error);
        return;
    }
    try {
        for (RemovalMark& mark : marks)
            m_marks->Keep(std::move(mark));
    } catch (...) { // out of memory: the next removals start from the first object
        m_marks->marks.clear();
    }
}

void Store::RunInSavepoint(PendingWrite& write, std::vector<RemovalMark>& marks)
{
    Connection& writer = *m_writer;
    write.result = writer.Execute("SAVEPOINT request", "RunInSavepoint", __LINE__);
    if (!write.result.IsSuccess())
        return;
    Transaction objects(*this, writer, true);
    try {
        write.result = write.work(objects);
    } catch (...) {
        write.exception = std::current_exception();
    }
    if (write.result.IsSuccess() && !write.exception) {
        write.result = writer.Execute("RELEASE request", "RunInSavepoint", __LINE__);
        if (write.result.IsSuccess()) {
            marks.insert(marks.end(), std::make_move_iterator(objects.m_marks.begin()),
                         std::make_move_iterator(objects.m_marks.end()));
            return;
        }
    }
    // The work's failure is its result; these only fail when the transaction is gone, which the caller sees.
    (void)writer.Execute("ROLLBACK TO request", "RunInSavepoint", __LINE__);
    (void)writer.Execute("RELEASE request", "RunInSavepoint", __LINE__);
}

Common::Error Store::TakeReader(std::unique_ptr<Connection>& reader)
{
    {
        Common::LockGuard guard(m_readersLock);
        if (!m_readers.empty()) {
            reader = std::move(m_readers.back());
            m_readers.pop_back();
            return Common::Success;
        }
    }
    std::unique_ptr<Connection> opened;
    Common::Error error = Connection::Open(m_path, false, opened);
    if (error.IsSuccess())
        error = opened->Execute("PRAGMA query_only = 1", "TakeReader", __LINE__);
    if (error.IsSuccess())
        error = opened->Prepare();
    if (error.IsSuccess())
        reader = std::move(opened);
    return error;
}

void Store::GiveBackReader(std::unique_ptr<Connection> reader)
{
    if (!reader->InAutocommit())
        return; // a transaction that would not end: closed with the connection
    Common::LockGuard guard(m_readersLock);
    if (m_readers.size() < kIdleReaders)
        m_readers.push_back(std::move(reader));
}

Common::Error Store::Read(const Work& work)
{
    std::unique_ptr<Connection> reader;
    Common::Error error = TakeReader(reader);
    if (!error.IsSuccess())
        return error;
    error = reader->Execute("BEGIN", "Read", __LINE__);
    if (error.IsSuccess()) {
        Transaction objects(*this, *reader, false);
        try {
            error = work(objects);
        } catch (...) {
            reader->RollBack("Read", __LINE__); // the exception is what the caller needs to see
            GiveBackReader(std::move(reader));
            throw;
        }
    }
    if (error.IsSuccess())
        error = reader->Execute("COMMIT", "Read", __LINE__);
    reader->RollBack("Read", __LINE__); // after a failure only; the failure is the result
    GiveBackReader(std::move(reader));
    return error;
}

Common::Error Transaction::RefuseRead(const char* function, uint32_t line) const
{
    return MakeStoreFailure("a change was asked for in a read transaction", kSource.At(function, line));
}

Common::Error Transaction::Insert(int32_t serviceCode, Ipc::ByteView key, Ipc::ByteView body)
{
    if (!m_writable)
        return RefuseRead("Insert", __LINE__);
    // A large body is written into its row once the row is there: the row
    // made from the body itself would be a second copy of it in memory.
    const bool large = body.size() >= kLargeBody;
    Use use(m_connection[INSERT]);
    use.Bind(serviceCode).Bind(key);
    if (large)
        use.BindZeros(body.size());
    else
        use.Bind(body);
    const int result = use.Step();
    if (result == SQLITE_CONSTRAINT_UNIQUE)
        return MakeStoreError(kObjectExists, kSource.At("Insert", __LINE__));
    if (result != SQLITE_DONE)
        return m_connection.Failure("Insert", __LINE__);
    if (large)
        return WriteBody(m_connection.Db(), sqlite3_last_insert_rowid(m_connection.Db()), body,
                         kSource.At("Insert", __LINE__));
    return Common::Success;
}

Common::Error Transaction::Replace(int32_t serviceCode, Ipc::ByteView key, Ipc::ByteView newKey, Ipc::ByteView body)
{
    if (!m_writable)
        return RefuseRead("Replace", __LINE__);
    ++m_store.m_replacements; // an object may now be selected where a removal passed
    Use use(m_connection[REPLACE]);
    const int result = use.Bind(serviceCode).Bind(key).Bind(newKey).Bind(body).Step();
    if (result == SQLITE_CONSTRAINT_UNIQUE)
        return MakeStoreError(kObjectExists, kSource.At("Replace", __LINE__));
    if (result != SQLITE_DONE)
        return m_connection.Failure("Replace", __LINE__);
    if (sqlite3_changes(m_connection.Db()) == 0)
        return MakeStoreError(kObjectNotFound, kSource.At("Replace", __LINE__));
    return Common::Success;
}

Common::Error Transaction::Remove(int32_t serviceCode, Ipc::ByteView key)
{
    if (!m_writable)
        return RefuseRead("Remove", __LINE__);
    Use use(m_connection[REMOVE]);
    if (use.Bind(serviceCode).Bind(key).Step() != SQLITE_DONE)
        return m_connection.Failure("Remove", __LINE__);
    if (sqlite3_changes(m_connection.Db()) == 0)
        return MakeStoreError(kObjectNotFound, kSource.At("Remove", __LINE__));
    return Common::Success;
}

Common::Error Transaction::Get(int32_t serviceCode, Ipc::ByteView key, bool& found, StoredObject& object)
{
    Use use(m_connection[GET]);
    const int result = use.Bind(serviceCode).Bind(key).Step();
    found = result == SQLITE_ROW;
    if (result == SQLITE_DONE)
        return Common::Success;
    if (result != SQLITE_ROW)
        return m_connection.Failure("Get", __LINE__);
    object.order = sqlite3_column_int64(use.Statement(), 0);
    object.serviceCode = serviceCode;
    object.key.assign(key.begin(), key.end());
    object.body = CopyBlob(use.Statement(), 1);
    return Common::Success;
}

Common::Error Transaction::GetAt(int32_t serviceCode, int64_t order, bool& found, StoredObject& object)
{
    Use use(m_connection[GET_AT]);
    const int result = use.Bind(serviceCode).Bind(order).Step();
    found = result == SQLITE_ROW;
    if (result == SQLITE_DONE)
        return Common::Success;
    if (result != SQLITE_ROW)
        return m_connection.Failure("GetAt", __LINE__);
    object.order = order;
    object.serviceCode = serviceCode;
    object.key = CopyBlob(use.Statement(), 0);
    object.body = CopyBlob(use.Statement(), 1);
    return Common::Success;
}

Common::Error Transaction::Scan(int32_t serviceCode, int64_t after, const BodyFilter& filter,
                                const std::function<bool(sqlite3_stmt* row)>& take, int64_t& last)
{
    Use use(m_connection[LIST]);
    use.Bind(serviceCode).Bind(after);
    for (;;) {
        const int result = use.Step();
        if (result == SQLITE_DONE)
            return Common::Success;
        if (result != SQLITE_ROW)
            return m_connection.Failure("Scan", __LINE__);
        last = sqlite3_column_int64(use.Statement(), 0);
        bool selected = true;
        if (filter) {
            Common::Error error = filter(BlobOf(use.Statement(), 2), selected);
            if (!error.IsSuccess())
                return error;
        }
        if (selected && !take(use.Statement()))
            return Common::Success;
    }
}

Common::Error Transaction::List(int32_t serviceCode, const BodyFilter& filter, size_t limit,
                                std::vector<StoredObject>& objects)
{
    if (limit == 0)
        return Common::Success;
    size_t listed = 0;
    int64_t last = 0;
    return Scan(
        serviceCode, 0, filter,
        [&](sqlite3_stmt* row) {
            StoredObject object;
            object.order = sqlite3_column_int64(row, 0);
            object.serviceCode = serviceCode;
            object.key = CopyBlob(row, 1);
            object.body = CopyBlob(row, 2);
            objects.push_back(std::move(object));
            return ++listed < limit;
        },
        last);
}

Common::Error Transaction::ListPlaces(int32_t serviceCode, const BodyFilter& filter, size_t limit,
                                      std::vector<ObjectPlace>& places)
{
    if (limit == 0)
        return Common::Success;
    size_t listed = 0;
    int64_t last = 0;
    return Scan(
        serviceCode, 0, filter,
        [&](sqlite3_stmt* row) {
            places.push_back(
                ObjectPlace{sqlite3_column_int64(row, 0), static_cast<size_t>(sqlite3_column_bytes(row, 2))});
            return ++listed < limit;
        },
        last);
}

Common::Error Transaction::Count(int32_t serviceCode, const BodyFilter& filter, uint64_t& count)
{
    count = 0;
    if (filter) {
        int64_t last = 0;
        return Scan(
            serviceCode, 0, filter,
            [&](sqlite3_stmt*) {
                ++count;
                return true;
            },
            last);
    }
    Use use(m_connection[COUNT]);
    if (use.Bind(serviceCode).Step() != SQLITE_ROW)
        return m_connection.Failure("Count", __LINE__);
    count = static_cast<uint64_t>(sqlite3_column_int64(use.Statement(), 0));
    return Common::Success;
}

Common::Error Transaction::RemoveSelected(int32_t serviceCode, const BodyFilter& filter, Ipc::ByteView filterName,
                                          size_t limit, size_t& removed)
{
    removed = 0;
    if (!m_writable)
        return RefuseRead("RemoveSelected", __LINE__);
    if (limit == 0)
        return Common::Success;
    int64_t start = 0;
    auto mark = m_store.m_marks->Find(serviceCode, filterName);
    if (mark != m_store.m_marks->marks.end() && mark->dataVersion == m_store.m_dataVersion &&
        mark->replacements == m_store.m_replacements)
        start = mark->position;

    // The selected objects are removed once the listing is over: a statement
    // that reads the table is not to meet its own changes.
    std::vector<int64_t> orders;
    int64_t last = start;
    Common::Error error = Scan(
        serviceCode, start, filter,
        [&](sqlite3_stmt* row) {
            orders.push_back(sqlite3_column_int64(row, 0));
            return orders.size() < limit;
        },
        last);
    for (size_t i = 0; error.IsSuccess() && i < orders.size(); ++i) {
        Use use(m_connection[REMOVE_AT]);
        if (use.Bind(orders[i]).Step() != SQLITE_DONE)
            error = m_connection.Failure("RemoveSelected", __LINE__);
    }
    if (!error.IsSuccess())
        return error;
    removed = orders.size();
    m_marks.push_back(RemovalMark{serviceCode, Ipc::Bytes(filterName.begin(), filterName.end()), last,
                                  m_store.m_dataVersion, m_store.m_replacements});
    return Common::Success;
}

} // namespace Service
