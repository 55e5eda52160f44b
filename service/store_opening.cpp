// The opening of a store (Store::Open; its contract is in store.h): the
// store's folder, the looks at its files, the lock, the files it sets up
// beside the store under the lock (a new store made whole before it is put
// in place), and the writer's first work on the store.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/safe_close.h"
#include "service/store.h"
#include "service/store_connection.h"
#include "service/store_errors.h"
#include "service/store_file_checks.h"
#include "service/store_folder.h"
#include "service/store_header.h"
#include "service/store_journal.h"
#include "service/store_lock.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_opening");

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

Common::Location At(uint32_t line)
{
    return kSource.At("Open", line);
}

// Tells `options` that the opening comes to `step`.
void Step(const StoreOpenOptions& options, int step)
{
    if (options.openingStep)
        options.openingStep(step);
}

// What the writer reads of the file (kFormatQuery), judged: a database
// without a schema (a new store's) or a store of this format passes;
// anything else is another program's database, or one of a later format,
// and one that SQLite finds to be no database is no store.
Common::Error JudgeFormat(Connection& writer, const std::string& path, FileFormat& format, uint32_t line)
{
    sqlite3_stmt* query = nullptr;
    Common::Error error;
    if (sqlite3_prepare_v2(writer.Db(), kFormatQuery, -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
        format.version = sqlite3_column_int64(query, 0);
        format.entries = sqlite3_column_int64(query, 1);
        format.hasTable = sqlite3_column_int64(query, 2) != 0;
    } else if (sqlite3_errcode(writer.Db()) == SQLITE_NOTADB) {
        error = FileRefused(kStoreFailed, path, kNotAStore, At(line));
    } else {
        error = writer.Failure(At(line));
    }
    (void)sqlite3_finalize(query); // repeats the step's result, read above
    if (!error.IsSuccess() || (format.version == 0 && format.entries == 0) ||
        (format.version == kStoreFormatVersion && format.hasTable))
        return error;
    return FileRefused(kStoreFailed, path, kNotAStoreOfThisFormat, At(line));
}

// Runs `each` on every file `<path><suffix>`, in order, up to its first
// failure.
Common::Error ForEachFile(const std::string& path, std::initializer_list<const char*> suffixes,
                          const std::function<Common::Error(const std::string& file)>& each)
{
    for (const char* suffix : suffixes) {
        Common::Error error = each(path + suffix);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Success;
}

// Checks each file `<path><suffix>` that exists (CheckExistingFile).
Common::Error CheckExistingFiles(const std::string& path, std::initializer_list<const char*> suffixes,
                                 const StoreOpenOptions& options)
{
    return ForEachFile(path, suffixes, [&](const std::string& file) { return CheckExistingFile(file, options); });
}

// Removes the file at `path` when there is one.
Common::Error RemoveIfThere(const std::string& path, uint32_t line)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return Common::Success;
    const int cause = errno;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be removed", At(line)), cause);
}

// Removes each file `<path><suffix>` there is.
Common::Error RemoveFiles(const std::string& path, std::initializer_list<const char*> suffixes)
{
    return ForEachFile(path, suffixes, [](const std::string& file) { return RemoveIfThere(file, __LINE__); });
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
    return WithCause(FileRefused(kStoreFailed, path, "cannot be put on the disk", At(line)), cause);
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
        return WithCause(FileRefused(kStoreFailed, path, "cannot be made", At(line)), cause);
    }
    made = true;
    int cause = fchmod(fd, 0600) < 0 ? errno : 0; // a umask may have taken the owner's bits
    if (Common::SafeClose(fd) < 0 && cause == 0)
        cause = errno;
    if (cause == 0)
        return Common::Success;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be made", At(line)), cause);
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
        return FileRefused(kStoreFailed, fresh, std::string("cannot be made: ") + sqlite3_errstr(SQLITE_BUSY),
                           At(__LINE__));
    if (result != SQLITE_OK)
        return FileRefused(kStoreFailed, fresh, "cannot be made: " + failure, At(__LINE__));
    // The last connection's closing checkpointed the -wal and deleted it: the file holds all.
    struct stat status
    {
    };
    if (lstat((fresh + "-wal").c_str(), &status) == 0 || errno != ENOENT)
        return FileRefused(kStoreFailed, fresh, "cannot be made: its -wal stayed", At(__LINE__));
    return RemoveIfThere(fresh + "-shm", __LINE__);
}

