#include "service/store_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/text_conversion.h"
#include "service/file_trust.h"
#include "service/store_errors.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_folder");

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

Common::Error Unexamined(const std::string& folder, int cause, uint32_t line)
{
    char buffer[256];
    const char* reason = strerror_r(cause, buffer, sizeof buffer); // the GNU one: returns the text
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(kStoreFolderUnexaminedText),
                                                      {Text(folder), Common::FromUtf8(reason)});
    Common::Error error(kStoreFailed, text.c_str(), kSource.At("CheckStoreFolder", line));
    error.AddPosixError(cause);
    return error;
}

// The refusal of `folder` of `status` by the catalogue text `key`; `store`
// is the store's folder, for a folder above it.
Common::Error Refused(unsigned key, const std::string& folder, const struct stat& status, const std::string& store,
                      uint32_t line)
{
    const std::u16string text = Common::FormatMessage(
        Common::GetMessageText(key),
        {Text(folder), Text(OwnerText(status.st_uid)), Text(ModeText(status.st_mode)), Text(store)});
    return Common::Error(FileErrors::kAccessDenied, text.c_str(), kSource.At("CheckStoreFolder", line));
}

} // namespace

Common::Error CheckStoreFolder(const std::string& path, std::string& store)
{
    const size_t slash = path.rfind('/');
    const std::string given = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = realpath(given.c_str(), nullptr);
    if (resolved == nullptr)
        return Unexamined(given, errno, __LINE__);
    const std::string folder = resolved;
    std::free(resolved);

    const uid_t user = geteuid();
    // From the root down: "/", then each folder of the resolved path up to the store's.
    for (size_t end = 0;;) {
        const bool last = end == std::string::npos;
        const std::string part = last ? folder : end == 0 ? "/" : folder.substr(0, end);
        struct stat status
        {
        };
        if (lstat(part.c_str(), &status) < 0)
            return Unexamined(part, errno, __LINE__);
        if (!S_ISDIR(status.st_mode)) // changed since it was resolved: no folder to trust
            return Unexamined(part, ENOTDIR, __LINE__);
        const bool owned = status.st_uid == user || status.st_uid == 0;
        const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (last) {
            if (!owned)
                return Refused(kStoreFolderNotOwnedText, part, status, folder, __LINE__);
            if (shared)
                return Refused(kStoreFolderOpenText, part, status, folder, __LINE__);
            break;
        }
        if (!owned)
            return Refused(kStoreFolderAboveNotOwnedText, part, status, folder, __LINE__);
        if (shared && (status.st_mode & S_ISVTX) == 0)
            return Refused(kStoreFolderAboveOpenText, part, status, folder, __LINE__);
        end = folder.find('/', end + 1);
    }
    store = folder == "/" ? "/" + name : folder + "/" + name;
    return Common::Success;
}

} // namespace Service
