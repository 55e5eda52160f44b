// The credential cache: what it matches, how long an entry lives, and which
// entry goes when it is full.

#include "platform/ipc/credential_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

TEST(CredentialCache, EachCacheHashesUnderAKeyOfItsOwn)
{
    Ipc::CredentialCache first(15min, 8, 8);
    Ipc::CredentialCache second(15min, 8, 8);
    EXPECT_NE(first.Of(kAlice), second.Of(kAlice));
    EXPECT_EQ(first.Of(kAlice), first.Of(kAlice));
}

} // namespace