// Puts the new store `fresh` in place as `path` with one rename: the name
// either holds nothing of it or all of it. `replace`: `path` is an empty file
// to replace; else there is none, and none is replaced that came meanwhile,
// where the system can say so to the rename. Where it cannot (a file system
// without RENAME_NOREPLACE, a kernel without renameat2, a filter of system
// calls that refuses it), a plain rename does: the lock is held and the
// folder is this user's alone (store_folder.h), so no other opener and no
// other account puts a file there meanwhile.
Common::Error PutInPlace(const std::string& fresh, const std::string& path, bool replace,
                         const StoreOpenOptions& options)
{
    int result = 0;
    if (replace) {
        result = rename(fresh.c_str(), path.c_str());
    } else {
        result = options.renameNoReplace ? options.renameNoReplace(fresh.c_str(), path.c_str())
                                         : renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (result < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM))
            result = rename(fresh.c_str(), path.c_str());
    }
    if (result == 0)
        return Common::Success;
    const int cause = errno;
    return WithCause(FileRefused(kStoreFailed, path, "cannot be made", At(__LINE__)), cause);
}

// The companions the opening made for SQLite, removed again when the opening
// is refused (once the writer is closed): a refused store is left as it lay.
class MadeCompanions
{
public:
    MadeCompanions() = default;
    ~MadeCompanions()
    {
        // Not once SQLite committed into a -wal made here: the -shm is made again from it.
        struct stat status
        {
        };
        for (const std::string& file : m_names) {
            if (file.ends_with("-wal") && lstat(file.c_str(), &status) == 0 && status.st_size > 0)
                return;
        }
        for (const std::string& file : m_names)
            (void)unlink(file.c_str()); // one left stays harmless: the next opening takes it
    }
    MadeCompanions(const MadeCompanions&) = delete;
    MadeCompanions& operator=(const MadeCompanions&) = delete;

    void Add(std::string path) { m_names.push_back(std::move(path)); }
    // The opening succeeded: they stay.
    void Keep() { m_names.clear(); }

private:
    std::vector<std::string> m_names;
};

// Whether the store file at `path` is missing, and whether it is to become a
// new store (missing or empty).
Common::Error LookAtStoreFile(const std::string& path, bool& missing, bool& isNew)
{
    struct stat status
    {
    };
    missing = lstat(path.c_str(), &status) < 0;
    if (missing && errno != ENOENT)
        return FileUnexamined(path, errno, At(__LINE__));
    isNew = missing || status.st_size == 0;
    return Common::Success;
}

// Removes the journal of a new store's switch to WAL that earlier builds made
// in place (it holds no page: another program would only cut the store to
// nothing with it), and any beside a store still to be made; refuses one
// that would roll the store back.
Common::Error RemoveSwitchJournal(const std::string& path, bool isNew)
{
    const std::string journalPath = path + "-journal";
    struct stat status
    {
    };
    JournalVerdict journal = JournalVerdict::Cold;
    const int failure = LookAtJournal(journalPath, status, journal);
    if (failure == ENOENT)
        return Common::Success;
    Common::Error error = RefuseUnlooked(journalPath, failure, status);
    if (!error.IsSuccess())
        return error;
    if (journal == JournalVerdict::RollsBack)
        return FileRefused(kStoreFailed, journalPath, kForeignJournal, At(__LINE__));
    if (isNew || journal == JournalVerdict::NewStoresSwitch)
        return RemoveIfThere(journalPath, __LINE__);
    return Common::Success;
}

// Makes the store at `path` new and whole (steps 2 to 6): in `<store>.new`,
// put on the disk, then in place with one rename, and the folder on the
// disk. `replace`: an empty store file lies there.
Common::Error MakeNewStore(const std::string& path, bool replace, const StoreOpenOptions& options)
{
    // SQLite drops what lies beside an empty store file as well.
    Common::Error error = RemoveFiles(path, {"-wal", "-shm"});
    if (!error.IsSuccess())
        return error;
    const std::string fresh = path + ".new";
    Step(options, 2);
    bool madeFresh = false;
    error = MakePrivateFile(fresh, madeFresh, __LINE__);
    if (error.IsSuccess() && !madeFresh) // removed before, and the folder is this user's alone
        error = FileRefused(kStoreFailed, fresh, "came back while the lock was held", At(__LINE__));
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
    error = PutInPlace(fresh, path, replace, options);
    if (!error.IsSuccess())
        return error;
    Step(options, 6);
    return SyncToDisk(path.substr(0, std::max<size_t>(path.rfind('/'), 1)), true, __LINE__);
}

