// The gate's places on their own, on a clock of the test's and with seeded
// draws: how likely each connection is to leave when a new one finds every
// place taken (never certain, never the newcomer), what a source's marks
// weigh, a source where a login passed, this host's share, the bounds of the
// records, and idle floods of every shape, at the server's places, played
// against users whose Hello comes at once or late and who try again as the
// tool does.

#include "platform/ipc/gate_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/server.h"
#include "platform/ipc/simulated_events_test_support.h"
#include "platform/ipc/socket_transport.h"

namespace {

using namespace std::chrono_literals;
using Ipc::CheckOrigin;
using Ipc::Clock;
using Ipc::GatePlaces;

const Clock::time_point kStart = Clock::time_point() + 1000h;
constexpr Clock::duration kHalfLife = 60s;

CheckOrigin Far(int network, int host = 1)
{
    const std::string prefix = "10." + std::to_string(network / 256) + "." + std::to_string(network % 256) + ".";
    return {prefix + "0/24", prefix + std::to_string(host)};
}

CheckOrigin Account(int uid)
{
    const std::string key = "this host uid " + std::to_string(uid);
    return {key, key, true};
}

GatePlaces::Id OpenOrFail(GatePlaces& places, const CheckOrigin& origin, Clock::time_point now)
{
    std::optional<GatePlaces::Id> pushedOut;
    const GatePlaces::Id id = places.Open(origin, now, pushedOut);
    EXPECT_FALSE(pushedOut) << origin.source;
    return id;
}

// The connection that opening one from `origin` pushes out.
std::optional<GatePlaces::Id> PushedOutBy(GatePlaces& places, const CheckOrigin& origin, Clock::time_point now)
{
    std::optional<GatePlaces::Id> pushedOut;
    (void)places.Open(origin, now, pushedOut);
    return pushedOut;
}

// How often each connection of `open` (opened in that order, 1 ms apart; the last one: the newcomer)
// left when the newcomer came, over `trials` seeds: shares by index.
std::vector<double> SharesPushedOut(size_t placeCount, const std::vector<CheckOrigin>& open,
                                    const std::function<void(GatePlaces&, Clock::time_point)>& before = {},
                                    int trials = 2000)
{
    std::vector<double> shares(open.size(), 0);
    for (int seed = 1; seed <= trials; ++seed) {
        GatePlaces places(placeCount, kHalfLife, static_cast<uint64_t>(seed));
        Clock::time_point now = kStart;
        if (before)
            before(places, now);
        now += 1s;
        std::vector<GatePlaces::Id> ids;
        std::optional<GatePlaces::Id> pushedOut;
        for (size_t i = 0; i < open.size(); ++i) {
            ids.push_back(places.Open(open[i], now, pushedOut));
            EXPECT_EQ(pushedOut.has_value(), i + 1 == open.size()) << i;
            now += 1ms;
        }
        for (size_t i = 0; pushedOut && i < ids.size(); ++i)
            shares[i] += ids[i] == *pushedOut ? 1.0 / trials : 0;
    }
    return shares;
}

TEST(GatePlaces, OfFourDrawnTheHeaviestLeavesNeverTheNewcomerNorThisHostsWhileAFarOneMay)
{
    // 8 places, 6 of them for far connections. Which one leaves is drawn: the heaviest (by its source, then
    // its network, then far before this host's, then the oldest) of four drawn at random, fewer than may
    // leave, so that none is certain to. `likeliest` leaves most often, in a share of the trials within
    // [low, high]; those of `never`, nor the newcomer, never.
    struct Case
    {
        const char* what;
        std::vector<CheckOrigin> open; // oldest first; the last one is the newcomer
        size_t likeliest;
        double low, high;
        std::vector<size_t> never;
    };
    const std::vector<Case> cases = {
        {"far networks one each: the oldest likeliest, the two youngest never",
         {Far(1), Far(2), Far(3), Far(4), Far(5), Far(6), Far(7)},
         0,
         0.6,
         0.75,
         {4, 5}},
        {"the same from as many networks of one /16 and from IPv6",
         {Far(300),
          {"2001:db8:1::/48", "2001:db8:1:1::/64"},
          Far(2),
          Far(3),
          Far(4),
          Far(5),
          {"2001:db8:2::/48", "2001:db8:2:1::/64"}},
         0,
         0.6,
         0.75,
         {4, 5}},
        {"this host's connections oldest: a far one leaves",
         {Account(0), Account(1000), Far(1), Far(2), Far(3), Far(4), Far(5), Far(6), Account(1001)},
         2,
         0.4,
         0.75,
         {0, 1}},
        {"a network holding two: its older one likeliest, not certain",
         {Far(1), Far(2), Far(3), Far(4), Far(5), Far(6, 1), Far(6, 2)},
         5,
         0.6,
         0.75,
         {}},
        {"a source holding two of its network's three: that source's older one",
         {Far(1), Far(5, 1), Far(5, 2), Far(5, 2), Far(2), Far(3), Far(4)},
         2,
         0.6,
         0.75,
         {}},
    };
    for (const Case& test : cases) {
        const std::vector<double> shares = SharesPushedOut(8, test.open);
        const auto likeliest = std::max_element(shares.begin(), shares.end()) - shares.begin();
        EXPECT_EQ(static_cast<size_t>(likeliest), test.likeliest) << test.what;
        EXPECT_GE(shares[test.likeliest], test.low) << test.what;
        EXPECT_LE(shares[test.likeliest], test.high) << test.what;
        EXPECT_EQ(shares.back(), 0) << test.what << ": the newcomer";
        for (const size_t never : test.never)
            EXPECT_EQ(shares[never], 0) << test.what << ": " << never;
    }
}

TEST(GatePlaces, MarksOfItsOwnSourceMakeAConnectionLikelierToLeaveNeverCertainUntilTheyFade)
{
    // Source 10.0.9.1 opened connections that ended without a Hello (pushed out, or past their deadline),
    // then one more, the youngest of 6 far ones: while its marks weigh half of one or more, it leaves when
    // drawn (about two trials of three), else never (the youngest of equals). Marks of another source of its
    // network (a neighbour's connection that ended without a byte) count for nothing.
    struct Case
    {
        CheckOrigin marked;
        int dropped;
        Clock::duration later;
        bool likelier;
    };
    const std::vector<Case> cases = {
        {Far(9), 1, 1ms, true},
        {Far(9), 1, kHalfLife - 2s, true},
        {Far(9), 1, kHalfLife, false},
        {Far(9), 2, 2 * kHalfLife - 2s, true},
        {Far(9), 2, 2 * kHalfLife, false},
        {Far(9, 2), 1, 1ms, false},
        {Far(9, 2), 20, 1ms, false},
    };
    for (const Case& test : cases) {
        const auto marks = [&test](GatePlaces& places, Clock::time_point now) {
            for (int dropped = 0; dropped < test.dropped; ++dropped)
                places.Dropped(OpenOrFail(places, test.marked, now), now);
        };
        const std::vector<double> shares = SharesPushedOut(
            8, {Far(1), Far(2), Far(3), Far(4), Far(5), Far(9), Far(10)},
            [&](GatePlaces& places, Clock::time_point now) { marks(places, now - test.later); });
        const std::string what = test.marked.source + " dropped " + std::to_string(test.dropped) + ", " +
            std::to_string(std::chrono::duration<double>(test.later).count()) + " s before";
        if (test.likelier) {
            EXPECT_GE(shares[5], 0.6) << what;
            EXPECT_LE(shares[5], 0.75) << what;
        } else {
            EXPECT_EQ(shares[5], 0) << what;
        }
    }
    // A Hello that came leaves no mark.
    const std::vector<double> shares = SharesPushedOut(8, {Far(1), Far(2), Far(3), Far(4), Far(5), Far(9), Far(10)},
                                                       [](GatePlaces& places, Clock::time_point now) {
                                                           for (int arrived = 0; arrived < 5; ++arrived)
                                                               places.Arrived(OpenOrFail(places, Far(9), now), now);
                                                       });
    EXPECT_EQ(shares[5], 0);
}

TEST(GatePlaces, AUserWhoSharesAFloodsNetworkDoesNotPayForItsSources)
{
    // Flooding hosts of networks 1 to 5 each ended connections without a Hello, network 1's most, and hold
    // one place each but network 1's, which is between two. A user of network 1 waits for her Hello: the
    // flood's hosts pay, whichever network weighs most, and never she.
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        GatePlaces places(8, kHalfLife, seed);
        Clock::time_point now = kStart;
        for (int network = 1; network <= 5; ++network) {
            for (int dropped = 0; dropped < (network == 1 ? 6 : 3); ++dropped)
                places.Dropped(OpenOrFail(places, Far(network, 1), now), now);
        }
        now += 1s;
        const GatePlaces::Id hers = OpenOrFail(places, Far(1, 50), now);
        for (int network = 2; network <= 5; ++network)
            (void)OpenOrFail(places, Far(network, 1), now);
        (void)OpenOrFail(places, Far(7), now);
        for (int renewal = 0; renewal < 40; ++renewal) {
            const auto pushedOut = PushedOutBy(places, Far(2 + renewal % 4, 1), now);
            ASSERT_TRUE(pushedOut);
            ASSERT_NE(*pushedOut, hers) << "seed " << seed << ", renewal " << renewal;
            now += 100ms;
        }
    }
}

