// The credential cache: what it matches, how long an entry lives, which
// entry goes when it is full, and that no copy of a digest is left in memory
// it freed.
//
// The last needs to see every block before it is freed: this binary's
// operator new and delete are replaced by ones over calloc and free, and the
// delete looks through each block for the digests watched at that time (the
// forms for over-aligned types stay the library's: the cache has none). They
// are defined at file scope, so this file opens a named namespace, which
// keeps it out of the batches of test sources (those are included inside a
// namespace each).

#include "platform/ipc/credential_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/common/event.h"
#include "core/common/mutex.h"
#include "platform/ipc/server.h"
#include "platform/ipc/transport_test_support.h"

namespace FreedBlocks {

constexpr size_t kMaxWatched = 16;

// The digests watched, and the copies of them that freed blocks held, while armed.
struct Watch
{
    std::atomic<bool> armed{false};
    // Guards the rest; taken only while armed, so that no block is looked
    // through as the list changes.
    Common::NonRecursiveMutex lock;
    std::array<std::array<uint8_t, 32>, kMaxWatched> digests COMMON_GUARDED_BY(lock){};
    size_t count COMMON_GUARDED_BY(lock) = 0;
    size_t found COMMON_GUARDED_BY(lock) = 0;
};

// Constant-initialized: usable from the first operator new on.
constinit Watch g_watch;

void LookThrough(void* block)
{
    Watch& watch = g_watch;
    if (!block || !watch.armed.load(std::memory_order_acquire))
        return;
    Common::LockGuard guard(watch.lock);
    if (!watch.armed.load(std::memory_order_relaxed))
        return;
    // Under the sanitizers the block's own size; else what the allocator
    // gave, which is at least that.
    const size_t size = malloc_usable_size(block);
    const char* const end = static_cast<const char*>(block) + size;
    for (size_t i = 0; i < watch.count; ++i) {
        const std::array<uint8_t, 32>& digest = watch.digests[i];
        for (const void* at = block;
             (at = memmem(at, static_cast<size_t>(end - static_cast<const char*>(at)), digest.data(), digest.size()));
             at = static_cast<const char*>(at) + 1)
            ++watch.found;
    }
}

// A cleared block: when LookThrough finds a digest in it, the block's owner
// put it there, not an earlier block of the same place (in the room past
// `size`, or in bytes its owner never wrote).
void* Allocate(size_t size)
{
    return std::calloc(1, size == 0 ? 1 : size);
}

} // namespace FreedBlocks

