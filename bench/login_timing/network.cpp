// --scenario=network: a flood of ever-new names from 128 connections of other
// hosts of her /24 (10.N.5.100-199), and a steady stream of ever-new names from
// 8 connections of one address of another /24 (10.N.7.1); fresh users of her
// /24, and of a third /24, each sending a raw Hello with the right password and
// trying again on Busy as the tool does.
//
// --scenario=onehost: the network scenario's flood of her /24 from one address
// of it (10.N.5.99) beside the stream of 8 from 10.N.7.1; the control, the same
// from 100 hosts of her /24 as in network. Users: her /24's.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// A flood of ever-new names on 128 connections from the addresses of her /24
// (10.N.5.0/24) that `from` gives, told as `hosts`, and a steady stream of
// ever-new names from 8 connections of one address of another /24
// (10.N.7.1); fresh users of her /24, and with `third` of a third /24.
void FloodedNetworkRow(const Bench& bench, const std::string& tag, const std::string& hosts,
                       IpcTesting::FloodPlan::Source from, bool third)
{
    const size_t users = bench.settings.users;
    const ServiceProcess service(bench.folder, {{"her-", users, bench.strongHash}, {"third-", users, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[%s]: the service did not start\n", tag.c_str());
    const uint16_t port = service.Port();
    FloodThreads floods(ScenarioDeadline(bench));
    floods.Add(FloodOf(bench, port, 128, MadeUpNames("flood-"), std::move(from)));
    floods.Add(FloodOf(bench, port, 8, MadeUpNames("stream-"), [&bench](uint64_t) { return bench.Far(7, 0); }));
    std::vector<UserKind> kinds = {FarUsers(bench, port, "her /24 (" + bench.Far(5, 9) + "...)", "her-", 5, 9)};
    if (third)
        kinds.push_back(FarUsers(bench, port, "a third /24 (" + bench.Far(9, 9) + "...)", "third-", 9, 9));
    const UnderFloods met = RunUsersUnder(bench, service, floods, 512, kinds);
    std::printf("[%s] a flood of ever-new names on 128 connections from %s and a stream on 8 connections from %s: "
                "%s; fresh users every %zu s, a Hello at once, tried again on Busy as the tool does:\n",
                tag.c_str(), hosts.c_str(), bench.Far(7, 0).c_str(), Answered(met).c_str(),
                bench.settings.userInterval);
    PrintKinds(kinds, met);
}

// From 10.N.5.100-199.
IpcTesting::FloodPlan::Source HundredHostsOfHerNetwork(const Bench& bench)
{
    return [&bench](uint64_t count) { return bench.Far(5, 99 + count % 100); };
}

} // namespace

void NetworkScenario(const Bench& bench)
{
    FloodedNetworkRow(bench, "network", bench.Far(5, 99) + "-199", HundredHostsOfHerNetwork(bench), true);
}

void OneHostScenario(const Bench& bench)
{
    const std::string host = bench.Far(5, 98); // 10.N.5.99
    FloodedNetworkRow(
        bench, "onehost", "one host of her /24, " + host, [host](uint64_t) { return host; }, false);
    std::fflush(stdout);
    if (!g_stop.load())
        FloodedNetworkRow(bench, "onehost", "100 hosts of her /24, " + bench.Far(5, 99) + "-199 (the control)",
                          HundredHostsOfHerNetwork(bench), false);
}

} // namespace LoginTiming
