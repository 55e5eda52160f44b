#include "service/store_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

#include "core/common/mutex.h"
#include "service/store.h"
#include "service/store_errors.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_connection");

const char* const kStatementTexts[] = {
    "INSERT INTO objects(service_code, object_key, body) VALUES(?1, ?2, ?3)",
    "UPDATE objects SET object_key = ?3, body = ?4 WHERE service_code = ?1 AND object_key = ?2",
    "DELETE FROM objects WHERE service_code = ?1 AND object_key = ?2",
    "DELETE FROM objects WHERE registration = ?1",
    "SELECT registration, body FROM objects WHERE service_code = ?1 AND object_key = ?2",
    "SELECT object_key, body FROM objects WHERE registration = ?2 AND service_code = ?1",
    // The size of a body is kept in its row's header: its bytes are not read.
    "SELECT registration, length(body) FROM objects WHERE service_code = ?1 AND object_key = ?2",
    "SELECT registration, object_key, body FROM objects WHERE service_code = ?1 AND registration > ?2"
    " ORDER BY registration",
    "SELECT COUNT(*) FROM objects WHERE service_code = ?1",
    "PRAGMA data_version",
};
static_assert(std::size(kStatementTexts) == STATEMENT_COUNT);

// The folders connections reach (ConnectionFolder), by their number in
// their names. Never destroyed: SQLite may make calls until the process ends.
struct FolderTable
{
    Common::Mutex lock;
    std::map<uint64_t, int> folders COMMON_GUARDED_BY(lock); // the O_PATH descriptors
    uint64_t next COMMON_GUARDED_BY(lock) = 1;
};

FolderTable& Folders()
{
    static FolderTable* const table = new FolderTable;
    return *table;
}

// What a name SQLite calls the system with stands for.
enum class NameKind
{
    Other,   // not a connection folder's: SQLite's own call takes it
    Folder,  // `folder` and `file` (a name in it, or "." for the folder)
    Missing, // of a folder no longer held, or no name a connection folder gives out: ENOENT
};

// Reads `path`; allocates nothing (it runs inside SQLite's calls).
NameKind MapName(const char* path, int& folder, char (&file)[NAME_MAX + 1])
{
    const size_t prefix = std::strlen(kConnectionFolderPrefix);
    if (path == nullptr || std::strncmp(path, kConnectionFolderPrefix, prefix) != 0)
        return NameKind::Other;
    const char* at = path + prefix;
    uint64_t id = 0;
    const char* digits = at;
    while (*at >= '0' && *at <= '9' && at - digits < 19)
        id = id * 10 + static_cast<uint64_t>(*at++ - '0');
    if (at == digits || (*at != '\0' && *at != '/'))
        return NameKind::Missing;
    const char* name = *at == '/' ? at + 1 : ".";
    const size_t length = std::strlen(name);
    if (length == 0 || length > NAME_MAX || std::strchr(name, '/') != nullptr)
        return NameKind::Missing;
    std::memcpy(file, name, length + 1);
    FolderTable& table = Folders();
    Common::LockGuard guard(table.lock);
    const auto found = table.folders.find(id);
    if (found == table.folders.end())
        return NameKind::Missing;
    folder = found->second; // held while a connection to a file of it lives
    return NameKind::Folder;
}

// SQLite's own calls, which names of other folders go to.
using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using AccessCall = int (*)(const char*, int);
using UnlinkCall = int (*)(const char*);
OpenCall g_open = nullptr;
StatCall g_stat = nullptr;
StatCall g_lstat = nullptr;
AccessCall g_access = nullptr;
UnlinkCall g_unlink = nullptr;

// Runs `mapped` with the folder and file a connection folder's name stands
// for, `other` for any other name.
template <typename Mapped, typename Other>
int ByFolder(const char* path, Mapped mapped, Other other)
{
    int folder = -1;
    char file[NAME_MAX + 1];
    switch (MapName(path, folder, file)) {
    case NameKind::Other:
        return other();
    case NameKind::Missing:
        errno = ENOENT;
        return -1;
    case NameKind::Folder:
        break;
    }
    return mapped(folder, file);
}

