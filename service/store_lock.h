// The lock file `<store>.lock`, through which the openers of one store take
// turns: the journal mode of a new store can only be switched while no other
// connection reads it, and SQLite answers a race there with "database is
// locked" at once instead of waiting. (Not the database file itself: closing
// any descriptor of it would drop SQLite's own locks of this process.) The
// lock needs no write access to the file.
//
// The lock file lies in the store's judged folder and is reached through its
// descriptor (store_folder.h). It is opened only once its status shows a
// regular file of this user with one name (as the store's other files,
// store_file_checks.h), and then by its name in that folder, without blocking
// and through no link, and kept only when it is the very file looked at
// (device and inode; else the look starts again, a few times): a FIFO, a
// socket or a device is refused unopened, a symbolic link unfollowed, and no
// /proc is needed. A missing one is made with mode 0600. An opener that finds
// it held tries again at growing intervals, tells a notice once
// StoreOpenOptions::lockNoticeAfter passed, and gives up after
// StoreOpenOptions::lockWait with FileErrors::kLockFailed naming the lock
// file.
//
// Threading: one object per opening, used by its thread.
#pragma once

#include <string>

#include "core/common/error.h"
#include "service/store.h"
#include "service/store_folder.h"

namespace Service {

// Holds an exclusive lock on the lock file of a store while it lives.
class SetupLock
{
public:
    SetupLock() = default;
    ~SetupLock();
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

    // Opens the lock file of the store `storeName` in `folder` (made when
    // missing), checks it, and takes the lock, waiting as `options` say.
    Common::Error Take(const JudgedFolder& folder, const std::string& storeName, const StoreOpenOptions& options);

private:
    // Opens the lock file `name` of `folder` (told as `path`) for reading
    // into m_fd, or makes it.
    Common::Error OpenFile(int folder, const std::string& name, const std::string& path);
    Common::Error Wait(const std::string& path, const StoreOpenOptions& options);

    int m_fd = -1;
};

} // namespace Service
