#include "service/store_header.h"

#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace Service {

namespace {

constexpr char kMagic[] = "SQLite format 3"; // with its zero byte: the first 16 bytes

uint32_t BigEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The fixed fields SQLite requires before it reads a database on: a page size
// that is a power of two from 512 to 65536 (written as 1), file format
// versions it knows, the payload fractions 64, 32 and 32, and room on a page
// for at least 480 bytes besides the reserved ones.
bool FixedFieldsHold(const uint8_t* header)
{
    const uint32_t pageSize = uint32_t{header[16]} << 8 | uint32_t{header[17]} << 16;
    if (pageSize <= 256 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return false;
    const auto knownVersion = [](uint8_t version) { return version == 1 || version == 2; };
    if (!knownVersion(header[18]) || !knownVersion(header[19]))
        return false;
    if (header[21] != 64 || header[22] != 32 || header[23] != 32)
        return false;
    return pageSize - header[20] >= 480;
}

} // namespace

StoreHeaderVerdict JudgeStoreHeader(Ipc::ByteView first, bool settled)
{
    if (first.empty())
        return StoreHeaderVerdict::MayBeAStore; // SQLite makes a new database of it
    if (first.size() < kStoreHeaderSize || std::memcmp(first.data(), kMagic, sizeof kMagic) != 0 ||
        !FixedFieldsHold(first.data()))
        return StoreHeaderVerdict::NotAStore;
    const uint32_t schemaCookie = BigEndian32(first.data() + 40);
    const uint32_t textEncoding = BigEndian32(first.data() + 56);
    const uint32_t userVersion = BigEndian32(first.data() + 60);
    const uint32_t applicationId = BigEndian32(first.data() + 68);
    if (applicationId != 0 || textEncoding > 1)
        return StoreHeaderVerdict::AnotherFormat;
    if (userVersion != 0 && userVersion != static_cast<uint32_t>(kStoreFormatVersion))
        return StoreHeaderVerdict::AnotherFormat;
    // The store's table and its version come in one transaction; a schema
    // without the version is another program's, once the header is the
    // whole truth.
    if (settled && userVersion == 0 && schemaCookie != 0)
        return StoreHeaderVerdict::AnotherFormat;
    return StoreHeaderVerdict::MayBeAStore;
}

int ReadStoreHeader(const std::string& path, Ipc::Bytes& first)
{
    first.clear();
    // The layer takes full paths. A relative one is put after the current
    // folder as it stands: SQLite's own resolution of it would follow a link
    // in its last part.
    std::string fullPath = path;
    if (fullPath.empty() || fullPath[0] != '/') {
        char folder[PATH_MAX];
        if (!getcwd(folder, sizeof folder))
            return errno;
        fullPath = std::string(folder) + "/" + path;
    }
    fullPath.push_back('\0'); // the names of database files the layer is given end in two zero bytes
    sqlite3_vfs* const layer = sqlite3_vfs_find(nullptr);
    if (!layer)
        return EIO;
    std::vector<std::max_align_t> space(static_cast<size_t>(layer->szOsFile) / sizeof(std::max_align_t) + 1);
    auto* const file = reinterpret_cast<sqlite3_file*>(space.data());
    int openedAs = 0;
    errno = 0;
    if (layer->xOpen(layer, fullPath.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &openedAs) !=
        SQLITE_OK) {
        const int cause = errno != 0 ? errno : EIO;
        if (file->pMethods)
            (void)file->pMethods->xClose(file); // what a failed opening left; the failure is the result
        return cause;
    }
    sqlite3_int64 size = 0;
    errno = 0;
    int result = file->pMethods->xFileSize(file, &size);
    if (result == SQLITE_OK && size > 0) {
        first.resize(static_cast<size_t>(std::min<sqlite3_int64>(size, kStoreHeaderSize)));
        result = file->pMethods->xRead(file, first.data(), static_cast<int>(first.size()), 0);
    }
    const int cause = result == SQLITE_OK ? 0 : errno != 0 ? errno : EIO;
    (void)file->pMethods->xClose(file); // read only: nothing to lose; locks of this process stay
    if (cause != 0)
        first.clear();
    return cause;
}

} // namespace Service
