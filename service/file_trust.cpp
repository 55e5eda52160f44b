/*
 * Gives the reason a file's stat result is refused, or null: a link, a non-regular file or one
 * another effective user owns, and for a store file also more than one name.
 */
#include "service/file_trust.h"

#include <unistd.h>

#include <cstdio>

namespace Service {

const char* WhyFileIsUntrusted(const struct stat& status)
{
    if (S_ISLNK(status.st_mode))
        return "a symbolic link, not a regular file";
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    if (status.st_uid != geteuid())
        return "not owned by this user";
    return nullptr;
}

const char* WhyStoreFileIsUntrusted(const struct stat& status)
{
    if (const char* why = WhyFileIsUntrusted(status))
        return why;
    if (status.st_nlink != 1)
        return "a file with more than one name (a hard link)";
    return nullptr;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    // Mode 0100644 is masked to 0644 and printed as "0644"; the mask leaves at most four octal
    // digits, so the buffer always fits.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace Service
