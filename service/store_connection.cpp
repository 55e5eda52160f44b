#include "service/store_connection.h"

#include <sqlite3.h>

#include <iterator>
#include <string_view>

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
    "SELECT registration, object_key, body FROM objects WHERE service_code = ?1 AND registration > ?2"
    " ORDER BY registration",
    "SELECT COUNT(*) FROM objects WHERE service_code = ?1",
    "PRAGMA data_version",
};
static_assert(std::size(kStatementTexts) == STATEMENT_COUNT);

// The VFS of the store's connections (see the header). Null when there is
// no default VFS to build on.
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

} // namespace

Common::Error Connection::Open(const std::string& path, bool create, std::unique_ptr<Connection>& connection)
{
    std::unique_ptr<Connection> opened(new Connection);
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &opened->m_db, flags, StoreVfs()) != SQLITE_OK)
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
