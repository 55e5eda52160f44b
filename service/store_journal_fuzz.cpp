// Judges arbitrary bytes as a rollback journal beside a store and checks what
// the judgement promises: a journal is cold exactly when SQLite takes it for
// no hot journal (empty, or its first byte zero), and one taken as a new
// store's switch to WAL holds nothing past its header, so any byte more
// makes it one that rolls back.

#include <cstdint>
#include <cstdlib>

#include "service/store_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Service::JournalVerdict;
    const size_t headerSize = size < Service::kJournalHeaderSize ? size : Service::kJournalHeaderSize;
    const Ipc::ByteView first(data, headerSize);
    const JournalVerdict verdict = Service::JudgeJournal(first, size);
    if ((verdict == JournalVerdict::Cold) != (size == 0 || data[0] == 0))
        std::abort();
    if (verdict == JournalVerdict::NewStoresSwitch) {
        if (size < Service::kJournalHeaderSize || size > 65536)
            std::abort();
        if (Service::JudgeJournal(first, uint64_t{65536} + 1) != JournalVerdict::RollsBack)
            std::abort();
    }
    return 0;
}