int FolderOpen(const char* path, int flags, int mode)
{
    return ByFolder(
        path,
        [&](int folder, const char* file) {
            return openat(folder, file, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        },
        [&] { return g_open(path, flags, mode); });
}

int FolderStat(const char* path, struct stat* status)
{
    return ByFolder(
        path, [&](int folder, const char* file) { return fstatat(folder, file, status, AT_SYMLINK_NOFOLLOW); },
        [&] { return g_stat(path, status); });
}

int FolderLstat(const char* path, struct stat* status)
{
    return ByFolder(
        path, [&](int folder, const char* file) { return fstatat(folder, file, status, AT_SYMLINK_NOFOLLOW); },
        [&] { return g_lstat(path, status); });
}

int FolderAccess(const char* path, int mode)
{
    return ByFolder(
        path, [&](int folder, const char* file) { return faccessat(folder, file, mode, 0); },
        [&] { return g_access(path, mode); });
}

int FolderUnlink(const char* path)
{
    return ByFolder(
        path, [&](int folder, const char* file) { return unlinkat(folder, file, 0); }, [&] { return g_unlink(path); });
}

// Puts the calls above in the place of SQLite's own in `base` (its unix
// VFS, whose calls every unix VFS shares): false when it has none to change.
bool MapCalls(sqlite3_vfs* base)
{
    if (base->iVersion < 3 || base->xGetSystemCall == nullptr || base->xSetSystemCall == nullptr)
        return false;
    g_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
    g_stat = reinterpret_cast<StatCall>(base->xGetSystemCall(base, "stat"));
    g_lstat = reinterpret_cast<StatCall>(base->xGetSystemCall(base, "lstat"));
    g_access = reinterpret_cast<AccessCall>(base->xGetSystemCall(base, "access"));
    g_unlink = reinterpret_cast<UnlinkCall>(base->xGetSystemCall(base, "unlink"));
    if (!g_open || !g_stat || !g_lstat || !g_access || !g_unlink)
        return false;
    const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
        {"open", reinterpret_cast<sqlite3_syscall_ptr>(&FolderOpen)},
        {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&FolderStat)},
        {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(&FolderLstat)},
        {"access", reinterpret_cast<sqlite3_syscall_ptr>(&FolderAccess)},
        {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(&FolderUnlink)},
    };
    for (const auto& [call, replacement] : calls) {
        if (base->xSetSystemCall(base, call, replacement) != SQLITE_OK)
            return false;
    }
    return true;
}

// The VFS the store's connections build on (see the header): SQLite's
// default one, its calls mapped, finding no rollback journal. Null when
// there is no default VFS to build on, or its calls cannot be changed.
const sqlite3_vfs* StoreVfs()
{
    static const sqlite3_vfs* const vfs = []() -> const sqlite3_vfs* {
        static sqlite3_vfs* const base = sqlite3_vfs_find(nullptr);
        if (base == nullptr || !MapCalls(base))
            return nullptr;
        static sqlite3_vfs store = *base;
        store.pNext = nullptr;
        store.zName = "objpatcher-store";
        // A connection folder's name is the full name as it is: its folder is not looked up.
        store.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) -> int {
            if (std::strncmp(name, kConnectionFolderPrefix, std::strlen(kConnectionFolderPrefix)) != 0)
                return base->xFullPathname(base, name, size, out);
            const size_t length = std::strlen(name);
            if (size < 0 || length >= static_cast<size_t>(size))
                return SQLITE_CANTOPEN;
            std::memcpy(out, name, length + 1);
            return SQLITE_OK;
        };
        store.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* result) -> int {
            constexpr std::string_view kJournal = "-journal";
            const std::string_view file(name);
            if (flags == SQLITE_ACCESS_EXISTS && file.size() > kJournal.size() &&
                file.substr(file.size() - kJournal.size()) == kJournal) {
                *result = 0;
                return SQLITE_OK;
            }
            return base->xAccess(base, name, flags, result);
        };
        return &store;
    }();
    return vfs;
}

// Room after SQLite's own file object for the name of a temporary file
// (below): SQLite keeps the name's pointer as long as the file is open.
constexpr int kTemporaryNameRoom = 96;

} // namespace

