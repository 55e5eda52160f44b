#include "service/store_header.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "service/service_test_support.h"

namespace {

using Service::StoreHeaderVerdict;

constexpr auto kMay = StoreHeaderVerdict::MayBeAStore;
constexpr auto kNot = StoreHeaderVerdict::NotAStore;
constexpr auto kOther = StoreHeaderVerdict::AnotherFormat;

void Put32(Ipc::Bytes& header, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        header[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The header of a store after its first checkpoint: WAL mode, pages of 4096
// bytes, UTF-8, the table made (schema cookie 1) and version 1.
Ipc::Bytes StoreHeader()
{
    Ipc::Bytes header(Service::kStoreHeaderSize, 0);
    std::memcpy(header.data(), "SQLite format 3", 16);
    header[16] = 0x10; // 4096
    header[18] = 2;
    header[19] = 2;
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
             Put32(h, 40, 0);
             Put32(h, 56, 0);
             Put32(h, 60, 0);
         },
         kMay, kMay},
        {"a store kept in rollback mode", [](Ipc::Bytes& h) { h[18] = h[19] = 1; }, kMay, kMay},
        {"pages of 512 bytes", [](Ipc::Bytes& h) { h[16] = 0x02; }, kMay, kMay},
        {"pages of 65536 bytes (written as 1)",
         [](Ipc::Bytes& h) {
             h[16] = 0x00;
             h[17] = 0x01;
         },
         kMay, kMay},
        {"32 bytes reserved of 512",
         [](Ipc::Bytes& h) {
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
             Put32(h, 40, 57);
             Put32(h, 60, 0);
         },
         kMay, kOther},
    };
    for (const Case& c : cases) {
        Ipc::Bytes header = StoreHeader();
        c.change(header);
        EXPECT_STREQ(Name(Service::JudgeStoreHeader(header, false)), Name(c.unsettled)) << c.what;
        EXPECT_STREQ(Name(Service::JudgeStoreHeader(header, true)), Name(c.settled)) << c.what << ", settled";
    }
}

class StoreHeaderFiles : public ServiceTesting::TemporaryFolder
{
};

// At most the header is read, as it lies; a link is not followed.
TEST_F(StoreHeaderFiles, ReadingTakesTheFirstBytesOfTheFileItselfOnly)
{
    const std::string big(5000, 'b');
    for (const std::string& content : {std::string(), std::string("short"), std::string(99, 'a') + "z", big}) {
        {
            std::ofstream(PathOf("file"), std::ios::binary | std::ios::trunc) << content;
        }
        Ipc::Bytes first = {1, 2, 3};
        ASSERT_EQ(Service::ReadStoreHeader(PathOf("file"), first), 0) << content.size();
        EXPECT_EQ(std::string(first.begin(), first.end()), content.substr(0, Service::kStoreHeaderSize))
            << content.size();
    }

    ASSERT_EQ(symlink(PathOf("file").c_str(), PathOf("link").c_str()), 0);
    Ipc::Bytes first;
    EXPECT_EQ(Service::ReadStoreHeader(PathOf("link"), first), ELOOP);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(Service::ReadStoreHeader(PathOf("missing"), first), ENOENT);

    // A relative path, from the current folder.
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    Ipc::Bytes throughLink;
    const int relative = Service::ReadStoreHeader("file", first);
    const int relativeLink = Service::ReadStoreHeader("link", throughLink);
    std::filesystem::current_path(saved);
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(std::string(first.begin(), first.end()), big.substr(0, Service::kStoreHeaderSize));
    EXPECT_EQ(relativeLink, ELOOP);
}

} // namespace