TEST(GatePlaces, ASourceWhereALoginPassedKeepsItsPlacesUpToTwoWhileAnyOtherMayLeave)
{
    // Her address, where a login passed, ended two connections without a Hello lately and holds one or two
    // places now: newer far ones of never-seen networks push out each other, never hers. Holding three, or
    // once her pass is past its life, she is but the heaviest.
    struct Case
    {
        const char* what;
        int hers;
        Clock::duration passedAgo;
        bool spared;
    };
    const std::vector<Case> cases = {
        {"one place, passed a minute ago", 1, 1min, true},
        {"two places", 2, 1min, true},
        {"one place, passed 27 days ago", 1, 24h * 27, true},
        {"three places", 3, 1min, false},
        {"one place, passed past the life of a pass", 1, Ipc::kHistoryLife + 1min, false},
    };
    for (const Case& test : cases) {
        int pushedOutHers = 0;
        for (uint64_t seed = 1; seed <= 100; ++seed) {
            GatePlaces places(8, kHalfLife, seed);
            const Clock::time_point now = kStart + Ipc::kHistoryLife + 1h;
            places.Passed("alice", Far(40).source, now - test.passedAgo);
            for (int dropped = 0; dropped < 2; ++dropped)
                places.Dropped(OpenOrFail(places, Far(40), now), now);
            std::vector<GatePlaces::Id> hers;
            for (int i = 0; i < test.hers; ++i)
                hers.push_back(OpenOrFail(places, Far(40), now));
            for (int network = 0; network < 20; ++network) {
                std::optional<GatePlaces::Id> pushedOut;
                (void)places.Open(Far(100 + network), now, pushedOut);
                pushedOutHers += pushedOut && std::count(hers.begin(), hers.end(), *pushedOut) > 0 ? 1 : 0;
            }
        }
        if (test.spared)
            EXPECT_EQ(pushedOutHers, 0) << test.what;
        else
            EXPECT_GT(pushedOutHers, 0) << test.what;
    }
}

