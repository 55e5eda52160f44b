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
// A failure is kStoreFailed with "DML store: " and SQLite's text of it, at
// the location the caller gives.
//
// Threading: a connection is used by one thread at a time; Open may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"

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
    LIST,
    COUNT,
    DATA_VERSION,
    STATEMENT_COUNT
};

class Connection
{
public:
    // `create`: the file may be made (the writer); readers need it to exist.
    static Common::Error Open(const std::string& path, bool create, std::unique_ptr<Connection>& connection);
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
