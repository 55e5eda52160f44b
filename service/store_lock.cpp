/*
 * Opens, checks and locks a store's lock file. Take names <store>.lock in the judged folder and
 * has OpenFile get a descriptor of a checked existing file or a freshly made one. It then judges
 * that file again through the descriptor and has Wait take an exclusive flock without blocking,
 * retrying with growing pauses until the lock wait runs out. m_fd carries the lock for the
 * object's life.
 */
#include "service/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/common/file_errors.h"
#include "core/common/safe_close.h"
#include "service/file_trust.h"
#include "service/store_errors.h"
#include "service/store_file_checks.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_lock");

// "30 s", "250 ms".
std::string DurationText(std::chrono::milliseconds duration)
{
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

} // namespace

SetupLock::~SetupLock()
{
    if (m_fd >= 0)
        (void)Common::SafeClose(m_fd); // releases the lock; nothing was written
}

Common::Error SetupLock::Take(const JudgedFolder& folder, const std::string& storeName, const StoreOpenOptions& options)
{
    const std::string name = storeName + ".lock";
    const std::string path = folder.PathOf(name);
    Common::Error error = OpenFile(folder.Fd(), name, path);
    if (!error.IsSuccess())
        return error;
    struct stat status
    {
    };
    // The file is looked at again through the open descriptor, so the status judged belongs to the
    // file actually held, whether OpenFile found it or made it.
    if (fstat(m_fd, &status) < 0)
        return FileUnexamined(path, errno, kSource.At("Open", __LINE__));
    // Any mode change goes through fchmod on m_fd, so it reaches the opened file itself rather
    // than whatever the name points to by then.
    error = TrustOrRefuse(status, path, options, [this](mode_t mode) { return fchmod(m_fd, mode); });
    if (!error.IsSuccess())
        return error;
    return Wait(path, options);
}

Common::Error SetupLock::OpenFile(int folder, const std::string& name, const std::string& path)
{
    constexpr int kTries = 3; // a file that keeps coming and going, or being replaced, between the calls below
    for (int tried = 1;; ++tried) {
        // An O_PATH descriptor with O_NOFOLLOW names the entry itself, a symbolic link included,
        // without opening its contents, so its status is judged before anything real is opened.
        const int nameFd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (nameFd >= 0) {
            struct stat status
            {
            };
            Common::Error error;
            if (fstat(nameFd, &status) < 0) {
                error = FileUnexamined(path, errno, kSource.At("Open", __LINE__));
            } else if (const char* why = WhyStoreFileIsUntrusted(status)) {
                error = FileRefused(FileErrors::kAccessDenied, path, why, kSource.At("Open", __LINE__));
            } else {
                // The file looked at, by its name in the folder: the very one, or the look starts again.
                m_fd = openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
                struct stat opened
                {
                };
                // cause is 0 only when both the open and its fstat succeeded. O_NONBLOCK keeps the
                // open from hanging if a FIFO took the name after the look, and a device or inode
                // other than the looked-at one becomes EAGAIN.
                int cause = m_fd < 0 ? errno : fstat(m_fd, &opened) < 0 ? errno : 0;
                if (cause == 0 && (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino))
                    cause = EAGAIN;
                if (cause != 0 && m_fd >= 0) {
                    (void)Common::SafeClose(m_fd); // nothing locked or written yet
                    m_fd = -1;
                }
                // With tries left, EAGAIN or ENOENT start the look over; on try 3 they fall
                // through and are reported.
                if ((cause == EAGAIN || cause == ENOENT) && tried < kTries) { // replaced or removed meanwhile
                    (void)Common::SafeClose(nameFd);                          // a name only: nothing to lose
                    continue;
                }
                if (cause != 0)
                    error = WithCause(
                        FileRefused(kStoreFailed, path, "the lock file cannot be opened", kSource.At("Open", __LINE__)),
                        cause);
            }
            (void)Common::SafeClose(nameFd); // a name only: nothing to lose
            return error;
        }
        int cause = errno;
        if (cause == ENOENT) {
            // When no file exists, it is made with O_EXCL and mode 0600, read-only because flock
            // needs no write access. This process made it, so it needs no look.
            m_fd = openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            if (m_fd >= 0)
                return Common::Success;
            cause = errno;
        }
        // EEXIST means another opener made the file between the two openat calls, so the loop
        // looks again. Any other cause, or EEXIST on the last try, is reported.
        if (cause != EEXIST || tried == kTries)
            return WithCause(
                FileRefused(kStoreFailed, path, "the lock file cannot be opened", kSource.At("Open", __LINE__)), cause);
    }
}

Common::Error SetupLock::Wait(const std::string& path, const StoreOpenOptions& options)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kFirstPause{5}, kLongestPause{200};
    const Clock::time_point start = Clock::now();
    // With a wait of 0, the first busy attempt is already at the deadline, so the error comes at
    // once and reads "after 0 s".
    const Clock::time_point deadline = start + options.lockWait;
    std::chrono::milliseconds pause = kFirstPause;
    bool told = false;
    for (;;) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return Common::Success;
        const int cause = errno;
        if (cause == EINTR)
            continue;
        if (cause != EWOULDBLOCK)
            return WithCause(
                FileRefused(kStoreFailed, path, "the lock file cannot be locked", kSource.At("Open", __LINE__)), cause);
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return FileRefused(FileErrors::kLockFailed, path,
                               "another process holds this lock file; gave up waiting for it after " +
                                   DurationText(options.lockWait),
                               kSource.At("Open", __LINE__));
        // The pauses double from 5 ms up to 200 ms (5, 10, 20, 40, 80, 160, 200, ...), and no
        // sleep runs past the deadline, so the last try comes right at it.
        Clock::time_point wake = std::min(now + pause, deadline);
        if (!told) {
            const Clock::time_point tellAt = start + options.lockNoticeAfter;
            if (now >= tellAt) {
                told = true;
                Tell(options,
                     "waiting for the lock file " + path + ", which another process holds (at most " +
                         DurationText(options.lockWait) + ")");
            } else {
                // Until the notice is told, the sleep also stops at the notice time, so the notice
                // is not held back by a long pause.
                wake = std::min(wake, tellAt);
            }
        }
        std::this_thread::sleep_until(wake);
        pause = std::min(pause * 2, kLongestPause);
    }
}

} // namespace Service
