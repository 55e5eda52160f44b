// The check queue on its own, on a clock of the test's: which Hello is checked
// next, which one a full queue pushes out, the penalties of names and what a
// flood of other names does to them, the bounds of its records, and floods of
// every shape played against users from elsewhere and from this host in a
// simulation of checkers, clients and their retries.

#include "platform/ipc/check_queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc/simulated_events_test_support.h"
#include "platform/ipc/socket_transport.h"

namespace {

using namespace std::chrono_literals;
using Ipc::CheckOrigin;
using Ipc::CheckQueue;
using Ipc::CheckQueueOptions;
using Ipc::Clock;
using Ipc::kNoDeadline;
using Outcome = CheckQueue::Outcome;

const Clock::time_point kStart = Clock::time_point() + 1000h;

CheckQueueOptions Seeded(CheckQueueOptions options = {})
{
    options.seed = 7;
    return options;
}

CheckOrigin Far(int network, int host)
{
    const std::string prefix = "10.0." + std::to_string(network) + ".";
    return {prefix + "0/24", prefix + std::to_string(host)};
}

CheckOrigin Account(int uid)
{
    const std::string key = "this host uid " + std::to_string(uid);
    return {key, key, true};
}

std::string MadeUpName(uint64_t k)
{
    return "made-up-" + std::to_string(k);
}

// Options whose far Hellos fill the queue at `places`.
CheckQueueOptions FarPlaces(size_t places)
{
    CheckQueueOptions options = Seeded();
    options.maxQueued = places;
    while (options.maxQueued - options.maxQueued / 4 < places)
        ++options.maxQueued;
    return options;
}

CheckQueue::Id AddOrFail(CheckQueue& queue, const CheckOrigin& origin, const std::string& name, Clock::time_point now)
{
    std::optional<CheckQueue::Id> pushedOut;
    const CheckQueue::Id id = queue.Add(origin, name, now, pushedOut);
    EXPECT_FALSE(pushedOut) << name;
    return id;
}

std::optional<CheckQueue::Id> Next(CheckQueue& queue, Clock::time_point now)
{
    Clock::time_point wakeAt;
    return queue.TakeNext(now, wakeAt);
}

// Checks `name` from `origin` at once and lets it fail.
void Fail(CheckQueue& queue, const CheckOrigin& origin, const std::string& name, Clock::time_point now)
{
    const CheckQueue::Id id = AddOrFail(queue, origin, name, now);
    ASSERT_EQ(Next(queue, now), id) << name;
    queue.Finish(id, Outcome::Failed, now);
}

TEST(CheckQueueOrder, TheQuietestNetworkGoesFirstThenItsQuietestSourceThenTheOldest)
{
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    // Network 1 failed three times, from one of its hosts; network 2 once.
    for (int i = 0; i < 3; ++i)
        Fail(queue, Far(1, 1), "made-up-" + std::to_string(i), now);
    Fail(queue, Far(2, 1), "made-up-x", now);
    now += 1s;
    const CheckQueue::Id loudNetwork = AddOrFail(queue, Far(1, 2), "u1", now);
    const CheckQueue::Id loudSource = AddOrFail(queue, Far(2, 1), "u2", now);
    const CheckQueue::Id quietSource = AddOrFail(queue, Far(2, 2), "u3", now);
    const CheckQueue::Id quietNetworkOld = AddOrFail(queue, Far(3, 1), "u4", now);
    const CheckQueue::Id quietNetworkNew = AddOrFail(queue, Far(4, 1), "u5", now);
    EXPECT_EQ(Next(queue, now), quietNetworkOld);
    EXPECT_EQ(Next(queue, now), quietNetworkNew);
    EXPECT_EQ(Next(queue, now), quietSource);
    EXPECT_EQ(Next(queue, now), loudSource);
    EXPECT_EQ(Next(queue, now), loudNetwork);
    EXPECT_EQ(Next(queue, now), std::nullopt);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(CheckQueueOrder, ASourcesNamesTakeTurnsEachNamesHellosOldestFirst)
{
    CheckQueue queue(Seeded());
    const Clock::time_point now = kStart;
    const CheckOrigin here = Far(1, 1);
    const CheckQueue::Id a1 = AddOrFail(queue, here, "a", now);
    const CheckQueue::Id a2 = AddOrFail(queue, here, "a", now);
    const CheckQueue::Id a3 = AddOrFail(queue, here, "a", now);
    const CheckQueue::Id b1 = AddOrFail(queue, here, "b", now);
    const CheckQueue::Id c1 = AddOrFail(queue, here, "c", now);
    std::vector<CheckQueue::Id> taken;
    while (const auto next = Next(queue, now)) {
        taken.push_back(*next);
        queue.Finish(*next, Outcome::Passed, now);
    }
    EXPECT_EQ(taken, (std::vector<CheckQueue::Id>{a1, b1, c1, a2, a3}));
}

TEST(CheckQueueOrder, PassedChecksTakeTheirMarksBackButBusyAnswersDoNot)
{
    CheckQueueOptions options = Seeded();
    options.maxQueuedPerName = 1;
    CheckQueue queue(options);
    Clock::time_point now = kStart;
    // Her logins, each passing, take their marks back.
    for (int login = 0; login < 3; ++login, now += 1s) {
        const CheckQueue::Id hers = AddOrFail(queue, Far(1, 1), "alice", now);
        ASSERT_EQ(Next(queue, now), hers);
        queue.Finish(hers, Outcome::Passed, now);
    }
    // Another network that waits as long and failed nothing ties with hers: the oldest Hello goes first.
    now += 1s;
    const CheckQueue::Id first = AddOrFail(queue, Far(1, 1), "alice", now);
    const CheckQueue::Id second = AddOrFail(queue, Far(2, 1), "bob", now);
    EXPECT_EQ(Next(queue, now), first);
    EXPECT_EQ(Next(queue, now), second);
    // An unchecked Hello (its peer gone, no place left) counts no failure.
    queue.Finish(first, Outcome::Unchecked, now);
    queue.Finish(second, Outcome::Unchecked, now);
    EXPECT_EQ(queue.FailuresOf("alice", now), 0u);
    // A Hello pushed out, answered Busy, keeps its mark: its network is louder than one that sent nothing.
    now += 1s;
    const CheckQueue::Id busy = AddOrFail(queue, Far(3, 1), "carol", now);
    std::optional<CheckQueue::Id> pushedOut;
    const CheckQueue::Id passing = queue.Add(Far(3, 1), "carol", now, pushedOut);
    ASSERT_EQ(pushedOut, busy);
    ASSERT_EQ(Next(queue, now), passing);
    queue.Finish(passing, Outcome::Passed, now);
    now += 1s;
    const CheckQueue::Id again = AddOrFail(queue, Far(3, 1), "erin", now);
    const CheckQueue::Id fresh = AddOrFail(queue, Far(4, 1), "dave", now);
    EXPECT_EQ(Next(queue, now), fresh);
    EXPECT_EQ(Next(queue, now), again);
}

TEST(CheckQueueOrder, ARetryAfterBusyWeighsNoMoreThanAFreshNetworksFirstHello)
{
    // Her Hello waited its most, answered Busy; she sends again after `after`, beside the first Hello of a
    // fresh network. Her network keeps the first Hello's mark, a little faded: only her first Hello of that
    // name after the Busy, however soon, adds no more.
    struct Case
    {
        const char* what;
        Clock::duration after;
        std::string name;
        bool secondTry; // her first try after the Busy was checked already: this one is her second
        bool hersFirst;
    };
    const std::vector<Case> cases = {
        {"her retry at once, as the tool's first", 50ms, "carol", false, true},
        {"her retry later, as the tool's fifth", 1400ms, "carol", false, true},
        {"another name", 1400ms, "erin", false, false},
        {"her second Hello after one Busy", 50ms, "carol", true, false},
        {"after the half-life", 61s, "carol", false, false},
    };
    for (const Case& test : cases) {
        CheckQueueOptions options = Seeded();
        options.maxWait = 1s;
        CheckQueue queue(options);
        Clock::time_point now = kStart;
        const CheckQueue::Id busy = AddOrFail(queue, Far(3, 1), "carol", now);
        now += options.maxWait;
        Clock::time_point next;
        ASSERT_EQ(queue.Expire(now, next), std::vector<CheckQueue::Id>{busy});
        now += test.after;
        if (test.secondTry) {
            const CheckQueue::Id first = AddOrFail(queue, Far(3, 1), test.name, now);
            ASSERT_EQ(Next(queue, now), first);
            queue.Finish(first, Outcome::Unchecked, now);
        }
        const CheckQueue::Id fresh = AddOrFail(queue, Far(4, 1), "dave", now);
        const CheckQueue::Id hers = AddOrFail(queue, Far(3, 1), test.name, now);
        EXPECT_EQ(Next(queue, now), test.hersFirst ? hers : fresh) << test.what;
    }
}

TEST(CheckQueueOrder, EachHelloMarksItsNetworkButAUsersLoginsThatPassDoNot)
{
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    // Network 1 came from three addresses, each gone before its check; network 2 logged in twice.
    for (int host = 1; host <= 3; ++host) {
        const CheckQueue::Id id = AddOrFail(queue, Far(1, host), "made-up", now);
        ASSERT_EQ(Next(queue, now), id);
        queue.Finish(id, Outcome::Unchecked, now); // its peer gone
    }
    for (int again = 0; again < 2; ++again) {
        const CheckQueue::Id id = AddOrFail(queue, Far(2, 1), "alice", now);
        ASSERT_EQ(Next(queue, now), id);
        queue.Finish(id, Outcome::Passed, now);
    }
    now += 1s;
    const CheckQueue::Id wide = AddOrFail(queue, Far(1, 4), "x", now);
    const CheckQueue::Id back = AddOrFail(queue, Far(2, 1), "alice", now);
    EXPECT_EQ(Next(queue, now), back);
    EXPECT_EQ(Next(queue, now), wide);
}

TEST(CheckQueueOrder, AHelloThatSawAQuarterOfMaxQueuedChecksBeginGoesEveryOtherCheckOldestFirst)
{
    // Two Hellos of a loud network, then a stream of quieter ones from ever new networks, each checked as
    // soon as it comes: the loud ones go at the first two turns of the overdue, one check apart.
    CheckQueueOptions options = Seeded();
    options.maxQueued = 8;
    CheckQueue queue(options);
    Clock::time_point now = kStart;
    for (int i = 0; i < 10; ++i)
        Fail(queue, Far(1, 1), "made-up-" + std::to_string(i), now);
    const CheckQueue::Id loud1 = AddOrFail(queue, Far(1, 2), "a", now);
    const CheckQueue::Id loud2 = AddOrFail(queue, Far(1, 3), "b", now);
    std::vector<size_t> loudAt;
    for (size_t check = 1; check <= 40; ++check) {
        now += 10ms;
        (void)AddOrFail(queue, Far(100 + static_cast<int>(check), 1), "user-" + std::to_string(check), now);
        const auto next = Next(queue, now);
        ASSERT_TRUE(next);
        if (*next == loud1 || *next == loud2)
            loudAt.push_back(check);
        queue.Finish(*next, Outcome::Passed, now);
    }
    EXPECT_EQ(loudAt, (std::vector<size_t>{options.maxQueued / 4 + 1, options.maxQueued / 4 + 3}));
}

// Takes checks until `id`'s, each ended with `outcome`; after each, `then` may send more. How many others
// went first; -1 when `id`'s never came within `most` checks.
int ChecksBefore(CheckQueue& queue, CheckQueue::Id id, Clock::time_point& now, int most,
                 const std::function<Outcome(CheckQueue::Id)>& taken)
{
    for (int checks = 0; checks <= most; ++checks) {
        now += 10ms;
        const auto next = Next(queue, now);
        if (!next)
            return -1;
        if (*next == id)
            return checks;
        queue.Finish(*next, taken(*next), now);
    }
    return -1;
}

TEST(CheckQueueOrder, OneNamesHellosFromManyNetworksWeighAsOneFlow)
{
    // kay from 20 fresh networks, each once, then carol from a network of her own: each of kay's networks is
    // as quiet as carol's, but kay's name weighs as a network that sent 20.
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    for (int network = 0; network < 20; ++network)
        (void)AddOrFail(queue, Far(100 + network, 1), "kay", now);
    const CheckQueue::Id carol = AddOrFail(queue, Far(1, 1), "carol", now);
    EXPECT_EQ(ChecksBefore(queue, carol, now, 20, [](CheckQueue::Id) { return Outcome::Passed; }), 0);
}

TEST(CheckQueueOrder, OneAllocationsNetworksWeighAsOneFlowWhateverTheirNumber)
{
    // Ever-new names, each from a fresh /48 of one IPv6 /32, until the far places are full; then a user of
    // another /32 and one of IPv4, then more of the flood. Each of the flood's networks is as quiet as
    // theirs, but the flood's /32 weighs as one network that sent them all: its Hellos leave for the
    // newcomers, and the two users go first.
    CheckQueue queue(FarPlaces(48));
    const Clock::time_point now = kStart;
    const auto flood = [](int k) {
        const std::string network = "fd4e:0:" + std::to_string(k) + "::";
        return CheckOrigin{network + "/48", network + "1/64", false, "fd4e::/32"};
    };
    for (int k = 0; k < 46; ++k)
        (void)AddOrFail(queue, flood(k), MadeUpName(k), now);
    const CheckQueue::Id v6 = AddOrFail(queue, {"fd50:1:1::/48", "fd50:1:1:1::/64", false, "fd50:1::/32"}, "bob", now);
    const CheckQueue::Id v4 = AddOrFail(queue, {"192.0.2.0/24", "192.0.2.1", false, "192.0.0.0/16"}, "carol", now);
    for (int k = 46; k < 56; ++k) {
        std::optional<CheckQueue::Id> pushedOut;
        (void)queue.Add(flood(k), MadeUpName(k), now, pushedOut);
        ASSERT_TRUE(pushedOut) << k;
        EXPECT_NE(*pushedOut, v6) << k;
        EXPECT_NE(*pushedOut, v4) << k;
    }
    const auto first = Next(queue, now);
    const auto second = Next(queue, now);
    EXPECT_TRUE(first == v6 || first == v4);
    EXPECT_TRUE(second == v6 || second == v4);
    EXPECT_NE(first, second);
}

TEST(CheckQueueOrder, ASourceTakesOneOverdueTurnEachQuarterWhileAnothersHelloIsOverdue)
{
    // One host of her /24 keeps 40 Hellos of ever-new names waiting, a new one for each of its checks;
    // a quieter network's stream takes every regular turn. Her Hello, from another host of her /24, waits
    // a quarter of maxQueued checks, then for at most the flooding host's one overdue turn: never for all
    // of its Hellos older than hers.
    for (const int warm : {0, 100, 101}) {
        CheckQueueOptions options = Seeded();
        options.failurePenalty = 0ms;
        CheckQueue queue(options);
        Clock::time_point now = kStart;
        const CheckOrigin flooding = Far(5, 1), stream = Far(7, 1);
        uint64_t sent = 0;
        std::set<CheckQueue::Id> flood;
        const auto send = [&](const CheckOrigin& origin) {
            const CheckQueue::Id id = AddOrFail(queue, origin, MadeUpName(sent++), now);
            if (&origin == &flooding)
                flood.insert(id);
        };
        for (int i = 0; i < 40; ++i)
            send(flooding);
        for (int i = 0; i < 4; ++i)
            send(stream);
        // Each check's Hello comes again: the flood's fail, the stream's users pass.
        const auto again = [&](CheckQueue::Id id) {
            const bool flooded = flood.erase(id) > 0;
            send(flooded ? flooding : stream);
            return flooded ? Outcome::Failed : Outcome::Passed;
        };
        EXPECT_EQ(ChecksBefore(queue, 0, now, warm, again), -1);
        const CheckQueue::Id hers = AddOrFail(queue, Far(5, 200), "alice", now);
        const int before = ChecksBefore(queue, hers, now, 200, again);
        EXPECT_GE(before, 0) << "after " << warm << " checks";
        EXPECT_LE(before, static_cast<int>(options.maxQueued / 4) + 2) << "after " << warm << " checks";
    }
}

TEST(CheckQueueOrder, ThisHostTakesEveryOtherRegularTurnWhateverFarNetworksWait)
{
    // This host's account sent many Hellos lately, so it is louder than each of 30 far networks, fresh
    // ones each: far users do not wait behind it, nor it behind them all.
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    for (int i = 0; i < 10; ++i)
        Fail(queue, Account(0), MadeUpName(static_cast<uint64_t>(i)), now);
    now += 1s;
    for (int network = 0; network < 30; ++network)
        (void)AddOrFail(queue, Far(100 + network, 1), "far-" + std::to_string(network), now);
    const CheckQueue::Id hers = AddOrFail(queue, Account(0), "alice", now);
    EXPECT_EQ(ChecksBefore(queue, hers, now, 40, [](CheckQueue::Id) { return Outcome::Passed; }), 1);
}

TEST(CheckQueueExpiry, AHelloThatWaitedItsMostLeavesOldestFirstAndTellsTheNextExpiry)
{
    CheckQueueOptions options = Seeded();
    options.maxWait = 10s;
    CheckQueue queue(options);
    const CheckQueue::Id first = AddOrFail(queue, Far(1, 1), "a", kStart);
    const CheckQueue::Id second = AddOrFail(queue, Far(2, 1), "b", kStart + 4s);
    Clock::time_point next;
    EXPECT_TRUE(queue.Expire(kStart + 9s, next).empty());
    EXPECT_EQ(next, kStart + 10s);
    EXPECT_EQ(queue.Expire(kStart + 10s, next), std::vector<CheckQueue::Id>{first});
    EXPECT_EQ(next, kStart + 14s);
    EXPECT_EQ(queue.Expire(kStart + 20s, next), std::vector<CheckQueue::Id>{second});
    EXPECT_EQ(next, kNoDeadline);
    EXPECT_EQ(queue.Size(), 0u);
}

// The waiting Hellos before one more comes, and which one leaves for it.
struct PushOutCase
{
    const char* what;
    std::vector<std::pair<CheckOrigin, std::string>> waiting;
    std::pair<CheckOrigin, std::string> added;
    size_t pushedOut; // index into waiting; waiting.size(): the added one
};

TEST(CheckQueuePushOut, AFullQueuePushesOutTheOldestOfTheBusiestNetworksBusiestSourcesLargestName)
{
    const CheckOrigin a = Far(1, 1), a2 = Far(1, 2), b = Far(2, 1), b2 = Far(2, 2), c = Far(3, 1);
    const std::vector<PushOutCase> cases = {
        {"the busiest network loses, the added one counted", {{a, "x"}, {b, "y"}, {b2, "z"}, {c, "w"}}, {b, "v"}, 4},
        {"within it, its busiest source, the youngest of its names",
         {{a, "x"}, {a2, "y"}, {a2, "y2"}, {b, "z"}},
         {c, "v"},
         2},
        {"of as many waiting, the name with the most recent failures",
         {{a, "x"}, {a, "failed"}, {a, "y"}, {b, "z"}},
         {c, "v"},
         1},
        {"of its names the one with the most waiting", {{a, "x"}, {a, "y"}, {a, "y"}, {b, "z"}}, {c, "v"}, 1},
        {"the new one itself when its network is the busiest", {{a, "x"}, {b, "y"}, {c, "z"}, {c, "w"}}, {c, "w"}, 3},
        {"a name over its places pushes out its own oldest", {{a, "x"}, {b, "y"}, {b, "y"}}, {b, "y"}, 1},
    };
    for (const PushOutCase& test : cases) {
        CheckQueueOptions options = FarPlaces(4);
        options.maxQueuedPerName = test.what == cases.back().what ? 2 : 4;
        CheckQueue queue(options);
        Fail(queue, c, "failed", kStart - 1s);
        std::vector<CheckQueue::Id> ids;
        for (const auto& [origin, name] : test.waiting)
            ids.push_back(AddOrFail(queue, origin, name, kStart));
        std::optional<CheckQueue::Id> pushedOut;
        ids.push_back(queue.Add(test.added.first, test.added.second, kStart, pushedOut));
        EXPECT_EQ(pushedOut, ids[test.pushedOut]) << test.what;
    }
}

TEST(CheckQueuePushOut, AmongSourcesLoadedWithinOneMarkOfEachOtherTheOneToLoseIsDrawnNotAlwaysTheNewest)
{
    // Eight quiet networks, each with one Hello, then a ninth, all at once or a little apart, so that the
    // marks of the older ones faded a little. Over many draws each loses about as often, the newest no more
    // than the others.
    for (const Clock::duration apart : {Clock::duration::zero(), Clock::duration(1ms), Clock::duration(1s)}) {
        std::map<size_t, int> losses;
        for (uint64_t seed = 1; seed <= 400; ++seed) {
            CheckQueueOptions options = FarPlaces(8);
            options.seed = seed;
            CheckQueue queue(options);
            std::vector<CheckQueue::Id> ids;
            for (int i = 0; i < 8; ++i)
                ids.push_back(AddOrFail(queue, Far(i, 1), "n" + std::to_string(i), kStart + i * apart));
            std::optional<CheckQueue::Id> pushedOut;
            ids.push_back(queue.Add(Far(8, 1), "n8", kStart + 8 * apart, pushedOut));
            ASSERT_TRUE(pushedOut);
            losses[static_cast<size_t>(std::find(ids.begin(), ids.end(), *pushedOut) - ids.begin())]++;
        }
        const std::string what = std::to_string(std::chrono::duration<double>(apart).count()) + " s apart";
        EXPECT_EQ(losses.size(), 9u) << what;
        for (const auto& [place, count] : losses)
            EXPECT_LT(count, 100) << what << ": place " << place << " lost " << count << " of 400";
    }
}

TEST(CheckQueuePushOut, OneAllocationsNetworksLoseAsOneHoweverManyEachHoldingOne)
{
    // Every network holds one Hello: seven /48s of one /32 and a user's, alone in hers (of IPv6 or of
    // IPv4); a Hello of an eighth /48 of that /32 finds the queue full. That /32 holds the most, so one of
    // its Hellos leaves, never hers, whatever the draw.
    const auto ofOneSlash32 = [](int k) {
        const std::string network = "fd4e:0:" + std::to_string(k) + "::/48";
        return CheckOrigin{network, network + " host", false, "fd4e::/32"};
    };
    const std::vector<std::pair<const char*, CheckOrigin>> users = {
        {"of another /32", {"fd50:1:1::/48", "fd50:1:1:1::/64", false, "fd50:1::/32"}},
        {"of IPv4", {"192.0.2.0/24", "192.0.2.7", false, "192.0.0.0/16"}},
    };
    for (const auto& [what, user] : users) {
        for (uint64_t seed = 1; seed <= 200; ++seed) {
            CheckQueueOptions options = FarPlaces(8);
            options.seed = seed;
            CheckQueue queue(options);
            const CheckQueue::Id hers = AddOrFail(queue, user, "alice", kStart);
            for (int k = 0; k < 7; ++k)
                AddOrFail(queue, ofOneSlash32(k), MadeUpName(static_cast<uint64_t>(k)), kStart);
            std::optional<CheckQueue::Id> pushedOut;
            (void)queue.Add(ofOneSlash32(7), MadeUpName(7), kStart, pushedOut);
            ASSERT_TRUE(pushedOut) << what;
            EXPECT_NE(*pushedOut, hers) << what << ", seed " << seed;
        }
    }
}

TEST(CheckQueuePushOut, ALoudSourceLosesBeforeAQuietOneOfABusierNetworkAsManyWaiting)
{
    // Every network of the flood, hers too, holds one Hello; her network is the loudest, as the flood's
    // Hellos there count, but her source is quiet: one of the flood's loud sources loses, never hers.
    CheckQueue queue(FarPlaces(4));
    Clock::time_point now = kStart;
    for (int i = 0; i < 10; ++i) {
        Fail(queue, Far(1, 2), "made-up-" + std::to_string(i), now);
        for (int network = 2; network <= 4 && i < 6; ++network)
            Fail(queue, Far(network, 1), "made-up-" + std::to_string(network) + "-" + std::to_string(i), now);
        now += 1ms;
    }
    Fail(queue, Far(1, 3), "made-up-x", now);
    const CheckQueue::Id hers = AddOrFail(queue, Far(1, 1), "alice", now);
    for (int network = 2; network <= 4; ++network)
        AddOrFail(queue, Far(network, 1), "guess-" + std::to_string(network), now);
    for (int again = 0; again < 50; ++again) {
        std::optional<CheckQueue::Id> pushedOut;
        (void)queue.Add(Far(2 + again % 3, 1), "guess-" + std::to_string(again), now, pushedOut);
        ASSERT_TRUE(pushedOut);
        EXPECT_NE(*pushedOut, hers) << again;
    }
}

TEST(CheckQueuePenalties, AFailedNamesNextCheckWaitsAPenaltyThatDoublesToItsBoundAndFades)
{
    CheckQueueOptions options = Seeded();
    options.failurePenalty = 100ms;
    options.maxFailurePenalty = 1000ms;
    options.failureHalfLife = 60s;
    CheckQueue queue(options);
    Clock::time_point now = kStart;
    // The penalty after each of the first failures: 0.1, 0.2, 0.4, 0.8, then 1 s at its most.
    const std::vector<Clock::duration> penalties = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    for (size_t i = 0; i < penalties.size(); ++i) {
        const CheckQueue::Id id = AddOrFail(queue, Far(1 + static_cast<int>(i), 1), "alice", now);
        ASSERT_EQ(Next(queue, now), id) << i;
        queue.Finish(id, Outcome::Failed, now);
        EXPECT_EQ(queue.FailuresOf("alice", now), i + 1);
        const CheckQueue::Id again = AddOrFail(queue, Far(50, 1), "alice", now);
        Clock::time_point wakeAt;
        EXPECT_EQ(queue.TakeNext(now + penalties[i] - 1ms, wakeAt), std::nullopt) << i;
        EXPECT_EQ(wakeAt, now + penalties[i]) << i;
        now += penalties[i];
        ASSERT_EQ(queue.TakeNext(now, wakeAt), again) << i;
        queue.Finish(again, Outcome::Unchecked, now);
    }
    // Six failures halve to three in a minute, to none in three.
    EXPECT_EQ(queue.FailuresOf("alice", now + 60s), 3u);
    EXPECT_EQ(queue.FailuresOf("alice", now + 180s), 0u);
    // A check that passes forgets none of them, as they came from elsewhere too
    // (APassLiftsItsNamesPenaltyOnlyWhereAllItsFailuresCameFrom).
    const CheckQueue::Id passing = AddOrFail(queue, Far(1, 1), "alice", now);
    ASSERT_EQ(Next(queue, now), passing);
    queue.Finish(passing, Outcome::Passed, now);
    EXPECT_EQ(queue.FailuresOf("alice", now), 6u);
}

TEST(CheckQueuePenalties, AFailingNamesChecksRunOneAtATimeWhileOtherNamesGoOn)
{
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    Fail(queue, Far(1, 1), "alice", now);
    now += 1s;
    const CheckQueue::Id first = AddOrFail(queue, Far(2, 1), "alice", now);
    const CheckQueue::Id second = AddOrFail(queue, Far(3, 1), "alice", now);
    const CheckQueue::Id other = AddOrFail(queue, Far(4, 1), "bob", now);
    const std::set<std::optional<CheckQueue::Id>> started = {Next(queue, now), Next(queue, now)};
    EXPECT_EQ(started, (std::set<std::optional<CheckQueue::Id>>{first, other})) << "alice's second waits for her first";
    EXPECT_EQ(Next(queue, now), std::nullopt);
    queue.Finish(first, Outcome::Failed, now);
    Clock::time_point wakeAt;
    EXPECT_EQ(queue.TakeNext(now, wakeAt), std::nullopt);
    EXPECT_EQ(wakeAt, now + 200ms);
    EXPECT_EQ(queue.TakeNext(wakeAt, wakeAt), second);
}

TEST(CheckQueuePenalties, WhenHerNamesPenaltyEndsHerHelloFromTheQuietestNetworkGoesFirst)
{
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    // Guesses at her name from 64 networks, each of which failed before.
    for (int network = 0; network < 64; ++network)
        Fail(queue, Far(network, 1), "made-up-" + std::to_string(network), now);
    Fail(queue, Far(0, 1), "alice", now);
    std::optional<CheckQueue::Id> pushedOut;
    for (int network = 0; network < 40; ++network)
        (void)queue.Add(Far(network, 2), "alice", now, pushedOut);
    const CheckQueue::Id hers = queue.Add(Far(200, 1), "alice", now, pushedOut);
    Clock::time_point wakeAt;
    EXPECT_EQ(queue.TakeNext(now, wakeAt), std::nullopt);
    EXPECT_EQ(queue.TakeNext(wakeAt, wakeAt), hers);
}

TEST(CheckQueuePenalties, HistoryOrdersANamesHellosOnlyWhileTheNameWaitsForItsPenalty)
{
    // kay passed from its own address; then a Hello of kay from a network that never saw it, and one from
    // that address. Without failures of kay the queue's order stands; while kay waits for its penalty, its
    // Hello from where it passed goes first.
    for (const bool failed : {false, true}) {
        CheckQueue queue(Seeded());
        Clock::time_point now = kStart;
        const CheckOrigin home = Far(1, 1);
        const CheckQueue::Id passing = AddOrFail(queue, home, "kay", now);
        ASSERT_EQ(Next(queue, now), passing);
        queue.Finish(passing, Outcome::Passed, now);
        if (failed)
            Fail(queue, Far(9, 1), "kay", now);
        now += 1s;
        const CheckQueue::Id elsewhere = AddOrFail(queue, Far(2, 1), "kay", now);
        const CheckQueue::Id fromHome = AddOrFail(queue, home, "kay", now);
        EXPECT_EQ(Next(queue, now), failed ? fromHome : elsewhere) << (failed ? "failed" : "no failure");
    }
}

TEST(CheckQueuePenalties, WhereANamePassedTellsNothingToAnotherHostOfItsNetwork)
{
    // A prober at 10.0.5.2 of the /24 where alice passed from 10.0.5.1 puts each name under its penalty
    // with two failures from elsewhere, then sends it from a /24 never used and from itself. The order of
    // the two is the same whether the name passed there or never passed at all.
    const auto order = [](bool alicePassed) {
        CheckQueue queue(Seeded());
        Clock::time_point now = kStart;
        if (alicePassed) {
            const CheckQueue::Id passing = AddOrFail(queue, Far(5, 1), "alice", now);
            EXPECT_EQ(Next(queue, now), passing);
            queue.Finish(passing, Outcome::Passed, now);
        }
        now += 1s;
        for (int failure = 0; failure < 2; ++failure, now += 1s)
            Fail(queue, Far(50 + failure, 1), "alice", now);
        now -= 1s; // her penalty runs
        const CheckQueue::Id fresh = AddOrFail(queue, Far(60, 1), "alice", now);
        now += 50ms;
        const CheckQueue::Id prober = AddOrFail(queue, Far(5, 2), "alice", now);
        now += 1s;
        std::vector<CheckQueue::Id> taken;
        for (int check = 0; check < 2; ++check) {
            const auto next = Next(queue, now);
            if (!next)
                break;
            taken.push_back(*next == fresh ? 1 : *next == prober ? 2 : 0);
            queue.Finish(*next, Outcome::Failed, now);
            now += 5s;
        }
        return taken;
    };
    EXPECT_EQ(order(true), order(false));
    EXPECT_EQ(order(false), (std::vector<CheckQueue::Id>{1, 2}));
}

// Sends a Hello of `name` from the guesser's fillers and fails the check that may start now, if any: a
// flood of names shares slots of the penalty table, so a new name may wait for the penalty of others.
void FailIfReady(CheckQueue& queue, const std::string& name, Clock::time_point now)
{
    std::optional<CheckQueue::Id> pushedOut;
    (void)queue.Add({"filler", "filler"}, name, now, pushedOut);
    if (const auto next = Next(queue, now))
        queue.Finish(*next, Outcome::Failed, now);
}

// Fails each of `names` twice, one at a time, at `now` and 3 s later.
void FailEachNameTwice(CheckQueue& queue, const std::vector<std::string>& names, Clock::time_point now)
{
    for (Clock::time_point at : {now, now + 3s})
        for (const std::string& name : names)
            FailIfReady(queue, name, at);
}

// Checks `name` from `origin` once its penalty lets it, with `outcome`; `now` moves to the check's time.
void CheckWhenReady(CheckQueue& queue, const CheckOrigin& origin, const std::string& name, Outcome outcome,
                    Clock::time_point& now)
{
    const CheckQueue::Id id = AddOrFail(queue, origin, name, now);
    Clock::time_point wakeAt;
    std::optional<CheckQueue::Id> next = queue.TakeNext(now, wakeAt);
    if (!next && wakeAt != kNoDeadline) {
        now = wakeAt;
        next = queue.TakeNext(now, wakeAt);
    }
    ASSERT_EQ(next, id) << name;
    queue.Finish(id, outcome, now);
}

TEST(CheckQueuePenalties, APassLiftsItsNamesPenaltyOnlyWhereAllItsFailuresCameFrom)
{
    // Failures of alice, then her pass from this host, then one more failed guess from the prober's far
    // address: its next guess waits as long as if she had not passed, unless every failure was her own.
    const CheckOrigin her = Account(1000);
    const CheckOrigin prober = Far(50, 1);
    struct Case
    {
        const char* what;
        std::vector<CheckOrigin> failures;
        bool lifted;
    };
    const std::vector<Case> cases = {
        {"a prober's failures", {prober, prober, prober, prober}, false},
        {"her own typos", {her, her}, true},
        {"her typo, then a prober's failures", {her, prober, prober}, false},
        {"a prober's failures, then her typo", {prober, prober, her}, false},
    };
    for (const Case& row : cases) {
        CheckQueue queue(Seeded());
        Clock::time_point now = kStart;
        for (const CheckOrigin& origin : row.failures)
            CheckWhenReady(queue, origin, "alice", Outcome::Failed, now);
        const unsigned failures = queue.FailuresOf("alice", now);
        ASSERT_EQ(failures, row.failures.size()) << row.what;
        CheckWhenReady(queue, her, "alice", Outcome::Passed, now);
        EXPECT_EQ(queue.FailuresOf("alice", now), row.lifted ? 0u : failures) << row.what;
        CheckWhenReady(queue, prober, "alice", Outcome::Failed, now);
        (void)AddOrFail(queue, prober, "alice", now);
        Clock::time_point wakeAt;
        EXPECT_EQ(queue.TakeNext(now, wakeAt), std::nullopt) << row.what;
        const Clock::duration penalty = row.lifted ? 100ms : std::min<Clock::duration>(100ms * (1 << failures), 3s);
        EXPECT_EQ(wakeAt - now, penalty) << row.what;
    }
}

TEST(CheckQueuePenalties, ANamesFailuresSurviveAFloodOfOtherFailingNames)
{
    for (const int others : {1023, 100000}) {
        CheckQueue queue(Seeded());
        Clock::time_point now = kStart;
        for (int i = 0; i < 5; ++i, now += 4s)
            Fail(queue, Far(1, 1), "alice", now);
        std::vector<std::string> names;
        for (int i = 0; i < others; ++i)
            names.push_back("other-" + std::to_string(i));
        FailEachNameTwice(queue, names, now);
        now += 4s;
        EXPECT_GE(queue.FailuresOf("alice", now), 5u) << others << " other names";
        for (int i = 0; i < 1000; ++i)
            FailIfReady(queue, "new-" + std::to_string(i), now);
        EXPECT_GE(queue.FailuresOf("alice", now), 5u) << others << " other names and 1,000 new ones";
    }
}

TEST(CheckQueueRecords, NetworksAndSourcesStayBoundedWhateverComes)
{
    CheckQueueOptions options = Seeded();
    options.failurePenalty = 0ms; // each name checked at once, whatever slots it shares
    CheckQueue queue(options);
    Clock::time_point now = kStart;
    // Her network failed before: the new ones, each as quiet as can be, go first.
    for (int i = 0; i < 30; ++i)
        Fail(queue, Far(1, 1), "earlier-" + std::to_string(i), now);
    // 40,000 sources of 40,000 networks, each failing once: more than the records hold.
    for (int i = 0; i < 40000; ++i) {
        const std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        Fail(queue, {address + "/24", address}, "n" + std::to_string(i), now);
        now += 1ms;
    }
    EXPECT_LE(queue.NetworkRecordCount(), Ipc::kMaxNetworkRecords);
    EXPECT_LE(queue.SourceRecordCount(), Ipc::kMaxSourceRecords);
    EXPECT_LE(queue.NameRecordCount(), Ipc::kMaxNameRecords);
    EXPECT_GT(queue.NetworkRecordCount(), Ipc::kMaxNetworkRecords / 2);
    // Records that hold a waiting Hello are never let go, and it is checked within maxQueued / 4 + 2 ×
    // maxQueued checks.
    const CheckQueue::Id held = AddOrFail(queue, Far(1, 1), "alice", now);
    size_t checks = 0;
    for (int i = 0; i < 20000 && checks == 0; ++i) {
        std::optional<CheckQueue::Id> pushedOut;
        (void)queue.Add({"n" + std::to_string(i), "s" + std::to_string(i)}, "x" + std::to_string(i), now + 1s,
                        pushedOut);
        const auto next = Next(queue, now + 1s);
        ASSERT_TRUE(next);
        queue.Finish(*next, Outcome::Failed, now + 1s);
        if (*next == held)
            checks = static_cast<size_t>(i) + 1;
    }
    EXPECT_GT(checks, 0u);
    EXPECT_LE(checks, CheckQueueOptions().maxQueued / 4 + 2 * CheckQueueOptions().maxQueued);
    EXPECT_LE(queue.NetworkRecordCount(), Ipc::kMaxNetworkRecords);
    // Names that passed are remembered for at most kMaxHistoryNames of them.
    while (const auto next = Next(queue, now + 2s))
        queue.Finish(*next, Outcome::Failed, now + 2s);
    for (size_t i = 0; i < Ipc::kMaxHistoryNames + 100; ++i) {
        const CheckQueue::Id id = AddOrFail(queue, Far(2, 1), "user-" + std::to_string(i), now + 2s);
        ASSERT_EQ(Next(queue, now + 2s), id);
        queue.Finish(id, Outcome::Passed, now + 2s);
    }
    EXPECT_EQ(queue.HistoryCount(), Ipc::kMaxHistoryNames);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(); // the sanitizer's allocator, which takes malloc's place
#endif

// The bytes the heap holds for the program now: one thread's records are the only change between two looks.
size_t HeapBytesInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

TEST(CheckQueueRecords, RecordsFullOfTheLongestNamesAndAddressesStayWithinTheirBytes)
{
    // 20,000 Hellos of ever-new names of the longest a Hello carries, from one address, each let go
    // unchecked as when its peer hung up, then 20,000 from ever-new IPv6 networks, whose texts are among
    // the longest a peer's source has: more than the records hold of each.
    CheckQueue queue(Seeded());
    Clock::time_point now = kStart;
    const size_t before = HeapBytesInUse();
    const auto send = [&](const CheckOrigin& origin, const std::string& name) {
        std::optional<CheckQueue::Id> pushedOut;
        (void)queue.Add(origin, name, now, pushedOut);
        Clock::time_point wakeAt;
        if (const auto next = queue.TakeNext(now, wakeAt))
            queue.Finish(*next, Outcome::Unchecked, now);
        now += 1ms;
    };
    std::string name(Ipc::kMaxHelloPayload, 'n');
    for (int i = 0; i < 20000; ++i) {
        const std::string number = std::to_string(i);
        name.replace(0, number.size(), number);
        send(Far(1, 1), name);
    }
    const size_t names = HeapBytesInUse() - before;
    EXPECT_GE(queue.NameRecordCount(), Ipc::kMaxNameRecords / 2);
    for (int i = 0; i < 20000; ++i) {
        char network[64];
        std::snprintf(network, sizeof network, "fd4e:ffff:%04x::/48", i);
        char source[64];
        std::snprintf(source, sizeof source, "fd4e:ffff:%04x:ffff::/64", i);
        send({network, source}, "n" + std::to_string(i));
    }
    const size_t full = HeapBytesInUse() - before;
    EXPECT_GE(queue.NetworkRecordCount(), Ipc::kMaxNetworkRecords / 2);
    EXPECT_GE(queue.SourceRecordCount(), Ipc::kMaxSourceRecords / 2);
    std::cerr << "records of " << queue.NameRecordCount() << " names of " << name.size() << " bytes: " << names
              << " bytes; with " << queue.NetworkRecordCount() << " networks and " << queue.SourceRecordCount()
              << " sources: " << full << " bytes\n";
    // A name's record holds no name: a few hundred bytes whatever its length.
    EXPECT_LT(names, Ipc::kMaxNameRecords * 512);
    EXPECT_LT(full, size_t{16} << 20);
}

// Checkers, clients and the clock, played as events: floods of every shape against users who log in
// right and retry on Busy.
class Simulation
{
public:
    static constexpr int kCheckers = 4;
    static constexpr Clock::duration kCheck = 80ms;     // a check at adduser's cost
    static constexpr Clock::duration kRoundTrip = 50ms; // an answer, then the next Hello

    explicit Simulation(uint64_t seed) : m_clientDraw(seed)
    {
        CheckQueueOptions options;
        options.seed = seed;
        m_queue.emplace(options);
    }

    // The tool's wait before its next try after a Busy, the full length of its last wait being `delay`
    // (0: none yet): the tool's own schedule, drawn between half of the full length and all of it as the tool
    // draws it, from the simulation's seed so that a run comes again.
    Clock::duration ToolsWait(int& delay)
    {
        delay = delay == 0 ? Ipc::kFirstBusyRetryDelayMilliseconds
                           : Ipc::NextBusyRetryDelay(delay, Ipc::kMaxBusyRetryDelayMilliseconds);
        const int64_t full = int64_t{delay} * 1000;
        return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(full - full / 2, full)(m_clientDraw));
    }

    ~Simulation()
    {
        // A client's answer leads to its next Hello, which holds the client: let go of them all.
        for (const std::shared_ptr<Client>& client : m_everyClient)
            client->answered = nullptr;
    }

    using Outcome = CheckQueue::Outcome;
    struct Client
    {
        std::function<void(CheckQueue::Id id, bool busy)> answered; // busy: pushed out or expired
        Outcome outcome = Outcome::Failed;                          // when checked
        Clock::duration check = kCheck;
        uint64_t sent = 0;      // its Hellos
        uint64_t checked = 0;   // of them, those whose check began
        uint64_t lastCheck = 0; // the checks begun before its last one began
    };

    Clock::time_point Now() const { return m_events.Now(); }
    // The checks begun so far.
    uint64_t ChecksBegun() const { return m_checksBegun; }

    std::shared_ptr<Client> NewClient(Outcome outcome)
    {
        auto client = std::make_shared<Client>();
        client->outcome = outcome;
        m_everyClient.push_back(client);
        return client;
    }

    void At(Clock::time_point when, std::function<void()> event) { m_events.At(when, std::move(event)); }

    // Sends a Hello; `client` hears its answer.
    void Send(const CheckOrigin& origin, const std::string& name, const std::shared_ptr<Client>& client)
    {
        std::optional<CheckQueue::Id> pushedOut;
        const CheckQueue::Id id = m_queue->Add(origin, name, Now(), pushedOut);
        ++client->sent;
        m_clients[id] = client;
        if (pushedOut)
            Answer(*pushedOut, true);
        Dispatch();
    }

    void RunUntil(Clock::time_point end)
    {
        m_events.RunUntil(end, [this] {
            Clock::time_point next;
            for (CheckQueue::Id id : m_queue->Expire(Now(), next))
                Answer(id, true);
            if (next != kNoDeadline && next != m_expiryAt) {
                m_expiryAt = next;
                At(next, [] {});
            }
        });
    }

private:
    void Answer(CheckQueue::Id id, bool busy)
    {
        const auto found = m_clients.find(id);
        const std::shared_ptr<Client> client = found->second;
        m_clients.erase(found);
        client->answered(id, busy);
    }

    void Dispatch()
    {
        while (m_freeCheckers > 0) {
            Clock::time_point wakeAt;
            const auto next = m_queue->TakeNext(Now(), wakeAt);
            if (!next) {
                if (wakeAt != kNoDeadline)
                    At(wakeAt, [this] { Dispatch(); });
                return;
            }
            --m_freeCheckers;
            const std::shared_ptr<Client> client = m_clients[*next];
            ++client->checked;
            client->lastCheck = m_checksBegun++;
            At(Now() + client->check, [this, id = *next, outcome = client->outcome] {
                m_queue->Finish(id, outcome, Now());
                ++m_freeCheckers;
                Answer(id, false);
                Dispatch();
            });
        }
    }

    std::optional<CheckQueue> m_queue;
    std::mt19937_64 m_clientDraw;
    IpcTesting::SimulatedEvents m_events{kStart};
    Clock::time_point m_expiryAt{};
    int m_freeCheckers = kCheckers;
    uint64_t m_checksBegun = 0;
    std::map<CheckQueue::Id, std::shared_ptr<Simulation::Client>> m_clients;
    std::vector<std::shared_ptr<Client>> m_everyClient;
};

// A user inside a flooded network gets in within this, retries included: her Hello, once it saw
// maxQueued / 4 checks begin, goes every other check, the oldest first.
constexpr Clock::duration kInsideBound = 10s;
// A user of her /16 under a slow flood over its every /24 gets in within this, retries included, in each of
// kSlash16Seeds runs: the flood's Hellos and hers are alike, so it is drawn, not held by a rule.
constexpr Clock::duration kSlash16Bound = 25s;
constexpr uint64_t kSlash16Seeds = 10;

// A flood: `connections` clients each sending the next Hello a round trip after the answer to its last, or
// Hellos at a steady `perSecond` whatever their answers; Hello k comes from origin(k) claiming name(k).
struct Flood
{
    const char* what;
    int connections = 0;
    int perSecond = 0;
    std::function<CheckOrigin(uint64_t)> origin;
    std::function<std::string(uint64_t)> name = MadeUpName;
    Outcome outcome = Outcome::Failed;
    Clock::duration check = Simulation::kCheck;
    Clock::duration warmUp = 30s; // before the first user comes
};

std::shared_ptr<Simulation::Client> StartFlood(Simulation& simulation, const Flood& flood, Clock::time_point end)
{
    auto sent = std::make_shared<uint64_t>(0);
    const std::shared_ptr<Simulation::Client> client = simulation.NewClient(flood.outcome);
    client->check = flood.check;
    auto send = std::make_shared<std::function<void()>>();
    *send = [&simulation, &flood, sent, client] {
        const uint64_t k = (*sent)++;
        simulation.Send(flood.origin(k), flood.name(k), client);
    };
    if (flood.connections > 0) {
        client->answered = [&simulation, send, end](CheckQueue::Id, bool) {
            if (simulation.Now() < end)
                simulation.At(simulation.Now() + Simulation::kRoundTrip, [send] { (*send)(); });
        };
        for (int i = 0; i < flood.connections; ++i)
            simulation.At(kStart + std::chrono::milliseconds(i), [send] { (*send)(); });
    } else {
        client->answered = [](CheckQueue::Id, bool) {};
        const Clock::duration every = std::chrono::microseconds(1000000 / flood.perSecond);
        auto tick = std::make_shared<std::function<void()>>();
        // The event that runs it holds it.
        *tick = [&simulation, send, self = std::weak_ptr(tick), every, end] {
            (*send)();
            if (simulation.Now() + every < end)
                simulation.At(simulation.Now() + every, [tick = self.lock()] { (*tick)(); });
        };
        simulation.At(kStart, [tick] { (*tick)(); });
    }
    return client;
}

// A user who logs in right from `origin` at `when` through the tool, which tries again on Busy with its own
// waits for kBusyRetryMilliseconds; receives how long she took to get in (Clock::duration::max(): the tool
// gave up), and in `checksBefore`, when given, the checks of others begun between her first Hello and her
// own check.
std::shared_ptr<Simulation::Client> StartUser(Simulation& simulation, const CheckOrigin& origin,
                                              const std::string& name, Clock::time_point when,
                                              std::vector<Clock::duration>& took,
                                              std::vector<uint64_t>* checksBefore = nullptr)
{
    const std::shared_ptr<Simulation::Client> client = simulation.NewClient(Outcome::Passed);
    const size_t index = took.size();
    took.push_back(Clock::duration::max());
    if (checksBefore)
        checksBefore->push_back(UINT64_MAX);
    struct Run
    {
        int delay = 0;           // the tool's last wait, in full (ms)
        uint64_t firstCheck = 0; // the checks begun before her first Hello
    };
    auto run = std::make_shared<Run>();
    const auto send = [&simulation, origin, name, client] { simulation.Send(origin, name, client); };
    client->answered = [&simulation, &took, checksBefore, when, index, client, run, send](CheckQueue::Id, bool busy) {
        if (!busy) {
            took[index] = simulation.Now() - when;
            if (checksBefore)
                (*checksBefore)[index] = client->lastCheck - run->firstCheck;
            return;
        }
        const Clock::duration tried = simulation.Now() - when;
        if (tried >= std::chrono::milliseconds(Ipc::kBusyRetryMilliseconds))
            return; // "The service is busy; try again later."
        const Clock::duration wait = std::min<Clock::duration>(
            simulation.ToolsWait(run->delay), std::chrono::milliseconds(Ipc::kBusyRetryMilliseconds) - tried);
        simulation.At(simulation.Now() + wait, send);
    };
    simulation.At(when, [&simulation, run, send] {
        run->firstCheck = simulation.ChecksBegun();
        send();
    });
    return client;
}

std::string V4(uint64_t n)
{
    return "10.231." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

std::string V4Network(uint64_t n)
{
    return "10.231." + std::to_string(n / 256 % 256) + ".0/24";
}

std::string V6Slash64(uint64_t n)
{
    char text[64];
    std::snprintf(text, sizeof text, "fd4f:5046:1:%llx::/64", static_cast<unsigned long long>(n % 65536));
    return text;
}

TEST(CheckQueueFloods, NoFloodKeepsOutAUserFromElsewhereOrFromThisHost)
{
    const std::vector<Flood> floods = {
        {"one account over many loopback addresses, ever-new names", 128, 0, [](uint64_t) { return Account(65534); }},
        {"orphans: Hellos whose peer closed at once, no account known", 64, 0,
         [](uint64_t) {
             return CheckOrigin{"this host uid ?", "this host uid ?", true};
         },
         MadeUpName, Outcome::Unchecked, 1ms},
        {"20,000 addresses of one /16, ever-new names", 128, 0,
         [](uint64_t k) {
             return CheckOrigin{V4Network(k % 20000), V4(k % 20000)};
         }},
        {"20,000 addresses of one /16 over its 256 /24s in turn, checks of 330 ms, the first user 5 s in", 128, 0,
         [](uint64_t k) {
             const uint64_t n = k % 20000;
             const std::string network = "10.231." + std::to_string(n % 256) + ".";
             return CheckOrigin{network + "0/24", network + std::to_string(n / 256)};
         },
         MadeUpName, Outcome::Failed, 330ms, 5s},
        {"65,536 /64s of one /48, ever-new names", 128, 0,
         [](uint64_t k) {
             return CheckOrigin{"fd4f:5046:1::/48", V6Slash64(k)};
         }},
        {"her own name from 64 networks", 64, 0,
         [](uint64_t k) {
             const std::string network = "10.7." + std::to_string(k % 64) + ".";
             return CheckOrigin{network + "0/24", network + "1"};
         },
         [](uint64_t) { return std::string("alice"); }},
        {"a slow flood: 130 a second, 8,000 addresses of one account each once a minute", 0, 130,
         [](uint64_t) { return Account(65534); }},
        {"a slow flood: 130 a second, 8,000 addresses of one far network each once a minute", 0, 130,
         [](uint64_t k) {
             return CheckOrigin{V4Network(k % 8000), V4(k % 8000)};
         }},
    };
    // The orphan flood comes with 8 connections of wrong passwords from another account.
    const Flood waitingWrongPasswords{"8 wrong passwords of another account", 8, 0,
                                      [](uint64_t) { return Account(65534); },
                                      [](uint64_t) { return std::string("bob"); }};
    const std::vector<std::pair<const char*, CheckOrigin>> users = {
        {"from elsewhere", {"192.0.2.0/24", "192.0.2.7"}},
        {"from this host", Account(1000)},
    };
    for (const Flood& flood : floods) {
        const Clock::duration warmUp = flood.warmUp;
        for (const auto& [where, origin] : users) {
            Simulation simulation(11);
            const Clock::time_point end = kStart + warmUp + 55s;
            StartFlood(simulation, flood, end);
            if (flood.outcome == Outcome::Unchecked)
                StartFlood(simulation, waitingWrongPasswords, end);
            std::vector<Clock::duration> took;
            for (int user = 0; user < 10; ++user)
                StartUser(simulation, origin, flood.name(0) == "alice" ? "alice" : "user-" + std::to_string(user),
                          kStart + warmUp + user * 5s, took);
            simulation.RunUntil(end + 30s);
            for (size_t user = 0; user < took.size(); ++user)
                EXPECT_LT(took[user], 4s) << flood.what << ", user " << user << " " << where;
        }
    }
}

TEST(CheckQueueFloods, GuessesAtANameStaySlowWhileOtherNamesFailAndNewOnesCome)
{
    // The guesser keeps `others` names failing and sends a new name after each guess at alice, from 1 or
    // 2,048 sources; checks take 10 ms. The penalty's schedule allows about 25 guesses in the first minute
    // and one each 3 s after.
    for (const int sources : {1, 2048}) {
        for (const int others : {0, 1023, 100000}) {
            CheckQueue queue(Seeded());
            Clock::time_point now = kStart;
            std::vector<std::string> names;
            for (int i = 0; i < others; ++i)
                names.push_back("other-" + std::to_string(i));
            FailEachNameTwice(queue, names, now);
            now += 3s;
            const Clock::time_point begin = now;
            std::vector<int> perMinute(3, 0);
            uint64_t sent = 0, fresh = 0;
            CheckQueue::Id alice = 0; // none waiting: ids start at 1
            Clock::time_point refreshAt = begin + 60s;
            while (now < begin + 180s) {
                std::optional<CheckQueue::Id> pushedOut; // fillers left waiting: the guesser's network is quieter
                if (alice == 0) {
                    const int source = static_cast<int>(sent++ % sources);
                    alice = queue.Add(Far(100 + source / 256, source % 256), "alice", now, pushedOut);
                    ASSERT_NE(pushedOut, alice);
                }
                Clock::time_point wakeAt;
                const auto next = queue.TakeNext(now, wakeAt);
                if (!next) {
                    now = std::max(wakeAt, now + 1ms);
                } else {
                    now += 10ms;
                    queue.Finish(*next, Outcome::Failed, now);
                    if (*next == alice) {
                        ++perMinute[static_cast<size_t>((now - begin) / 60s)];
                        alice = 0;
                        if (now >= refreshAt) { // the fillers fail again, while no guess waits
                            for (const std::string& name : names)
                                FailIfReady(queue, name, now);
                            refreshAt += 60s;
                        }
                        (void)queue.Add(Far(99, 1), "new-" + std::to_string(fresh++), now, pushedOut);
                    }
                }
            }
            const std::string what = std::to_string(sources) + " sources, " + std::to_string(others) + " other names";
            std::cerr << what << ": guesses checked in each minute " << perMinute[0] << ", " << perMinute[1] << ", "
                      << perMinute[2] << "\n";
            EXPECT_LE(perMinute[0], 25) << what;
            for (size_t minute = 1; minute < perMinute.size(); ++minute) {
                EXPECT_LE(perMinute[minute], 21) << what << ", minute " << minute;
                EXPECT_GE(perMinute[minute], 15) << what << ", minute " << minute;
            }
        }
    }
}

// Prints what users of one kind met: how many got in, and the slowest.
void PrintUsers(const std::string& what, const std::vector<Clock::duration>& took)
{
    const auto in = std::count_if(took.begin(), took.end(),
                                  [](Clock::duration d) { return d != Clock::duration::max(); });
    Clock::duration slowest{};
    for (const Clock::duration d : took)
        slowest = d == Clock::duration::max() ? slowest : std::max(slowest, d);
    std::cerr << what << ": " << in << " of " << took.size() << " in, the slowest after "
              << std::chrono::duration<double>(slowest).count() << " s\n";
}

// A flood that shares her own network, beside a steady stream from elsewhere that keeps a quieter network
// waiting all along.
TEST(CheckQueueFloods, AFloodInHerOwnNetworkKeepsOutNoUserWithinTheBound)
{
    const auto herSlash24 = [](uint64_t k) {
        const std::string host = "10.231.5." + std::to_string(100 + k % 100);
        return CheckOrigin{"10.231.5.0/24", host};
    };
    struct Row
    {
        const char* what;
        std::vector<Flood> floods;
        uint64_t mostChecks; // of others begun between a user's first Hello and her check
    };
    // Her Hello is overdue after a quarter of maxQueued checks, then waits for the overdue turns of the
    // sources overdue before her, each one, and the checks under way on the other checkers.
    const uint64_t quarter = CheckQueueOptions().maxQueued / 4;
    const uint64_t underWay = 2 * Simulation::kCheckers;
    const Flood stream{"one address elsewhere", 8, 0, [](uint64_t) {
                           return CheckOrigin{"10.231.7.0/24", "10.231.7.1"};
                       }};
    const auto withChecksOf = [](Flood flood, Clock::duration check) {
        flood.check = check;
        return flood;
    };
    const std::vector<Row> rows = {
        {"128 connections from 100 other hosts of her /24, 8 from one address elsewhere",
         {{"her /24", 128, 0, herSlash24}, stream},
         quarter + 2 * CheckQueueOptions().maxQueued},
        {"128 connections from one other host of her /24, 8 from one address elsewhere, checks of 330 ms",
         {{.what = "one host of her /24",
           .connections = 128,
           .origin =
               [](uint64_t) {
                   return CheckOrigin{"10.231.5.0/24", "10.231.5.100"};
               },
           .check = 330ms},
          withChecksOf(stream, 330ms)},
         quarter + 2 + underWay},
    };
    const CheckOrigin her{"10.231.5.0/24", "10.231.5.200"};
    for (const Row& row : rows) {
        for (const uint64_t seed : {11, 12, 13}) {
            Simulation simulation(seed);
            const Clock::time_point end = kStart + 30s + 55s;
            for (const Flood& flood : row.floods)
                StartFlood(simulation, flood, end);
            std::vector<Clock::duration> took;
            std::vector<uint64_t> checksBefore;
            for (int user = 0; user < 10; ++user)
                StartUser(simulation, her, "user-" + std::to_string(user), kStart + 30s + user * 5s, took,
                          &checksBefore);
            simulation.RunUntil(end + 30s);
            const Clock::duration slowest = *std::max_element(took.begin(), took.end());
            std::cerr << row.what << ", seed " << seed << ": the slowest user took "
                      << std::chrono::duration<double>(slowest).count() << " s, after "
                      << *std::max_element(checksBefore.begin(), checksBefore.end()) << " checks of others\n";
            for (size_t user = 0; user < took.size(); ++user) {
                EXPECT_LT(took[user], kInsideBound) << row.what << ", seed " << seed << ", user " << user;
                EXPECT_LE(checksBefore[user], row.mostChecks) << row.what << ", seed " << seed << ", user " << user;
            }
        }
    }
}

// Users of her /16 while 20,000 addresses over its every /24 flood: her Hellos look like the flood's, new
// sources of busy networks, and her retries must not make her the one pushed out or served last. Under the
// slow flood each user gets in within kSlash16Bound; under the flood of connections, whose Hellos outnumber
// the checks fifty to one, some get in while it lasts.
TEST(CheckQueueFloods, AFloodOverEveryNetworkOfHerSlash16LetsHerInAsOneOfItsOwn)
{
    const auto overHerSlash16 = [](uint64_t k) {
        const uint64_t n = k % 20000;
        const std::string network = "10.231." + std::to_string(n % 256) + ".";
        return CheckOrigin{network + "0/24", network + std::to_string(n / 256)};
    };
    struct Row
    {
        Flood flood;
        std::optional<Clock::duration> bound; // for each user, else one in before the flood ends
    };
    const std::vector<Row> rows = {
        {{"128 connections from 20,000 addresses over every /24 of her /16", 128, 0, overHerSlash16}, std::nullopt},
        {{"130 a second from 20,000 addresses over every /24 of her /16", 0, 130, overHerSlash16}, kSlash16Bound},
    };
    for (const Row& row : rows) {
        for (uint64_t seed = 11; seed < 11 + kSlash16Seeds; ++seed) {
            Simulation simulation(seed);
            const Clock::time_point end = kStart + 30s + 55s;
            const std::shared_ptr<Simulation::Client> flood = StartFlood(simulation, row.flood, end);
            std::vector<Clock::duration> took;
            std::vector<std::shared_ptr<Simulation::Client>> users;
            for (int user = 0; user < 10; ++user) {
                // Each from an address of her own, in a /24 the flood also comes from.
                const std::string network = "10.231." + std::to_string(5 + 23 * user) + ".";
                users.push_back(StartUser(simulation, {network + "0/24", network + "200"},
                                          "user-" + std::to_string(user), kStart + 30s + user * 5s, took));
            }
            simulation.RunUntil(end);
            uint64_t sent = 0, checked = 0;
            for (const auto& user : users) {
                sent += user->sent;
                checked += user->checked;
            }
            simulation.RunUntil(end + 30s);
            std::cerr << row.flood.what << ", seed " << seed << ": " << checked << " of the users' " << sent
                      << " Hellos checked while it lasted (the flood's "
                      << 100.0 * static_cast<double>(flood->checked) / static_cast<double>(flood->sent) << " %)\n";
            PrintUsers(std::string(row.flood.what) + ", seed " + std::to_string(seed) + ", users of her /16", took);
            if (!row.bound) {
                EXPECT_GT(checked, 0u) << row.flood.what << ", seed " << seed;
            }
            for (size_t user = 0; row.bound && user < took.size(); ++user)
                EXPECT_LT(took[user], *row.bound) << row.flood.what << ", seed " << seed << ", user " << user;
        }
    }
}

TEST(CheckQueueFloods, HerHelloFromWhereHerNamePassedGoesFirstAmongGuessesAtHerNameFromFreshNetworks)
{
    // A guesser sends one Hello of alice a second, each from the next of 512 networks. Alice logged in
    // once before, from the far address she comes back from at 35, 65 and 95 s, or from another one: a far
    // source, which has no turn of its own as this host's accounts have, so that only where her name passed
    // puts her before the guesses.
    for (const bool known : {true, false}) {
        Simulation simulation(11);
        const Flood guesser{"guesses at alice", 0, 1,
                            [](uint64_t k) { return Far(100 + static_cast<int>(k % 512), 1); },
                            [](uint64_t) { return std::string("alice"); }};
        const Clock::time_point end = kStart + 120s;
        std::vector<Clock::duration> before, took;
        const CheckOrigin here = Far(3, 7);
        StartUser(simulation, known ? here : Far(4, 7), "alice", kStart, before);
        simulation.RunUntil(kStart + 1s);
        ASSERT_LT(before[0], 1s);
        StartFlood(simulation, guesser, end);
        for (const auto at : {35s, 65s, 95s})
            StartUser(simulation, here, "alice", kStart + at, took);
        simulation.RunUntil(end + 30s);
        for (size_t login = 0; login < took.size(); ++login) {
            std::cerr << (known ? "from where she passed" : "from where she never passed") << ", login " << login
                      << ": " << std::chrono::duration<double>(took[login]).count() << " s\n";
            if (known) {
                EXPECT_LE(took[login], CheckQueueOptions().maxFailurePenalty + 2 * Simulation::kCheck) << login;
            }
        }
    }
}

TEST(CheckQueueFloods, OneAccountsLoginsTakeOneAccountsShare)
{
    // An account of the attacker's own, logging in right each time, so that its checks pass: from one far
    // address where it passed before, on 12 connections, and a Hello a second from each of 256 far /24s
    // in turn, or 50 a second. Users meanwhile: fresh far users of a quiet /24, alice from where she
    // logged in before, and the tool on this host.
    const CheckOrigin home = Far(9, 1);
    const Flood fromHome{"kay on 12 connections from where it passed",
                         12,
                         0,
                         [home](uint64_t) { return home; },
                         [](uint64_t) { return std::string("kay"); },
                         Outcome::Passed};
    const auto over256 = [](uint64_t k) { return Far(100 + static_cast<int>(k % 256), 1); };
    const std::vector<Flood> elsewhere = {
        {"kay once a second from each of 256 /24s in turn", 0, 1, over256, [](uint64_t) { return std::string("kay"); },
         Outcome::Passed},
        {"kay 50 times a second from each of 256 /24s in turn", 0, 50, over256,
         [](uint64_t) { return std::string("kay"); }, Outcome::Passed},
    };
    for (const Flood& flood : elsewhere) {
        Simulation simulation(11);
        std::vector<Clock::duration> before, far, alice, here;
        StartUser(simulation, Far(3, 7), "alice", kStart, before);
        simulation.RunUntil(kStart + 1s);
        ASSERT_NE(before[0], Clock::duration::max());
        const Clock::time_point end = kStart + 30s + 55s;
        StartFlood(simulation, fromHome, end);
        StartFlood(simulation, flood, end);
        for (int user = 0; user < 10; ++user) {
            const Clock::time_point at = kStart + 30s + user * 5s;
            StartUser(simulation, {"192.0.2.0/24", "192.0.2." + std::to_string(user)}, "far-" + std::to_string(user),
                      at, far);
            StartUser(simulation, Account(1000), "here-" + std::to_string(user), at + 1s, here);
            if (user % 3 == 0)
                StartUser(simulation, Far(3, 7), "alice", at + 2s, alice);
        }
        simulation.RunUntil(end + 30s);
        for (const auto& [who, took] : {std::pair{"fresh far users", &far}, std::pair{"alice", &alice},
                                        std::pair{"the tool on this host", &here}}) {
            PrintUsers(std::string(flood.what) + ", " + who, *took);
            for (size_t user = 0; user < took->size(); ++user)
                EXPECT_LT((*took)[user], 10s) << flood.what << ", " << who << " " << user;
        }
    }
}

TEST(CheckQueueFloods, AFloodFromMoreNetworksThanTheRecordsIsOneFlowWithinItsAllocation)
{
    // Ever-new names on 128 connections, each Hello from the next of 65,536 far IPv6 /48s: each network
    // is new to the service, as quiet as a user who just came. Of one /32, they weigh as one flow: users of
    // another /32 and of IPv4 go first. Of as many /32s, each is new too: this host's users keep their
    // share; far users are drawn among the flood's Hellos.
    struct Row
    {
        Flood flood;
        std::optional<Clock::duration> farBound;
    };
    const auto slash48 = [](uint64_t k, bool oneSlash32) {
        char network[64];
        std::snprintf(network, sizeof network, oneSlash32 ? "fd4e:0:%llx::/48" : "fd4e:%llx::/48",
                      static_cast<unsigned long long>(k % 65536));
        char allocation[64];
        std::snprintf(allocation, sizeof allocation, "fd4e:%llx::/32",
                      static_cast<unsigned long long>(oneSlash32 ? 0 : k % 65536));
        return CheckOrigin{network, std::string(network) + " host", false, allocation};
    };
    const std::vector<Row> rows = {
        {{"128 connections from 65,536 /48s of one /32", 128, 0, [slash48](uint64_t k) { return slash48(k, true); }},
         10s},
        {{"128 connections from 65,536 /48s of as many /32s", 128, 0,
          [slash48](uint64_t k) { return slash48(k, false); }},
         std::nullopt},
    };
    for (const Row& row : rows) {
        const uint64_t seed = 11;
        Simulation simulation(seed);
        const Clock::time_point end = kStart + 30s + 55s;
        StartFlood(simulation, row.flood, end);
        std::vector<Clock::duration> here, v4, v6, sameSlash32;
        for (int user = 0; user < 10; ++user) {
            const Clock::time_point at = kStart + 30s + user * 5s;
            const std::string number = std::to_string(user);
            StartUser(simulation, Account(1000 + user), "here-" + number, at, here);
            StartUser(simulation, {"192.0.2.0/24", "192.0.2." + number, false, "192.0.0.0/16"}, "far-" + number, at,
                      v4);
            StartUser(simulation, {"fd50:1:1::/48", "fd50:1:1:" + number + "::/64", false, "fd50:1::/32"},
                      "v6-" + number, at, v6);
            StartUser(simulation, {"fd4e:0:ffff::/48", "fd4e:0:ffff:" + number + "::/64", false, "fd4e::/32"},
                      "near-" + number, at, sameSlash32);
        }
        simulation.RunUntil(end + 30s);
        const std::string what = std::string(row.flood.what) + ", seed " + std::to_string(seed);
        PrintUsers(what + ", the tool on this host", here);
        PrintUsers(what + ", fresh far IPv4 users", v4);
        PrintUsers(what + ", fresh far users of another /32", v6);
        PrintUsers(what + ", fresh far users of another /48 of fd4e::/32", sameSlash32);
        for (size_t user = 0; user < here.size(); ++user) {
            EXPECT_LT(here[user], 4s) << what << ", user " << user;
            if (row.farBound) {
                EXPECT_LT(v4[user], *row.farBound) << what << ", IPv4 user " << user;
                EXPECT_LT(v6[user], *row.farBound) << what << ", IPv6 user " << user;
            }
        }
    }
}

} // namespace
