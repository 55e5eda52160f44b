// Test support: objects written straight into a store, as the service would
// register them; a database as a program killed with it open leaves it; a
// rollback journal as SQLite writes one; the files of a store's folder as an
// opening found them; a store's objects as another SQLite program finds them;
// folders and links of other accounts, and work run as a user who is not
// root.
//
// Threading: as the store.
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/utils.h"
#include "service/file_trust.h"
#include "service/object_key.h"
#include "service/store.h"

namespace ServiceTesting {

// The bytes of the file at `path`; none when it cannot be read.
inline std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "root (0)": how a refusal names the owner of a folder or link; the number
// alone for a user the user database does not know.
inline std::string OwnerOf(uid_t uid)
{
    const passwd* entry = getpwuid(uid);
    return entry ? std::string(entry->pw_name) + " (" + std::to_string(uid) + ")" : std::to_string(uid);
}

// Makes the folder `path` with `mode` (whatever the umask), owned by `owner`
// (and the group of that number).
inline void MakeFolderOf(const std::string& path, mode_t mode, uid_t owner)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Makes the symbolic link `path` to `target`, owned by `owner`.
inline void MakeLinkOf(const std::string& path, const std::string& target, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// The names below `folder`, each with its kind and mode ("a/b folder 0700"),
// in order: what an opening made or changed there.
inline std::vector<std::string> Tree(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat status
        {
        };
        const std::string path = entry.path().string();
        if (lstat(path.c_str(), &status) != 0)
            continue;
        const char* kind = S_ISDIR(status.st_mode) ? " folder " : S_ISLNK(status.st_mode) ? " link " : " file ";
        names.push_back(path.substr(folder.size() + 1) + kind + Service::ModeText(status.st_mode));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What `work` returns when it runs in a child process as the user `uid` (of
// the group of that number, without others), which may be no user the user
// database knows; "(the child failed: status ...)" when it could not. For a
// test run as root that needs a user who is not root.
inline std::string RunAs(uid_t uid, const std::function<std::string()>& work)
{
    int ends[2];
    if (pipe(ends) != 0)
        return "(no pipe)";
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(2);
        const std::string result = work();
        for (size_t at = 0; at < result.size();) {
            const ssize_t written = write(ends[1], result.data() + at, result.size() - at);
            if (written <= 0)
                _exit(3);
            at += static_cast<size_t>(written);
        }
        _exit(0);
    }
    close(ends[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            result.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    }
    close(ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "(the child failed: status " + std::to_string(status) + ")";
    return result;
}

// Everything about each file of `folder` that an opening could change: its
// name, kind, mode, owner, times of change and content (its size and hash).
// A file that is not a regular one is not opened: a FIFO would wait.
inline std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        struct stat status
        {
        };
        if (lstat(path.c_str(), &status) != 0) {
            ADD_FAILURE() << "cannot look at " << path;
            continue;
        }
        const std::string content = S_ISREG(status.st_mode) ? Contents(path) : std::string("(not a regular file)");
        files[entry.path().filename().string()] = "type " + std::to_string(status.st_mode & S_IFMT) + ", mode " +
            Service::ModeText(status.st_mode) + ", owner " + std::to_string(status.st_uid) + ":" +
            std::to_string(status.st_gid) + ", modified " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + ", changed " + std::to_string(status.st_ctim.tv_sec) + "." +
            std::to_string(status.st_ctim.tv_nsec) + ", content of " + std::to_string(content.size()) +
            " bytes hashed to " + std::to_string(std::hash<std::string>()(content));
    }
    return files;
}

// Writes the objects <prefix><first> .. <prefix><first + count - 1> into
// `store` under `serviceCode`, in one transaction: each a composite of the
// string properties "ID" (its key, marked "PrimaryKey"), "Kind" and
// `property`.
inline Common::Error InsertObjects(Service::Store& store, int32_t serviceCode, const std::string& prefix, int first,
                                   int count, const std::u16string& kind, const std::string& property,
                                   const std::u16string& value)
{
    const Por::Construction::InMemoryUnitFactory factory;
    const PorTesting::Make m(factory);
    return store.Run(Service::Store::Mode::Write, [&](Service::Transaction& objects) {
        Common::Error error;
        for (int i = first; error.IsSuccess() && i < first + count; ++i) {
            const std::u16string id = Common::FromUtf8((prefix + std::to_string(i)).c_str());
            const auto object = m.Composite(m.Prop("ID", m.With(m.String(id), "PrimaryKey", m.Nil())),
                                            m.Prop("Kind", m.String(kind)),
                                            m.Prop(Por::Name(property), m.String(value)));
            std::vector<unsigned char> body;
            Por::Util::WriteBinaryUnit(*object, body);
            error = objects.Insert(serviceCode, Service::MakeKeyBytes(Dml::GetObjectKey(*object)), body);
        }
        return error;
    });
}

// The objects of the closed store at `path` as a plain SQLite program finds
// them, opening it as such a program does (read and write, the default VFS:
// a hot journal beside it is played back); -1 when it cannot read them, -2 when SQLite finds
// the file damaged.
inline int64_t CountWithPlainSQLite(const std::string& path)
{
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM objects", -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            count = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &query, nullptr);
        if (sqlite3_step(query) != SQLITE_ROW ||
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 0))) != "ok")
            count = -2;
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

// What the first opening of an earlier build committed into a new store in
// WAL mode: the table, with the very SQL those builds wrote, and the version.
inline constexpr const char* kEarlierBuildsFirstOpening =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; BEGIN IMMEDIATE;"
    "CREATE TABLE objects("
    " registration INTEGER PRIMARY KEY AUTOINCREMENT,"
    " service_code INTEGER NOT NULL,"
    " object_key BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " UNIQUE(service_code, object_key));"
    "PRAGMA user_version = 1; COMMIT;";

