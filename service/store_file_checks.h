// The looks at a store's files and the checks of their trust, which the
// opening (store_opening.cpp) runs before it makes or changes anything, and
// again under the lock; the refusals they give, each naming the file.
//
// What each judges: see the opening in store.h. The looks and checks follow
// no symbolic link, open nothing but a regular file for reading, and never
// wait for a file; SQLite may have the store open in this process, and none
// of them opens a descriptor whose closing would drop its locks.
//
// Threading: reads (and narrows the modes of) files only; may be called
// from any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/common/error.h"
#include "service/store.h"
#include "service/store_folder.h"

namespace Service {

// What a file that is no store is refused with, after its name: one that is
// no SQLite database or that SQLite refuses, and an SQLite database that no
// build of this service wrote or of a later format.
inline constexpr const char* kNotAStore = "not an object store (its first bytes are not those of one)";
inline constexpr const char* kNotAStoreOfThisFormat =
    "not an object store of this format (a database of another program, or of a later format)";
// What a -journal beside a store that would roll it back is refused with.
inline constexpr const char* kForeignJournal =
    "a rollback journal that would write older pages over the store (no opening of a store leaves one)";

// A narrow-text error of the store naming `path`: "DML store: <path>: <what>".
Common::Error FileRefused(unsigned code, const std::string& path, const std::string& what, Common::Location location);

// "DML store: <path>: cannot be examined" (kStoreFailed), with the POSIX
// cause behind it.
Common::Error FileUnexamined(const std::string& path, int cause, Common::Location location);

// `error` with the POSIX cause `errnoValue` behind it.
Common::Error WithCause(Common::Error error, int errnoValue);

// Tells `options.notice`, when there is one, the line.
void Tell(const StoreOpenOptions& options, const std::string& line);

// Refuses a file of `status` this process cannot trust
// (FileErrors::kAccessDenied, WhyStoreFileIsUntrusted of file_trust.h);
// takes the permissions of group and others from one it can, through
// `changeMode`, and tells `options` so.
Common::Error TrustOrRefuse(const struct stat& status, const std::string& path, const StoreOpenOptions& options,
                            const std::function<int(mode_t mode)>& changeMode);

// Checks the file `name` of the judged folder `folder` when it exists
// (TrustOrRefuse), through an O_PATH descriptor, whose closing leaves the
// POSIX locks of the process on the file alone; a mode is narrowed only
// while the name stands for the file looked at (else ESTALE).
Common::Error CheckExistingFile(const JudgedFolder& folder, const std::string& name, const StoreOpenOptions& options);

// Refuses the file at `path` for what a look at it found (ReadStoreHeader,
// LookAtWalFile of store_header.h; `failure` 0 or the POSIX cause): a
// failure of the look, or a file this process cannot trust.
Common::Error RefuseUnlooked(const std::string& path, int failure, const struct stat& status);

// The files of the store `name` in the judged folder `folder` as they lie, looked at before anything
// about them or beside them changes (the lock file, the companions, their
// modes) and before SQLite opens any of them: the store file and its -wal
// must be trusted and page 1 a store's, the -shm, -journal and lock file
// trusted, and a -journal none that would roll the store back. A missing or
// empty store file passes.
Common::Error LookBeforeChanging(const JudgedFolder& folder, const std::string& name);

} // namespace Service
