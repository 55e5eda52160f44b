#include "service/store_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/safe_close.h"
#include "core/common/text_conversion.h"
#include "service/file_trust.h"
#include "service/store_errors.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_folder");

constexpr int kMostLinks = 40;           // followed on one path, as the kernel's own walk: then ELOOP
constexpr size_t kMostLinkBytes = 65536; // of one link's target, read by a growing buffer: then ENAMETOOLONG

std::u16string Text(const std::string& text)
{
    return Common::FromUtf8(text.c_str());
}

// "root (0)", "nobody (65534)"; the number alone for a user the user database does not know.
std::string OwnerText(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (" + number + ")";
    return number;
}

bool OwnedByUserOrRoot(const struct stat& status)
{
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// The walk of a folder's path as given (see the header), from "/" down:
// each folder is judged before the walk looks into it, each link before it
// is followed, and the next name is looked up in the folder's descriptor,
// never by a path again. A name it cannot look at (or make) fails with the
// caller's error for the folder as given and the POSIX cause.
class FolderWalk
{
public:
    enum class Missing
    {
        Refuse, // a missing folder is a failure (ENOENT)
        Plan,   // one of the path as given is to be made
    };
    using Failure = Common::Error (*)(const std::string& folder, int cause);

    FolderWalk(const std::string& folder, Missing missing, Failure failure)
        : m_given(folder), m_missing(missing), m_failure(failure)
    {
    }
    ~FolderWalk()
    {
        for (const Folder& folder : m_folders) {
            if (folder.fd >= 0)
                (void)Common::SafeClose(folder.fd); // an O_PATH descriptor: nothing to lose
        }
    }
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // Walks the whole path and judges the store's folder at its end, when it
    // exists.
    Common::Error Run();
    // Makes the folders the walk found missing (mode 0700), each judged once
    // it is there, whoever made it.
    Common::Error MakeMissing();
    // The folder the walk ended in, with every link resolved.
    std::string Resolved() const { return PathOf(m_folders.size() - 1); }
    // The descriptor of that folder, now the caller's.
    int TakeLast()
    {
        const int fd = m_folders.back().fd;
        m_folders.back().fd = -1;
        return fd;
    }

private:
    struct Folder
    {
        std::string name; // in the folder above; "" for "/"
        int fd = -1;      // an O_PATH descriptor; -1 for a folder still to be made
        struct stat status
        {
        };
    };
    struct Name
    {
        std::string text;
        bool ofLink = false; // of a link's target, not of the path as given
    };

    Common::Error Step(const Name& name);
    Common::Error Follow(int fd, const struct stat& status, const std::string& at);
    // Pushes the names of `path` to walk before those still waiting.
    void PushNames(const std::string& path, bool ofLink);
    Common::Error Judge(size_t depth, bool last) const;
    Common::Error Failed(int cause) const { return m_failure(m_given, cause); }
    void PopFolder()
    {
        if (m_folders.back().fd >= 0)
            (void)Common::SafeClose(m_folders.back().fd);
        m_folders.pop_back();
    }
    std::string PathOf(size_t depth) const;
    Common::Error Refused(unsigned key, size_t depth, uint32_t line) const;
    Common::Error ReadTarget(int fd, const struct stat& status, std::string& path) const;

    std::string m_given;
    std::string m_shownGiven;
    Missing m_missing;
    Failure m_failure;
    std::vector<Folder> m_folders; // from "/" down: the path with every link resolved
    std::vector<Name> m_names;     // still to walk, the next at the back
    int m_links = 0;
};

std::string FolderWalk::PathOf(size_t depth) const
{
    if (depth == 0)
        return "/";
    std::string path;
    for (size_t i = 1; i <= depth; ++i)
        path += "/" + m_folders[i].name;
    return path;
}

Common::Error FolderWalk::Refused(unsigned key, size_t depth, uint32_t line) const
{
    const struct stat& status = m_folders[depth].status;
    const std::u16string text = Common::FormatMessage(
        Common::GetMessageText(key),
        {Text(PathOf(depth)), Text(OwnerText(status.st_uid)), Text(ModeText(status.st_mode)), Text(m_shownGiven)});
    return Common::Error(FileErrors::kAccessDenied, text.c_str(), kSource.At("CheckStoreFolder", line));
}

// The folder at `depth` by the rule: the store's folder when it is the
// `last`, else one above it.
Common::Error FolderWalk::Judge(size_t depth, bool last) const
{
    const struct stat& status = m_folders[depth].status;
    const bool owned = OwnedByUserOrRoot(status);
    const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (last) {
        if (!owned)
            return Refused(kStoreFolderNotOwnedText, depth, __LINE__);
        if (shared)
            return Refused(kStoreFolderOpenText, depth, __LINE__);
        return Common::Success;
    }
    if (!owned)
        return Refused(kStoreFolderAboveNotOwnedText, depth, __LINE__);
    if (shared && (status.st_mode & S_ISVTX) == 0)
        return Refused(kStoreFolderAboveOpenText, depth, __LINE__);
    return Common::Success;
}

void FolderWalk::PushNames(const std::string& path, bool ofLink)
{
    std::vector<Name> names;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            names.push_back(Name{path.substr(start, end - start), ofLink});
        start = end + 1;
    }
    m_names.insert(m_names.end(), names.rbegin(), names.rend());
}

