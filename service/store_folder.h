// The folder a store may lie in.
//
// A look at a file's name and SQLite's later opening of that name are two
// moments: whoever may make, rename or remove files in the store's folder
// owns what lies between them (a -wal of their own linked in, a hard link to
// another file, a journal). So a store lies only in a folder no other
// account can change: the store's folder is owned by the user the program
// runs as (its effective user) or by root, and neither group nor others may
// write it (sticky bit or not); each folder above it is owned by that user
// or root and, when group or others may write it, carries the sticky bit (as
// /tmp does: then no one else can rename or remove what lies in it). The
// folders are those of the path with every symbolic link resolved, each
// looked at without following a link, from the root down: once one passes,
// no other account can change what the next one is.
//
// Threading: reads the file system only; may be called from any thread.
#pragma once

#include <string>

#include "core/common/error.h"

namespace Service {

// Checks the folder of the store file `path` (the part before its last '/',
// the working folder when it has none) by the rule above. Success: `store`
// receives the store file's path in the folder with every link resolved,
// under which the store is to be opened. Failure, with nothing made or
// changed: FileErrors::kAccessDenied naming the folder that breaks the rule
// (and the store's folder when it is one above), its owner and its mode, and
// what to do (kStoreFolderNotOwnedText to kStoreFolderAboveOpenText of
// store_errors.h);
// kStoreFailed with the POSIX cause for a folder that cannot be looked at
// (kStoreFolderUnexaminedText).
Common::Error CheckStoreFolder(const std::string& path, std::string& store);

} // namespace Service
