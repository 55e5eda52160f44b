/*
 * Opens a file by native path and returns a new posix_file, or returns null with the reason stored
 * in `directory`. The descriptor from LinuxExOpen is held by a DescriptorOwner, so each early
 * return closes it. After opening, the steps run in a fixed order: set close-on-exec, refuse a
 * folder unless O_DIRECTORY was given, lock the file when range locks are off, then build the
 * file. Without range locks, O_TRUNC is removed from the open flags and applied through Truncate
 * once the lock is held. The first open for writing sets SIGXFSZ to ignored, guarded by an atomic
 * flag.
 */
#include "core/file/unix/posix_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "core/common/file_errors.h"
#include "core/common/message_catalogue.h"
#include "core/common/safe_close.h"
#include "core/file/unix/file_error.h"
#include "core/file/unix/posixsp.h"
#include "platform/linuxex/linuxex.h"

namespace {

// Relaxed ordering is enough here: two racing threads may both call signal, and both install the
// same setting.
std::atomic<bool> g_fileSizeSignalIgnored{false};

using PosixSp::At;

// An open descriptor not yet handed to a file: closed when the owner ends,
// with SafeClose until close-on-exec is set, with LinuxExClose after that.
struct DescriptorOwner
{
    explicit DescriptorOwner(int owned) noexcept : descriptor(owned) {}

    int descriptor;
    // Set only after fcntl succeeds; it chooses which close function the destructor calls.
    bool closeOnExecSet = false;

    ~DescriptorOwner()
    {
        if (descriptor < 0)
            return;
        if (closeOnExecSet)
            LinuxExClose(descriptor);
        else
            (void)Common::SafeClose(descriptor); // the close result is not read
    }
    // Called once posix_file holds the descriptor, so the destructor skips it and the descriptor
    // is closed only once.
    void Release() noexcept { descriptor = -1; }

    DescriptorOwner(const DescriptorOwner&) = delete;
    DescriptorOwner& operator=(const DescriptorOwner&) = delete;
};

bool AsksForWriting(int flags)
{
    const int access = flags & O_ACCMODE;
    // O_ACCMODE keeps only the access bits, and O_RDONLY is 0. So O_RDWR|O_CREAT counts as
    // writing, while O_RDONLY|O_TRUNC does not.
    return access == O_WRONLY || access == O_RDWR;
}

} // namespace

posix_file* OpenPosixFile(file_object& directory, const std::string& path, int flags, bool rangeLocks,
                          int mode) noexcept
{
    bool truncateAfterLock = false;
    // Clearing O_TRUNC keeps open from emptying the file before the lock below can be tried.
    if (!rangeLocks && (flags & O_TRUNC)) {
        flags &= ~O_TRUNC;
        truncateAfterLock = true;
    }
    const bool writing = AsksForWriting(flags);
    if (writing && !g_fileSizeSignalIgnored.load(std::memory_order_relaxed)) {
        ::signal(SIGXFSZ, SIG_IGN);
        g_fileSizeSignalIgnored.store(true, std::memory_order_relaxed);
    }

    const int descriptor = LinuxExOpen(path.c_str(), flags, mode);
    if (descriptor == -1) {
        directory.SetError(MakeFileError(FileErrors::kOpenFailed, FileErrors::kOpenFailedText, path.c_str(), nullptr,
                                         At("Open", 671)));
        return nullptr;
    }
    // Closes the descriptor on every early return until the new file takes
    // it over.
    DescriptorOwner owner{descriptor};
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == -1) {
        directory.SetError(MakeFileError(FileErrors::kOpenFailed, FileErrors::kOpenFailedText, path.c_str(), nullptr,
                                         At("Open", 697)));
        return nullptr;
    }
    owner.closeOnExecSet = true;
    // A folder opens read-only like a file, and reading it then fails with no
    // reason given: the opening refuses it, unless the flags ask for a folder.
    if ((flags & O_DIRECTORY) == 0) {
        struct stat status
        {
        };
        // A failed fstat yields its errno and a folder yields EISDIR; any other result is 0, and
        // opening goes on.
        const int error = ::fstat(descriptor, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
        if (error != 0) {
            directory.SetError(MakeFileError(error, FileErrors::kOpenFailed, FileErrors::kOpenFailedText, path.c_str(),
                                             nullptr, At("Open", __LINE__)));
            return nullptr;
        }
    }
    if (!rangeLocks) {
        Common::Error lockError = DoLockFileHandle(true, descriptor, writing, false, 0, 0);
        // A nonzero lock code becomes the cause inside an access-denied error set on `directory`.
        if (lockError.GetCode() != 0) {
            Common::Error denied(FileErrors::kAccessDenied, Common::GetMessageText(FileErrors::kAccessDeniedText),
                                 At("Open", 708));
            denied.AddCause(lockError);
            directory.SetError(denied);
            return nullptr;
        }
    }

    // The nothrow new keeps the function noexcept. On null, `owner` still closes the descriptor.
    std::unique_ptr<posix_file> file(new (std::nothrow) posix_file(descriptor, rangeLocks));
    if (!file) {
        directory.SetError(FileErrors::MakeFileMessageError(FileErrors::kOutOfMemory, FileErrors::kOutOfMemoryText,
                                                            At("Open", __LINE__)));
        return nullptr;
    }
    owner.Release(); // the file closes it now
    if (truncateAfterLock) {
        file->Truncate(0);
        // On this return the unique_ptr deletes the file object.
        if (file->IsFailed()) {
            Common::Error failure = MakeFileError(FileErrors::kOpenFailed, FileErrors::kOpenFailedText, path.c_str(),
                                                  nullptr, At("Open", 722));
            failure.AddCause(file->TakeError());
            directory.SetError(failure);
            return nullptr;
        }
    }
    directory.SetSuccess();
    return file.release();
}
