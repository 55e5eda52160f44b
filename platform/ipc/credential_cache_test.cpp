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

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/common/mutex.h"

namespace FreedBlocks {

constexpr size_t kMaxWatched = 16;

// The digests watched, and the copies of them that freed blocks held, while armed.
struct Watch
{
    std::atomic<bool> armed{false};
    // Guards the rest; taken only while armed, so that no block is looked
    // through as the list changes.
    Common::NonRecursiveMutex lock;
    std::array<Ipc::CredentialCache::Digest, kMaxWatched> digests COMMON_GUARDED_BY(lock){};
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
        const Ipc::CredentialCache::Digest& digest = watch.digests[i];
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

const Ipc::HelloRecord kAlice{"alice", "secret", 33};
const Ipc::Clock::time_point kStart = Ipc::Clock::now();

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
        cache.Remember(kAlice, cache.Of(kAlice), kStart);
        EXPECT_EQ(cache.Matches(c.hello, cache.Of(c.hello), kStart + 1s), c.matches);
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
        cache.Remember(kAlice, cache.Of(kAlice), kStart);
        for (size_t i = 0; i < c.uses.size(); ++i)
            EXPECT_EQ(cache.Matches(kAlice, cache.Of(kAlice), kStart + c.uses[i]), c.matches[i]) << "use " << i;
    }
}

TEST(CredentialCache, AWrongPasswordLeavesTheEntryAsItIs)
{
    Ipc::CredentialCache cache(15min, 8, 8);
    cache.Remember(kAlice, cache.Of(kAlice), kStart);
    const Ipc::HelloRecord wrong{"alice", "guess", 33};
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(cache.Matches(wrong, cache.Of(wrong), kStart + 1min));
    // Its life was not renewed by the wrong ones either.
    EXPECT_TRUE(cache.Matches(kAlice, cache.Of(kAlice), kStart + 14min));
    EXPECT_FALSE(cache.Matches(kAlice, cache.Of(kAlice), kStart + 29min + 1s));
}

TEST(CredentialCache, AUserBeyondTheUsersKeptLetsGoOfTheUserUsedLongestAgo)
{
    Ipc::CredentialCache cache(15min, 2, 8);
    const Ipc::HelloRecord bob{"bob", "hunter2", 33};
    const Ipc::HelloRecord bobElsewhere{"bob", "hunter2", 34};
    const Ipc::HelloRecord carol{"carol", "x", 33};
    cache.Remember(kAlice, cache.Of(kAlice), kStart);
    cache.Remember(bob, cache.Of(bob), kStart + 1s);
    cache.Remember(bobElsewhere, cache.Of(bobElsewhere), kStart + 2s);
    EXPECT_TRUE(cache.Matches(kAlice, cache.Of(kAlice), kStart + 3s)); // alice now the one used last
    cache.Remember(carol, cache.Of(carol), kStart + 4s);
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Matches(kAlice, cache.Of(kAlice), kStart + 5s));
    // Bob went with all his entries.
    EXPECT_FALSE(cache.Matches(bob, cache.Of(bob), kStart + 5s));
    EXPECT_FALSE(cache.Matches(bobElsewhere, cache.Of(bobElsewhere), kStart + 5s));
    EXPECT_TRUE(cache.Matches(carol, cache.Of(carol), kStart + 5s));
}

TEST(CredentialCache, OneUsersManyServiceCodesLetGoOnlyOfThatUsersOwnEntries)
{
    constexpr int32_t kBobsCodes = 1100; // far more than the cache holds users, or entries of a user
    Ipc::CredentialCache cache(15min, 4, 3);
    cache.Remember(kAlice, cache.Of(kAlice), kStart);
    for (int32_t code = 1; code <= kBobsCodes; ++code) {
        const Ipc::HelloRecord bob{"bob", "hunter2", code};
        cache.Remember(bob, cache.Of(bob), kStart + std::chrono::milliseconds(code));
    }
    EXPECT_TRUE(cache.Matches(kAlice, cache.Of(kAlice), kStart + 2s));
    EXPECT_EQ(cache.Size(), 1u + 3u);
    // Bob keeps the codes he used last.
    for (int32_t code = kBobsCodes - 3; code <= kBobsCodes; ++code) {
        const Ipc::HelloRecord bob{"bob", "hunter2", code};
        EXPECT_EQ(cache.Matches(bob, cache.Of(bob), kStart + 2s), code > kBobsCodes - 3) << "service code " << code;
    }
}

TEST(CredentialCache, ClearForgetsEveryEntryAndNoLifeKeepsNone)
{
    Ipc::CredentialCache cache(15min, 8, 8);
    cache.Remember(kAlice, cache.Of(kAlice), kStart);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Matches(kAlice, cache.Of(kAlice), kStart));

    Ipc::CredentialCache none(Ipc::Clock::duration::zero(), 8, 8);
    none.Remember(kAlice, none.Of(kAlice), kStart);
    EXPECT_FALSE(none.Matches(kAlice, none.Of(kAlice), kStart));
}

// Watches `digests` (which must outlive it) for its life: Found() tells how
// many copies of them the blocks freed meanwhile held.
class WatchFreedBlocks
{
public:
    explicit WatchFreedBlocks(const std::vector<Ipc::CredentialCache::Digest>& digests)
    {
        FreedBlocks::Watch& watch = FreedBlocks::g_watch;
        Common::LockGuard guard(watch.lock);
        watch.count = 0;
        for (const Ipc::CredentialCache::Digest& digest : digests) {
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
    Ipc::CredentialCache cache(15min, 8, 8);
    const std::vector<Ipc::CredentialCache::Digest> digests{cache.Of(kAlice)};
    const Ipc::CredentialCache::Digest& digest = digests.front();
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
        auto cache = std::make_unique<Ipc::CredentialCache>(15min, c.users, 8);
        std::vector<Ipc::HelloRecord> hellos;
        std::vector<Ipc::CredentialCache::Digest> digests;
        for (const Use& use : c.uses) {
            hellos.push_back({use.user, use.password, use.serviceCode});
            digests.push_back(cache->Of(hellos.back()));
        }
        {
            WatchFreedBlocks watch(digests);
            for (size_t i = 0; i < c.uses.size(); ++i) {
                if (c.uses[i].remember)
                    cache->Remember(hellos[i], digests[i], kStart + c.uses[i].at);
                else
                    EXPECT_FALSE(cache->Matches(hellos[i], digests[i], kStart + c.uses[i].at)) << "use " << i;
            }
            cache->Clear();
            EXPECT_EQ(watch.Found(), 0u) << "copies of a digest in freed blocks, once the cache was cleared";
            cache.reset();
            EXPECT_EQ(watch.Found(), 0u) << "copies of a digest in freed blocks, once the cache was gone";
        }
    }
}

TEST(CredentialCache, EachCacheHashesUnderAKeyOfItsOwn)
{
    Ipc::CredentialCache first(15min, 8, 8);
    Ipc::CredentialCache second(15min, 8, 8);
    EXPECT_NE(first.Of(kAlice), second.Of(kAlice));
    EXPECT_EQ(first.Of(kAlice), first.Of(kAlice));
}

} // namespace
