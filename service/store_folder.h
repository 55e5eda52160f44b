// The folder a store may lie in.
//
// A look at a file's name and SQLite's later opening of that name are two
// moments: whoever may make, rename or remove files in the store's folder
// owns what lies between them (a -wal of their own linked in, a hard link to
// another file, a journal). So a store lies only in a folder no other
// account can change: the store's folder is owned by the user the program
// runs as (its effective user) or by root, and neither group nor others may
// write it (sticky bit or not); each folder the path passes through above it
// is owned by that user or root and, when group or others may write it,
// carries the sticky bit (as /tmp does: then no one else can rename or
// remove what lies in it).
//
// A symbolic link is a name another account can point elsewhere as much as a
// folder is. So the path is walked as given, name by name from "/" (a
// relative one from the working folder, whose path has no link in it): each
// folder is judged by the rule above before the walk looks into it, and each
// link before it is followed. A link is followed only when it is owned by
// that user or root; as it lies in a folder that passed the rule, no other
// account can replace it either. Another account's link is refused, naming
// the link and its owner. So is a link with more than one name in a folder
// others may write (a sticky one): where the system lets any account make a
// hard link to a file it does not own, another account can give root's link a
// name there that the user may take for one of their own
// (kStoreLinkSecondNameText). A link's target is read whatever size its
// status tells (links of /proc tell 0). "." and ".." are taken as the kernel
// takes them (".." of the folder the walk stands in, after a link its
// target's). A folder left again by ".." is not judged as the store's, nor
// one only passed through to a link's target, but each one looked into is
// judged as a folder above the store.
//
// The answer cannot change between the look and the opening: the walk holds
// a descriptor of each folder it judged, looks up the next name in that
// descriptor (never by a path again, following no link), and reads a link
// through a descriptor of the very link it judged. What lies in a folder
// that passed and belongs to the user or root cannot be renamed, removed or
// replaced by another account, and every folder the walk enters, like every
// link it follows, is such a one. And the store is not opened under the path
// with every link resolved either, which the user or root may still rename:
// the walk hands on the descriptor of the store's folder (below).
//
// The walk's answer is the folder it judged itself, held by a descriptor
// (JudgedFolder), not the path that named it: the path is judged at one
// moment, and its owner may rename a folder on it the next. Everything after
// the walk reaches the store's files through that descriptor (openat and its
// kin, and SQLite through store_connection.h), so a rename of a folder on
// the path after the walk never makes the program read, write or make a
// store anywhere else: the judged folder is the store's wherever it is then.
// Its path, as the walk resolved it, only names it in messages.
//
// A folder whose name ends in kOpeningFolderInfix and 12 hexadecimal digits
// is where an opening makes a new store before it is put in place
// (store_opening.cpp); no store may lie in one, so what lies in it under a
// store's names is an opening's leftover, which the next opening removes.
//
// Threading: reads the file system (MakeStoreFolder also makes folders); may
// be called from any thread.
#pragma once

#include <string>

#include "core/common/error.h"

namespace Service {

inline constexpr const char* kOpeningFolderInfix = ".opening-";
inline constexpr size_t kOpeningFolderRandomDigits = 12;

// Whether `name` is one an opening gives the folder of a new store (above).
bool IsOpeningFolderName(const std::string& name);

// A folder the walk judged: an O_PATH descriptor of it, closed with the
// object, and its path as the walk resolved it.
class JudgedFolder
{
public:
    JudgedFolder() = default;
    JudgedFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~JudgedFolder();
    JudgedFolder(JudgedFolder&& other) noexcept;
    JudgedFolder& operator=(JudgedFolder&& other) noexcept;
    JudgedFolder(const JudgedFolder&) = delete;
    JudgedFolder& operator=(const JudgedFolder&) = delete;

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // The path of the file `name` in it, for messages.
    std::string PathOf(const std::string& name) const { return m_path == "/" ? "/" + name : m_path + "/" + name; }

private:
    int m_fd = -1;
    std::string m_path;
};

// Checks the folder of the store file `path` (the part before its last '/',
// the working folder when it has none) by the rule above. Success: `store`
// receives the store file's path in the folder with every link resolved, as
// it is told in messages (the store is opened through the folder's
// descriptor, by the overload below). Failure, with nothing made or
// changed: FileErrors::kAccessDenied naming the folder that breaks the rule
// (and the store's folder as given when it is one above), its owner and its
// mode, and what to do (kStoreFolderNotOwnedText to kStoreFolderAboveOpenText
// of store_errors.h), or naming a link of another account, its owner and
// what to do (kStoreLinkNotOwnedText); kStoreFailed with the POSIX cause for
// a folder that is missing or cannot be looked at, naming the folder as given
// (kStoreFolderUnexaminedText).
// A store's folder named like an opening's (above) is refused with
// FileErrors::kAccessDenied (kStoreFolderOfAnOpeningText).
Common::Error CheckStoreFolder(const std::string& path, std::string& store);
// The same, giving the judged folder itself and the store file's name in it.
Common::Error CheckStoreFolder(const std::string& path, JudgedFolder& folder, std::string& name);

// The local road's folder `folder`: checks it as CheckStoreFolder checks a
// store's, and makes the folders of it that are missing (mode 0700), each
// inside the one before. A missing folder is not judged as the store's: the
// deepest existing one, which the first made lies in, is judged by the rule
// for folders above, and so are the folders it would hold, before any is
// made; only names of the path as given are made, never a missing target of
// a link. A ".." after a missing folder is refused as the kernel's lookup
// refuses it (ENOENT), before anything is made. A refusal is
// CheckStoreFolder's, with nothing made. A folder
// another account made meanwhile in the place of one to be made (in a
// sticky folder) is judged as any other. A folder that cannot be made, or a
// name of the path that cannot be looked at or is no folder:
// FileErrors::kCreateFailed with the POSIX cause (ENOTDIR for a file in the
// way, ENOENT for a link's missing target).
Common::Error MakeStoreFolder(const std::string& folder);

} // namespace Service
