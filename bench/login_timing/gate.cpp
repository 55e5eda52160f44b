// --scenario=gate: an idle flood at the gate: about 1,000 connections a second
// from one far address (10.N.9.1) that never send a Hello; far users whose
// Hello comes at once, 50 ms or 300 ms after connecting, and returning users (a
// cache entry from a login before the flood) whose Hello comes 300 ms after
// connecting.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

void GateScenario(const Bench& bench)
{
    const size_t users = bench.settings.users;
    const std::string& hash = bench.strongHash;
    const ServiceProcess service(
        bench.folder, {{"now-", users, hash}, {"fifty-", users, hash}, {"late-", users, hash}, {"back-", users, hash}},
        bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[gate]: the service did not start\n");
    const uint16_t port = service.Port();
    // Users of /24 40, each kind from addresses of its own.
    const std::vector<UserKind> kinds = {
        FarUsers(bench, port, "a Hello at once", "now-", 40, 0),
        FarUsers(bench, port, "a Hello 50 ms after connecting", "fifty-", 40, 50, 50ms),
        FarUsers(bench, port, "a Hello 300 ms after connecting", "late-", 40, 100, 300ms),
        FarUsers(bench, port, "returning (a cache entry), Hello after 300 ms", "back-", 40, 150, 300ms),
    };
    const uint64_t overflowsBefore = TcpExtCount("ListenOverflows");
    std::string flood;
    // Connections from 10.N.9.1 that never send a Hello, `idleRate` a second.
    const UnderFloods met = RunUsersUnderIdle(
        bench, service, static_cast<double>(bench.settings.idleRate), [&bench](uint64_t) { return bench.Far(9, 0); },
        kinds, 3, flood);
    std::printf("[gate] an idle flood from %s, connections that never send a Hello: %s (%s); the kernel's listen "
                "overflows %llu; far users every %zu s, tried again on Busy as the tool does:\n",
                bench.Far(9, 0).c_str(), Answered(met, "connections").c_str(), flood.c_str(),
                static_cast<unsigned long long>(TcpExtCount("ListenOverflows") - overflowsBefore),
                bench.settings.userInterval);
    PrintKinds(kinds, met);
}

} // namespace LoginTiming