TEST(GatePlaces, WhenAllButOneThatMayLeaveAreOfSourcesWhereALoginPassedThatOneLeaves)
{
    // Five far sources where a login passed hold five of the six far places, a never-seen one the sixth:
    // a newcomer pushes out the never-seen one, whatever the draw.
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        GatePlaces places(8, kHalfLife, seed);
        std::vector<GatePlaces::Id> passed;
        for (int network = 1; network <= 5; ++network) {
            places.Passed("user" + std::to_string(network), Far(network).source, kStart);
            passed.push_back(OpenOrFail(places, Far(network), kStart));
        }
        const GatePlaces::Id neverSeen = OpenOrFail(places, Far(6), kStart);
        EXPECT_EQ(PushedOutBy(places, Far(7), kStart), neverSeen) << "seed " << seed;
    }
}

// The n-th /64 of one far IPv6 /48, as one host may hold them all.
CheckOrigin SlashSixtyFourOfOneNetwork(int n)
{
    char source[64];
    std::snprintf(source, sizeof source, "2001:db8:77:%x::/64", static_cast<unsigned>(n));
    return {"2001:db8:77::/48", source};
}

TEST(GatePlaces, AnAccountKeepsPlacesAtItsLatestFewSourcesOnlyAndNeverPushesOutAnothers)
{
    // Alice was let in from her address; mallory, with an account of her own, from 7,000 /64s of one /48,
    // one after the other. Only mallory's latest few keep places, two each at most, and alice's stays known.
    GatePlaces places(8192, kHalfLife, 1);
    Clock::time_point now = kStart;
    places.Passed("alice", Far(41000, 9).source, now);
    for (int n = 0; n < 7000; ++n)
        places.Passed("mallory", SlashSixtyFourOfOneNetwork(n).source, now += 300us);
    EXPECT_EQ(places.KnownSourceCount(), 1 + Ipc::kKnownSourcesPerAccount);
    std::optional<GatePlaces::Id> pushedOut;
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 7000; ++n)
            (void)places.Open(SlashSixtyFourOfOneNetwork(n), now, pushedOut);
    }
    EXPECT_EQ(places.SparedCount(), Ipc::kKnownSourcesPerAccount * Ipc::kSparedPlaces);
    // Hers keep their places while 7,000 more far ones come, and a third of hers is but one of the others.
    const GatePlaces::Id first = places.Open(Far(41000, 9), now, pushedOut);
    const GatePlaces::Id second = places.Open(Far(41000, 9), now, pushedOut);
    const GatePlaces::Id third = places.Open(Far(41000, 9), now, pushedOut);
    EXPECT_EQ(places.SparedCount(), (Ipc::kKnownSourcesPerAccount + 1) * Ipc::kSparedPlaces);
    bool thirdOut = false;
    for (int n = 0; n < 7000; ++n) {
        (void)places.Open(Far(n), now, pushedOut);
        ASSERT_TRUE(pushedOut);
        ASSERT_NE(*pushedOut, first);
        ASSERT_NE(*pushedOut, second);
        thirdOut = thirdOut || *pushedOut == third;
    }
    EXPECT_TRUE(thirdOut);
    // Her latest few sources, when she moves on: the oldest of them keeps places no longer.
    for (int n = 1; n <= static_cast<int>(Ipc::kKnownSourcesPerAccount); ++n)
        places.Passed("alice", Far(42000 + n).source, now);
    EXPECT_EQ(places.SparedCount(), Ipc::kKnownSourcesPerAccount * Ipc::kSparedPlaces);
    bool firstOut = false;
    for (int n = 0; n < 7000 && !firstOut; ++n)
        firstOut = PushedOutBy(places, Far(10000 + n), now) == first;
    EXPECT_TRUE(firstOut);
    EXPECT_LE(places.KnownSourceCount(), 2 * Ipc::kKnownSourcesPerAccount);
}

