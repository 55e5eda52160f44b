// Judges arbitrary bytes as page 1 of a store and checks what the judgement
// promises: it reads no byte past the page (bytes after it change nothing),
// a store's page is whole (any shorter part of it is no store's), and a page
// taken as a store's or a new one has a header the header's own judgement
// takes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/store_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Service::StoreSchema;
    const Ipc::ByteView page(data, size);
    const StoreSchema schema = Service::JudgeFirstPage(page);
    if (size == 0 && schema != StoreSchema::New)
        std::abort();
    if ((schema == StoreSchema::Store || (schema == StoreSchema::New && size != 0)) &&
        Service::JudgeStoreHeader(Ipc::ByteView(data, size < 100 ? size : 100), true) !=
            Service::StoreHeaderVerdict::MayBeAStore)
        std::abort();

    std::vector<uint8_t> longer(data, data + size);
    longer.resize(size + 64, 0xa5);
    if (size >= Service::kStoreHeaderSize && schema != StoreSchema::AnotherFormat &&
        Service::JudgeFirstPage(longer) != schema)
        std::abort();
    if (schema == StoreSchema::Store) {
        const size_t pageSize = data[16] == 0 && data[17] == 1 ? 65536 : size_t{data[16]} << 8;
        if (pageSize > size || Service::JudgeFirstPage(page.first(pageSize - 1)) == StoreSchema::Store)
            std::abort();
    }
    return 0;
}