// Makes the -wal and -shm this process's own files when they are missing
// (step 7); `made` receives those it made.
Common::Error MakeCompanions(const std::string& path, const StoreOpenOptions& options, MadeCompanions& made)
{
    Step(options, 7);
    for (const char* suffix : {"-wal", "-shm"}) {
        bool madeOne = false;
        Common::Error error = MakePrivateFile(path + suffix, madeOne, __LINE__);
        if (!error.IsSuccess())
            return error;
        if (madeOne)
            made.Add(path + suffix);
    }
    return Common::Success;
}

// What the opening does under the lock before SQLite opens the store, once
// every file there passed the checks (step 1 on): it removes what an opening
// killed earlier left (a new store not yet in place, the journal of a new
// store's switch to WAL that earlier builds made in place), makes a missing
// or empty store whole and puts it in place, and makes the -wal and -shm.
Common::Error SetUpFiles(const std::string& path, const StoreOpenOptions& options, MadeCompanions& made)
{
    Step(options, 1);
    Common::Error error = RemoveFiles(path + ".new", {"", "-journal", "-wal", "-shm"});
    bool missing = false, isNew = false;
    if (error.IsSuccess())
        error = LookAtStoreFile(path, missing, isNew);
    if (error.IsSuccess())
        error = RemoveSwitchJournal(path, isNew);
    if (error.IsSuccess() && isNew)
        error = MakeNewStore(path, !missing, options);
    if (!error.IsSuccess())
        return error;
    return MakeCompanions(path, options, made);
}

// In one write transaction, what decides, as the file may have changed since
// the looks: the format judged again, the table made in a new store, and
// what a store of an earlier build lacks added.
Common::Error MakeTablesCurrent(Connection& writer, const std::string& path)
{
    Common::Error error = writer.Execute("BEGIN IMMEDIATE", At(__LINE__));
    if (!error.IsSuccess())
        return error;
    FileFormat format;
    error = JudgeFormat(writer, path, format, __LINE__);
    if (error.IsSuccess() && format.version == 0)
        error = writer.Execute(kSchema, At(__LINE__));
    if (error.IsSuccess())
        error = writer.Execute(kOrderIndex, At(__LINE__));
    if (error.IsSuccess())
        error = writer.Execute("COMMIT", At(__LINE__));
    if (!error.IsSuccess())
        writer.RollBack(At(__LINE__));
    return error;
}

// The writer's first work on the store (steps 8 and 9). Until every check
// passed, closing it leaves the files as they are: no checkpoint of a -wal
// into the store, no companion deleted.
Common::Error SetUpWriter(Connection& writer, const std::string& path, const StoreOpenOptions& options)
{
    Step(options, 8);
    writer.LeaveFileOnClose(true);
    // What the file holds, judged before anything is written into it: the
    // switch to WAL rewrites the header of a database kept in another mode.
    FileFormat format;
    Common::Error error = JudgeFormat(writer, path, format, __LINE__);
    if (error.IsSuccess())
        error = writer.Execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", At(__LINE__));
    if (error.IsSuccess())
        error = MakeTablesCurrent(writer, path);
    if (!error.IsSuccess())
        return error;
    Step(options, 9);
    // The companions as SQLite holds them now.
    error = CheckExistingFiles(path, {"-wal", "-shm"}, options);
    if (error.IsSuccess())
        error = writer.Prepare();
    if (error.IsSuccess())
        writer.LeaveFileOnClose(false);
    return error;
}

} // namespace

Common::Error Store::Open(const std::string& path, std::unique_ptr<Store>& store)
{
    return Open(path, StoreOpenOptions(), store);
}

Common::Error Store::Open(const std::string& given, const StoreOpenOptions& options, std::unique_ptr<Store>& store)
{
    std::string path; // under the store's folder as judged
    Common::Error error = CheckStoreFolder(given, path);
    if (error.IsSuccess())
        error = LookBeforeChanging(path);
    if (!error.IsSuccess())
        return error;
    SetupLock setup;
    error = setup.Take(path, options);
    if (error.IsSuccess())
        error = CheckExistingFiles(path, {"", "-wal", "-shm", "-journal"}, options);
    if (!error.IsSuccess())
        return error;
    MadeCompanions made; // removed, after the writer below is closed, when the opening is refused
    error = SetUpFiles(path, options, made);
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Store> opened(new Store(path));
    error = Connection::Open(path, true, opened->m_writer);
    if (error.IsSuccess())
        error = SetUpWriter(*opened->m_writer, path, options);
    if (!error.IsSuccess())
        return error;
    made.Keep();
    Step(options, 10);
    store = std::move(opened);
    return Common::Success;
}

} // namespace Service