// Runs `work` in a child process and kills it (SIGKILL) where `work` calls
// the function it is given, which never returns, with everything it opened
// still open: what a program that crashed there leaves behind. A child whose
// `work` returns ends with status 1 instead, which the test reports.
inline void KillWhereTold(const std::function<void(const std::function<void()>& dieHere)>& work)
{
    int done[2], never[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(never), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[0]);
        close(never[1]);
        work([&] {
            const char byte = 1;
            (void)!write(done[1], &byte, 1);
            char wait;
            (void)!read(never[0], &wait, 1); // until killed
            _exit(2);
        });
        _exit(1);
    }
    close(done[1]);
    close(never[0]);
    char byte = 0;
    ssize_t got;
    while ((got = read(done[0], &byte, 1)) < 0 && errno == EINTR) {}
    if (got == 1) {
        EXPECT_EQ(kill(child, SIGKILL), 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's work failed: status " << status;
    close(done[0]);
    close(never[1]);
}

// Runs `work` in a child process and kills it once `work` returned true, as
// KillWhereTold.
inline void KillOnceDone(const std::function<bool()>& work)
{
    KillWhereTold([&work](const std::function<void()>& dieHere) {
        if (work())
            dieHere();
    });
}

// Runs `sql` on the database at `path` (made when missing) in a child
// process killed with its connection open: in WAL mode what it committed
// stays in the -wal beside the database.
inline void RunAndKill(const std::string& path, const std::string& sql)
{
    KillOnceDone([&] {
        sqlite3* db = nullptr;
        return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
}

inline uint32_t BigEndian32(const std::string& bytes, size_t at)
{
    return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 | uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
        uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

inline void PutBigEndian32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

// A hot rollback journal as SQLite writes one, of pages of `pageSize` bytes:
// a header on a sector of 512 bytes giving the database's size before the
// transaction (`originalPages`), then the records of `pages`, each with its
// page number and checksum.
inline std::string Journal(uint32_t pageSize, uint32_t originalPages, const std::map<uint32_t, std::string>& pages)
{
    constexpr uint32_t kChecksumStart = 0x2b3c4d5e;
    std::string journal("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    journal.resize(512, '\0');
    PutBigEndian32(journal, 8, static_cast<uint32_t>(pages.size()));
    PutBigEndian32(journal, 12, kChecksumStart);
    PutBigEndian32(journal, 16, originalPages);
    PutBigEndian32(journal, 20, 512);
    PutBigEndian32(journal, 24, pageSize);
    for (const auto& [number, page] : pages) {
        std::string record(4, '\0');
        PutBigEndian32(record, 0, number);
        record += page;
        uint32_t checksum = kChecksumStart;
        for (int64_t at = static_cast<int64_t>(pageSize) - 200; at > 0; at -= 200)
            checksum += static_cast<uint8_t>(page[static_cast<size_t>(at)]);
        record.resize(record.size() + 4);
        PutBigEndian32(record, record.size() - 4, checksum);
        journal += record;
    }
    return journal;
}

// Page 1 of an empty database of 4096-byte pages, in rollback mode.
inline std::string EmptyDatabasePage()
{
    std::string page(4096, '\0');
    page.replace(0, 16, std::string("SQLite format 3\0", 16));
    page[16] = 0x10;
    page[18] = page[19] = 1;
    page[21] = 64;
    page[22] = page[23] = 32;
    PutBigEndian32(page, 24, 1); // change counter
    PutBigEndian32(page, 28, 1); // pages
    PutBigEndian32(page, 44, 4); // schema format
    PutBigEndian32(page, 56, 1); // UTF-8
    PutBigEndian32(page, 92, 1);
    PutBigEndian32(page, 96, 3040001);
    page[100] = 0x0d; // a table leaf without cells
    page[105] = 0x10; // its content starts at the page's end
    return page;
}

} // namespace ServiceTesting
