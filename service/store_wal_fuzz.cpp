// Looks at arbitrary bytes as a -wal file and checks what the look promises:
// it reads the bytes to their end, shows a copy of page 1 exactly when it
// found one, whole (its first bytes those of the copy), and refuses on a copy
// only as the header's judgement does; a look cut short by its limit agrees
// with the whole one when it read everything, and what it refuses the whole
// look refuses too.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "service/store_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Service::StoreHeaderVerdict;
    const Ipc::ByteView wal(data, size);
    const Service::WalLook look = Service::FindNewestFirstPage(wal);
    if (!look.whole)
        std::abort();
    if (look.found != !look.first.empty() || (look.found && look.first.size() != Service::kStoreHeaderSize))
        std::abort();
    if (look.found != !look.page.empty() ||
        (look.found &&
         (look.page.size() < Service::kStoreHeaderSize ||
          !std::equal(look.first.begin(), look.first.end(), look.page.begin()))))
        std::abort();
    if (!look.found && look.verdict == StoreHeaderVerdict::AnotherFormat)
        std::abort();
    if (look.found && look.verdict == StoreHeaderVerdict::MayBeAStore &&
        Service::JudgeStoreHeader(look.first, true) != StoreHeaderVerdict::MayBeAStore)
        std::abort();

    const Service::WalLook part = Service::FindNewestFirstPage(wal, size / 2);
    if (part.whole && (part.found != look.found || part.first != look.first || part.verdict != look.verdict))
        std::abort();
    if (part.verdict != StoreHeaderVerdict::MayBeAStore && part.verdict != look.verdict)
        std::abort();
    return 0;
}