void* operator new(size_t size)
{
    if (void* block = FreedBlocks::Allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return ::operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return FreedBlocks::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return FreedBlocks::Allocate(size);
}
void operator delete(void* block) noexcept
{
    FreedBlocks::LookThrough(block);
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    ::operator delete(block);
}
void operator delete(void* block, size_t) noexcept
{
    ::operator delete(block);
}
void operator delete[](void* block, size_t) noexcept
{
    ::operator delete(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    ::operator delete(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    ::operator delete(block);
}

namespace {

using namespace std::chrono_literals;

using Digest = std::array<uint8_t, 32>;

const Ipc::HelloRecord kAlice{"alice", "secret", 33};
const Ipc::Clock::time_point kStart = Ipc::Clock::now();

// The key of the caches made while a KeyForTests lives.
const Ipc::CredentialCache::Key kTestKey = [] {
    Ipc::CredentialCache::Key key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
    return key;
}();

// While it lives, caches made hash under kTestKey.
class KeyForTests
{
public:
    KeyForTests() { Ipc::CredentialCache::SetKeyForTesting(&kTestKey); }
    ~KeyForTests() { Ipc::CredentialCache::SetKeyForTesting(nullptr); }
    KeyForTests(const KeyForTests&) = delete;
    KeyForTests& operator=(const KeyForTests&) = delete;
};

void AppendWord(crypto_generichash_state& state, uint32_t word)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    crypto_generichash_update(&state, bytes, sizeof bytes);
}

// The digest of `hello` under `key`, as the cache's contract tells it: BLAKE2b-256 keyed, of the service
// code, then the name and the password each after its length, as 32-bit little-endian words.
Digest DigestOf(const Ipc::CredentialCache::Key& key, const Ipc::HelloRecord& hello)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), sizeof(Digest));
    AppendWord(state, static_cast<uint32_t>(hello.serviceCode));
    AppendWord(state, static_cast<uint32_t>(hello.user.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hello.user.data()), hello.user.size());
    AppendWord(state, static_cast<uint32_t>(hello.password.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hello.password.data()),
                              hello.password.size());
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

TEST(CredentialCache, OnlyTheSameServiceCodeNameAndPasswordMatch)
{
    struct Case
    {
        const char* name;
        Ipc::HelloRecord hello;
        bool matches;
    };
    const Case cases[] = {
        {"the same", kAlice, true},
        {"another password", {"alice", "secret2", 33}, false},
        {"a password cut short", {"alice", "secre", 33}, false},
        {"another service code", {"alice", "secret", 34}, false},
        {"another user", {"bob", "secret", 33}, false},
        // The parts are told apart by their lengths, not run together.
        {"the name's end moved into the password", {"alic", "esecret", 33}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ipc::CredentialCache cache(15min, 8, 8);
        cache.Remember(kAlice, kStart);
        EXPECT_EQ(cache.Matches(c.hello, kStart + 1s), c.matches);
    }
}

TEST(CredentialCache, AnEntryEndsItsLifeAfterItsLastUse)
{
    struct Case
    {
        const char* name;
        std::vector<Ipc::Clock::duration> uses; // after kStart, in order
        std::vector<bool> matches;
    };
    const Case cases[] = {
        {"within its life", {14min}, {true}},
        {"at its end", {15min}, {false}},
        {"each use starts it again", {10min, 20min, 30min}, {true, true, true}},
        {"an ended entry stays ended", {16min, 17min}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ipc::CredentialCache cache(15min, 8, 8);
        cache.Remember(kAlice, kStart);
        for (size_t i = 0; i < c.uses.size(); ++i)
            EXPECT_EQ(cache.Matches(kAlice, kStart + c.uses[i]), c.matches[i]) << "use " << i;
    }
}

TEST(CredentialCache, AWrongPasswordLeavesTheEntryAsItIs)
{
    Ipc::CredentialCache cache(15min, 8, 8);
    cache.Remember(kAlice, kStart);
    const Ipc::HelloRecord wrong{"alice", "guess", 33};
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(cache.Matches(wrong, kStart + 1min));
    // Its life was not renewed by the wrong ones either.
    EXPECT_TRUE(cache.Matches(kAlice, kStart + 14min));
    EXPECT_FALSE(cache.Matches(kAlice, kStart + 29min + 1s));
}

TEST(CredentialCache, AUserBeyondTheUsersKeptLetsGoOfTheUserUsedLongestAgo)
{
    Ipc::CredentialCache cache(15min, 2, 8);
    const Ipc::HelloRecord bob{"bob", "hunter2", 33};
    const Ipc::HelloRecord bobElsewhere{"bob", "hunter2", 34};
    const Ipc::HelloRecord carol{"carol", "x", 33};
    cache.Remember(kAlice, kStart);
    cache.Remember(bob, kStart + 1s);
    cache.Remember(bobElsewhere, kStart + 2s);
    EXPECT_TRUE(cache.Matches(kAlice, kStart + 3s)); // alice now the one used last
    cache.Remember(carol, kStart + 4s);
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Matches(kAlice, kStart + 5s));
    // Bob went with all his entries.
    EXPECT_FALSE(cache.Matches(bob, kStart + 5s));
    EXPECT_FALSE(cache.Matches(bobElsewhere, kStart + 5s));
    EXPECT_TRUE(cache.Matches(carol, kStart + 5s));
}

TEST(CredentialCache, OneUsersManyServiceCodesLetGoOnlyOfThatUsersOwnEntries)
{
    constexpr int32_t kBobsCodes = 1100; // far more than the cache holds users, or entries of a user
    Ipc::CredentialCache cache(15min, 4, 3);
    cache.Remember(kAlice, kStart);
    for (int32_t code = 1; code <= kBobsCodes; ++code) {
        const Ipc::HelloRecord bob{"bob", "hunter2", code};
        cache.Remember(bob, kStart + std::chrono::milliseconds(code));
    }
    EXPECT_TRUE(cache.Matches(kAlice, kStart + 2s));
    EXPECT_EQ(cache.Size(), 1u + 3u);
    // Bob keeps the codes he used last.
    for (int32_t code = kBobsCodes - 3; code <= kBobsCodes; ++code) {
        const Ipc::HelloRecord bob{"bob", "hunter2", code};
        EXPECT_EQ(cache.Matches(bob, kStart + 2s), code > kBobsCodes - 3) << "service code " << code;
    }
}

TEST(CredentialCache, ClearForgetsEveryEntryAndNoLifeKeepsNone)
{
    Ipc::CredentialCache cache(15min, 8, 8);
    cache.Remember(kAlice, kStart);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Matches(kAlice, kStart));

    Ipc::CredentialCache none(Ipc::Clock::duration::zero(), 8, 8);
    none.Remember(kAlice, kStart);
    EXPECT_FALSE(none.Matches(kAlice, kStart));
}

// Watches `digests` (which must outlive it) for its life: Found() tells how
// many copies of them the blocks freed meanwhile held.
class WatchFreedBlocks
{
public:
    explicit WatchFreedBlocks(const std::vector<Digest>& digests)
    {
        FreedBlocks::Watch& watch = FreedBlocks::g_watch;
        Common::LockGuard guard(watch.lock);
        watch.count = 0;
        for (const Digest& digest : digests) {
            // Each once, so that a copy counts once.
            if (std::find(watch.digests.begin(), watch.digests.begin() + watch.count, digest) !=
                watch.digests.begin() + watch.count)
                continue;
            EXPECT_LT(watch.count, FreedBlocks::kMaxWatched);
            if (watch.count < FreedBlocks::kMaxWatched)
                watch.digests[watch.count++] = digest;
        }
        watch.found = 0;
        watch.armed.store(true, std::memory_order_release);
    }
    ~WatchFreedBlocks()
    {
        FreedBlocks::Watch& watch = FreedBlocks::g_watch;
        Common::LockGuard guard(watch.lock);
        watch.armed.store(false, std::memory_order_relaxed);
        watch.digests = {};
        watch.count = 0;
    }
    WatchFreedBlocks(const WatchFreedBlocks&) = delete;
    WatchFreedBlocks& operator=(const WatchFreedBlocks&) = delete;

    size_t Found()
    {
        FreedBlocks::Watch& watch = FreedBlocks::g_watch;
        Common::LockGuard guard(watch.lock);
        return watch.found;
    }
};

// The watch itself sees a freed block that holds a digest, whatever the
// build: else the test below would pass for want of sight.
TEST(CredentialCache, TheWatchOfFreedBlocksSeesADigestInOne)
{
    const std::vector<Digest> digests{DigestOf(kTestKey, kAlice)};
    const Digest& digest = digests.front();
    WatchFreedBlocks watch(digests);
    void* block = ::operator new(100);
    std::memcpy(static_cast<char*>(block) + 40, digest.data(), digest.size());
    asm volatile("" : : "r"(block) : "memory"); // the block's bytes are read
    ::operator delete(block);
    EXPECT_EQ(watch.Found(), 1u);
}

// Every entry the cache held is gone from the memory it freed, whatever made
// it go: an entry that ended, one that made room for another, a user that
// made room for another, the growth of a user's entries, and the stop (Clear,
// then the cache's end).
TEST(CredentialCache, NoDigestIsLeftInTheMemoryTheCacheFreed)
{
    struct Use
    {
        const char* password;
        int32_t serviceCode;
        Ipc::Clock::duration at; // after kStart
        bool remember;           // else a login that looks for its entry
        const char* user = "alice";
    };
    struct Case
    {
        const char* name;
        size_t users;
        std::vector<Use> uses;
    };
    const auto codes = [](int32_t count) {
        std::vector<Use> uses;
        for (int32_t code = 1; code <= count; ++code)
            uses.push_back({"secret", code, code * 1s, true});
        return uses;
    };
    const Case cases[] = {
        {"a user with eight service codes", 8, codes(8)},
        {"a ninth service code lets go of the first", 8, codes(9)},
        {"an entry that ended, before another of its user",
         8,
         {{"secret", 1, 0s, true}, {"secret", 2, 10min, true}, {"secret", 1, 16min, false}}},
        {"an entry that ended, the last of its user", 8, {{"secret", 1, 0s, true}, {"secret", 1, 16min, false}}},
        {"a user beyond the users kept lets go of another",
         2,
         {{"secret", 1, 0s, true},
          {"secret", 2, 1s, true},
          {"hunter2", 1, 2s, true, "bob"},
          {"x", 1, 3s, true, "carol"}}},
        {"an entry remembered again under another password", 8, {{"old", 1, 0s, true}, {"new", 1, 1s, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ipc::CredentialCache> cache;
        {
            const KeyForTests key;
            cache = std::make_unique<Ipc::CredentialCache>(15min, c.users, 8);
        }
        std::vector<Ipc::HelloRecord> hellos;
        std::vector<Digest> digests;
        for (const Use& use : c.uses) {
            hellos.push_back({use.user, use.password, use.serviceCode});
            digests.push_back(DigestOf(kTestKey, hellos.back()));
        }
        {
            WatchFreedBlocks watch(digests);
            for (size_t i = 0; i < c.uses.size(); ++i) {
                if (c.uses[i].remember)
                    cache->Remember(hellos[i], kStart + c.uses[i].at);
                else
                    EXPECT_FALSE(cache->Matches(hellos[i], kStart + c.uses[i].at)) << "use " << i;
            }
            cache->Clear();
            EXPECT_EQ(watch.Found(), 0u) << "copies of a digest in freed blocks, once the cache was cleared";
            cache.reset();
            EXPECT_EQ(watch.Found(), 0u) << "copies of a digest in freed blocks, once the cache was gone";
        }
    }
}

// Bytes looked for in the live memory of this process, kept only masked
// (XORed with a random mask), so that the test itself holds no copy of them.
struct Needle
{
    std::array<uint8_t, 32> masked{};
    std::array<uint8_t, 32> mask{};
};

// Whether any page of the `size` bytes at `address` is in memory or swapped
// out, as /proc/self/pagemap (`pages`) tells; true when it cannot tell.
bool AnyPageInMemory(int pages, uintptr_t address, size_t size)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint64_t entries[512];
    for (size_t first = address / page, count = (size + page - 1) / page; count > 0;) {
        const size_t now = std::min<size_t>(count, std::size(entries));
        if (pages < 0 ||
            pread(pages, entries, now * sizeof(uint64_t), static_cast<off_t>(first * sizeof(uint64_t))) !=
                static_cast<ssize_t>(now * sizeof(uint64_t)))
            return true;
        for (size_t i = 0; i < now; ++i) {
            if (entries[i] & (uint64_t{3} << 62)) // present, or swapped
                return true;
        }
        first += now;
        count -= now;
    }
    return false;
}

// The copies of `needle` that start in the first `starts` of the `size`
// bytes at `bytes`. Candidates are found by the C library's memchr, whose
// search runs at the same speed in every build: the process's whole memory
// is scanned several times a test, and a loop of the test's own over each
// byte, unoptimized under the sanitizers, made most of the test's time.
size_t CopiesIn(const uint8_t* bytes, size_t starts, size_t size, const Needle& needle)
{
    const size_t length = needle.masked.size();
    if (size < length)
        return 0;
    const uint8_t first = needle.masked[0] ^ needle.mask[0];
    const uint8_t* const last = bytes + std::min(starts, size - length + 1); // one past the last start
    size_t copies = 0;
    for (const uint8_t* at = bytes; at < last; ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, first, static_cast<size_t>(last - at)));
        if (!at)
            break;
        size_t k = 1;
        while (k < length && (at[k] ^ needle.mask[k]) == needle.masked[k])
            ++k;
        copies += k == length ? 1 : 0;
    }
    return copies;
}

// The copies of each needle in the writable private mappings of this
// process (where whatever it wrote lies), read through /proc/self/mem (as a
// debugger would, whatever a sanitizer thinks of the bytes), but for the
// scan's own room and pages never written. Mappings larger than 1 GiB are
// passed over: the sanitizers' shadows, never written by the program itself.
// Threads may run meanwhile.
std::vector<size_t> CopiesInLiveMemory(const std::vector<Needle>& needles)
{
    std::vector<size_t> copies(needles.size(), 0);
    constexpr size_t kChunk = size_t{1} << 20;
    constexpr size_t kOverlap = sizeof(Needle::masked) - 1;
    const size_t roomSize = kChunk + kOverlap;
    void* const mapped = mmap(nullptr, roomSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        ADD_FAILURE() << "no room to read into";
        return copies;
    }
    auto* const room = static_cast<uint8_t*>(mapped);
    const uintptr_t roomStart = reinterpret_cast<uintptr_t>(room);
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const int pages = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    FILE* const maps = fopen("/proc/self/maps", "re");
    EXPECT_GE(memory, 0);
    EXPECT_NE(maps, nullptr);
    size_t scanned = 0;
    char line[4096];
    while (memory >= 0 && maps && fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (sscanf(line, "%lx-%lx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r' ||
            permissions[1] != 'w' || permissions[3] != 'p' || end - start > (size_t{1} << 30) ||
            (start < roomStart + roomSize && roomStart < end))
            continue;
        for (unsigned long at = start; at < end; at += kChunk) {
            const size_t want = std::min<size_t>(end - at, roomSize);
            if (!AnyPageInMemory(pages, at, std::min<size_t>(end - at, kChunk)))
                continue; // never written, or given back: nothing to find
            // A page that cannot be read (past the end of a mapped file) is passed over.
            size_t got = 0;
            while (got < want) {
                const ssize_t now = pread(memory, room + got, want - got, static_cast<off_t>(at + got));
                if (now > 0) {
                    got += static_cast<size_t>(now);
                    continue;
                }
                const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
                const size_t skipped = std::min(want - got, page - (at + got) % page);
                std::memset(room + got, 0, skipped);
                got += skipped;
            }
            scanned += std::min<size_t>(end - at, kChunk);
            const size_t starts = std::min<size_t>(end - at, kChunk); // the rest is the next chunk's
            for (size_t n = 0; n < needles.size(); ++n)
                copies[n] += CopiesIn(room, starts, want, needles[n]);
        }
    }
    EXPECT_GT(scanned, 0u) << "the scan read nothing";
    if (maps)
        fclose(maps);
    if (memory >= 0)
        close(memory);
    if (pages >= 0)
        close(pages);
    sodium_memzero(room, roomSize);
    munmap(mapped, roomSize);
    return copies;
}

// The user of the tests of live memory: no other test computes its digests,
// whose leftovers in freed memory (which a sanitizer keeps a while) would count.
const Ipc::HelloRecord kDave{"dave", "live memory", 33};

// A needle of random bytes.
Needle RandomNeedle()
{
    Needle needle;
    randombytes_buf(needle.masked.data(), needle.masked.size());
    randombytes_buf(needle.mask.data(), needle.mask.size());
    return needle;
}

// Writes the bytes of `needle` to `to`, one at a time.
[[gnu::noinline]] void Plant(const Needle& needle, volatile uint8_t* to)
{
    for (size_t k = 0; k < needle.masked.size(); ++k)
        to[k] = needle.masked[k] ^ needle.mask[k];
}

// The digests of `hellos` under `key` as needles: made in a child process,
// so that this one never holds a digest, nor do its registers.
std::vector<Needle> DigestsAsNeedles(const Ipc::CredentialCache::Key& key, const std::vector<Ipc::HelloRecord>& hellos)
{
    std::vector<Needle> needles(hellos.size());
    for (Needle& needle : needles)
        randombytes_buf(needle.mask.data(), needle.mask.size());
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "no pipe";
        return needles;
    }
    const pid_t child = fork();
    if (child == 0) {
        for (size_t n = 0; n < hellos.size(); ++n) {
            const Digest digest = DigestOf(key, hellos[n]);
            uint8_t masked[32];
            for (size_t k = 0; k < digest.size(); ++k)
                masked[k] = digest[k] ^ needles[n].mask[k];
            if (write(channel[1], masked, sizeof masked) != static_cast<ssize_t>(sizeof masked))
                _exit(1);
        }
        _exit(0);
    }
    close(channel[1]);
    for (Needle& needle : needles) {
        size_t got = 0;
        while (got < needle.masked.size()) {
            const ssize_t now = read(channel[0], needle.masked.data() + got, needle.masked.size() - got);
            if (now <= 0)
                break;
            got += static_cast<size_t>(now);
        }
        EXPECT_EQ(got, needle.masked.size());
    }
    close(channel[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return needles;
}

// The scan of live memory sees bytes in a heap block and on another
// thread's stack, and only where they are: else the tests below would pass
// for want of sight.
TEST(CredentialCacheThreads, TheScanOfLiveMemorySeesBytesOnTheHeapAndOnAThreadsStack)
{
    const Needle needle = RandomNeedle();
    EXPECT_EQ(CopiesInLiveMemory({needle}), std::vector<size_t>{0});
    std::vector<uint8_t> block(100);
    Plant(needle, block.data() + 40);
    Common::Event planted(true, false), scanned(true, false);
    std::thread thread([&] {
        volatile uint8_t onStack[64] = {};
        Plant(needle, onStack + 8);
        planted.Set();
        (void)scanned.Wait();
        for (volatile uint8_t& byte : onStack)
            byte = 0;
    });
    (void)planted.Wait();
    EXPECT_EQ(CopiesInLiveMemory({needle}), std::vector<size_t>{2});
    scanned.Set();
    thread.join();
    for (size_t i = 0; i < block.size(); ++i)
        static_cast<volatile uint8_t*>(block.data())[i] = 0;
    EXPECT_EQ(CopiesInLiveMemory({needle}), std::vector<size_t>{0});
}

// A cache hashes under a key of its own, made at random: not the one given
// to caches made before it for tests, nor one of zeros. (The cache holds its
// entry's digest under its own key; neither of the others is anywhere.)
TEST(CredentialCache, ACacheHashesUnderARandomKeyOfItsOwn)
{
    const std::vector<Ipc::HelloRecord> hellos{kDave};
    const std::vector<Needle> underTheTestKey = DigestsAsNeedles(kTestKey, hellos);
    const std::vector<Needle> underZeros = DigestsAsNeedles(Ipc::CredentialCache::Key{}, hellos);
    {
        std::unique_ptr<Ipc::CredentialCache> made;
        {
            const KeyForTests key;
            made = std::make_unique<Ipc::CredentialCache>(15min, 8, 8);
        }
        made->Remember(kDave, kStart);
        EXPECT_EQ(CopiesInLiveMemory(underTheTestKey), std::vector<size_t>{1}) << "a cache made with the test key";
    }
    Ipc::CredentialCache cache(15min, 8, 8);
    cache.Remember(kDave, kStart);
    EXPECT_TRUE(cache.Matches(kDave, kStart + 1s));
    EXPECT_EQ(CopiesInLiveMemory(underTheTestKey), std::vector<size_t>{0});
    EXPECT_EQ(CopiesInLiveMemory(underZeros), std::vector<size_t>{0});
}

// Posted by each thread as it takes the signal; made once, and emptied before each use (a thread that
// took its signal after the last wait ended posts it late).
sem_t& SignalsTaken()
{
    static sem_t taken;
    static const bool made = sem_init(&taken, 0, 0) == 0;
    (void)made;
    return taken;
}

void TakeSignal(int)
{
    sem_post(&SignalsTaken()); // safe in a signal handler
}

// Whether thread `id` of this process blocks `signal` (as a sanitizer's own
// threads block every signal): such a thread never takes it.
bool BlocksSignal(long id, int signal)
{
    FILE* const status = fopen(("/proc/self/task/" + std::to_string(id) + "/status").c_str(), "re");
    if (!status)
        return false;
    char line[256];
    unsigned long long blocked = 0;
    while (fgets(line, sizeof line, status) && std::sscanf(line, "SigBlk: %llx", &blocked) != 1) {}
    fclose(status);
    return (blocked >> (signal - 1)) & 1;
}

// Interrupts every thread of this process with a signal, so that what their
// registers hold is saved on their stacks, as any signal, lazy binding of a
// symbol or start of a thread may do; returns once each took it (a thread
// that ended meanwhile is not waited for long).
void SaveEveryThreadsRegisters()
{
    struct sigaction action
    {
    };
    action.sa_handler = TakeSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction before
    {
    };
    sem_t& taken = SignalsTaken();
    while (sem_trywait(&taken) == 0) {}
    ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
    int sent = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            const long id = std::strtol(task->d_name, nullptr, 10);
            if (id > 0 && !BlocksSignal(id, SIGUSR2) &&
                syscall(SYS_tgkill, getpid(), static_cast<pid_t>(id), SIGUSR2) == 0)
                ++sent;
        }
        closedir(tasks);
    }
    EXPECT_GT(sent, 4) << "the server's threads and this one";
    // Waits without spinning: a thread delays a signal until it next enters the system or, under TSan,
    // the sanitizer's runtime, which a spinning waiter would keep from the cores it needs.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    for (int waited = 0; waited < sent;) {
        if (sem_timedwait(&taken, &deadline) == 0)
            ++waited;
        else if (errno != EINTR)
            break;
    }
    sigaction(SIGUSR2, &before, nullptr);
}

