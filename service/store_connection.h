// One SQLite connection to a store, with the statements that read and write
// objects prepared on it: the store's writer and readers (store.cpp) are
// such connections, and the opening (store_opening.cpp) makes the writer.
//
// Every connection runs on the store's VFS: SQLite's default one, except
// that it finds no rollback journal. SQLite looks for a hot journal on the
// first read of every connection, in WAL mode too, and plays one back over
// the store; no opening of a store leaves one (store_journal.h), and one
// another user slipped in after the opening's look must not roll the store
// back. SQLite still writes and deletes the journal of a switch to WAL.
//
// SQLite opens each file of a database by a name: the one it was given, and
// those it makes of it (the -wal, -shm, -journal, and the folder's own for
// its sync), again and again, as each connection opens them. A name would
// be looked up anew each time, and its folder may have been renamed and
// another put in its place. So connections open a store only by a name a
// ConnectionFolder gives out: it lies under kConnectionFolderPrefix, which
// no file system is asked about, and the VFS maps each system call SQLite
// makes with such a name (open, stat, lstat, access, unlink) to the
// descriptor of the folder the walk judged (openat and its kin, through no
// link). Every connection, the writer and every reader a store opens later,
// reaches the files of that folder, whatever it is called by then, and
// nothing needs /proc. A name of a folder no longer held fails as a missing
// file (ENOENT); other names go to SQLite's own calls unchanged.
//
// Each ConnectionFolder has a VFS of its own, the one above, whose
// temporary files (a statement journal beyond the 64 KiB SQLite keeps in
// memory, a sort's runs, a temporary database) are made in the folder
// itself (kTemporaryFilePrefix and 16 random hexadecimal digits) and gone
// from it on their opening: no file of the store's work lies in a folder
// another account may fill or choose (TMPDIR, /var/tmp, /tmp).
//
// A failure is kStoreFailed with "DML store: " and SQLite's text of it, at
// the location the caller gives.
//
// Threading: a connection is used by one thread at a time; Open may be
// called from any thread, and so may ConnectionFolder's members. The first
// ConnectionFolder sets up the VFS; SQLite's calls are changed for every
// connection in the process then, before any of its own connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "service/store_folder.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Service {

// The statements prepared on every connection (Connection::Prepare).
enum Statement
{
    INSERT,
    REPLACE,
    REMOVE,
    REMOVE_AT,
    GET,
    GET_AT,
    FIND,
    LIST,
    COUNT,
    DATA_VERSION,
    STATEMENT_COUNT
};

inline constexpr const char* kConnectionFolderPrefix = "/.objpatcher-store-folder/";
inline constexpr const char* kTemporaryFilePrefix = "objpatcher-temp-";

// A judged folder as the store's connections reach it (see above).
class ConnectionFolder
{
public:
    explicit ConnectionFolder(JudgedFolder folder);
    // Only once no connection to a file of it is left.
    ~ConnectionFolder();
    ConnectionFolder(const ConnectionFolder&) = delete;
    ConnectionFolder& operator=(const ConnectionFolder&) = delete;

    const JudgedFolder& Folder() const { return m_folder; }
    // The name under which connections open the file `name` of the folder.
    std::string NameOf(const std::string& name) const;

private:
    friend class Connection;
    struct Vfs;

    JudgedFolder m_folder;
    uint64_t m_id = 0;
    std::unique_ptr<Vfs> m_vfs; // registered while the object lives; null when SQLite has none to build on
};

class Connection
{
public:
    // Opens the file `file` of `folder`, which outlives the connection.
    // `create`: the file may be made; readers need it to exist.
    static Common::Error Open(const ConnectionFolder& folder, const std::string& file, bool create,
                              std::unique_ptr<Connection>& connection);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Common::Error Prepare();
    Common::Error Execute(const char* sql, Common::Location location);
    // The connection's last failure.
    Common::Error Failure(Common::Location location) const;
    // Rolls back what is open, when anything is.
    void RollBack(Common::Location location);
    bool InAutocommit() const;

    // Whether closing the connection, as the file's last one, leaves the file
    // as it is: no checkpoint of the -wal into it, no companion deleted.
    // Otherwise the last connection to go does both.
    void LeaveFileOnClose(bool leave);

    sqlite3* Db() const { return m_db; }
    sqlite3_stmt* operator[](Statement statement) const { return m_statements[statement]; }

private:
    Connection() = default;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statements[STATEMENT_COUNT] = {};
};

} // namespace Service