// The VFS of one folder's connections: the store's VFS, with SQLite's
// temporary files (a statement journal beyond what SQLite keeps in memory,
// a sort's runs, a temporary database) made in the folder itself, under
// kTemporaryFilePrefix and 16 random hexadecimal digits, and gone from it
// as soon as they are open (SQLite deletes them on their opening). So no
// file of the store's work lies in a folder of another account's choosing
// (TMPDIR, /var/tmp, /tmp), and none fills another disk than the store's.
struct ConnectionFolder::Vfs
{
    sqlite3_vfs vfs; // first: SQLite hands this back to xOpen
    uint64_t id = 0;
    std::string name;
    const sqlite3_vfs* store = nullptr;

    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        const Vfs& own = *reinterpret_cast<const Vfs*>(vfs);
        if (name != nullptr)
            return own.store->xOpen(vfs, name, file, flags, outFlags);
        uint64_t random = 0;
        sqlite3_randomness(sizeof random, &random);
        char* temporary = reinterpret_cast<char*>(file) + own.store->szOsFile;
        const int length = std::snprintf(temporary, kTemporaryNameRoom - 1, "%s%llu/%s%016llx", kConnectionFolderPrefix,
                                         static_cast<unsigned long long>(own.id), kTemporaryFilePrefix,
                                         static_cast<unsigned long long>(random));
        if (length < 0 || length >= kTemporaryNameRoom - 1)
            return SQLITE_CANTOPEN;
        temporary[length + 1] = '\0'; // names of temporary files end in two zeros
        return own.store->xOpen(vfs, temporary, file, flags | SQLITE_OPEN_DELETEONCLOSE, outFlags);
    }
};

ConnectionFolder::ConnectionFolder(JudgedFolder folder) : m_folder(std::move(folder))
{
    {
        FolderTable& table = Folders();
        Common::LockGuard guard(table.lock);
        m_id = table.next++;
        table.folders.emplace(m_id, m_folder.Fd());
    }
    const sqlite3_vfs* store = StoreVfs();
    if (store == nullptr)
        return; // no connection can be opened: Connection::Open says so
    auto vfs = std::make_unique<Vfs>();
    vfs->vfs = *store;
    vfs->id = m_id;
    vfs->name = std::string(store->zName) + "-" + std::to_string(m_id);
    vfs->store = store;
    vfs->vfs.zName = vfs->name.c_str();
    vfs->vfs.szOsFile = store->szOsFile + kTemporaryNameRoom;
    vfs->vfs.xOpen = &Vfs::Open;
    if (sqlite3_vfs_register(&vfs->vfs, 0) == SQLITE_OK)
        m_vfs = std::move(vfs);
}

ConnectionFolder::~ConnectionFolder()
{
    if (m_vfs)
        (void)sqlite3_vfs_unregister(&m_vfs->vfs); // registered: cannot fail
    FolderTable& table = Folders();
    Common::LockGuard guard(table.lock);
    table.folders.erase(m_id);
}

std::string ConnectionFolder::NameOf(const std::string& name) const
{
    return kConnectionFolderPrefix + std::to_string(m_id) + "/" + name;
}

Common::Error Connection::Open(const ConnectionFolder& folder, const std::string& file, bool create,
                               std::unique_ptr<Connection>& connection)
{
    if (!folder.m_vfs) // no name of a connection folder can be opened
        return MakeStoreFailure(sqlite3_errstr(SQLITE_CANTOPEN), kSource.At("Open", __LINE__));
    std::unique_ptr<Connection> opened(new Connection);
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(folder.NameOf(file).c_str(), &opened->m_db, flags, folder.m_vfs->vfs.zName) != SQLITE_OK)
        return opened->Failure(kSource.At("Open", __LINE__));
    (void)sqlite3_extended_result_codes(opened->m_db, 1);               // finer texts only
    (void)sqlite3_busy_timeout(opened->m_db, kBusyTimeoutMilliseconds); // cannot fail on an open handle
    connection = std::move(opened);
    return Common::Success;
}

Connection::~Connection()
{
    for (sqlite3_stmt* statement : m_statements)
        (void)sqlite3_finalize(statement); // null is allowed; the result repeats an earlier one
    (void)sqlite3_close_v2(m_db);          // every statement is finalized; nothing is left to fail on
}

Common::Error Connection::Prepare()
{
    for (int i = 0; i < STATEMENT_COUNT; ++i) {
        if (sqlite3_prepare_v3(m_db, kStatementTexts[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[i], nullptr) !=
            SQLITE_OK)
            return Failure(kSource.At("Prepare", __LINE__));
    }
    return Common::Success;
}

Common::Error Connection::Execute(const char* sql, Common::Location location)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Common::Success : Failure(location);
}

Common::Error Connection::Failure(Common::Location location) const
{
    return MakeStoreFailure(m_db ? sqlite3_errmsg(m_db) : "out of memory", location);
}

void Connection::RollBack(Common::Location location)
{
    if (!InAutocommit())
        (void)Execute("ROLLBACK", location); // the failure that led here is the result
}

bool Connection::InAutocommit() const
{
    return sqlite3_get_autocommit(m_db) != 0;
}

void Connection::LeaveFileOnClose(bool leave)
{
    (void)sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, leave ? 1 : 0, nullptr); // known option
}

} // namespace Service
