#include "service/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "service/store_connection.h"
#include "service/store_errors.h"
#include "service/store_file_checks.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store");

constexpr size_t kIdleReaders = 8; // read connections kept open between reads
constexpr size_t kKeptMarks = 16;  // removal marks kept, the most recently used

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

// The page cache of a connection while a large body passes through it, in
// KiB: its pages are of no use to any later transaction once written or
// read, yet SQLite keeps them up to the cache's size (some 2 MB) after the
// transaction, beside a reply as large as the body.
constexpr int kBodyCacheKiB = 256;

// Holds the cache of `db` to kBodyCacheKiB while a large body is written or
// read, and gives it back its size after. The cache size is a hint to SQLite
// only: a failure to change it changes nothing else, and is not reported.
class BodyCache
{
public:
    BodyCache(sqlite3* db, bool large) : m_db(db)
    {
        if (!large)
            return;
        sqlite3_stmt* pragma = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &pragma, nullptr) == SQLITE_OK &&
            sqlite3_step(pragma) == SQLITE_ROW)
            m_size = sqlite3_column_int64(pragma, 0);
        (void)sqlite3_finalize(pragma); // null is harmless
        if (m_size != 0 && !Set(-kBodyCacheKiB))
            m_size = 0;
    }
    ~BodyCache()
    {
        if (m_size != 0)
            (void)Set(m_size);
    }
    BodyCache(const BodyCache&) = delete;
    BodyCache& operator=(const BodyCache&) = delete;

private:
    bool Set(int64_t size)
    {
        const std::string sql = "PRAGMA cache_size = " + std::to_string(size);
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    sqlite3* m_db;
    int64_t m_size = 0; // 0: left as it was
};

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

} // namespace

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

Store::Store(std::unique_ptr<ConnectionFolder> folder, std::string name)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_marks(new MarkTable)
{
}

Store::~Store()
{
    if (m_lost.load() == 0 || !m_writer)
        return;
    // The writer goes last, as the file's last connection here.
    {
        Common::LockGuard guard(m_readersLock);
        m_readers.clear();
    }
    int failure = 0;
    if (StateOf(m_name, m_storeFile, failure) != FileState::Same || failure != 0) {
        // SQLite neither checkpoints nor removes anything of a moved file on
        // its closing; its -wal and -shm still at their names go here.
        m_writer.reset();
        DropCompanions();
        return;
    }
    // Only the -wal or -shm went: those at their names still its own (or
    // gone) are checkpointed into the store file and removed on the closing,
    // as they would be otherwise; another's are left as they lie.
    const FileState wal = StateOf(m_name + "-wal", m_walFile, failure);
    const FileState shm = StateOf(m_name + "-shm", m_shmFile, failure);
    m_writer->LeaveFileOnClose(failure != 0 || wal == FileState::Replaced || shm == FileState::Replaced);
}

void Store::DropCompanions() const
{
    for (const auto& [file, identity] :
         {std::pair{m_name + "-wal", &m_walFile}, std::pair{m_name + "-shm", &m_shmFile}}) {
        int failure = 0;
        if (StateOf(file, *identity, failure) == FileState::Same && failure == 0)
            (void)unlinkat(m_folder->Folder().Fd(), file.c_str(), 0); // gone meanwhile: nothing to drop
    }
}

