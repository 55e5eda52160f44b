// The gate's turns: a flood of ready connections, however it spreads itself
// over sources, networks or an allocation's networks, delays a user of
// another origin by one step of each origin ready, not by its backlog.

#include "platform/ipc/gate_turns.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

Ipc::CheckOrigin Far(const std::string& source, const std::string& network, const std::string& allocation)
{
    return Ipc::CheckOrigin{network, source, false, allocation};
}

// The order in which every ready connection is taken.
std::vector<Ipc::GateTurns::Id> Drain(Ipc::GateTurns& turns)
{
    std::vector<Ipc::GateTurns::Id> order;
    while (const std::optional<Ipc::GateTurns::Id> next = turns.Next())
        order.push_back(*next);
    return order;
}

struct FloodCase
{
    const char* name;
    std::function<Ipc::CheckOrigin(int)> flood; // the origin of the flood's n-th connection
    Ipc::CheckOrigin user;
    size_t atMost; // the flood's steps before the user's
};

// 1,000 connections ready before the user's: she waits for one step of each
// other allocation; within hers, of each other network; within her network,
// of each other source (250 at most here), never for the 1,000.

TEST(GateTurns, AUserReadyAfterAFloodWaitsForOneStepOfEachOtherOriginNotForTheBacklog)
{
    constexpr int kFlood = 1000;
    const std::vector<FloodCase> cases = {
        {"one source", [](int) { return Far("10.9.1.1", "10.9.1.0/24", "10.9.0.0/16"); },
         Far("10.7.5.10", "10.7.5.0/24", "10.7.0.0/16"), 1},
        {"every host of its /24, the user's neighbour",
         [](int n) { return Far("10.7.5." + std::to_string(n % 250 + 20), "10.7.5.0/24", "10.7.0.0/16"); },
         Far("10.7.5.10", "10.7.5.0/24", "10.7.0.0/16"), 250},
        {"ever-new /24s of her /16",
         [](int n) {
             const std::string network = "10.7." + std::to_string(n % 250 + 1) + ".0/24";
             return Far("10.7." + std::to_string(n % 250 + 1) + ".9", network, "10.7.0.0/16");
         },
         Far("10.7.0.10", "10.7.0.0/24", "10.7.0.0/16"), 250},
        {"ever-new /48s of one /32 against a user of another",
         [](int n) {
             const std::string network = "fd4f:" + std::to_string(n) + "::/48";
             return Far(network + "/64", network, "fd4f::/32");
         },
         Far("fd50:1:2:3::/64", "fd50:1::/48", "fd50::/32"), 1},
        {"ever-new /48s of one /32 against a user of this host",
         [](int n) {
             const std::string network = "fd4f:" + std::to_string(n) + "::/48";
             return Far(network + "/64", network, "fd4f::/32");
         },
         Ipc::CheckOrigin{"this host uid 1000", "this host uid 1000", true}, 1},
        {"this host's other account",
         [](int) {
             return Ipc::CheckOrigin{"this host uid 7", "this host uid 7", true};
         },
         Ipc::CheckOrigin{"this host uid 1000", "this host uid 1000", true}, 1},
    };
    for (const FloodCase& row : cases) {
        SCOPED_TRACE(row.name);
        Ipc::GateTurns turns;
        Ipc::GateTurns::Id id = 1;
        for (int n = 0; n < kFlood; ++n)
            turns.Ready(id++, row.flood(n));
        const Ipc::GateTurns::Id user = id;
        turns.Ready(user, row.user);
        const std::vector<Ipc::GateTurns::Id> order = Drain(turns);
        ASSERT_EQ(order.size(), static_cast<size_t>(kFlood + 1));
        size_t before = 0;
        while (before < order.size() && order[before] != user)
            ++before;
        EXPECT_LE(before, row.atMost) << "the flood's steps before the user's";
        EXPECT_EQ(turns.Size(), 0u);
    }
}

