// Where the local road's store lives.
//
// The folder is $OBJPATCHER_STORE_DIR when that is set and not empty; else
// $XDG_STATE_HOME/objpatcher when XDG_STATE_HOME is an absolute path; else
// ~/.local/state/objpatcher (the home folder from $HOME when absolute, else
// from the user database). That path, as given, is judged by the folder rule
// of store_folder.h before anything is made: every folder it passes through
// and every symbolic link on it ($HOME, when it is one, too), so that a
// folder or link another account could change refuses the store with
// nothing made. Then the missing folders on the way are created with mode
// 0700; existing ones are left as they are. The store is the file
// kStoreFileName in that folder, which Store::Open judges again, as it
// judges any store's (store_folder.h): the default folder, made 0700 under a
// home folder of this user, is one a store may lie in.
//
// The wait for a store's lock file (StoreOpenOptions::lockWait) is
// $OBJPATCHER_STORE_LOCK_WAIT_MS milliseconds, whole from 0 to
// kMaxLockWaitMilliseconds; unset or empty, kLockWaitMilliseconds. Any other
// value is an error naming the variable, the value and what it takes
// (ReadNumberVariable of service_options.h), never a silent default: the
// local road's requests fail with it, and the service process does not
// start. It holds for the service process's store too.
//
// Threading: reads the environment; safe from any thread that does not
// change it at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "service/store.h"

namespace Service {

inline constexpr const char* kStoreFolderVariable = "OBJPATCHER_STORE_DIR";
inline constexpr const char* kStoreFileName = "objects.db";
inline constexpr const char* kLockWaitVariable = "OBJPATCHER_STORE_LOCK_WAIT_MS";
inline constexpr int kMaxLockWaitMilliseconds = 3600000;

// The lock wait for a value of the variable (null: unset), by the rule
// above: false with `problem` set for a value it refuses.
bool ResolveLockWait(const char* value, std::chrono::milliseconds& wait, std::string& problem);
// The same from the environment.
bool LockWaitFromEnvironment(std::chrono::milliseconds& wait, std::string& problem);

// The folder by the rule above from the given variable values (null: unset)
// and home folder, without touching the file system.
std::string ResolveStoreFolder(const char* storeFolder, const char* stateHome, const std::string& home);

// Resolves the folder from the environment, judges it and makes sure it
// exists (MakeStoreFolder of store_folder.h); `path` receives the store
// file's path in the folder as given. Failures: a refusal by the folder rule,
// FileErrors::kAccessDenied as Store::Open gives it, with nothing made; else
// kStoreFailed: for a folder that is not one or cannot be made, the text
// kStoreFolderUnusableText names the folder and the reason, and the cause is
// MakeStoreFolder's error; else the text says that no home folder is known.
Common::Error GetLocalStorePath(std::string& path);

// Opens (creating when missing) the store at the local store path, waiting
// for its lock file as the environment says; a lock wait the rule above
// refuses fails with kStoreFailed ("DML store: " and the problem) before the
// folder is looked at. This is the local road, inside
// the tool's process: what Store::Open has to tell goes to standard error,
// each line after "objpatcher: ", the wait for the lock only once it lasted
// a second (the openers of a store take turns for milliseconds all the time).
Common::Error OpenLocalStore(std::unique_ptr<Store>& store);

} // namespace Service