Common::Error Store::TakeIdentities()
{
    int moved = 0;
    if (sqlite3_file_control(m_writer->Db(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        moved = 0; // a VFS without the control: the looks below still hold under the lock
    const std::pair<const std::string, FileIdentity*> files[] = {
        {m_name, &m_storeFile}, {m_name + "-wal", &m_walFile}, {m_name + "-shm", &m_shmFile}};
    for (const auto& [file, identity] : files) {
        struct stat status
        {
        };
        if (fstatat(m_folder->Folder().Fd(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) < 0)
            return FileUnexamined(m_folder->Folder().PathOf(file), errno, kSource.At("TakeIdentities", __LINE__));
        *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    }
    if (moved != 0)
        return FileRefused(kStoreFailed, m_folder->Folder().PathOf(m_name), "was replaced while it was opened",
                           kSource.At("TakeIdentities", __LINE__));
    return Common::Success;
}

Store::FileState Store::StateOf(const std::string& file, const FileIdentity& identity, int& failure) const
{
    struct stat status
    {
    };
    if (fstatat(m_folder->Folder().Fd(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return static_cast<uint64_t>(status.st_dev) == identity.device &&
                static_cast<uint64_t>(status.st_ino) == identity.inode
            ? FileState::Same
            : FileState::Replaced;
    if (errno == ENOENT)
        return FileState::Removed;
    failure = errno;
    return FileState::Same;
}

Common::Error Store::CheckFiles(const char* function, uint32_t line)
{
    if (m_lost.load() != 0)
        return LostError(function, line);
    const std::pair<const std::string, const FileIdentity*> files[] = {{m_name, &m_storeFile},
                                                                       {m_name + "-wal", &m_walFile}};
    for (size_t i = 0; i < std::size(files); ++i) {
        int failure = 0;
        const FileState state = StateOf(files[i].first, *files[i].second, failure);
        if (failure != 0)
            return FileUnexamined(m_folder->Folder().PathOf(files[i].first), failure, kSource.At(function, line));
        if (state == FileState::Same)
            continue;
        int expected = 0; // the first one found is told ever after
        if (m_lost.compare_exchange_strong(expected,
                                           1 + 2 * static_cast<int>(i) + (state == FileState::Replaced ? 1 : 0)) &&
            i == 0) {
            // The store file went: its -wal and -shm, which SQLite would play
            // into whatever comes to its name, go with it now (SQLite goes on
            // with its open descriptors, and opens none by the name again).
            DropCompanions();
        }
        return LostError(function, line);
    }
    return Common::Success;
}

Common::Error Store::LostError(const char* function, uint32_t line) const
{
    const int lost = m_lost.load() - 1;
    const std::string file = m_folder->Folder().PathOf(lost / 2 == 0 ? m_name : m_name + "-wal");
    return MakeCatalogueError(kStoreFailed, lost % 2 == 0 ? kStoreFileRemovedText : kStoreFileReplacedText, {file},
                              kSource.At(function, line));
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
    Common::Error error = writer.Execute("BEGIN IMMEDIATE", kSource.At("CommitBatch", __LINE__));
    if (error.IsSuccess()) // nothing goes into files no longer the store's
        error = CheckFiles("CommitBatch", __LINE__);
    if (!error.IsSuccess()) {
        writer.RollBack(kSource.At("CommitBatch", __LINE__));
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
        writer.RollBack(kSource.At("CommitBatch", __LINE__));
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
    error = writer.Execute("COMMIT", kSource.At("CommitBatch", __LINE__));
    if (!error.IsSuccess()) {
        writer.RollBack(kSource.At("CommitBatch", __LINE__));
        failAll(error);
        return;
    }
    // The commit is in the writer's files: answered only while they are the store's.
    error = CheckFiles("CommitBatch", __LINE__);
    if (!error.IsSuccess()) {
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
    write.result = writer.Execute("SAVEPOINT request", kSource.At("RunInSavepoint", __LINE__));
    if (!write.result.IsSuccess())
        return;
    Transaction objects(*this, writer, true);
    try {
        write.result = write.work(objects);
    } catch (...) {
        write.exception = std::current_exception();
    }
    if (write.result.IsSuccess() && !write.exception) {
        write.result = writer.Execute("RELEASE request", kSource.At("RunInSavepoint", __LINE__));
        if (write.result.IsSuccess()) {
            marks.insert(marks.end(), std::make_move_iterator(objects.m_marks.begin()),
                         std::make_move_iterator(objects.m_marks.end()));
            return;
        }
    }
    // The work's failure is its result; these only fail when the transaction is gone, which the caller sees.
    (void)writer.Execute("ROLLBACK TO request", kSource.At("RunInSavepoint", __LINE__));
    (void)writer.Execute("RELEASE request", kSource.At("RunInSavepoint", __LINE__));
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
    Common::Error error = Connection::Open(*m_folder, m_name, false, opened);
    // It opened the file at the store's name: the writer's while it is there
    // before and after, and the reader's file is still the one at the name.
    int moved = 0;
    if (error.IsSuccess() && sqlite3_file_control(opened->Db(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved != 0)
        error = FileRefused(kStoreFailed, m_folder->Folder().PathOf(m_name), "was replaced while a reader opened it",
                            kSource.At("TakeReader", __LINE__));
    if (error.IsSuccess())
        error = CheckFiles("TakeReader", __LINE__);
    if (error.IsSuccess())
        error = opened->Execute("PRAGMA query_only = 1", kSource.At("TakeReader", __LINE__));
    if (error.IsSuccess())
        error = opened->Prepare();
    if (error.IsSuccess())
        reader = std::move(opened);
    return error;
}

void Store::GiveBackReader(std::unique_ptr<Connection> reader)
{
    if (!reader->InAutocommit() || m_lost.load() != 0)
        return; // a transaction that would not end, or a store lost: closed with the connection
    Common::LockGuard guard(m_readersLock);
    if (m_readers.size() < kIdleReaders)
        m_readers.push_back(std::move(reader));
}

Common::Error Store::Read(const Work& work)
{
    // Before the reader is taken: a missing store file is told as removed,
    // not as a file SQLite cannot open.
    Common::Error error = CheckFiles("Read", __LINE__);
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Connection> reader;
    error = TakeReader(reader);
    if (!error.IsSuccess())
        return error;
    error = reader->Execute("BEGIN", kSource.At("Read", __LINE__));
    if (error.IsSuccess()) {
        Transaction objects(*this, *reader, false);
        try {
            error = work(objects);
        } catch (...) {
            reader->RollBack(kSource.At("Read", __LINE__)); // the exception is what the caller needs to see
            GiveBackReader(std::move(reader));
            throw;
        }
    }
    if (error.IsSuccess())
        error = reader->Execute("COMMIT", kSource.At("Read", __LINE__));
    reader->RollBack(kSource.At("Read", __LINE__)); // after a failure only; the failure is the result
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
    const BodyCache cache(m_connection.Db(), large);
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
        return m_connection.Failure(kSource.At("Insert", __LINE__));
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
    const BodyCache cache(m_connection.Db(), body.size() >= kLargeBody);
    Use use(m_connection[REPLACE]);
    const int result = use.Bind(serviceCode).Bind(key).Bind(newKey).Bind(body).Step();
    if (result == SQLITE_CONSTRAINT_UNIQUE)
        return MakeStoreError(kObjectExists, kSource.At("Replace", __LINE__));
    if (result != SQLITE_DONE)
        return m_connection.Failure(kSource.At("Replace", __LINE__));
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
        return m_connection.Failure(kSource.At("Remove", __LINE__));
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
        return m_connection.Failure(kSource.At("Get", __LINE__));
    object.order = sqlite3_column_int64(use.Statement(), 0);
    object.serviceCode = serviceCode;
    object.key.assign(key.begin(), key.end());
    object.body = CopyBlob(use.Statement(), 1);
    return Common::Success;
}

Common::Error Transaction::Find(int32_t serviceCode, Ipc::ByteView key, bool& found, ObjectPlace& place)
{
    Use use(m_connection[FIND]);
    const int result = use.Bind(serviceCode).Bind(key).Step();
    found = result == SQLITE_ROW;
    if (result == SQLITE_DONE)
        return Common::Success;
    if (result != SQLITE_ROW)
        return m_connection.Failure(kSource.At("Find", __LINE__));
    place.order = sqlite3_column_int64(use.Statement(), 0);
    place.bodySize = static_cast<size_t>(sqlite3_column_int64(use.Statement(), 1));
    return Common::Success;
}

Common::Error Transaction::GetAt(int32_t serviceCode, const ObjectPlace& place, bool& found, StoredObject& object)
{
    // A large body passes through a small cache: its pages would stay there
    // beside the reply that carries it.
    const BodyCache cache(m_connection.Db(), place.bodySize >= kLargeBody);
    Use use(m_connection[GET_AT]);
    const int result = use.Bind(serviceCode).Bind(place.order).Step();
    found = result == SQLITE_ROW;
    if (result == SQLITE_DONE)
        return Common::Success;
    if (result != SQLITE_ROW)
        return m_connection.Failure(kSource.At("GetAt", __LINE__));
    object.order = place.order;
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
            return m_connection.Failure(kSource.At("Scan", __LINE__));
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
        return m_connection.Failure(kSource.At("Count", __LINE__));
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
            error = m_connection.Failure(kSource.At("RemoveSelected", __LINE__));
    }
    if (!error.IsSuccess())
        return error;
    removed = orders.size();
    m_marks.push_back(RemovalMark{serviceCode, Ipc::Bytes(filterName.begin(), filterName.end()), last,
                                  m_store.m_dataVersion, m_store.m_replacements});
    return Common::Success;
}

} // namespace Service