TEST(GatePlaces, KnownAccountsStayBoundedTheOldestLatestLoginGoingFirst)
{
    GatePlaces places(64, kHalfLife, 1);
    Clock::time_point now = kStart;
    places.Passed("alice", Far(41000, 9).source, now);
    for (size_t account = 0; account < Ipc::kMaxKnownAccounts; ++account) {
        places.Passed("user" + std::to_string(account), Far(static_cast<int>(account)).source, now += 1ms);
        places.Passed("alice", Far(41000, 9).source, now); // she comes back now and then, and stays
    }
    places.Passed("mallory", Far(50000).source, now += 1ms);
    EXPECT_LE(places.KnownSourceCount(), Ipc::kMaxKnownAccounts);
    for (int i = 0; i < 2; ++i)
        (void)OpenOrFail(places, Far(41000, 9), now);
    EXPECT_EQ(places.SparedCount(), 2u); // hers
    // user0 went, whose latest login was the oldest; user2 stays.
    (void)OpenOrFail(places, Far(0), now);
    EXPECT_EQ(places.SparedCount(), 2u);
    (void)OpenOrFail(places, Far(2), now);
    EXPECT_EQ(places.SparedCount(), 3u);
}

TEST(GatePlaces, FarConnectionsHoldAtMostThreeQuartersOfThePlacesThisHostTheRest)
{
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        GatePlaces places(8, kHalfLife, seed);
        std::vector<GatePlaces::Id> far;
        for (int network = 1; network <= 6; ++network)
            far.push_back(OpenOrFail(places, Far(network), kStart));
        // A seventh far one takes a far one's place.
        std::optional<GatePlaces::Id> pushedOut;
        far.push_back(places.Open(Far(7), kStart, pushedOut));
        ASSERT_TRUE(pushedOut);
        ASSERT_EQ(std::count(far.begin(), far.end() - 1, *pushedOut), 1);
        far.erase(std::find(far.begin(), far.end(), *pushedOut));
        // This host's take the other two, even past far ones that waited longer.
        (void)OpenOrFail(places, Account(1000), kStart);
        (void)OpenOrFail(places, Account(1001), kStart);
        EXPECT_EQ(places.Size(), 8u);
        // Past every place: a far one leaves before this host's, whatever came first.
        (void)places.Open(Account(1002), kStart, pushedOut);
        ASSERT_TRUE(pushedOut);
        EXPECT_EQ(std::count(far.begin(), far.end(), *pushedOut), 1) << "seed " << seed;
        EXPECT_EQ(places.Size(), 8u);
    }
    // An account of this host that opens more outweighs the rest: its own older one leaves when drawn.
    std::vector<double> shares = SharesPushedOut(
        8, {Far(1), Far(2), Far(3), Far(4), Far(5), Far(6), Account(1000), Account(1001), Account(1000)});
    EXPECT_GE(shares[6], 0.4);
    EXPECT_LE(shares[6], 0.7);
    EXPECT_EQ(shares[7], 0);
    // With no newcomer (no descriptor left): by the same rule, none when none waits.
    GatePlaces empty(8, kHalfLife, 1);
    EXPECT_EQ(empty.PushOut(kStart), std::nullopt);
    const GatePlaces::Id only = OpenOrFail(empty, Account(0), kStart);
    EXPECT_EQ(empty.PushOut(kStart), only);
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(GatePlaces, RecordsStayBoundedWhateverComes)
{
    GatePlaces places(256, kHalfLife, 1);
    Clock::time_point now = kStart;
    for (int network = 0; network < 40000; ++network, now += 1ms) {
        places.Dropped(OpenOrFail(places, Far(network), now), now);
        places.Passed("user" + std::to_string(network % 5000), Far(network).source, now);
    }
    EXPECT_LE(places.NetworkRecordCount(), Ipc::kMaxGateRecords);
    EXPECT_LE(places.SourceRecordCount(), Ipc::kMaxGateRecords);
    EXPECT_LE(places.KnownSourceCount(), Ipc::kMaxKnownAccounts * Ipc::kKnownSourcesPerAccount);
    EXPECT_GT(places.NetworkRecordCount(), Ipc::kMaxGateRecords / 2);
    EXPECT_EQ(places.Size(), 0u);
    // Once faded, they go first.
    now += 8 * kHalfLife;
    for (int network = 0; network < 2000; ++network)
        places.Dropped(OpenOrFail(places, Far(50000 + network), now), now);
    EXPECT_LE(places.NetworkRecordCount(), 2000u);
}

// Connections of idle floods and of users on a clock of the test's: each opens, and after its delay sends
// its Hello (arrives), or closes without one, or neither and ends at its deadline, as the server's gate does.
class GateSimulation
{
public:
    static constexpr Clock::duration kDeadline = 5s; // the server's handshakeMilliseconds

    // The server's places, or `places`.
    explicit GateSimulation(uint64_t seed, size_t places = Ipc::ServerOptions{}.maxPendingConnections)
        : m_places(places, kHalfLife, seed), m_farPlaces(places - places / 4)
    {
    }

    Clock::time_point Now() const { return m_events.Now(); }
    GatePlaces& Places() { return m_places; }
    // Connections pushed out so far: the places were full that often.
    uint64_t PushedOut() const { return m_pushedOut; }
    // Tries of far users' logins that found a far place free.
    uint64_t UsersFoundRoom() const { return m_usersFoundRoom; }

    // From now on, whenever a far place is given back (its connection let go at its deadline, closed, or
    // its Hello came) while fewer than the far places are held, an idle connection of a far /48 never
    // seen takes it at that very moment, before anything else happens: the far places stay full once full.
    void KeepFarPlacesFull() { m_keepFull = true; }