Common::Error FolderWalk::Run()
{
    std::string path = m_given.empty() ? "." : m_given;
    m_shownGiven = path;
    if (path[0] != '/') {
        char* current = getcwd(nullptr, 0); // with no link in it
        if (current == nullptr || current[0] != '/') {
            const int cause = current == nullptr ? errno : ENOENT;
            std::free(current);
            return Failed(cause);
        }
        const std::string working = current;
        std::free(current);
        m_shownGiven = path == "." ? working : working + "/" + path;
        path = working + "/" + path;
    }
    Folder root;
    root.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0 || fstat(root.fd, &root.status) < 0) {
        const int cause = errno;
        if (root.fd >= 0)
            (void)Common::SafeClose(root.fd);
        return Failed(cause);
    }
    m_folders.push_back(root);
    PushNames(path, false);
    while (!m_names.empty()) {
        const Name name = m_names.back();
        m_names.pop_back();
        Common::Error error = Step(name);
        if (!error.IsSuccess())
            return error;
    }
    if (IsOpeningFolderName(m_folders.back().name)) {
        const std::u16string text = Common::FormatMessage(Common::GetMessageText(kStoreFolderOfAnOpeningText),
                                                          {Text(Resolved()), Text(m_shownGiven)});
        return Common::Error(FileErrors::kAccessDenied, text.c_str(), kSource.At("CheckStoreFolder", __LINE__));
    }
    return m_folders.back().fd >= 0 ? Judge(m_folders.size() - 1, true) : Common::Success;
}

// One name of the path: the folder the walk stands in is judged before the
// name is looked up in it.
Common::Error FolderWalk::Step(const Name& name)
{
    if (name.text == ".")
        return Common::Success;
    if (name.text == "..") {
        if (m_folders.back().fd < 0) // the kernel finds no ".." in a missing folder
            return Failed(ENOENT);
        if (m_folders.size() > 1)
            PopFolder();
        return Common::Success;
    }
    const Folder& here = m_folders.back();
    if (here.fd < 0) { // below a folder still to be made
        m_folders.push_back(Folder{name.text});
        return Common::Success;
    }
    Common::Error error = Judge(m_folders.size() - 1, false);
    if (!error.IsSuccess())
        return error;
    Folder next{name.text};
    // A folder (the one mounted on it, where it is a mount point), else the
    // name itself, unfollowed: a link or no folder.
    next.fd = openat(here.fd, name.text.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next.fd < 0 && errno == ENOTDIR)
        next.fd = openat(here.fd, name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) {
        const int cause = errno;
        if (cause != ENOENT || m_missing != Missing::Plan || name.ofLink)
            return Failed(cause);
        m_folders.push_back(Folder{name.text});
        return Common::Success;
    }
    if (fstat(next.fd, &next.status) < 0)
        error = Failed(errno);
    else if (S_ISLNK(next.status.st_mode))
        error = Follow(next.fd, next.status,
                       PathOf(m_folders.size() - 1) + (m_folders.size() > 1 ? "/" : "") + name.text);
    else if (!S_ISDIR(next.status.st_mode))
        error = Failed(ENOTDIR);
    else {
        m_folders.push_back(next);
        return Common::Success;
    }
    (void)Common::SafeClose(next.fd);
    return error;
}

