/*
 * Classifies a rollback journal that sits beside a store, and reads one from disk to classify it.
 * JudgeJournal looks only at the journal's size and its first header bytes. LookAtJournal opens
 * the file through OpenRegularFile and takes the size from fstat on that descriptor. It then reads
 * up to kJournalHeaderSize bytes from offset 0, closes the file, and passes the bytes read and the
 * size to JudgeJournal.
 */
#include "service/store_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/safe_close.h"
#include "service/store_header.h"

namespace Service {

namespace {

constexpr uint8_t kJournalMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

uint32_t BigEndian32(const uint8_t* bytes)
{
    // Reads four bytes, most significant first: 00 00 10 00 gives 4096.
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

} // namespace

JournalVerdict JudgeJournal(Ipc::ByteView first, uint64_t size)
{
    if (size == 0 || first.empty() || first[0] == 0)
        return JournalVerdict::Cold;
    // A header shorter than 28 bytes is still hot, since its first byte is not zero, but it cannot
    // show a page-free switch, so it counts as rolling back.
    if (first.size() < kJournalHeaderSize || std::memcmp(first.data(), kJournalMagic, sizeof kJournalMagic) != 0)
        return JournalVerdict::RollsBack;
    // Header offsets: 8 holds the record count, 16 the page count before the transaction, and 20
    // the sector size; the checksum at 12 is skipped.
    const uint32_t records = BigEndian32(first.data() + 8);
    const uint32_t pages = BigEndian32(first.data() + 16);
    const uint32_t sectorSize = BigEndian32(first.data() + 20);
    // Nothing but the header: no page record, no further header after it.
    if (records == 0 && pages == 0 && sectorSize >= kJournalHeaderSize && sectorSize <= 65536 && size <= sectorSize)
        return JournalVerdict::NewStoresSwitch;
    return JournalVerdict::RollsBack;
}

int LookAtJournal(const std::string& path, struct stat& status, JournalVerdict& verdict)
{
    return LookAtJournal(AT_FDCWD, path, status, verdict);
}

int LookAtJournal(int folder, const std::string& name, struct stat& status, JournalVerdict& verdict)
{
    // Stays Cold whenever no judgement is reached, including on every error return.
    verdict = JournalVerdict::Cold;
    int file = -1;
    int failure = OpenRegularFile(folder, name, status, file);
    // A zero result with no descriptor returns 0 with the status filled in and the verdict still
    // Cold.
    if (failure != 0 || file < 0)
        return failure;
    uint8_t header[kJournalHeaderSize];
    size_t got = 0;
    struct stat opened
    {
    };
    if (fstat(file, &opened) < 0)
        failure = errno;
    // Loops over short reads. pread at offset got leaves the file position unused; a result of 0
    // ends the loop early with got below the header size.
    while (failure == 0 && got < sizeof header) {
        const ssize_t result = pread(file, header + got, sizeof header - got, static_cast<off_t>(got));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            failure = errno;
        if (result <= 0)
            break;
        got += static_cast<size_t>(result);
    }
    (void)Common::SafeClose(file); // SQLite holds no lock on a journal; read only
    // A read or fstat failure returns its errno without judging.
    if (failure == 0)
        verdict = JudgeJournal(Ipc::ByteView(header, got), static_cast<uint64_t>(opened.st_size));
    return failure;
}

} // namespace Service
