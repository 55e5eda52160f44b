// --scenario=flood: 1,000 threads, each one connection of ever-new names, each
// Hello from the next of 20,000 far addresses; fresh far users. The kernel's
// listen overflows and drops over the scenario are shown.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

void FloodScenario(const Bench& bench)
{
    const size_t users = bench.settings.users;
    const size_t threads = bench.settings.floodThreads;
    const size_t addresses = bench.settings.floodAddresses;
    const ServiceProcess service(bench.folder, {{"new-", users, bench.strongHash}}, bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[flood]: the service did not start\n");
    const uint16_t port = service.Port();
    // TcpExtCount reads counters that only grow, so the values taken here are subtracted at the
    // print to show only this scenario's overflows and drops.
    const uint64_t overflowsBefore = TcpExtCount("ListenOverflows");
    const uint64_t dropsBefore = TcpExtCount("ListenDrops");
    // Flood threads stop by this deadline at the latest: the warm time plus 120 s plus one user
    // interval per user.
    FloodThreads floods(ScenarioDeadline(bench));
    for (size_t t = 0; t < threads; ++t)
        floods.Add(FloodOf(bench, port, 1, MadeUpNames("made-up-" + std::to_string(t) + "-"),
                           [&bench, t, threads, addresses](uint64_t count) {
                               // Threads interleave across the addresses: with 1,000 threads and
                               // 20,000 addresses, thread 3's Hello of count 2 comes from address
                               // 2003, and an address comes again only after 20,000 Hellos in all.
                               return bench.far.FarV4((t + count * threads) % addresses);
                           }));
    // Users of /24 200, beyond the flood's addresses.
    const std::vector<UserKind> kinds = {FarUsers(bench, port, "fresh far users, a Hello at once", "new-", 200, 0)};
    // The floods warm until they have as many answers as there are threads, or until the warm time
    // passes; RunUsersUnder stops them after the users are done.
    const UnderFloods met = RunUsersUnder(bench, service, floods, threads, kinds);
    std::printf("[flood] %zu threads of one connection each, ever-new names, each Hello from the next of %zu far "
                "addresses (%s to %s): %s; the kernel's listen overflows %llu, drops %llu; fresh users every %zu s:\n",
                threads, addresses, bench.far.FarV4(0).c_str(), bench.far.FarV4(addresses - 1).c_str(),
                Answered(met).c_str(),
                static_cast<unsigned long long>(TcpExtCount("ListenOverflows") - overflowsBefore),
                static_cast<unsigned long long>(TcpExtCount("ListenDrops") - dropsBefore), bench.settings.userInterval);
    PrintKinds(kinds, met);
}

} // namespace LoginTiming
