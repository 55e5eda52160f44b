// The gate's places on their own, on a clock of the test's: which connection
// leaves when a new one finds every place taken, what a network pays for
// connections that ended without a Hello, this host's share, the bounds of
// the records, and idle floods of every shape played against users whose
// Hello comes at once or late.

#include "platform/ipc/gate_places.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/simulated_events_test_support.h"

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

TEST(GatePlaces, ATieGoesAgainstTheOldestFarConnectionNeverTheNewcomerNorThisHosts)
{
    // 8 places, 6 of them for far connections.
    struct Case
    {
        const char* what;
        std::vector<CheckOrigin> open; // oldest first
        CheckOrigin newcomer;
        std::optional<size_t> pushedOut; // into `open`; none: the newcomer itself
    };
    const std::vector<Case> cases = {
        {"far networks one each, a far newcomer", {Far(1), Far(2), Far(3), Far(4), Far(5), Far(6)}, Far(7), 0},
        {"the same from as many networks of one /16 and from IPv6",
         {Far(300), {"2001:db8:1::/48", "2001:db8:1:1::/64"}, Far(2), Far(3), Far(4), Far(5)},
         {"2001:db8:2::/48", "2001:db8:2:1::/64"},
         0},
        {"this host's connections oldest: a far one leaves",
         {Account(0), Account(1000), Far(1), Far(2), Far(3), Far(4), Far(5), Far(6)},
         Account(1001),
         2},
        {"a network holding two outweighs: its own oldest, not the newcomer",
         {Far(1), Far(2), Far(3), Far(4), Far(5), Far(6, 1)},
         Far(6, 2),
         5},
        {"its source holding two of its network's three: that source's oldest",
         {Far(1), Far(5, 1), Far(5, 2), Far(5, 2), Far(2), Far(3)},
         Far(4),
         2},
    };
    for (const Case& test : cases) {
        GatePlaces places(8, kHalfLife);
        std::vector<GatePlaces::Id> ids;
        Clock::time_point now = kStart;
        for (const CheckOrigin& origin : test.open) {
            ids.push_back(OpenOrFail(places, origin, now));
            now += 1ms;
        }
        std::optional<GatePlaces::Id> pushedOut;
        const GatePlaces::Id newcomer = places.Open(test.newcomer, now, pushedOut);
        ASSERT_TRUE(pushedOut) << test.what;
        EXPECT_EQ(*pushedOut, test.pushedOut ? ids[*test.pushedOut] : newcomer) << test.what;
    }
}

TEST(GatePlaces, ANetworkPaysForConnectionsThatEndedWithoutAHelloUntilItsMarksFade)
{
    // Network 9 opened connections that ended without a Hello (pushed out, or past their deadline), then
    // one more, the newest of 6: it loses its place, though others waited longer, until its marks faded
    // below half of one.
    struct Case
    {
        int dropped;
        Clock::duration later;
        bool pays;
    };
    const std::vector<Case> cases = {
        {1, 1ms, true},
        {1, 1s, true},
        {1, kHalfLife - 1s, true},
        {1, kHalfLife + 1s, false},
        {2, 2 * kHalfLife - 1s, true},
        {2, 2 * kHalfLife + 1s, false},
    };
    for (const Case& test : cases) {
        GatePlaces places(8, kHalfLife);
        Clock::time_point now = kStart;
        for (int dropped = 0; dropped < test.dropped; ++dropped)
            places.Dropped(OpenOrFail(places, Far(9), now), now);
        now += test.later;
        const GatePlaces::Id oldest = OpenOrFail(places, Far(1), now);
        for (int network = 2; network <= 5; ++network)
            (void)OpenOrFail(places, Far(network), now);
        const GatePlaces::Id marked = OpenOrFail(places, Far(9), now);
        EXPECT_EQ(PushedOutBy(places, Far(10), now + 1ms), test.pays ? marked : oldest)
            << test.dropped << " dropped, " << std::chrono::duration<double>(test.later).count() << " s later";
    }
    // A Hello that came leaves no mark.
    GatePlaces places(8, kHalfLife);
    for (int arrived = 0; arrived < 5; ++arrived)
        places.Arrived(OpenOrFail(places, Far(9), kStart), kStart);
    const GatePlaces::Id oldest = OpenOrFail(places, Far(1), kStart);
    for (int network = 2; network <= 5; ++network)
        (void)OpenOrFail(places, Far(network), kStart);
    (void)OpenOrFail(places, Far(9), kStart);
    EXPECT_EQ(PushedOutBy(places, Far(10), kStart), oldest);
}

TEST(GatePlaces, AUserWhoSharesAFloodsNetworkDoesNotPayForItsSources)
{
    // Flooding hosts of networks 1 to 5 each ended connections without a Hello, network 1's most, and hold
    // one place each but network 1's, which is between two. A user of network 1 waits for her Hello: the
    // flood's hosts pay, whichever network weighs most, and never she.
    GatePlaces places(8, kHalfLife);
    Clock::time_point now = kStart;
    for (int network = 1; network <= 5; ++network) {
        for (int dropped = 0; dropped < (network == 1 ? 6 : 3); ++dropped)
            places.Dropped(OpenOrFail(places, Far(network, 1), now), now);
    }
    now += 1s;
    const GatePlaces::Id hers = OpenOrFail(places, Far(1, 50), now);
    std::vector<GatePlaces::Id> flood;
    for (int network = 2; network <= 5; ++network)
        flood.push_back(OpenOrFail(places, Far(network, 1), now));
    (void)OpenOrFail(places, Far(7), now);
    for (int renewal = 0; renewal < 40; ++renewal) {
        const auto pushedOut = PushedOutBy(places, Far(2 + renewal % 4, 1), now);
        ASSERT_TRUE(pushedOut);
        EXPECT_NE(*pushedOut, hers) << renewal;
        now += 100ms;
    }
}