    // Opens a connection from `origin`; `hello` after it (none: never), or `close` after it without a byte;
    // `answered` hears whether it got in (its Hello came before it was let go). Returns whether it found
    // every place of its kind taken (one was pushed out, perhaps itself).
    bool Open(const CheckOrigin& origin, std::optional<Clock::duration> hello, std::function<void(bool)> answered,
              std::optional<Clock::duration> close = std::nullopt)
    {
        std::optional<GatePlaces::Id> pushedOut;
        const GatePlaces::Id id = m_places.Open(origin, Now(), pushedOut);
        m_open[id] = {std::move(answered), !origin.thisHost};
        m_far += origin.thisHost ? 0 : 1;
        if (pushedOut) {
            ++m_pushedOut;
            End(*pushedOut, false, false);
        }
        if (hello) {
            At(Now() + *hello, [this, id] {
                if (m_open.count(id) > 0) {
                    m_places.Arrived(id, Now());
                    End(id, true, true);
                }
            });
        }
        At(Now() + std::min(close.value_or(kDeadline), kDeadline), [this, id] {
            if (m_open.count(id) > 0) {
                m_places.Dropped(id, Now());
                End(id, false, true);
            }
        });
        return pushedOut.has_value();
    }

    // A user's login as the tool makes it: on Busy, tried again after the tool's shortest waits, until 20 s
    // after the first try; `hello(t)`: when the Hello of try t (from 0) comes, none: never. `in` hears
    // the time from the first try to her Welcome.
    void LogIn(const CheckOrigin& origin, std::function<std::optional<Clock::duration>(int)> hello,
               std::function<void(Clock::duration)> in)
    {
        auto login = std::make_shared<std::function<void(int, int)>>();
        const Clock::time_point first = Now();
        *login = [this, origin, hello, in, first, self = std::weak_ptr(login)](int tried, int delay) {
            const bool full = Open(
                origin, hello(tried), [this, in, first, tried, delay, again = self.lock()](bool got) {
                    if (got)
                        return in(Now() - first);
                    if (Now() - first >= std::chrono::milliseconds(Ipc::kBusyRetryMilliseconds))
                        return;
                    At(Now() + std::chrono::milliseconds(delay / 2), [again, tried, delay] {
                        (*again)(tried + 1, Ipc::NextBusyRetryDelay(delay, Ipc::kMaxBusyRetryDelayMilliseconds));
                    });
                });
            m_usersFoundRoom += !full && !origin.thisHost ? 1 : 0;
        };
        (*login)(0, Ipc::kFirstBusyRetryDelayMilliseconds);
    }

    void At(Clock::time_point when, std::function<void()> event) { m_events.At(when, std::move(event)); }

    void RunUntil(Clock::time_point end) { m_events.RunUntil(end); }

private:
    struct Held
    {
        std::function<void(bool)> answered;
        bool far = false;
    };

    // `givenBack`: its place is free now (it was not pushed out for a newcomer).
    void End(GatePlaces::Id id, bool in, bool givenBack)
    {
        const auto found = m_open.find(id);
        const std::function<void(bool)> answered = std::move(found->second.answered);
        const bool far = found->second.far;
        m_open.erase(found);
        m_far -= far ? 1 : 0;
        if (answered)
            answered(in);
        if (m_keepFull && givenBack && far && m_far < m_farPlaces) {
            char network[64];
            std::snprintf(network, sizeof network, "fd4f:3:%x::/48", static_cast<unsigned>(m_refills++ % 65536));
            Open({network, std::string(network).substr(0, std::string(network).size() - 5) + ":1::/64"}, std::nullopt,
                 {});
        }
    }

    GatePlaces m_places;
    size_t m_farPlaces;
    IpcTesting::SimulatedEvents m_events{kStart};
    std::map<GatePlaces::Id, Held> m_open;
    size_t m_far = 0;
    bool m_keepFull = false;
    uint64_t m_refills = 0;
    uint64_t m_pushedOut = 0;
    uint64_t m_usersFoundRoom = 0;
};

// An idle flood of `connections` connections, the i-th opened from `origin(i)` every `every` (spread over
// the first), never sending a Hello, the old one kept until answered, until `end`.
void StartIdleFlood(GateSimulation& simulation, int connections, Clock::duration every,
                    const std::function<CheckOrigin(int)>& origin, Clock::time_point end)
{
    for (int i = 0; i < connections; ++i) {
        auto renew = std::make_shared<std::function<void()>>();
        *renew = [&simulation, i, every, origin, end, self = std::weak_ptr(renew)] {
            simulation.Open(origin(i), std::nullopt, {});
            if (simulation.Now() + every < end)
                simulation.At(simulation.Now() + every, [again = self.lock()] { (*again)(); });
        };
        simulation.At(kStart + every * i / connections, [renew] { (*renew)(); });
    }
}

// Idle connections at `rate` a second from kStart to `end`, the n-th from `origin(n)`.
void StartPacedIdleFlood(GateSimulation& simulation, double rate, const std::function<CheckOrigin(uint64_t)>& origin,
                         Clock::time_point end)
{
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
    uint64_t n = 0;
    for (Clock::time_point at = kStart; at < end; at += every, ++n)
        simulation.At(at, [&simulation, origin, n] { simulation.Open(origin(n), std::nullopt, {}); });
}

