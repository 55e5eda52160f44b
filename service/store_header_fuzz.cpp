// Judges arbitrary bytes as the first bytes of a store file and checks what
// the judgement promises: an empty file may become a store; anything shorter
// than the header, or without SQLite's first bytes, is no store; a user
// version other than the two this service writes is never taken; and a
// header known to be whole and current is judged no more leniently than one
// that may not be.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/store_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t kept = size < Service::kStoreHeaderSize ? size : Service::kStoreHeaderSize;
    const Ipc::ByteView first(data, kept);
    const Service::StoreHeaderVerdict loose = Service::JudgeStoreHeader(first, false);
    const Service::StoreHeaderVerdict settled = Service::JudgeStoreHeader(first, true);
    if (kept == 0 && (loose != Service::StoreHeaderVerdict::MayBeAStore || settled != loose))
        std::abort();
    if (kept > 0 && (kept < Service::kStoreHeaderSize || std::memcmp(data, "SQLite format 3", 16) != 0) &&
        loose != Service::StoreHeaderVerdict::NotAStore)
        std::abort();
    if (loose != Service::StoreHeaderVerdict::MayBeAStore && settled != loose)
        std::abort();
    if (kept == Service::kStoreHeaderSize && loose == Service::StoreHeaderVerdict::MayBeAStore) {
        const uint32_t version = uint32_t{data[60]} << 24 | uint32_t{data[61]} << 16 | uint32_t{data[62]} << 8 |
            data[63];
        if (version > 1)
            std::abort();
    }
    return 0;
}
