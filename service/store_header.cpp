#include "service/store_header.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "core/common/safe_close.h"
namespace Service {

namespace {

constexpr char kMagic[] = "SQLite format 3"; // with its zero byte: the first 16 bytes

uint32_t BigEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

uint32_t LittleEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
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

namespace {

constexpr uint32_t kWalMagic = 0x377F0682; // the last bit set: checksums of big-endian words
constexpr uint32_t kWalFormatVersion = 3007000;
constexpr size_t kWalHeaderSize = 32;
constexpr size_t kFrameHeaderSize = 24;

// SQLite's running checksum of a -wal file.
struct WalChecksum
{
    uint32_t first = 0;
    uint32_t second = 0;

    // Goes on over `bytes` (a multiple of 8 of them), read as 32-bit words of
    // the given byte order.
    void Add(const uint8_t* bytes, size_t size, bool bigEndian)
    {
        for (size_t at = 0; at + 8 <= size; at += 8) {
            first += (bigEndian ? BigEndian32(bytes + at) : LittleEndian32(bytes + at)) + second;
            second += (bigEndian ? BigEndian32(bytes + at + 4) : LittleEndian32(bytes + at + 4)) + first;
        }
    }
    bool Matches(const uint8_t* stored) const
    {
        return first == BigEndian32(stored) && second == BigEndian32(stored + 4);
    }
};

// Reads up to `count` bytes from `offset` into `into`: how many it read,
// fewer only at the end of the bytes; -1 with errno on a failure.
using ReadAt = std::function<ssize_t(uint64_t offset, uint8_t* into, size_t count)>;

// Fills `into` from `offset` as far as the bytes go: how many it read, or -1
// with errno.
ssize_t ReadFully(const ReadAt& read, uint64_t offset, uint8_t* into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const ssize_t result = read(offset + got, into + got, count - got);
        if (result < 0)
            return -1;
        if (result == 0)
            break;
        got += static_cast<size_t>(result);
    }
    return static_cast<ssize_t>(got);
}

// The look at the -wal that `read` reads, of at most its first `limit`
// bytes: 0, or the errno of a failed reading.
int ScanWal(const ReadAt& read, uint64_t limit, WalLook& look)
{
    look = WalLook();
    uint8_t header[kWalHeaderSize];
    if (limit < kWalHeaderSize) {
        look.whole = false;
        return 0;
    }
    ssize_t got = ReadFully(read, 0, header, sizeof header);
    if (got < 0)
        return errno != 0 ? errno : EIO;
    if (static_cast<size_t>(got) < sizeof header)
        return 0; // SQLite takes nothing of a -wal without its whole header
    const uint32_t magic = BigEndian32(header);
    const uint32_t pageSize = BigEndian32(header + 8);
    if ((magic & ~uint32_t{1}) != kWalMagic || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return 0;
    const bool bigEndian = (magic & 1) != 0;
    WalChecksum checksum;
    checksum.Add(header, 24, bigEndian);
    if (!checksum.Matches(header + 24))
        return 0;
    if (BigEndian32(header + 4) != kWalFormatVersion) {
        look.verdict = StoreHeaderVerdict::NotAStore; // SQLite opens no database beside it
        return 0;
    }

    std::vector<uint8_t> frame(kFrameHeaderSize + pageSize);
    const uint8_t* const page = frame.data() + kFrameHeaderSize;
    Ipc::Bytes uncommitted; // page 1 as the transaction being read left it, so far
    for (uint64_t offset = kWalHeaderSize;; offset += frame.size()) {
        got = ReadFully(read, offset, frame.data(), frame.size());
        if (got < 0)
            return errno != 0 ? errno : EIO;
        if (static_cast<size_t>(got) < frame.size())
            break; // the end of the file
        if (offset + frame.size() > limit) {
            look.whole = false; // a frame beyond the limit, maybe taken by SQLite
            break;
        }
        if (std::memcmp(frame.data() + 8, header + 16, 8) != 0 || BigEndian32(frame.data()) == 0)
            break;
        WalChecksum next = checksum;
        next.Add(frame.data(), 8, bigEndian);
        next.Add(page, pageSize, bigEndian);
        if (!next.Matches(frame.data() + 16))
            break;
        checksum = next;
        if (BigEndian32(frame.data()) == 1)
            uncommitted.assign(page, page + pageSize);
        if (BigEndian32(frame.data() + 4) == 0 || uncommitted.empty())
            continue;
        // The last frame of a transaction that wrote page 1.
        look.page.swap(uncommitted);
        uncommitted.clear();
        look.first.assign(look.page.begin(), look.page.begin() + kStoreHeaderSize);
        look.found = true;
        const StoreHeaderVerdict verdict = JudgeStoreHeader(look.first, true);
        if (look.verdict == StoreHeaderVerdict::MayBeAStore)
            look.verdict = verdict;
    }
    return 0;
}

// How often a look starts again when the name stood for another file at its
// opening for reading than at its look (a file renamed in between): then EAGAIN.
constexpr int kLookTries = 3;

// Opens `name` in `folder` as a name only (O_PATH), never through a symbolic
// link, into `fd`, and fills `status` from it: 0, ELOOP (with `fd` closed) or
// the errno.
int OpenName(int folder, const std::string& name, struct stat& status, int& fd)
{
    fd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int failure = fstat(fd, &status) < 0 ? errno : 0;
    if (failure == 0 && S_ISLNK(status.st_mode))
        failure = ELOOP;
    if (failure != 0) {
        (void)Common::SafeClose(fd); // a name only: nothing to lose
        fd = -1;
    }
    return failure;
}

// Opens the regular file `name` in `folder`, looked at as `looked`, for
// reading, without blocking and through no link: -1 with errno on a failure,
// EAGAIN when the name stands for another file by now (its look is to start
// again). No path of a descriptor (/proc) is needed: the folder is one only
// the user and root change (store_folder.h), so what comes in between is
// their own. Allocates nothing, closes nothing but what it opened.
int OpenForReading(int folder, const char* name, const struct stat& looked)
{
    const int file = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return -1;
    struct stat opened
    {
    };
    const int failure = fstat(file, &opened) < 0                           ? errno
        : opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ? EAGAIN
                                                                           : 0;
    if (failure == 0)
        return file;
    (void)Common::SafeClose(file); // read nothing; SQLite's locks are on the file looked at, not on this one
    errno = failure;
    return -1;
}

// What the child of ReadInChild hands over, in memory shared with it.
struct ChildReading
{
    int32_t failure;
    uint32_t size;
    uint32_t done; // set last: the child got to the end
    uint8_t bytes[kMaxPageSize];
};

// Reads the first min(size, `limit`) bytes (at most kMaxPageSize) of the
// regular file `name` in `folder`, looked at as `looked`, in a child process,
// into `first`: 0 or an errno (EAGAIN as OpenForReading). The child only
// opens, reads into memory it shares with this process and exits (what a
// child of a process with threads may do), and never waits for anything.
int ReadInChild(int folder, const std::string& name, const struct stat& looked, size_t limit, Ipc::Bytes& first)
{
    limit = std::min(limit, kMaxPageSize);
    void* shared = mmap(nullptr, sizeof(ChildReading), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return errno;
    auto* reading = static_cast<ChildReading*>(shared);
    const pid_t child = fork();
    if (child == 0) {
        const int file = OpenForReading(folder, name.c_str(), looked);
        if (file < 0)
            reading->failure = errno;
        while (file >= 0 && reading->size < limit) {
            const ssize_t result = pread(file, reading->bytes + reading->size, limit - reading->size,
                                         static_cast<off_t>(reading->size));
            if (result < 0 && errno == EINTR)
                continue;
            if (result <= 0) {
                reading->failure = result < 0 ? errno : 0;
                break;
            }
            reading->size += static_cast<uint32_t>(result);
        }
        __atomic_store_n(&reading->done, 1u, __ATOMIC_RELEASE);
        // The process ends without closing anything of its own by hand: its
        // end drops no lock of the parent.
        _exit(0);
    }
    int failure = child < 0 ? errno : 0;
    if (failure == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        // The child is gone (or reaped by an ignored SIGCHLD, which waitpid
        // waits for too): what it read is in the shared memory, or nothing is.
        if (__atomic_load_n(&reading->done, __ATOMIC_ACQUIRE) != 1 || reading->size > limit)
            failure = EIO;
        else
            failure = reading->failure;
    }
    if (failure == 0)
        first.assign(reading->bytes, reading->bytes + reading->size);
    (void)munmap(shared, sizeof(ChildReading));
    return failure;
}

// Looks at the file `name` in `folder` as ReadStoreHeader does, reading at
// most `limit` bytes.
int ReadFirstBytes(int folder, const std::string& name, size_t limit, struct stat& status, Ipc::Bytes& first)
{
    int failure = 0;
    for (int tried = 0; tried < kLookTries; ++tried) {
        first.clear();
        status = {};
        int nameFd = -1;
        failure = OpenName(folder, name, status, nameFd);
        if (failure != 0)
            return failure;
        (void)Common::SafeClose(nameFd); // a name only: the locks of this process stay
        if (!S_ISREG(status.st_mode))
            return 0;
        failure = ReadInChild(folder, name, status, limit, first);
        if (failure != EAGAIN)
            return failure;
    }
    return failure;
}

} // namespace

int ReadStoreHeader(int folder, const std::string& name, struct stat& status, Ipc::Bytes& first)
{
    return ReadFirstBytes(folder, name, kStoreHeaderSize, status, first);
}

int ReadStoreHeader(const std::string& path, struct stat& status, Ipc::Bytes& first)
{
    return ReadStoreHeader(AT_FDCWD, path, status, first);
}

int ReadFirstPage(int folder, const std::string& name, struct stat& status, Ipc::Bytes& page)
{
    return ReadFirstBytes(folder, name, kMaxPageSize, status, page);
}

int LookAtName(int folder, const std::string& name, struct stat& status)
{
    status = {};
    int nameFd = -1;
    const int failure = OpenName(folder, name, status, nameFd);
    if (nameFd >= 0)
        (void)Common::SafeClose(nameFd); // a name only
    return failure;
}

int OpenRegularFile(int folder, const std::string& name, struct stat& status, int& file)
{
    int failure = 0;
    for (int tried = 0; tried < kLookTries; ++tried) {
        file = -1;
        status = {};
        int nameFd = -1;
        failure = OpenName(folder, name, status, nameFd);
        if (nameFd >= 0)
            (void)Common::SafeClose(nameFd); // a name only
        if (failure != 0 || !S_ISREG(status.st_mode))
            return failure;
        file = OpenForReading(folder, name.c_str(), status);
        failure = file < 0 ? errno : 0;
        if (failure != EAGAIN)
            return failure;
    }
    return failure;
}

WalLook FindNewestFirstPage(Ipc::ByteView wal, uint64_t limit)
{
    WalLook look;
    (void)ScanWal(
        [wal](uint64_t offset, uint8_t* into, size_t count) -> ssize_t {
            if (offset >= wal.size())
                return 0;
            const size_t size = std::min<uint64_t>(count, wal.size() - offset);
            std::memcpy(into, wal.data() + offset, size);
            return static_cast<ssize_t>(size);
        },
        limit, look); // reading memory never fails
    return look;
}

int LookAtWalFile(const std::string& path, struct stat& status, WalLook& look)
{
    return LookAtWalFile(AT_FDCWD, path, status, look);
}

int LookAtWalFile(int folder, const std::string& name, struct stat& status, WalLook& look)
{
    look = WalLook();
    int file = -1;
    int failure = OpenRegularFile(folder, name, status, file);
    if (failure != 0 || file < 0)
        return failure;
    failure = ScanWal(
        [file](uint64_t offset, uint8_t* into, size_t count) -> ssize_t {
            ssize_t result = -1;
            do {
                result = pread(file, into, count, static_cast<off_t>(offset));
            } while (result < 0 && errno == EINTR);
            return result;
        },
        kMaxWalLook, look);
    (void)Common::SafeClose(file); // SQLite holds no lock on a -wal file; read only
    if (failure != 0)
        look = WalLook();
    return failure;
}

} // namespace Service