// The n-th of 65,536 far IPv6 /48s of one /32, never seen before it.
CheckOrigin EverNewSlash48(uint64_t n)
{
    char network[64];
    std::snprintf(network, sizeof network, "fd4f:1:%x::/48", static_cast<unsigned>(n % 65536));
    return {network, std::string(network).substr(0, std::string(network).size() - 5) + ":1::/64"};
}

TEST(GateFloods, IdleConnectionsOfManyNetworksKeepOutNoUserWhoseHelloComesAtOnceOrLate)
{
    // A gate of 256 places, so that these floods fill it.
    struct Flood
    {
        const char* what;
        int connections;
        Clock::duration every;
        std::function<CheckOrigin(int)> origin;
    };
    const auto eachItsOwn = [](int i) { return Far(i); };
    const std::vector<Flood> floods = {
        {"one idle connection in each of 128 far /24s, each renewed every 2 s", 128, 2s, eachItsOwn},
        {"one idle connection in each of 256 far /24s, each renewed every second", 256, 1s, eachItsOwn},
        {"the same 256 renewed every 100 ms", 256, 100ms, eachItsOwn},
        {"128 from one far /24, each renewed every 2 s", 128, 2s, [](int i) { return Far(3000, 1 + i); }},
    };
    struct User
    {
        const char* what;
        CheckOrigin origin;
        Clock::duration hello;
    };
    const std::vector<User> users = {
        {"a far user whose Hello comes at once", Far(40000), 1ms},
        {"a far user whose Hello comes 300 ms late", Far(40001), 300ms},
        {"the tool on this host", Account(1000), 1ms},
        {"the tool through a tunnel, 300 ms late", Account(1001), 300ms},
    };
    for (const Flood& flood : floods) {
        GateSimulation simulation(1, 256);
        const Clock::time_point end = kStart + 32s;
        StartIdleFlood(simulation, flood.connections, flood.every, flood.origin, end);
        std::map<std::string, int> in;
        for (int round = 0; round < 10; ++round) {
            for (const User& user : users) {
                simulation.At(kStart + 10s + round * 2s, [&simulation, &in, &user] {
                    simulation.Open(user.origin, user.hello, [&in, &user](bool got) { in[user.what] += got ? 1 : 0; });
                });
            }
        }
        simulation.RunUntil(end);
        for (const User& user : users)
            EXPECT_EQ(in[user.what], 10) << flood.what << ": " << user.what;
    }
}

TEST(GateFloods, AgainstConnectionsOfEverNewNetworksALateUserIsNeverCertainToLeaveAndLikelierToStayTheYoungerSheIs)
{
    // Each connection from a network never seen, as from 65,536 IPv6 /48s, in a gate of 256 places (192 far):
    // nothing tells the flood from her but her age, which never makes her certain to leave. Until three
    // younger ones came she cannot (four are drawn, the oldest of equals leaves); as younger ones come she
    // grows likelier to, never certain.
    const size_t farPlaces = 256 - 256 / 4;
    std::map<size_t, int> outBy; // newer ones come: trials she left by then
    const int trials = 400;
    for (int seed = 1; seed <= trials; ++seed) {
        GatePlaces places(256, kHalfLife, static_cast<uint64_t>(seed));
        std::optional<GatePlaces::Id> pushedOut;
        int network = 0;
        for (; network < 1000; ++network)
            (void)places.Open(Far(network), kStart, pushedOut);
        const GatePlaces::Id hers = places.Open(Far(50000), kStart, pushedOut);
        for (size_t newer = 1; newer <= 2 * farPlaces; ++newer) {
            if (PushedOutBy(places, Far(network++), kStart) == hers) {
                for (const size_t by : {size_t{3}, farPlaces / 2, farPlaces, 2 * farPlaces})
                    outBy[by] += newer <= by ? 1 : 0;
                break;
            }
        }
    }
    EXPECT_EQ(outBy[3], 0);
    EXPECT_LE(outBy[farPlaces / 2], trials / 10);
    EXPECT_GT(outBy[farPlaces], 0);
    EXPECT_LT(outBy[farPlaces], trials * 3 / 4);
    EXPECT_LT(outBy[2 * farPlaces], trials);
}

// A row of the front door's floods at the server's places: `users` log in as the tool does under `flood`
// from 10 s on, one of each kind every 2 s, 10 of each; how many of each got in within `within`. Unless the
// flood fills them itself (`fills`), the far places are kept full meanwhile by FillFarPlaces, and the row
// fails when a far user's try found one free; either way it fails when they never were full.
struct Kind
{
    std::string what;
    std::function<CheckOrigin(int i)> origin;
    std::function<std::optional<Clock::duration>(int tried)> hello;
    int count = 10;
};