// Three allocations ready at once, one with 300 connections over 30 networks
// of 10 sources each, one with 20 of one source, one with 2: each round gives
// each allocation one step, each of its networks in turn, each of their
// sources in turn, and each source's connections in the order they came.
TEST(GateTurns, EachRoundGivesEachAllocationOneStepAndItsNetworksAndSourcesTakeTurnsWithin)
{
    Ipc::GateTurns turns;
    std::map<Ipc::GateTurns::Id, Ipc::CheckOrigin> origins;
    Ipc::GateTurns::Id id = 1;
    const auto ready = [&](const Ipc::CheckOrigin& origin) {
        origins[id] = origin;
        turns.Ready(id++, origin);
    };
    for (int n = 0; n < 300; ++n)
        ready(Far("10.1." + std::to_string(n % 30) + "." + std::to_string(n / 30 % 10),
                  "10.1." + std::to_string(n % 30) + ".0/24", "10.1.0.0/16"));
    for (int n = 0; n < 20; ++n)
        ready(Far("10.2.0.1", "10.2.0.0/24", "10.2.0.0/16"));
    for (int n = 0; n < 2; ++n)
        ready(Far("10.3.0.1", "10.3.0.0/24", "10.3.0.0/16"));
    EXPECT_EQ(turns.Size(), 322u);
    const std::vector<Ipc::GateTurns::Id> order = Drain(turns);
    ASSERT_EQ(order.size(), 322u);
    EXPECT_EQ(std::set<Ipc::GateTurns::Id>(order.begin(), order.end()).size(), 322u) << "each once";

    // While all three have some ready, they alternate: 2 rounds of three, then 18 of two.
    const std::vector<std::string> allocations = {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(origins[order[i]].allocation, allocations[i % 3]) << i;
    for (size_t i = 6; i < 42; ++i)
        EXPECT_EQ(origins[order[i]].allocation, i % 2 == 0 ? "10.1.0.0/16" : "10.2.0.0/16") << i;
    // The large allocation's steps: each of its 30 networks once before any twice, and within a network
    // each of its 10 sources once before any twice; a source's own in the order they came.
    std::vector<Ipc::GateTurns::Id> large;
    for (const Ipc::GateTurns::Id taken : order)
        if (origins[taken].allocation == "10.1.0.0/16")
            large.push_back(taken);
    ASSERT_EQ(large.size(), 300u);
    std::map<std::string, std::vector<std::string>> sourcesOfNetwork;
    std::map<std::string, Ipc::GateTurns::Id> lastOfSource;
    for (size_t i = 0; i < large.size(); ++i) {
        const Ipc::CheckOrigin& origin = origins[large[i]];
        EXPECT_EQ(origin.network, "10.1." + std::to_string(i % 30) + ".0/24") << i;
        sourcesOfNetwork[origin.network].push_back(origin.source);
        EXPECT_LT(lastOfSource[origin.source], large[i]) << "a source's own out of order";
        lastOfSource[origin.source] = large[i];
    }
    for (const auto& [network, sources] : sourcesOfNetwork) {
        ASSERT_EQ(sources.size(), 10u);
        EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), 10u) << network;
    }
}

// An origin that becomes ready while others are taken joins the rotation at
// its end: it waits for one step of each origin ready before it, however
// many connections they hold.
TEST(GateTurns, AnOriginReadyMidRoundWaitsForOneStepOfEachOriginReadyBefore)
{
    Ipc::GateTurns turns;
    for (Ipc::GateTurns::Id id = 1; id <= 40; ++id)
        turns.Ready(id,
                    Far("10.1." + std::to_string(id % 4) + ".1", "10.1." + std::to_string(id % 4) + ".0/24",
                        "10.1." + std::to_string(id % 4) + ".0/24"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(turns.Next());
    turns.Ready(100, Far("10.2.0.1", "10.2.0.0/24", "10.2.0.0/16"));
    std::vector<Ipc::GateTurns::Id> next;
    for (int i = 0; i < 5; ++i)
        next.push_back(turns.Next().value_or(0));
    // One step of each of the four floods' origins, then hers.
    EXPECT_EQ(next[4], 100u);
    EXPECT_EQ(std::set<Ipc::GateTurns::Id>({next[0] % 4, next[1] % 4, next[2] % 4, next[3] % 4}).size(), 4u);
    EXPECT_FALSE(Ipc::GateTurns().Next());
}

} // namespace