// While a server runs, the digest of a login that passed lies in its cache
// and nowhere else in the process: not in the frames of the thread that
// checked or matched it, looked at as that thread starts the login's session
// (its frames still live), nor on the stacks or in the registers of any
// thread once the logins are in (a signal saves the registers on the
// stacks), nor in memory they freed; once the server stopped, nowhere at
// all. Logins of several service codes, each checked by Argon2 as the
// service does (so on several of the checkers), then each again (matched at
// the gate).
TEST(CredentialCacheThreads, ALoginsDigestLiesOnlyInTheCacheWhileTheServerRunsAndNowhereOnceItStopped)
{
    std::vector<Ipc::HelloRecord> hellos;
    for (int32_t code = 33; code < 33 + 3; ++code)
        hellos.push_back({kDave.user, kDave.password, code});
    const std::vector<Needle> digests = DigestsAsNeedles(kTestKey, hellos);
    const std::vector<size_t> none(hellos.size(), 0), once(hellos.size(), 1);
    ASSERT_EQ(CopiesInLiveMemory(digests), none) << "before any login";

    // At a far lower cost than the service's.
    char hash[crypto_pwhash_STRBYTES] = {};
    ASSERT_EQ(crypto_pwhash_str_alg(hash, kDave.password.c_str(), kDave.password.size(), 1, 8192,
                                    crypto_pwhash_ALG_ARGON2ID13),
              0);
    const std::string secretHash = hash;
    const auto checkPassword = [&secretHash](const Ipc::HelloRecord& hello) {
        return hello.user == kDave.user &&
            crypto_pwhash_str_verify(secretHash.c_str(), hello.password.data(), hello.password.size()) == 0;
    };
    // The most copies of any digest at the start of each session.
    Common::NonRecursiveMutex lock;
    std::vector<size_t> mostAtSessionStarts;
    IpcTesting::ScriptedHandler handler;
    std::unique_ptr<Ipc::Server> server;
    {
        const KeyForTests key;
        Ipc::ServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        // The server's own threads start from this one, before any login; a
        // session's from the thread that let its login in.
        options.startThread = [&, test = std::this_thread::get_id()](std::function<void()> body) {
            if (std::this_thread::get_id() != test) {
                const std::vector<size_t> copies = CopiesInLiveMemory(digests);
                Common::LockGuard guard(lock);
                mostAtSessionStarts.push_back(*std::max_element(copies.begin(), copies.end()));
            }
            return std::thread(std::move(body));
        };
        ASSERT_TRUE(Ipc::Server::Start(options, checkPassword, handler, server).IsSuccess());
    }
    for (int round = 0; round < 2; ++round) {
        // Each session open until the scan, its thread (which started with the
        // registers of the one that let it in) waiting for a request.
        std::vector<Ipc::SocketHandle> sessions;
        for (const Ipc::HelloRecord& hello : hellos) {
            Ipc::FrameKind answer{};
            sessions.push_back(IpcTesting::HandshakeRaw(server->GetPort(), hello, answer));
            EXPECT_EQ(answer, Ipc::FrameKind::Welcome) << "service code " << hello.serviceCode << ", round " << round;
        }
        SaveEveryThreadsRegisters();
        EXPECT_EQ(CopiesInLiveMemory(digests), once) << "after round " << round << " of logins";
    }
    {
        Common::LockGuard guard(lock);
        EXPECT_EQ(mostAtSessionStarts.size(), 2 * hellos.size());
        EXPECT_THAT(mostAtSessionStarts, ::testing::Each(::testing::Le(1u)))
            << "the copies of a digest as each login's session starts";
    }
    server->Stop();
    EXPECT_EQ(CopiesInLiveMemory(digests), none) << "once the server stopped";
    server.reset();
    EXPECT_EQ(CopiesInLiveMemory(digests), none) << "once the server was gone";
}

} // namespace
