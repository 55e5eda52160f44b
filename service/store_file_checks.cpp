#include "service/store_file_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/common/file_errors.h"
#include "core/common/safe_close.h"
#include "service/file_trust.h"
#include "service/store_errors.h"
#include "service/store_header.h"
#include "service/store_journal.h"
#include "service/store_schema.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_file_checks");

// Refuses the store at `path` when `verdict` (of its header, StoreHeaderVerdict, or of page 1,
// StoreSchema) says it is no store of this format.
template <typename Verdict>
Common::Error RefuseOtherFiles(Verdict verdict, const std::string& path, uint32_t line)
{
    if (verdict == Verdict::NotAStore)
        return FileRefused(kStoreFailed, path, kNotAStore, kSource.At("Open", line));
    if (verdict == Verdict::AnotherFormat)
        return FileRefused(kStoreFailed, path, kNotAStoreOfThisFormat, kSource.At("Open", line));
    return Common::Success;
}

} // namespace

Common::Error FileRefused(unsigned code, const std::string& path, const std::string& what, Common::Location location)
{
    return Common::Error(code, ("DML store: " + path + ": " + what).c_str(), location);
}

Common::Error FileUnexamined(const std::string& path, int cause, Common::Location location)
{
    return WithCause(FileRefused(kStoreFailed, path, "cannot be examined", location), cause);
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

// Refuses a file of `status` this process cannot trust; takes the permissions
// of group and others from one it can, through `changeMode`, and says so.
Common::Error TrustOrRefuse(const struct stat& status, const std::string& path, const StoreOpenOptions& options,
                            const std::function<int(mode_t mode)>& changeMode)
{
    if (const char* why = WhyStoreFileIsUntrusted(status))
        return FileRefused(FileErrors::kAccessDenied, path, why, kSource.At("Open", __LINE__));
    const mode_t mode = status.st_mode & 07777;
    if ((mode & 077) == 0)
        return Common::Success;
    const mode_t kept = mode & 0700;
    if (changeMode(kept) < 0) {
        const int cause = errno;
        return WithCause(
            FileRefused(FileErrors::kAccessDenied, path,
                        "open to group or others (mode " + ModeText(mode) + "), and its mode cannot be changed",
                        kSource.At("Open", __LINE__)),
            cause);
    }
    Tell(options,
         path + " was open to group or others (mode " + ModeText(mode) + "); its mode is now " + ModeText(kept));
    return Common::Success;
}

// Checks the file `name` of `folder` when it exists (TrustOrRefuse), without
// following a link. SQLite may have this file open in this process: the
// descriptor used here is an O_PATH one, whose closing leaves the POSIX locks
// of the process on the file alone (closing any other descriptor of it would
// drop them). Its mode is changed by its name in the folder, which only the
// user and root change (store_folder.h), and only while the name still
// stands for the file looked at: no /proc is needed.
Common::Error CheckExistingFile(const JudgedFolder& folder, const std::string& name, const StoreOpenOptions& options)
{
    const std::string path = folder.PathOf(name);
    const int fd = openat(folder.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (cause == ENOENT)
            return Common::Success;
        return FileUnexamined(path, cause, kSource.At("Open", __LINE__));
    }
    struct stat status
    {
    };
    Common::Error error;
    if (fstat(fd, &status) < 0) {
        error = FileUnexamined(path, errno, kSource.At("Open", __LINE__));
    } else {
        error = TrustOrRefuse(status, path, options, [&](mode_t mode) {
            struct stat now
            {
            };
            if (fstatat(folder.Fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0)
                return -1;
            if (now.st_dev != status.st_dev || now.st_ino != status.st_ino || !S_ISREG(now.st_mode)) {
                errno = ESTALE; // another file by now: its mode is not changed
                return -1;
            }
            return fchmodat(folder.Fd(), name.c_str(), mode, 0);
        });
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
        return FileRefused(FileErrors::kAccessDenied, path, "a symbolic link, not a regular file",
                           kSource.At("Open", __LINE__));
    if (failure != 0)
        return WithCause(FileRefused(kStoreFailed, path, status.st_mode == 0 ? "cannot be examined" : "cannot be read",
                                     kSource.At("Open", __LINE__)),
                         failure);
    if (const char* why = WhyStoreFileIsUntrusted(status))
        return FileRefused(FileErrors::kAccessDenied, path, why, kSource.At("Open", __LINE__));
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
// never shown a journal (store_connection.h).
Common::Error LookBeforeChanging(const JudgedFolder& folder, const std::string& name)
{
    const std::string path = folder.PathOf(name);
    struct stat status
    {
    };
    Ipc::Bytes first;
    int failure = ReadFirstPage(folder.Fd(), name, status, first);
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
    failure = LookAtWalFile(folder.Fd(), name + "-wal", walStatus, wal);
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
            if (ReadFirstPage(folder.Fd(), name, again, second) == 0 && second == first)
                error = RefuseOtherFiles(schema, path, __LINE__);
        }
    }
    if (!error.IsSuccess())
        return error;

    for (const char* suffix : {"-shm", "-journal", ".lock"}) {
        const std::string companion = path + suffix;
        JournalVerdict journal = JournalVerdict::Cold;
        failure = std::string_view(suffix) == "-journal" ? LookAtJournal(folder.Fd(), name + suffix, status, journal)
                                                         : LookAtName(folder.Fd(), name + suffix, status);
        if (failure == ENOENT)
            continue;
        error = RefuseUnlooked(companion, failure, status);
        if (!error.IsSuccess())
            return error;
        if (journal == JournalVerdict::RollsBack)
            return FileRefused(kStoreFailed, companion, kForeignJournal, kSource.At("Open", __LINE__));
    }
    return Common::Success;
}
} // namespace Service