// The link `fd` (O_PATH, not followed) of `status` at `at`, in a folder
// that passed the rule: followed only when it is the user's or root's.
Common::Error FolderWalk::Follow(int fd, const struct stat& status, const std::string& at)
{
    if (!OwnedByUserOrRoot(status)) {
        const std::u16string text = Common::FormatMessage(
            Common::GetMessageText(kStoreLinkNotOwnedText),
            {Text(at), Text(OwnerText(status.st_uid)), Text(m_shownGiven)});
        return Common::Error(FileErrors::kAccessDenied, text.c_str(), kSource.At("CheckStoreFolder", __LINE__));
    }
    const struct stat& here = m_folders.back().status;
    if (status.st_nlink > 1 && (here.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const std::u16string text = Common::FormatMessage(Common::GetMessageText(kStoreLinkSecondNameText),
                                                          {Text(at), Text(OwnerText(status.st_uid)),
                                                           Text(std::to_string(status.st_nlink)),
                                                           Text(PathOf(m_folders.size() - 1)), Text(m_shownGiven)});
        return Common::Error(FileErrors::kAccessDenied, text.c_str(), kSource.At("CheckStoreFolder", __LINE__));
    }
    if (++m_links > kMostLinks)
        return Failed(ELOOP);
    std::string path;
    Common::Error error = ReadTarget(fd, status, path);
    if (!error.IsSuccess())
        return error;
    if (path.empty()) // as the kernel takes it
        return Failed(ENOENT);
    if (path[0] == '/') {
        while (m_folders.size() > 1)
            PopFolder();
    }
    PushNames(path, true);
    return Common::Success;
}

// The target of the very link judged, read through its descriptor, by a
// buffer that grows while the target fills it: the size a link's status
// tells is only a hint (0 for the links of /proc).
Common::Error FolderWalk::ReadTarget(int fd, const struct stat& status, std::string& path) const
{
    for (size_t size = std::max<size_t>(static_cast<size_t>(status.st_size) + 1, 256);; size *= 2) {
        std::vector<char> target(size);
        const ssize_t length = readlinkat(fd, "", target.data(), target.size());
        if (length < 0)
            return Failed(errno);
        if (static_cast<size_t>(length) < target.size()) {
            path.assign(target.data(), static_cast<size_t>(length));
            return Common::Success;
        }
        if (size >= kMostLinkBytes)
            return Failed(ENAMETOOLONG);
    }
}

Common::Error FolderWalk::MakeMissing()
{
    for (size_t depth = 1; depth < m_folders.size(); ++depth) {
        Folder& folder = m_folders[depth];
        if (folder.fd >= 0)
            continue;
        const int above = m_folders[depth - 1].fd;
        if (mkdirat(above, folder.name.c_str(), 0700) < 0 && errno != EEXIST)
            return Failed(errno);
        // No folder (another account's link or file, made meanwhile): ENOTDIR.
        folder.fd = openat(above, folder.name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (folder.fd < 0 || fstat(folder.fd, &folder.status) < 0)
            return Failed(errno);
        Common::Error error = Judge(depth, depth + 1 == m_folders.size());
        if (!error.IsSuccess())
            return error;
    }
    return Common::Success;
}

// The store's folder as given cannot be looked at.
Common::Error Unexamined(const std::string& folder, int cause)
{
    char buffer[256];
    const char* reason = strerror_r(cause, buffer, sizeof buffer); // the GNU one: returns the text
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(kStoreFolderUnexaminedText),
                                                      {Text(folder), Common::FromUtf8(reason)});
    Common::Error error(kStoreFailed, text.c_str(), kSource.At("CheckStoreFolder", __LINE__));
    error.AddPosixError(cause);
    return error;
}

// A folder of the local road's path as given cannot be made.
Common::Error NotMade(const std::string&, int cause)
{
    Common::Error error = FileErrors::MakeFileMessageError(FileErrors::kCreateFailed, FileErrors::kCreateFailedText,
                                                           kSource.At("MakeStoreFolder", __LINE__));
    error.AddPosixError(cause);
    return error;
}

} // namespace

bool IsOpeningFolderName(const std::string& name)
{
    const size_t infix = name.rfind(kOpeningFolderInfix);
    if (infix == std::string::npos || infix == 0 ||
        name.size() != infix + std::strlen(kOpeningFolderInfix) + kOpeningFolderRandomDigits)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(name.size() - kOpeningFolderRandomDigits), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

JudgedFolder::~JudgedFolder()
{
    if (m_fd >= 0)
        (void)Common::SafeClose(m_fd); // an O_PATH descriptor: nothing to lose
}

JudgedFolder::JudgedFolder(JudgedFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path))
{
}

JudgedFolder& JudgedFolder::operator=(JudgedFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            (void)Common::SafeClose(m_fd); // an O_PATH descriptor: nothing to lose
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Common::Error CheckStoreFolder(const std::string& path, JudgedFolder& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    const std::string given = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    FolderWalk walk(given, FolderWalk::Missing::Refuse, &Unexamined);
    Common::Error error = walk.Run();
    if (!error.IsSuccess())
        return error;
    const std::string resolved = walk.Resolved();
    folder = JudgedFolder(walk.TakeLast(), resolved);
    return Common::Success;
}

Common::Error CheckStoreFolder(const std::string& path, std::string& store)
{
    JudgedFolder folder;
    std::string name;
    Common::Error error = CheckStoreFolder(path, folder, name);
    if (error.IsSuccess())
        store = folder.PathOf(name);
    return error;
}

Common::Error MakeStoreFolder(const std::string& folder)
{
    FolderWalk walk(folder, FolderWalk::Missing::Plan, &NotMade);
    Common::Error error = walk.Run();
    return error.IsSuccess() ? walk.MakeMissing() : error;
}

} // namespace Service
