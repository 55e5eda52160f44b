/*
 * Finds the folder of the local store, makes it, and opens the store there. ResolveStoreFolder
 * picks a non-empty store-folder variable first. Next it tries an absolute XDG_STATE_HOME with
 * "/objpatcher" appended, and last the home folder with "/.local/state/objpatcher".
 * GetLocalStorePath creates that folder through MakeStoreFolder and appends the store file name.
 * OpenLocalStore first checks the lock-wait variable, then gets the path, and only then calls
 * Store::Open with a notice printed to standard error.
 */
#include "service/store_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/text_conversion.h"
#include "service/service_options.h"
#include "service/store_errors.h"
#include "service/store_folder.h"

namespace Service {

namespace {

constexpr Common::SourceFile kSource("service/store_location");

bool IsAbsolute(const char* path)
{
    // Null and relative paths both count as not absolute.
    return path && path[0] == '/';
}

std::string HomeFolder()
{
    // HOME is used only when absolute; otherwise the password entry of the real user is consulted.
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home))
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup, including one whose entry does not fit the 16384-byte buffer, leaves the
    // home unknown.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && IsAbsolute(found->pw_dir))
        return found->pw_dir;
    return {};
}

// The text of the first POSIX cause in the chain of `error`, or empty.
std::u16string PosixReason(const Common::Error& error)
{
    // Walks the cause chain until a success record ends it.
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetCause()) {
        if (record.GetCode() == Common::kPosixErrorCode)
            return record.GetText();
    }
    return {};
}

// kStoreFailed naming the folder and the reason, with the failure behind it.
Common::Error FolderUnusable(const std::string& folder, const Common::Error& cause, uint32_t line)
{
    // The reason is empty when no POSIX cause is found.
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(kStoreFolderUnusableText),
                                                      {Common::FromUtf8(folder.c_str()), PosixReason(cause)});
    Common::Error error(kStoreFailed, text.c_str(), kSource.At("GetLocalStorePath", line));
    error.AddCause(cause);
    return error;
}

} // namespace

std::string ResolveStoreFolder(const char* storeFolder, const char* stateHome, const std::string& home)
{
    // An empty variable counts as unset.
    if (storeFolder && storeFolder[0])
        return storeFolder;
    // A state home of "/s" gives "/s/objpatcher"; a relative "s" falls through to the home folder.
    if (IsAbsolute(stateHome))
        return std::string(stateHome) + "/objpatcher";
    return home.empty() ? std::string() : home + "/.local/state/objpatcher";
}

Common::Error GetLocalStorePath(std::string& path)
{
    const char* storeFolder = std::getenv(kStoreFolderVariable);
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    // The home folder is looked up only when neither variable decides the folder.
    const bool needsHome = !(storeFolder && storeFolder[0]) && !IsAbsolute(stateHome);
    const std::string folder = ResolveStoreFolder(storeFolder, stateHome, needsHome ? HomeFolder() : std::string());
    if (folder.empty())
        return MakeStoreFailure("no home folder is known for the local store",
                                kSource.At("GetLocalStorePath", __LINE__));
    const Common::Error error = MakeStoreFolder(folder);
    // Only a failure to create the folder is wrapped with the folder's name.
    if (error.GetCode() == FileErrors::kCreateFailed)
        return FolderUnusable(folder, error, __LINE__);
    if (!error.IsSuccess())
        return error; // a refusal by the folder rule, nothing made
    path = folder + "/" + kStoreFileName;
    return Common::Success;
}

bool ResolveLockWait(const char* value, std::chrono::milliseconds& wait, std::string& problem)
{
    // Built once, on the first call, and reused as the description of accepted values.
    static const std::string takes = "whole milliseconds from 0 to " + std::to_string(kMaxLockWaitMilliseconds);
    uint64_t milliseconds = 0;
    // On rejection, problem carries the explanation and wait is left unchanged.
    if (!ReadNumberVariable({kLockWaitVariable, 0, kMaxLockWaitMilliseconds, kLockWaitMilliseconds, takes.c_str()},
                            value, milliseconds, problem))
        return false;
    wait = std::chrono::milliseconds(milliseconds);
    return true;
}

bool LockWaitFromEnvironment(std::chrono::milliseconds& wait, std::string& problem)
{
    return ResolveLockWait(std::getenv(kLockWaitVariable), wait, problem);
}

Common::Error OpenLocalStore(std::unique_ptr<Store>& store)
{
    StoreOpenOptions options;
    std::string problem;
    // An unusable lock-wait value stops the open before any folder is made.
    if (!LockWaitFromEnvironment(options.lockWait, problem))
        return MakeStoreFailure(problem.c_str(), kSource.At("OpenLocalStore", __LINE__));
    std::string path;
    Common::Error error = GetLocalStorePath(path);
    if (!error.IsSuccess())
        return error;
    // When the store lock has been waited on for one second, a notice line goes to standard error
    // with the program's prefix.
    options.lockNoticeAfter = std::chrono::seconds(1);
    options.notice = [](const std::string& line) { std::cerr << "objpatcher: " + line + "\n" << std::flush; };
    return Store::Open(path, options, store);
}

} // namespace Service