// The far places full from 4 s on, as a hold by a host of each of 6,400 far /48s (never a user's) keeps
// them: one idle connection each, opened again the moment its deadline lets it go, or a second after it
// was pushed out; and every other far place given back taken at once (KeepFarPlacesFull), so that a user
// never finds one free.
void FillFarPlaces(GateSimulation& simulation)
{
    simulation.KeepFarPlacesFull();
    constexpr int kHosts = 6400;
    for (int i = 0; i < kHosts; ++i) {
        char network[64];
        std::snprintf(network, sizeof network, "fd4f:2:%x::/48", static_cast<unsigned>(i));
        const CheckOrigin origin{network, std::string(network).substr(0, std::string(network).size() - 5) + ":1::/64"};
        auto open = std::make_shared<std::function<void()>>();
        *open = [&simulation, origin, self = std::weak_ptr(open)] {
            const Clock::time_point opened = simulation.Now();
            simulation.Open(origin, std::nullopt, [&simulation, opened, again = self.lock()](bool) {
                if (simulation.Now() >= kStart + 60s)
                    return;
                if (simulation.Now() - opened >= GateSimulation::kDeadline)
                    (*again)(); // at once, before anything else happens
                else
                    simulation.At(simulation.Now() + 1s, [again] { (*again)(); });
            });
        };
        // A microsecond off the users' whole milliseconds, so that none of them comes at the very moment a
        // place is freed, before the hold takes it again.
        simulation.At(kStart + 4s * i / kHosts + 1us, [open] { (*open)(); });
    }
}

std::map<std::string, int> UsersIn(uint64_t seed, const std::function<void(GateSimulation&)>& flood,
                                   const std::vector<Kind>& kinds, Clock::duration within,
                                   const std::function<void(GateSimulation&)>& before = {}, bool fills = false)
{
    GateSimulation simulation(seed);
    if (before)
        before(simulation);
    if (!fills)
        FillFarPlaces(simulation);
    flood(simulation);
    std::map<std::string, int> in;
    for (const Kind& kind : kinds) {
        for (int i = 0; i < kind.count; ++i) {
            simulation.At(kStart + 10s + i * 2s, [&simulation, &in, &kind, i, within] {
                simulation.LogIn(kind.origin(i), kind.hello, [&in, &kind, within](Clock::duration waited) {
                    in[kind.what] += waited <= within ? 1 : 0;
                });
            });
        }
    }
    // Full while the users log in: connections are pushed out then.
    uint64_t pushedOutBefore = 0;
    simulation.At(kStart + 10s, [&] { pushedOutBefore = simulation.PushedOut(); });
    simulation.RunUntil(kStart + 30s);
    EXPECT_GT(simulation.PushedOut(), pushedOutBefore + 1000) << "the places were never full";
    simulation.RunUntil(kStart + 60s);
    if (!fills) {
        EXPECT_EQ(simulation.UsersFoundRoom(), 0u) << "a user's try found a far place free";
    }
    return in;
}

std::function<std::optional<Clock::duration>(int)> HelloAfter(Clock::duration after)
{
    return [after](int) { return std::optional(after); };
}

TEST(GateFloods, OneMarkOnHerNetworkKeepsNoUserOfItOut)
{
    // Idle connections from ever-new far /48s keep the far places as full as they can; one other host of her
    // /24 connects and closes without a byte, once 3 s in, twice a second, or every 10 s. Her /24's users,
    // their Hello at once, 100 ms or 300 ms late: each in within 10 s.
    struct Neighbour
    {
        const char* what;
        Clock::duration every; // from 3 s on; zero: once
    };
    for (const double rate : {40.0, 100.0}) {
        for (const Neighbour neighbour :
             {Neighbour{"once", 0s}, Neighbour{"twice a second", 500ms}, Neighbour{"every 10 s", 10s}}) {
            const auto flood = [rate, neighbour](GateSimulation& simulation) {
                StartPacedIdleFlood(simulation, rate, EverNewSlash48, kStart + 50s);
                for (Clock::time_point at = kStart + 3s; at < kStart + 50s;
                     at += neighbour.every == 0s ? 1h : neighbour.every) {
                    simulation.At(at, [&simulation] { simulation.Open(Far(5, 200), std::nullopt, {}, 1ms); });
                }
            };
            std::vector<Kind> kinds;
            for (const auto& [what, after] :
                 {std::pair{"at once", 1ms}, std::pair{"100 ms late", 100ms}, std::pair{"300 ms late", 300ms}}) {
                const int first = static_cast<int>(kinds.size()) * 20;
                kinds.push_back({what, [first](int i) { return Far(5, 1 + first + i); }, HelloAfter(after)});
            }
            for (uint64_t seed = 1; seed <= 3; ++seed) {
                const std::map<std::string, int> in = UsersIn(seed, flood, kinds, 10s);
                for (const Kind& kind : kinds)
                    EXPECT_EQ(in.count(kind.what) ? in.at(kind.what) : 0, 10)
                        << rate << " a second, the neighbour " << neighbour.what << ", seed " << seed << ": "
                        << kind.what;
            }
        }
    }
}

