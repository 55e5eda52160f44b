// The opening of a store (Store::Open; its contract is in store.h): the
// store's folder, the looks at its files, the lock, the files it sets up
// beside the store under the lock (a new store made whole before it is put
// in place), and the writer's first work on the store.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/random_bytes.h"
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

// Runs `each` on every file `<name><suffix>`, in order, up to its first
// failure.
Common::Error ForEachFile(const std::string& name, std::initializer_list<const char*> suffixes,
                          const std::function<Common::Error(const std::string& file)>& each)
{
    for (const char* suffix : suffixes) {
        Common::Error error = each(name + suffix);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Success;
}

// Checks each file `<name><suffix>` of `folder` that exists (CheckExistingFile).
Common::Error CheckExistingFiles(const JudgedFolder& folder, const std::string& name,
                                 std::initializer_list<const char*> suffixes, const StoreOpenOptions& options)
{
    return ForEachFile(name, suffixes,
                       [&](const std::string& file) { return CheckExistingFile(folder, file, options); });
}

// Removes the file `name` of `folder` when there is one.
Common::Error RemoveIfThere(const JudgedFolder& folder, const std::string& name, uint32_t line)
{
    if (unlinkat(folder.Fd(), name.c_str(), 0) == 0 || errno == ENOENT)
        return Common::Success;
    const int cause = errno;
    return WithCause(FileRefused(kStoreFailed, folder.PathOf(name), "cannot be removed", At(line)), cause);
}

// Puts what was written into the file `name` of `folder` (or, for ".", the
// folder) on the disk. Only for a file on which SQLite holds no POSIX lock
// (closing the descriptor would drop them): a new store before it is in
// place, a folder.
Common::Error SyncToDisk(const JudgedFolder& folder, const std::string& name, uint32_t line)
{
    const bool isFolder = name == ".";
    const int fd = openat(folder.Fd(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
    int cause = fd < 0 ? errno : 0;
    if (fd >= 0 && fsync(fd) < 0)
        cause = errno;
    if (fd >= 0 && Common::SafeClose(fd) < 0 && cause == 0)
        cause = errno;
    if (cause == 0)
        return Common::Success;
    return WithCause(FileRefused(kStoreFailed, isFolder ? folder.Path() : folder.PathOf(name),
                                 "cannot be put on the disk", At(line)),
                     cause);
}

// Makes the file `name` of `folder`, readable and writable by its owner
// only, whatever the umask; `made` tells whether it was missing. One that is
// there already is left to the checks (never opened here: closing a
// descriptor of it would drop SQLite's locks of this process; a new one has
// none).
Common::Error MakePrivateFile(const JudgedFolder& folder, const std::string& name, bool& made, uint32_t line)
{
    made = false;
    const int fd = openat(folder.Fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        const int cause = errno;
        if (cause == EEXIST)
            return Common::Success;
        return WithCause(FileRefused(kStoreFailed, folder.PathOf(name), "cannot be made", At(line)), cause);
    }
    made = true;
    int cause = fchmod(fd, 0600) < 0 ? errno : 0; // a umask may have taken the owner's bits
    if (Common::SafeClose(fd) < 0 && cause == 0)
        cause = errno;
    if (cause == 0)
        return Common::Success;
    return WithCause(FileRefused(kStoreFailed, folder.PathOf(name), "cannot be made", At(line)), cause);
}

// The name of the folder a new store of `name` is made in: kOpeningFolderInfix
// and random hexadecimal digits after the store's name (store_folder.h).
std::string OpeningFolderName(const std::string& name)
{
    uint8_t bytes[kOpeningFolderRandomDigits / 2];
    (void)Common::GetRandomBytes(bytes, sizeof bytes, false); // a normal request always fills the buffer
    std::string folder = name + kOpeningFolderInfix;
    for (uint8_t byte : bytes) {
        folder += "0123456789abcdef"[byte >> 4];
        folder += "0123456789abcdef"[byte & 15];
    }
    return folder;
}

// The files an opening makes in the folder of a new store: the store and what
// SQLite makes beside it.
constexpr const char* kOpeningFolderFiles[] = {"", "-journal", "-wal", "-shm"};

// Removes the folder of a new store `opening` in `folder`: the files of the
// store `name` in it, then the folder, when nothing else is in it (else it is
// left as it is). What an opening killed earlier left, or this one.
void RemoveOpeningFolder(const JudgedFolder& folder, const std::string& opening, const std::string& name)
{
    const int fd = openat(folder.Fd(), opening.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status
    {
    };
    if (fstat(fd, &status) == 0 && status.st_uid == geteuid()) {
        for (const char* suffix : kOpeningFolderFiles)
            (void)unlinkat(fd, (name + suffix).c_str(), 0);         // gone already, or left for the folder to stay
        (void)unlinkat(folder.Fd(), opening.c_str(), AT_REMOVEDIR); // ENOTEMPTY: something else is in it
    }
    (void)Common::SafeClose(fd); // an O_PATH descriptor: nothing to lose
}

// Removes what openings of the store `name` killed earlier left in `folder`:
// each folder named as one of them names the folder of a new store, which
// can be no store's folder (store_folder.h), so what lies in it under the
// store's names is theirs.
Common::Error RemoveOpeningLeftovers(const JudgedFolder& folder, const std::string& name)
{
    const int fd = openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        const int cause = errno;
        if (fd >= 0)
            (void)Common::SafeClose(fd); // read only
        return FileUnexamined(folder.Path(), cause, At(__LINE__));
    }
    const std::string prefix = name + kOpeningFolderInfix;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(listing)) {
        const std::string entryName = entry->d_name;
        if (entryName.starts_with(prefix) && IsOpeningFolderName(entryName))
            found.push_back(entryName);
    }
    (void)closedir(listing); // read only
    for (const std::string& opening : found)
        RemoveOpeningFolder(folder, opening, name);
    return Common::Success;
}

// Makes a whole new store in the file `name` (empty, made by this process)
// of the opening's own folder `fresh`: through SQLite, its -wal checkpointed
// into it and gone again. A journal its switch to WAL leaves there when the
// process is killed lies in that folder, never beside a store.
Common::Error BuildNewStore(const ConnectionFolder& fresh, const std::string& name)
{
    const std::string shown = fresh.Folder().PathOf(name);
    std::unique_ptr<Connection> db;
    Common::Error error = Connection::Open(fresh, name, false, db);
    if (!error.IsSuccess())
        return FileRefused(kStoreFailed, shown, std::string("cannot be made: ") + sqlite3_errstr(SQLITE_CANTOPEN),
                           At(__LINE__));
    for (const char* sql : {"PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; BEGIN IMMEDIATE;", kSchema,
                            kOrderIndex, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"}) {
        if (sqlite3_exec(db->Db(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return FileRefused(kStoreFailed, shown, std::string("cannot be made: ") + sqlite3_errmsg(db->Db()),
                               At(__LINE__));
    }
    db.reset();
    // The last connection's closing checkpointed the -wal and deleted it: the file holds all.
    struct stat status
    {
    };
    if (fstatat(fresh.Folder().Fd(), (name + "-wal").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return FileRefused(kStoreFailed, shown, "cannot be made: its -wal stayed", At(__LINE__));
    return RemoveIfThere(fresh.Folder(), name + "-shm", __LINE__);
}

// Puts the new store `name` of the opening's folder `fresh` in place as the
// store `name` of `folder` with one rename: the name either holds nothing of
// it or all of it. `replace`: the store is an empty file to replace; else
// there is none, and none is replaced that came meanwhile, where the system
// can say so to the rename. Where it cannot (a file system without
// RENAME_NOREPLACE, a kernel without renameat2, a filter of system calls
// that refuses it), a plain rename does: the lock is held and the folder is
// this user's alone (store_folder.h), so no other opener and no other
// account puts a file there meanwhile.
Common::Error PutInPlace(const JudgedFolder& fresh, const JudgedFolder& folder, const std::string& name, bool replace,
                         const StoreOpenOptions& options)
{
    const std::string path = folder.PathOf(name);
    int result = 0;
    if (replace) {
        result = renameat(fresh.Fd(), name.c_str(), folder.Fd(), name.c_str());
    } else {
        result = options.renameNoReplace
            ? options.renameNoReplace(fresh.PathOf(name).c_str(), path.c_str())
            : renameat2(fresh.Fd(), name.c_str(), folder.Fd(), name.c_str(), RENAME_NOREPLACE);
        if (result < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM))
            result = renameat(fresh.Fd(), name.c_str(), folder.Fd(), name.c_str());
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
    explicit MadeCompanions(const JudgedFolder& folder) : m_folder(folder) {}
    ~MadeCompanions()
    {
        // Not once SQLite committed into a -wal made here: the -shm is made again from it.
        struct stat status
        {
        };
        for (const std::string& file : m_names) {
            if (file.ends_with("-wal") && fstatat(m_folder.Fd(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                status.st_size > 0)
                return;
        }
        for (const std::string& file : m_names)
            (void)unlinkat(m_folder.Fd(), file.c_str(), 0); // one left stays harmless: the next opening takes it
    }
    MadeCompanions(const MadeCompanions&) = delete;
    MadeCompanions& operator=(const MadeCompanions&) = delete;

    void Add(std::string name) { m_names.push_back(std::move(name)); }
    // The opening succeeded: they stay.
    void Keep() { m_names.clear(); }

private:
    const JudgedFolder& m_folder;
    std::vector<std::string> m_names;
};

// Whether the store file `name` of `folder` is missing, and whether it is to
// become a new store (missing or empty).
Common::Error LookAtStoreFile(const JudgedFolder& folder, const std::string& name, bool& missing, bool& isNew)
{
    struct stat status
    {
    };
    missing = fstatat(folder.Fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) < 0;
    if (missing && errno != ENOENT)
        return FileUnexamined(folder.PathOf(name), errno, At(__LINE__));
    isNew = missing || status.st_size == 0;
    return Common::Success;
}

// Removes the journal of a new store's switch to WAL that earlier builds made
// in place (it holds no page: another program would only cut the store to
// nothing with it), and any beside a store still to be made; refuses one
// that would roll the store back.
Common::Error RemoveSwitchJournal(const JudgedFolder& folder, const std::string& name, bool isNew)
{
    const std::string journal = name + "-journal";
    struct stat status
    {
    };
    JournalVerdict verdict = JournalVerdict::Cold;
    const int failure = LookAtJournal(folder.Fd(), journal, status, verdict);
    if (failure == ENOENT)
        return Common::Success;
    Common::Error error = RefuseUnlooked(folder.PathOf(journal), failure, status);
    if (!error.IsSuccess())
        return error;
    if (verdict == JournalVerdict::RollsBack)
        return FileRefused(kStoreFailed, folder.PathOf(journal), kForeignJournal, At(__LINE__));
    if (isNew || verdict == JournalVerdict::NewStoresSwitch)
        return RemoveIfThere(folder, journal, __LINE__);
    return Common::Success;
}

// The opening's own folder for a new store (step 2): made in `folder` under
// a name no store's folder may have (OpeningFolderName), mode 0700, and
// removed with what it holds when the object goes, unless the store was put
// in place.
class OpeningFolder
{
public:
    OpeningFolder(const JudgedFolder& folder, const std::string& name) : m_folder(folder), m_name(name) {}
    ~OpeningFolder()
    {
        if (m_made)
            RemoveOpeningFolder(m_folder, m_opening, m_name);
    }
    OpeningFolder(const OpeningFolder&) = delete;
    OpeningFolder& operator=(const OpeningFolder&) = delete;

    Common::Error Make()
    {
        constexpr int kTries = 5; // a name taken already, each time another random one
        int cause = EEXIST;
        for (int tried = 0; tried < kTries && cause == EEXIST; ++tried) {
            m_opening = OpeningFolderName(m_name);
            cause = mkdirat(m_folder.Fd(), m_opening.c_str(), 0700) == 0 ? 0 : errno;
        }
        if (cause != 0)
            return WithCause(FileRefused(kStoreFailed, m_folder.PathOf(m_opening), "cannot be made", At(__LINE__)),
                             cause);
        m_made = true;
        const int fd = openat(m_folder.Fd(), m_opening.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return FileUnexamined(m_folder.PathOf(m_opening), errno, At(__LINE__));
        m_fresh = std::make_unique<ConnectionFolder>(JudgedFolder(fd, m_folder.PathOf(m_opening)));
        return Common::Success;
    }
    const ConnectionFolder& Fresh() const { return *m_fresh; }

private:
    const JudgedFolder& m_folder;
    const std::string m_name;
    std::string m_opening;
    bool m_made = false;
    std::unique_ptr<ConnectionFolder> m_fresh; // no connection to it is left once the store is built
};

// Makes the store `name` of `folder` new and whole (steps 2 to 6): in the
// opening's own folder, put on the disk, then in place with one rename, and
// the folder on the disk. `replace`: an empty store file lies there.
Common::Error MakeNewStore(const JudgedFolder& folder, const std::string& name, bool replace,
                           const StoreOpenOptions& options)
{
    // SQLite drops what lies beside an empty store file as well.
    Common::Error error = ForEachFile(name, {"-wal", "-shm"},
                                      [&](const std::string& file) { return RemoveIfThere(folder, file, __LINE__); });
    if (!error.IsSuccess())
        return error;
    Step(options, 2);
    OpeningFolder opening(folder, name);
    error = opening.Make();
    bool madeFresh = false;
    if (error.IsSuccess())
        error = MakePrivateFile(opening.Fresh().Folder(), name, madeFresh, __LINE__);
    if (error.IsSuccess() && !madeFresh) // the folder was made just now
        error = FileRefused(kStoreFailed, opening.Fresh().Folder().PathOf(name), "came back while the lock was held",
                            At(__LINE__));
    if (!error.IsSuccess())
        return error;
    Step(options, 3);
    error = BuildNewStore(opening.Fresh(), name);
    if (!error.IsSuccess())
        return error;
    Step(options, 4);
    error = SyncToDisk(opening.Fresh().Folder(), name, __LINE__);
    if (!error.IsSuccess())
        return error;
    Step(options, 5);
    error = PutInPlace(opening.Fresh().Folder(), folder, name, replace, options);
    if (!error.IsSuccess())
        return error;
    Step(options, 6);
    return SyncToDisk(folder, ".", __LINE__);
}

// Makes the -wal and -shm this process's own files when they are missing
// (step 7); `made` receives those it made.
Common::Error MakeCompanions(const JudgedFolder& folder, const std::string& name, const StoreOpenOptions& options,
                             MadeCompanions& made)
{
    Step(options, 7);
    for (const char* suffix : {"-wal", "-shm"}) {
        bool madeOne = false;
        Common::Error error = MakePrivateFile(folder, name + suffix, madeOne, __LINE__);
        if (!error.IsSuccess())
            return error;
        if (madeOne)
            made.Add(name + suffix);
    }
    return Common::Success;
}

// What the opening does under the lock before SQLite opens the store, once
// every file there passed the checks (step 1 on): it removes what an opening
// killed earlier left (the folder of a new store not yet in place, the
// journal of a new store's switch to WAL that earlier builds made in place),
// makes a missing or empty store whole and puts it in place, and makes the
// -wal and -shm.
Common::Error SetUpFiles(const JudgedFolder& folder, const std::string& name, const StoreOpenOptions& options,
                         MadeCompanions& made)
{
    Step(options, 1);
    Common::Error error = RemoveOpeningLeftovers(folder, name);
    bool missing = false, isNew = false;
    if (error.IsSuccess())
        error = LookAtStoreFile(folder, name, missing, isNew);
    if (error.IsSuccess())
        error = RemoveSwitchJournal(folder, name, isNew);
    if (error.IsSuccess() && isNew)
        error = MakeNewStore(folder, name, !missing, options);
    if (!error.IsSuccess())
        return error;
    return MakeCompanions(folder, name, options, made);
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
Common::Error SetUpWriter(Connection& writer, const JudgedFolder& folder, const std::string& name,
                          const StoreOpenOptions& options)
{
    const std::string path = folder.PathOf(name);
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
    error = CheckExistingFiles(folder, name, {"-wal", "-shm"}, options);
    if (error.IsSuccess())
        error = writer.Prepare();
    if (error.IsSuccess())
        writer.LeaveFileOnClose(false);
    return error;
}

// A store's name that leaves room for the longest name the store makes
// beside it in `folder`: its opening's folder (OpeningFolderName), longer
// than the -journal, -wal, -shm and .lock.
Common::Error CheckNameLength(const JudgedFolder& folder, const std::string& name)
{
    struct statvfs system
    {
    };
    size_t limit = NAME_MAX;
    if (fstatvfs(folder.Fd(), &system) == 0 && system.f_namemax > 0 && system.f_namemax < limit)
        limit = system.f_namemax;
    const size_t longest = std::strlen(kOpeningFolderInfix) + kOpeningFolderRandomDigits;
    const size_t most = limit > longest ? limit - longest : 0;
    if (name.size() <= most)
        return Common::Success;
    return MakeCatalogueError(
        kStoreFailed, kStoreNameTooLongText,
        {folder.PathOf(name), std::to_string(name.size()), std::to_string(most), folder.Path(), std::to_string(limit)},
        At(__LINE__));
}

} // namespace

Common::Error Store::Open(const std::string& path, std::unique_ptr<Store>& store)
{
    return Open(path, StoreOpenOptions(), store);
}

Common::Error Store::Open(const std::string& given, const StoreOpenOptions& options, std::unique_ptr<Store>& store)
{
    // From the walk on, the store's folder is the one it judged, reached
    // through its descriptor only, whatever its path names by then.
    JudgedFolder judged;
    std::string name;
    Common::Error error = CheckStoreFolder(given, judged, name);
    if (error.IsSuccess())
        error = CheckNameLength(judged, name);
    if (!error.IsSuccess())
        return error;
    auto folder = std::make_unique<ConnectionFolder>(std::move(judged));
    const JudgedFolder& files = folder->Folder();
    error = LookBeforeChanging(files, name);
    if (!error.IsSuccess())
        return error;
    SetupLock setup;
    error = setup.Take(files, name, options);
    if (error.IsSuccess())
        error = CheckExistingFiles(files, name, {"", "-wal", "-shm", "-journal"}, options);
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Store> opened(new Store(std::move(folder), name));
    MadeCompanions made(files); // removed, after the writer below is closed, when the opening is refused
    error = SetUpFiles(files, name, options, made);
    if (!error.IsSuccess())
        return error;
    error = Connection::Open(*opened->m_folder, name, true, opened->m_writer);
    if (error.IsSuccess())
        error = SetUpWriter(*opened->m_writer, files, name, options);
    if (error.IsSuccess())
        error = opened->TakeIdentities();
    if (!error.IsSuccess()) {
        opened->m_writer.reset(); // closed before its companions are removed
        return error;
    }
    made.Keep();
    Step(options, 10);
    store = std::move(opened);
    return Common::Success;
}

} // namespace Service
