/*
 * Tests how store headers are judged, and how store and -wal files are looked at. The inputs are
 * hand-made headers, -wal bytes built frame by frame by the Wal class, files SQLite itself writes,
 * and FIFOs, sockets, devices and links put in a file's place. StoreHeader gives a current store
 * header, and each case changes it in one place. Wal computes the same running checksums ScanWal
 * checks, so a case can spoil one field and see where the taken frames end. RebuiltWal compares
 * Wal's output byte for byte with -wal files SQLite wrote. The file tests run in a temporary
 * folder from ServiceTesting::TemporaryFolder.
 */
#include "service/store_header.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/service_test_support.h"
#include "service/store.h"
#include "testing/error_matchers.h"

namespace {

using Service::StoreHeaderVerdict;

constexpr auto kMay = StoreHeaderVerdict::MayBeAStore;
constexpr auto kNot = StoreHeaderVerdict::NotAStore;
constexpr auto kOther = StoreHeaderVerdict::AnotherFormat;

// Writes `value` big-endian, most significant byte first, as every 32-bit field of the SQLite
// header and of the -wal header and frames is stored; the value 3 at offset 28, for instance,
// becomes 00 00 00 03.
void Put32(Ipc::Bytes& header, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        header[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The header of a store after its first checkpoint: WAL mode, pages of 4096
// bytes, UTF-8, the table made (schema cookie 1) and version 1.
Ipc::Bytes StoreHeader()
{
    // Zero-filled, so every field not set below reads as 0; the application id at offset 68 stays
    // 0, as JudgeStoreHeader requires.
    Ipc::Bytes header(Service::kStoreHeaderSize, 0);
    std::memcpy(header.data(), "SQLite format 3", 16);
    // FixedFieldsHold shifts byte 16 left by 8 and byte 17 left by 16, so 0x10 here, with byte 17
    // left at 0, gives 0x10 << 8 = 4096.
    header[16] = 0x10; // 4096
    // Read and write versions of 2 mean WAL mode; the rollback value 1 is accepted as well.
    header[18] = 2;
    header[19] = 2;
    // SQLite requires exactly these payload fractions; any other value makes the header NotAStore.
    header[21] = 64;
    header[22] = 32;
    header[23] = 32;
    Put32(header, 28, 3); // pages
    Put32(header, 40, 1); // schema cookie
    Put32(header, 44, 4); // schema format
    Put32(header, 56, 1); // UTF-8
    Put32(header, 60, 1); // user version
    Put32(header, 92, 1); // version-valid-for
    Put32(header, 96, 3040001);
    return header;
}

// Turns a verdict into text, so EXPECT_STREQ prints both the verdict got and the one wanted when a
// case fails; "?" is returned only for a value outside the enum's three.
const char* Name(StoreHeaderVerdict verdict)
{
    switch (verdict) {
    case kMay:
        return "may be a store";
    case kNot:
        return "not a store";
    case kOther:
        return "another format";
    }
    return "?";
}

// What SQLite requires of a header, and the marks only this service's stores
// carry; the schema of a header without the version counts only when the
// header is settled.
TEST(StoreHeader, TheFirstBytesTellWhatCanBeAStore)
{
    // One change to the store header, with the verdict expected without and with `settled`; the
    // two differ only where a schema cookie is set under user version 0.
    struct Case
    {
        const char* what;
        std::function<void(Ipc::Bytes& header)> change;
        StoreHeaderVerdict unsettled;
        StoreHeaderVerdict settled;
    };
    const Case cases[] = {
        {"a store", [](Ipc::Bytes&) {}, kMay, kMay},
        {"a new store before its first checkpoint",
         [](Ipc::Bytes& h) {
             // Cookie, encoding and version are all 0, as before the table's transaction is
             // checkpointed; nothing points to another program, so both verdicts stay MayBeAStore.
             Put32(h, 40, 0);
             Put32(h, 56, 0);
             Put32(h, 60, 0);
         },
         kMay, kMay},
        {"a store kept in rollback mode", [](Ipc::Bytes& h) { h[18] = h[19] = 1; }, kMay, kMay},
        {"pages of 512 bytes", [](Ipc::Bytes& h) { h[16] = 0x02; }, kMay, kMay},
        {"pages of 65536 bytes (written as 1)",
         [](Ipc::Bytes& h) {
             // Byte 17 alone carries the size: 0x01 << 16 = 65536, the largest size
             // FixedFieldsHold allows.
             h[16] = 0x00;
             h[17] = 0x01;
         },
         kMay, kMay},
        {"32 bytes reserved of 512",
         [](Ipc::Bytes& h) {
             // 512 - 32 = 480 usable bytes, exactly the minimum, so the header holds.
             h[16] = 0x02;
             h[20] = 32;
         },
         kMay, kMay},
        {"an empty file", [](Ipc::Bytes& h) { h.clear(); }, kMay, kMay},

        {"text", [](Ipc::Bytes& h) { std::memcpy(h.data(), "# objpatcher\n\nThis is a readme", 30); }, kNot, kNot},
        {"one byte short of the header", [](Ipc::Bytes& h) { h.pop_back(); }, kNot, kNot},
        {"the first bytes alone", [](Ipc::Bytes& h) { h.resize(16); }, kNot, kNot},
        {"no zero after the name", [](Ipc::Bytes& h) { h[15] = ' '; }, kNot, kNot},
        {"pages of 256 bytes", [](Ipc::Bytes& h) { h[16] = 0x01; }, kNot, kNot},
        {"pages of 3072 bytes", [](Ipc::Bytes& h) { h[16] = 0x0C; }, kNot, kNot},
        {"no page size", [](Ipc::Bytes& h) { h[16] = 0; }, kNot, kNot},
        {"a read version SQLite does not know", [](Ipc::Bytes& h) { h[19] = 3; }, kNot, kNot},
        {"a write version SQLite does not know", [](Ipc::Bytes& h) { h[18] = 3; }, kNot, kNot},
        {"other payload fractions", [](Ipc::Bytes& h) { h[23] = 33; }, kNot, kNot},
        {"33 bytes reserved of 512",
         [](Ipc::Bytes& h) {
             // 512 - 33 = 479, one below the 480 that FixedFieldsHold asks for, so the header is
             // refused.
             h[16] = 0x02;
             h[20] = 33;
         },
         kNot, kNot},

        {"an application id", [](Ipc::Bytes& h) { Put32(h, 68, 0x4F424A50); }, kOther, kOther},
        {"UTF-16le", [](Ipc::Bytes& h) { Put32(h, 56, 2); }, kOther, kOther},
        {"UTF-16be", [](Ipc::Bytes& h) { Put32(h, 56, 3); }, kOther, kOther},
        {"a later version", [](Ipc::Bytes& h) { Put32(h, 60, 2); }, kOther, kOther},
        {"a negative version", [](Ipc::Bytes& h) { Put32(h, 60, 0xFFFFFFFF); }, kOther, kOther},
        {"a version in its first byte", [](Ipc::Bytes& h) { Put32(h, 60, 0x01000000); }, kOther, kOther},
        {"a schema without the version", [](Ipc::Bytes& h) { Put32(h, 60, 0); }, kMay, kOther},
        {"a schema of many changes without the version",
         [](Ipc::Bytes& h) {
             // A larger cookie changes nothing: any non-zero cookie under version 0 counts, and
             // only when the header is settled.
             Put32(h, 40, 57);
             Put32(h, 60, 0);
         },
         kMay, kOther},
    };
    // Each case starts from a fresh StoreHeader, so no case's change carries over into the next.
    for (const Case& c : cases) {
        Ipc::Bytes header = StoreHeader();
        c.change(header);
        EXPECT_STREQ(Name(Service::JudgeStoreHeader(header, false)), Name(c.unsettled)) << c.what;
        EXPECT_STREQ(Name(Service::JudgeStoreHeader(header, true)), Name(c.settled)) << c.what << ", settled";
    }
}

// Reads a big-endian word, the counterpart of Put32, to check fields of what SQLite wrote.
uint32_t Get32(const Ipc::Bytes& bytes, size_t offset)
{
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 | uint32_t{bytes[offset + 2]} << 8 |
        bytes[offset + 3];
}

// A -wal file made as SQLite's file format documents it: the header, then
// frames whose checksums run on from the header's.
class Wal
{
public:
    // The -wal header fields a case can vary. The defaults give a -wal ScanWal accepts: the known
    // magic, format version 3007000, and a page size that is a power of two of at least 512.
    struct Options
    {
        uint32_t pageSize = 512;
        // Only two things follow this flag: the magic's last bit, and the byte order in which Word
        // reads the summed words. The stored checksums are big-endian either way.
        bool bigEndian = false; // checksums of big-endian words (magic 0x377F0683)
        uint32_t version = 3007000;
        uint32_t checkpoint = 0;
        uint32_t salt1 = 0x0BADCAFE;
        uint32_t salt2 = 0x5EED0001;
    };

    // The checksum of the header's first 24 bytes goes into bytes 24 to 31 and stays in m_sum, so
    // the first frame's checksum runs on from it.
    explicit Wal(const Options& options) : m_options(options)
    {
        m_bytes.resize(32);
        Put32(m_bytes, 0, options.bigEndian ? 0x377F0683 : 0x377F0682);
        Put32(m_bytes, 4, options.version);
        Put32(m_bytes, 8, options.pageSize);
        Put32(m_bytes, 12, options.checkpoint);
        Put32(m_bytes, 16, options.salt1);
        Put32(m_bytes, 20, options.salt2);
        Add(m_bytes.data(), 24);
        Put32(m_bytes, 24, m_sum[0]);
        Put32(m_bytes, 28, m_sum[1]);
    }
    Wal() : Wal(Options()) {}

    // A frame of `page` holding `content` (the rest of the page zeros);
    // `commit`: the database's size in pages for the last frame of a
    // transaction, else 0.
    Wal& Frame(uint32_t page, const Ipc::Bytes& content, uint32_t commit = 0)
    {
        // A frame always carries a whole page. A `content` longer than a page is cut, and a
        // shorter one is padded with zeros; StorePage's 100 bytes, for instance, sit in a 512-byte
        // page.
        Ipc::Bytes frame(24 + m_options.pageSize, 0);
        Put32(frame, 0, page);
        Put32(frame, 4, commit);
        Put32(frame, 8, m_options.salt1);
        Put32(frame, 12, m_options.salt2);
        std::copy(content.begin(), content.begin() + std::min<size_t>(content.size(), m_options.pageSize),
                  frame.begin() + 24);
        // Only the frame header's first 8 bytes (page number and commit size) and the page are
        // summed; the salts at bytes 8 to 15 are compared by ScanWal, not summed.
        Add(frame.data(), 8);
        Add(frame.data() + 24, m_options.pageSize);
        Put32(frame, 16, m_sum[0]);
        Put32(frame, 20, m_sum[1]);
        m_bytes.insert(m_bytes.end(), frame.begin(), frame.end());
        return *this;
    }
    // Marks the frame as the last of its transaction, with a database size of 3 pages; ScanWal
    // looks only at whether that size is non-zero.
    Wal& Commit(uint32_t page, const Ipc::Bytes& content) { return Frame(page, content, 3); }

    // Changes the last frame's byte at `offset` (from the frame's start).
    Wal& SpoilLastFrame(size_t offset)
    {
        // Flips one bit after the checksum was stored. A page byte then fails the checksum, and a
        // salt byte (8 to 15) fails the salt comparison. m_sum is not changed, so later frames
        // still chain on from the unspoiled sum; they stay out only because ScanWal stops at the
        // first mismatch.
        m_bytes[m_bytes.size() - 24 - m_options.pageSize + offset] ^= 0x40;
        return *this;
    }
    Wal& SpoilHeader(size_t offset)
    {
        // Flips one bit of the written header. A byte of the magic fails the magic check first;
        // any other byte among the first 24 fails the header checksum.
        m_bytes[offset] ^= 0x40;
        return *this;
    }
    Wal& Cut(size_t bytes)
    {
        // Drops bytes from the end, so the last frame is shorter than a frame; ReadFully returns
        // short and the scan ends before that frame.
        m_bytes.resize(m_bytes.size() - bytes);
        return *this;
    }
    const Ipc::Bytes& Bytes() const { return m_bytes; }
    size_t FrameSize() const { return 24 + m_options.pageSize; }

private:
    // One summed word, in the byte order the magic announces.
    uint32_t Word(const uint8_t* at) const
    {
        return m_options.bigEndian ? uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3]
                                   : uint32_t{at[3]} << 24 | uint32_t{at[2]} << 16 | uint32_t{at[1]} << 8 | at[0];
    }
    // The same running sum as WalChecksum::Add; `size` is always a multiple of 8 here: 24, 8, or a
    // power-of-two page size.
    void Add(const uint8_t* bytes, size_t size)
    {
        for (size_t i = 0; i < size; i += 8) {
            m_sum[0] += Word(bytes + i) + m_sum[1];
            m_sum[1] += Word(bytes + i + 4) + m_sum[0];
        }
    }

    Options m_options;
    Ipc::Bytes m_bytes;
    // The sum so far, carried from the header through every frame added.
    uint32_t m_sum[2] = {0, 0};
};

// Page 1 of a store (the header of StoreHeader), of another program's
// database (a schema without the version), and of no database.
Ipc::Bytes StorePage()
{
    // The store header alone, 100 bytes, which Frame pads to the page size.
    return StoreHeader();
}
Ipc::Bytes OtherProgramsPage()
{
    // User version 0 with schema cookie 1: a schema without the store's version. It is refused
    // because ScanWal judges committed copies as settled.
    Ipc::Bytes header = StoreHeader();
    Put32(header, 60, 0);
    return header;
}
Ipc::Bytes TextPage()
{
    // It does not start with SQLite's first bytes, so a committed copy of it gives NotAStore.
    const std::string text = "# objpatcher\n\n`objpatcher` writes one change into the object store of a service.";
    Ipc::Bytes page(text.begin(), text.end());
    // Padded with zeros, or cut, to the header size, so HeaderOf can take its first 100 bytes.
    page.resize(Service::kStoreHeaderSize);
    return page;
}
Ipc::Bytes HeaderOf(const Ipc::Bytes& page)
{
    // The first kStoreHeaderSize bytes, which is what WalLook::first holds for a copy found.
    return Ipc::Bytes(page.begin(), page.begin() + Service::kStoreHeaderSize);
}

// Of the frames SQLite takes, only committed copies of page 1 count: the
// newest is the one shown, and any of them without the store's marks refuses
// the -wal.
TEST(StoreWal, TheCommittedCopiesOfPageOneAreJudged)
{
    const Ipc::Bytes none;
    // An empty `newest` means no committed page 1 is expected; otherwise its header is what
    // look.first must be.
    struct Case
    {
        const char* what;
        Ipc::Bytes wal;
        StoreHeaderVerdict verdict;
        Ipc::Bytes newest; // empty: none found
    };
    // Header options for the cases below. A page size of 256 is below 512, and 1000 is no power of
    // two, so ScanWal takes no frame from either.
    Wal::Options bigEndian;
    bigEndian.bigEndian = true;
    Wal::Options largePages;
    largePages.pageSize = 65536;
    Wal::Options unknownVersion;
    unknownVersion.version = 3007001;
    Wal::Options otherSalts;
    otherSalts.salt2 ^= 1;
    Wal::Options smallPages;
    smallPages.pageSize = 256;
    Wal::Options oddPages;
    oddPages.pageSize = 1000;
    // Filler for frames of pages other than 1.
    const Ipc::Bytes page2(8, 0x22);
    // Several cases build the same chain of frames and spoil or cut it at one point; only the
    // frames before that point are judged.
    const Case cases[] = {
        {"no bytes", {}, kMay, none},
        {"fewer bytes than a header",
         [] {
             // 31 bytes, one short of the 32-byte header, so no frame is read.
             Ipc::Bytes bytes = Wal().Bytes();
             bytes.pop_back();
             return bytes;
         }(),
         kMay, none},
        {"a header alone", Wal().Bytes(), kMay, none},
        {"a store's page 1, committed", Wal().Commit(1, StorePage()).Bytes(), kMay, StorePage()},
        {"another program's page 1, committed", Wal().Commit(1, OtherProgramsPage()).Bytes(), kOther,
         OtherProgramsPage()},
        {"page 1 that is no database's, committed", Wal().Commit(1, TextPage()).Bytes(), kNot, HeaderOf(TextPage())},
        {"another program's page 1 committed before a store's",
         Wal().Commit(1, OtherProgramsPage()).Commit(1, StorePage()).Bytes(), kOther, StorePage()},
        {"a store's page 1 in a transaction that also wrote other pages",
         Wal().Frame(1, StorePage()).Frame(2, page2).Commit(3, page2).Bytes(), kMay, StorePage()},
        {"a transaction without page 1 after a store's",
         Wal().Commit(1, StorePage()).Frame(2, page2).Commit(3, page2).Bytes(), kMay, StorePage()},
        {"another program's page 1 not committed after a store's",
         Wal().Commit(1, StorePage()).Frame(1, OtherProgramsPage()).Frame(2, page2).Bytes(), kMay, StorePage()},
        {"another program's page 1 and then a store's in one transaction",
         Wal().Frame(1, OtherProgramsPage()).Commit(1, StorePage()).Bytes(), kMay, StorePage()},
        {"another program's page 1 alone, not committed", Wal().Frame(1, OtherProgramsPage()).Bytes(), kMay, none},
        {"a frame whose checksum is wrong ends what is taken",
         Wal().Commit(1, StorePage()).Commit(1, OtherProgramsPage()).SpoilLastFrame(24 + 60).Bytes(), kMay,
         StorePage()},
        {"frames after a frame whose checksum is wrong are not taken",
         Wal().Commit(1, StorePage()).Commit(2, page2).SpoilLastFrame(24).Commit(1, OtherProgramsPage()).Bytes(), kMay,
         StorePage()},
        {"a frame whose salt is another's ends what is taken",
         Wal().Commit(1, StorePage()).Commit(1, OtherProgramsPage()).SpoilLastFrame(13).Bytes(), kMay, StorePage()},
        {"a frame of page 0 ends what is taken",
         Wal().Commit(1, StorePage()).Commit(0, page2).Commit(1, OtherProgramsPage()).Bytes(), kMay, StorePage()},
        {"a last frame cut short is not taken",
         Wal().Commit(1, StorePage()).Commit(1, OtherProgramsPage()).Cut(1).Bytes(), kMay, StorePage()},
        {"frames of another round of the -wal (other salts)",
         [&] {
             // The stale frames carry other salts, so the first of them already fails the salt
             // comparison against this header.
             Ipc::Bytes bytes = Wal().Commit(1, StorePage()).Bytes();
             const Ipc::Bytes stale = Wal(otherSalts).Commit(1, OtherProgramsPage()).Bytes();
             bytes.insert(bytes.end(), stale.begin() + 32, stale.end());
             return bytes;
         }(),
         kMay, StorePage()},
        {"a header whose checksum is wrong: nothing is taken",
         Wal().Commit(1, OtherProgramsPage()).SpoilHeader(13).Bytes(), kMay, none},
        {"a header whose checksum is that of the other byte order: nothing is taken",
         [&] {
             Ipc::Bytes bytes = Wal(bigEndian).Commit(1, OtherProgramsPage()).Bytes();
             bytes[3] = 0x82; // the magic of little-endian words, the checksums left as they are
             return bytes;
         }(),
         kMay, none},
        {"another magic number: nothing is taken", Wal().Commit(1, OtherProgramsPage()).SpoilHeader(1).Bytes(), kMay,
         none},
        {"pages of 256 bytes: nothing is taken", Wal(smallPages).Commit(1, OtherProgramsPage()).Bytes(), kMay, none},
        {"pages of 1000 bytes: nothing is taken", Wal(oddPages).Commit(1, OtherProgramsPage()).Bytes(), kMay, none},
        {"checksums of big-endian words", Wal(bigEndian).Commit(1, OtherProgramsPage()).Bytes(), kOther,
         OtherProgramsPage()},
        {"pages of 65536 bytes", Wal(largePages).Commit(1, OtherProgramsPage()).Bytes(), kOther, OtherProgramsPage()},
        {"a WAL format version SQLite does not know", Wal(unknownVersion).Commit(1, StorePage()).Bytes(), kNot, none},
    };
    // Every case stays within the default kMaxWalLook, so `whole` must be true throughout.
    for (const Case& c : cases) {
        const Service::WalLook look = Service::FindNewestFirstPage(c.wal);
        EXPECT_STREQ(Name(look.verdict), Name(c.verdict)) << c.what;
        EXPECT_EQ(look.found, !c.newest.empty()) << c.what;
        EXPECT_EQ(look.first, c.newest.empty() ? c.newest : HeaderOf(c.newest)) << c.what;
        EXPECT_TRUE(look.whole) << c.what;
    }
}

// The look reads no frame beyond its limit, and says when one is there.
TEST(StoreWal, FramesBeyondTheLimitAreNotRead)
{
    // Two committed copies of page 1: the store's first, then another program's.
    const Wal wal = Wal().Commit(1, StorePage()).Commit(1, OtherProgramsPage());
    // The header and one frame: 32 + 24 + 512 = 568 bytes.
    const uint64_t oneFrame = 32 + wal.FrameSize();
    // The second frame would end at 568 + 536 = 1104, past the limit, so it is not read: `whole`
    // becomes false and only the store's copy is judged.
    const Service::WalLook cut = Service::FindNewestFirstPage(wal.Bytes(), oneFrame);
    EXPECT_FALSE(cut.whole);
    EXPECT_TRUE(cut.found);
    EXPECT_STREQ(Name(cut.verdict), Name(kMay));
    EXPECT_EQ(cut.first, StorePage());

    // With the whole file allowed, the newer copy, which lacks the version, turns the verdict to
    // AnotherFormat.
    const Service::WalLook all = Service::FindNewestFirstPage(wal.Bytes(), wal.Bytes().size());
    EXPECT_TRUE(all.whole);
    EXPECT_STREQ(Name(all.verdict), Name(kOther));

    // The only frame ends exactly at the limit and is read. The next read hits the end of the
    // bytes before the limit check, so `whole` stays true.
    const Service::WalLook exactly = Service::FindNewestFirstPage(Wal().Commit(1, StorePage()).Bytes(), oneFrame);
    EXPECT_TRUE(exactly.whole);
    EXPECT_TRUE(exactly.found);

    // A limit of 31 is below the 32-byte header, so ScanWal sets `whole` to false before reading
    // anything.
    EXPECT_FALSE(Service::FindNewestFirstPage(wal.Bytes(), 31).whole);
}

// The bytes of the file at `path`.
Ipc::Bytes FileBytes(const std::string& path)
{
    // Reads every byte of the file in binary mode, without newline translation.
    std::ifstream in(path, std::ios::binary);
    return Ipc::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rebuilds `bytes`, a -wal SQLite wrote (little-endian checksums), with Wal
// from its header's fields and its frames' pages and commit marks.
Ipc::Bytes RebuiltWal(const Ipc::Bytes& bytes)
{
    // The defaults keep little-endian checksums and format version 3007000; the comparison below
    // assumes the file SQLite wrote has these too.
    Wal::Options options;
    options.pageSize = Get32(bytes, 8);
    options.checkpoint = Get32(bytes, 12);
    options.salt1 = Get32(bytes, 16);
    options.salt2 = Get32(bytes, 20);
    Wal wal(options);
    // Only whole frames are rebuilt; trailing bytes shorter than a frame are dropped, and the
    // comparison then fails.
    for (size_t at = 32; at + wal.FrameSize() <= bytes.size(); at += wal.FrameSize()) {
        // Frame computes the checksum afresh from the page and the commit size, so equality with
        // `bytes` shows that Wal's checksums match SQLite's.
        wal.Frame(Get32(bytes, at), Ipc::Bytes(bytes.begin() + at + 24, bytes.begin() + at + wal.FrameSize()),
                  Get32(bytes, at + 4));
    }
    return wal.Bytes();
}

class StoreWalFiles : public ServiceTesting::TemporaryFolder
{
};

// The -wal files SQLite writes, of a store and of another program's
// database, read while their connections keep them: the look finds what
// SQLite committed there (and Wal makes what SQLite makes).
TEST_F(StoreWalFiles, TheWalFilesSQLiteWritesAreReadAsSQLiteTakesThem)
{
    {
        const std::string path = PathOf("objects.db");
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(path, store), Testing::IsSuccessError());
        ASSERT_THAT(store->Run(Service::Store::Mode::Write,
                               [](Service::Transaction& t) {
                                   // Pages added to the store: page 1, which counts them, goes into the -wal too.
                                   return t.Insert(46, ServiceTesting::B("k"),
                                                   ServiceTesting::B(std::string(20000, 'b')));
                               }),
                    Testing::IsSuccessError());
        // Read while `store` is still open, inside its block.
        const Ipc::Bytes bytes = FileBytes(path + "-wal");
        const Service::WalLook look = Service::FindNewestFirstPage(bytes);
        EXPECT_TRUE(look.found);
        EXPECT_TRUE(look.whole);
        EXPECT_STREQ(Name(look.verdict), Name(kMay));
        ASSERT_EQ(look.first.size(), Service::kStoreHeaderSize);
        // The user version of the newest copy: the store's mark, 1.
        EXPECT_EQ(Get32(look.first, 60), 1u);
        EXPECT_EQ(RebuiltWal(bytes), bytes);
    }

    const std::string path = PathOf("notes.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Page size 512, WAL mode and a table, but no user version: schema cookie 1 under version 0.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size = 512; PRAGMA journal_mode = WAL; CREATE TABLE notes(text TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    Ipc::Bytes bytes = FileBytes(path + "-wal");
    Service::WalLook look = Service::FindNewestFirstPage(bytes);
    EXPECT_TRUE(look.found);
    // ScanWal judges committed copies as settled, so a schema without a version already refuses
    // the -wal.
    EXPECT_STREQ(Name(look.verdict), Name(kOther));
    EXPECT_EQ(Get32(look.first, 40), 1u); // the schema cookie
    EXPECT_EQ(RebuiltWal(bytes), bytes);

    // The version set afterwards: the newest copy has it, an older one not.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    bytes = FileBytes(path + "-wal");
    look = Service::FindNewestFirstPage(bytes);
    // The older copy, with version 0, still refuses it: once the verdict is no longer MayBeAStore,
    // a later copy's verdict never replaces it.
    EXPECT_STREQ(Name(look.verdict), Name(kOther));
    EXPECT_EQ(Get32(look.first, 60), 1u);
    EXPECT_EQ(RebuiltWal(bytes), bytes);
    // Closed only after the last reading of the -wal.
    sqlite3_close(db);
}

// Whether `look` opens the FIFO at `fifo` for reading: while it runs on a
// thread of its own, a writer that opens the FIFO without blocking finds a
// reader only then (and lets that reader's opening go on).
bool OpensForReading(const std::string& fifo, const std::function<void()>& look)
{
    // Set by the look's thread when the look returns; it ends the probing loop.
    std::atomic<bool> done{false};
    std::thread thread([&] {
        look();
        done = true;
    });
    bool opened = false;
    while (!done) {
        // A non-blocking open for writing of a FIFO succeeds only while the FIFO is open for
        // reading, so a success shows the look opened it. The writer's open also lets a reader
        // blocked in its own open return.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            opened = true;
            close(writer);
        }
        std::this_thread::yield();
    }
    thread.join();
    return opened;
}

class StoreLooks : public ServiceTesting::TemporaryFolder
{
};

// A FIFO, a socket or a device in the place of the store file or its -wal,
// whenever it came there, is looked at by its status alone: the looks return
// at once, read nothing and say what it is.
TEST_F(StoreLooks, NothingButARegularFileIsOpenedForReading)
{
    const std::string fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = PathOf("socket");
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, so the zero-initialised sun_path keeps a terminating zero after the
        // copied name.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd); // the socket file stays
    }
    struct Kind
    {
        std::string path;
        // The test of st_mode that the looked-at status must pass for this kind.
        bool (*is)(mode_t mode);
    };
    const Kind kinds[] = {
        {fifo, [](mode_t mode) { return S_ISFIFO(mode); }},
        {socketPath, [](mode_t mode) { return S_ISSOCK(mode); }},
        {"/dev/zero", [](mode_t mode) { return S_ISCHR(mode); }}, // read, it would give zeros
    };
    for (const Kind& kind : kinds) {
        struct stat status
        {
        };
        Ipc::Bytes first;
        int result = -1;
        // The probe always watches the FIFO. For the socket and /dev/zero, the result, the status
        // and the empty bytes are what show the look went no further than the status.
        const bool headerOpened = OpensForReading(fifo,
                                                  [&] { result = Service::ReadStoreHeader(kind.path, status, first); });
        EXPECT_EQ(result, 0) << kind.path;
        EXPECT_TRUE(kind.is(status.st_mode)) << kind.path;
        EXPECT_TRUE(first.empty()) << kind.path;
        EXPECT_FALSE(headerOpened) << kind.path;

        status = {};
        Service::WalLook look;
        // Set beforehand, so the check below shows that LookAtWalFile resets the look for a file
        // that is not regular.
        look.found = true;
        const bool walOpened = OpensForReading(fifo, [&] { result = Service::LookAtWalFile(kind.path, status, look); });
        EXPECT_EQ(result, 0) << kind.path;
        EXPECT_TRUE(kind.is(status.st_mode)) << kind.path;
        EXPECT_FALSE(look.found) << kind.path;
        EXPECT_STREQ(Name(look.verdict), Name(kMay)) << kind.path;
        EXPECT_FALSE(walOpened) << kind.path;
    }
}

// A regular -wal file is looked at as its bytes are; a link is not followed.
TEST_F(StoreLooks, AWalFileIsReadAsItLies)
{
    const Ipc::Bytes bytes = Wal().Commit(1, StorePage()).Commit(1, OtherProgramsPage()).Bytes();
    {
        // Written through a temporary stream, whose closing at the end of the statement flushes
        // the bytes before the look.
        std::ofstream(PathOf("objects.db-wal"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    struct stat status
    {
    };
    Service::WalLook look;
    ASSERT_EQ(Service::LookAtWalFile(PathOf("objects.db-wal"), status, look), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_STREQ(Name(look.verdict), Name(kOther));
    // OtherProgramsPage is exactly 100 bytes long, so it equals the header of the newest copy.
    EXPECT_EQ(look.first, OtherProgramsPage());
    EXPECT_TRUE(look.whole);

    ASSERT_EQ(symlink(PathOf("objects.db-wal").c_str(), PathOf("link").c_str()), 0);
    // O_PATH with O_NOFOLLOW opens the link itself; its status shows a link, so OpenName returns
    // ELOOP.
    EXPECT_EQ(Service::LookAtWalFile(PathOf("link"), status, look), ELOOP);
    // `look` was reset at the start of the call, so the copy found before does not remain.
    EXPECT_FALSE(look.found);
    EXPECT_EQ(Service::LookAtWalFile(PathOf("missing"), status, look), ENOENT);
}

class StoreHeaderFiles : public ServiceTesting::TemporaryFolder
{
};

// At most the header is read, as it lies; a link is not followed.
TEST_F(StoreHeaderFiles, ReadingTakesTheFirstBytesOfTheFileItselfOnly)
{
    struct stat status
    {
    };
    const std::string big(5000, 'b');
    // Sizes 0, 5, 100 and 5000: no bytes, fewer than the header, exactly the header, and more.
    for (const std::string& content : {std::string(), std::string("short"), std::string(99, 'a') + "z", big}) {
        {
            std::ofstream(PathOf("file"), std::ios::binary | std::ios::trunc) << content;
        }
        // Not empty beforehand, to show the read replaces what `first` held.
        Ipc::Bytes first = {1, 2, 3};
        ASSERT_EQ(Service::ReadStoreHeader(PathOf("file"), status, first), 0) << content.size();
        EXPECT_EQ(std::string(first.begin(), first.end()), content.substr(0, Service::kStoreHeaderSize))
            << content.size();
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The status is the file's own, so its size is the whole content even when only 100 bytes
        // were read.
        EXPECT_EQ(status.st_size, static_cast<off_t>(content.size()));
    }

    ASSERT_EQ(symlink(PathOf("file").c_str(), PathOf("link").c_str()), 0);
    Ipc::Bytes first;
    EXPECT_EQ(Service::ReadStoreHeader(PathOf("link"), status, first), ELOOP);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(Service::ReadStoreHeader(PathOf("missing"), status, first), ENOENT);

    // A relative path, from the current folder.
    const std::string saved = std::filesystem::current_path();
    // A relative name resolves against the working folder through AT_FDCWD. The folder is restored
    // before the checks below.
    std::filesystem::current_path(m_dir);
    Ipc::Bytes throughLink;
    const int relative = Service::ReadStoreHeader("file", status, first);
    const int relativeLink = Service::ReadStoreHeader("link", status, throughLink);
    std::filesystem::current_path(saved);
    EXPECT_EQ(relative, 0);
    // `file` last held the 5000-byte content, so the relative read gives its first 100 bytes.
    EXPECT_EQ(std::string(first.begin(), first.end()), big.substr(0, Service::kStoreHeaderSize));
    EXPECT_EQ(relativeLink, ELOOP);
}

} // namespace