TEST(GateFloods, HerOwnFirstTryPushedOutOrTooSlowKeepsNoUserOut)
{
    // The same flood at 100 a second; each user's first try sends no Hello in time (she is pushed out or
    // let go at its deadline, answered Busy), then she tries again with the Hello at once: in within 10 s.
    const auto flood = [](GateSimulation& simulation) {
        StartPacedIdleFlood(simulation, 100, EverNewSlash48, kStart + 50s);
    };
    const std::vector<Kind> kinds = {
        {"a slow first try", [](int i) { return Far(5, 1 + i); },
         [](int tried) { return tried == 0 ? std::nullopt : std::optional<Clock::duration>(1ms); }}};
    for (uint64_t seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(UsersIn(seed, flood, kinds, 10s)["a slow first try"], 10) << "seed " << seed;
}

TEST(GateFloods, IdleConnectionsOfEverNewNetworksAt1500ASecondKeepOutNoLateLogin)
{
    // Idle connections, each from a never-seen /48, at 700 and 1,500 a second: every kind in within 10 s,
    // the 300 ms late login and the tunnel included; alice returning from the address where her login
    // passed before the flood, 300 ms late, within 1 s.
    for (const double rate : {700.0, 1500.0}) {
        const auto flood = [rate](GateSimulation& simulation) {
            StartPacedIdleFlood(simulation, rate, EverNewSlash48, kStart + 50s);
        };
        const auto passed = [](GateSimulation& simulation) {
            simulation.Places().Passed("alice", Far(41000, 9).source, kStart);
        };
        const std::vector<Kind> kinds = {
            {"far, at once", [](int i) { return Far(40000, 1 + i); }, HelloAfter(1ms)},
            {"far, 100 ms late", [](int i) { return Far(40001, 1 + i); }, HelloAfter(100ms)},
            {"far, 300 ms late", [](int i) { return Far(40002, 1 + i); }, HelloAfter(300ms)},
            {"the tool here", [](int) { return Account(1000); }, HelloAfter(1ms)},
            {"the tool through a tunnel, 300 ms late", [](int) { return Account(1001); }, HelloAfter(300ms)},
        };
        const std::vector<Kind> alice = {
            {"alice returning, 300 ms late", [](int) { return Far(41000, 9); }, HelloAfter(300ms), 5}};
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            std::map<std::string, int> in = UsersIn(seed, flood, kinds, 10s, passed);
            for (const Kind& kind : kinds)
                EXPECT_EQ(in[kind.what], 10) << rate << " a second, seed " << seed << ": " << kind.what;
            EXPECT_EQ(UsersIn(seed, flood, alice, 1s, passed)["alice returning, 300 ms late"], 5)
                << rate << " a second, seed " << seed;
        }
    }
}

TEST(GateFloods, TwoUsersBehindOneAddressLoggingInAtOnceAreNotPushedOutForSharingIt)
{
    // Idle connections of never-seen far /24s at 300 and 1,000 a second; two users behind one address
    // connect at the same moment, their Hellos at once: 20 of 20 in.
    for (const double rate : {300.0, 1000.0}) {
        const auto flood = [rate](GateSimulation& simulation) {
            StartPacedIdleFlood(
                simulation, rate, [](uint64_t n) { return Far(static_cast<int>(n % 60000)); }, kStart + 50s);
        };
        const std::vector<Kind> kinds = {{"one", [](int) { return Far(62000, 7); }, HelloAfter(2ms)},
                                         {"two", [](int) { return Far(62000, 7); }, HelloAfter(2ms)}};
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            std::map<std::string, int> in = UsersIn(seed, flood, kinds, 20s);
            EXPECT_EQ(in["one"] + in["two"], 20) << rate << " a second, seed " << seed;
        }
    }
}

TEST(GateFloods, SourcesMadeKnownByOneAccountKeepNoLateUserNorAliceReturningOut)
{
    // Mallory, with an account of her own, is let in from each of many sources, one after the other; then
    // each of them holds an idle connection renewed every 4 s, the old one kept until its deadline. Far
    // users whose Hello comes 300 ms late get in within 10 s; alice, let in before from her address,
    // returning 300 ms late, within 1 s.
    struct Hold
    {
        const char* what;
        int passes;
        int held;
        std::function<CheckOrigin(int)> origin;
    };
    const std::vector<Hold> holds = {
        {"6,300 IPv6 /64s of one /48", 6300, 6300, SlashSixtyFourOfOneNetwork},
        {"7,000 IPv6 /64s of one /48", 7000, 7000, SlashSixtyFourOfOneNetwork},
        {"6,300 IPv4 addresses of 25 /24s", 6300, 6300, [](int i) { return Far(7000 + i % 25, 1 + i / 25); }},
        {"6,300 IPv6 /64s after 20,000 passes", 20000, 6300, SlashSixtyFourOfOneNetwork},
    };
    const std::vector<Kind> late = {{"far, 300 ms late", [](int i) { return Far(40002, 1 + i); }, HelloAfter(300ms)}};
    const std::vector<Kind> alice = {
        {"alice returning, 300 ms late", [](int) { return Far(41000, 9); }, HelloAfter(300ms), 5}};
    for (const Hold& hold : holds) {
        const auto passed = [&hold](GateSimulation& simulation) {
            simulation.Places().Passed("alice", Far(41000, 9).source, kStart - 1h);
            for (int n = 0; n < hold.passes; ++n)
                simulation.Places().Passed("mallory", hold.origin(n % 65536).source, kStart);
        };
        const auto flood = [&hold](GateSimulation& simulation) {
            StartIdleFlood(simulation, hold.held, 4s, hold.origin, kStart + 60s);
        };
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            EXPECT_EQ(UsersIn(seed, flood, late, 10s, passed, true)["far, 300 ms late"], 10)
                << hold.what << ", seed " << seed;
            EXPECT_EQ(UsersIn(seed, flood, alice, 1s, passed, true)["alice returning, 300 ms late"], 5)
                << hold.what << ", seed " << seed;
        }
    }
}

} // namespace
