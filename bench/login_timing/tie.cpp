// --scenario=tie: idle connections that never send a Hello, one from the first
// address of each of 128 far /24s (10.N.0.1, 10.N.1.1, ... 10.N.127.1), each
// renewed every 2 s (64 a second), the old one kept until the service answers
// or ends it; a second row the same from 256 /24s renewed every second (256 a
// second; the users' /24s among them); the control, the same 128 from 128
// addresses of one far /24 (10.N.100.1-128). Users: fresh far users whose Hello
// comes at once, and 300 ms after connecting; the tool through a tunnel (a
// forwarder on this host that takes the tool's connection and connects to the
// service from this host, its first bytes 300 ms late, as an SSH tunnel's are);
// returning users (a cache entry from a login before the flood, half as many),
// Hello after 300 ms; the tool on the service's own host.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// One row of tie: idle connections at `rate` a second, the n-th from
// `from(n)`, told as `title`.
void TieRow(const Bench& bench, const std::string& title, double rate, PacedConnections::From from)
{
    const size_t users = bench.settings.users;
    const size_t returning = (users + 1) / 2;
    const std::string& hash = bench.strongHash;
    const ServiceProcess service(bench.folder,
                                 {{"now-", users, hash},
                                  {"late-", users, hash},
                                  {"tunnel-", users, hash},
                                  {"back-", returning, hash},
                                  {"here-", users, hash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[tie]: the service did not start\n");
    const uint16_t port = service.Port();
    const Tunnel tunnel(bench.far.ServiceV4(), port, 300ms, ScenarioDeadline(bench));
    // Far users of /24s 200, 201 and 202, each kind from a /24 of its own.
    std::vector<UserKind> kinds = {
        FarUsers(bench, port, "far, Hello at once (" + bench.Far(200, 9) + "...)", "now-", 200, 9),
        FarUsers(bench, port, "far, Hello 300 ms late (" + bench.Far(201, 9) + "...)", "late-", 201, 9, 300ms),
        ToolUsers(bench, "the tool through a tunnel (300 ms)", "tunnel-", tunnel.HostPort()),
        FarUsers(bench, port, "returning, 300 ms late (" + bench.Far(202, 9) + "...)", "back-", 202, 9, 300ms),
        ToolHere(bench, bench.far.ServiceV4(), port),
    };
    kinds[3].most = returning;
    std::string flood;
    const UnderFloods met = RunUsersUnderIdle(bench, service, rate, std::move(from), kinds, 3, flood);
    std::printf("[tie] %s: %s (%s); users every %zu s, raw Hellos tried again on Busy as the tool does:\n",
                title.c_str(), Answered(met, "connections").c_str(), flood.c_str(), bench.settings.userInterval);
    PrintKinds(kinds, met);
}

} // namespace

void TieScenario(const Bench& bench)
{
    struct Row
    {
        size_t networks;
        size_t renewSeconds;
        bool oneNetwork;
    };
    for (const Row row : {Row{128, 2, false}, Row{256, 1, false}, Row{128, 2, true}}) {
        if (g_stop.load())
            break;
        const size_t n = row.networks;
        const std::string renewed = ", each renewed every " + std::to_string(row.renewSeconds) +
            " s, the old one kept until answered";
        std::string title = "one idle connection from each of " + std::to_string(n) + " far /24s (" + bench.Far(0, 0) +
            ", " + bench.Far(1, 0) + ", ... " + bench.Far(n - 1, 0) + ")" + renewed;
        if (row.oneNetwork)
            title = "the control: one idle connection from each of " + std::to_string(n) +
                " addresses of one far /24 (" + bench.Far(100, 0) + "-" + std::to_string(n) + ")" + renewed;
        TieRow(bench, title, static_cast<double>(n) / static_cast<double>(row.renewSeconds),
               [&bench, row](uint64_t count) {
                   return row.oneNetwork ? bench.Far(100, count % row.networks) : bench.Far(count % row.networks, 0);
               });
        std::fflush(stdout);
    }
}

} // namespace LoginTiming