TEST(GatePlaces, FarConnectionsHoldAtMostThreeQuartersOfThePlacesThisHostTheRest)
{
    GatePlaces places(8, kHalfLife);
    std::vector<GatePlaces::Id> far;
    for (int network = 1; network <= 6; ++network)
        far.push_back(OpenOrFail(places, Far(network), kStart));
    // A seventh far one takes a far one's place.
    EXPECT_EQ(PushedOutBy(places, Far(7), kStart), far[0]);
    // This host's take the other two, even past far ones that waited longer.
    const GatePlaces::Id here = OpenOrFail(places, Account(1000), kStart);
    (void)OpenOrFail(places, Account(1001), kStart);
    EXPECT_EQ(places.Size(), 8u);
    // Past every place: a far one leaves before this host's, whatever came first.
    EXPECT_EQ(PushedOutBy(places, Account(1002), kStart), far[1]);
    EXPECT_EQ(PushedOutBy(places, Far(8), kStart), far[2]);
    // An account of this host that opens more outweighs the rest: its own oldest leaves.
    EXPECT_EQ(PushedOutBy(places, Account(1000), kStart), here);
    EXPECT_EQ(places.Size(), 8u);
    // With no newcomer (no descriptor left): by the same rule, none when none waits.
    GatePlaces empty(8, kHalfLife);
    EXPECT_EQ(empty.PushOut(kStart), std::nullopt);
    const GatePlaces::Id only = OpenOrFail(empty, Account(0), kStart);
    EXPECT_EQ(empty.PushOut(kStart), only);
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(GatePlaces, RecordsStayBoundedWhateverComes)
{
    GatePlaces places(256, kHalfLife);
    Clock::time_point now = kStart;
    for (int network = 0; network < 40000; ++network, now += 1ms)
        places.Dropped(OpenOrFail(places, Far(network), now), now);
    EXPECT_LE(places.NetworkRecordCount(), Ipc::kMaxGateRecords);
    EXPECT_LE(places.SourceRecordCount(), Ipc::kMaxGateRecords);
    EXPECT_GT(places.NetworkRecordCount(), Ipc::kMaxGateRecords / 2);
    EXPECT_EQ(places.Size(), 0u);
    // Once faded, they go first.
    now += 8 * kHalfLife;
    for (int network = 0; network < 2000; ++network)
        places.Dropped(OpenOrFail(places, Far(50000 + network), now), now);
    EXPECT_LE(places.NetworkRecordCount(), 2000u);
}

// Connections of idle floods and of users on a clock of the test's: each opens, and after its delay sends
// its Hello (arrives), or never does and ends at its deadline.
class GateSimulation
{
public:
    static constexpr size_t kPlaces = 256;
    static constexpr Clock::duration kDeadline = 5s;

    Clock::time_point Now() const { return m_events.Now(); }

    // Opens a connection from `origin`; `hello` after it (none: never); `answered` hears whether it got in
    // (its Hello came before it was let go).
    void Open(const CheckOrigin& origin, std::optional<Clock::duration> hello, std::function<void(bool)> answered)
    {
        std::optional<GatePlaces::Id> pushedOut;
        const GatePlaces::Id id = m_places.Open(origin, Now(), pushedOut);
        m_open[id] = std::move(answered);
        if (pushedOut)
            End(*pushedOut, false);
        if (m_open.count(id) == 0)
            return;
        if (hello) {
            At(Now() + *hello, [this, id] {
                if (m_open.count(id) > 0) {
                    m_places.Arrived(id, Now());
                    End(id, true);
                }
            });
        }
        At(Now() + kDeadline, [this, id] {
            if (m_open.count(id) > 0) {
                m_places.Dropped(id, Now());
                End(id, false);
            }
        });
    }

    void At(Clock::time_point when, std::function<void()> event) { m_events.At(when, std::move(event)); }

    void RunUntil(Clock::time_point end) { m_events.RunUntil(end); }

private:
    void End(GatePlaces::Id id, bool in)
    {
        const auto found = m_open.find(id);
        const std::function<void(bool)> answered = std::move(found->second);
        m_open.erase(found);
        if (answered)
            answered(in);
    }

    GatePlaces m_places{kPlaces, kHalfLife};
    IpcTesting::SimulatedEvents m_events{kStart};
    std::map<GatePlaces::Id, std::function<void(bool)>> m_open;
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

TEST(GateFloods, IdleConnectionsOfManyNetworksKeepOutNoUserWhoseHelloComesAtOnceOrLate)
{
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
        GateSimulation simulation;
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

TEST(GateFloods, AgainstConnectionsOfEverNewNetworksAUserKeepsHerPlaceForTheFarPlacesNewerOnes)
{
    // Each connection from a network never seen, as from 65,536 IPv6 /48s: nothing tells the flood from her
    // but her age. She is let go only once every far place older than her was, never before.
    GatePlaces places(256, kHalfLife);
    Clock::time_point now = kStart;
    int network = 0;
    std::optional<GatePlaces::Id> pushedOut;
    for (; network < 1000; ++network)
        (void)places.Open(Far(network), now, pushedOut);
    const GatePlaces::Id hers = places.Open(Far(50000), now, pushedOut);
    const size_t farPlaces = 256 - 256 / 4;
    for (size_t newer = 1; newer < farPlaces; ++newer) {
        ASSERT_NE(PushedOutBy(places, Far(network++), now), hers) << newer;
    }
    EXPECT_EQ(PushedOutBy(places, Far(network++), now), hers);
}

} // namespace
