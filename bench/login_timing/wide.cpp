// --scenario=wide: 128 connections of ever-new names, each Hello from the next
// of 65,536 far IPv6 /48s of one /32 (fd4f:N:0::1 ... fd4f:N:ffff::1); the
// control the same over 4,096 /48s; and the limit, the same from the next of
// 65,536 far /32s (fdNN:0::1 ... fdNN:ffff::1). The service listens on both
// its addresses (::).
// Users: the tool on the service's own host (to its IPv6 address), fresh far
// users of a /48 of another /32 (fd4f:5046:N::/48), and fresh far IPv4 users
// of a /24 (10.N.77.0/24), to its IPv4 address.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// One row of wide: 128 connections of ever-new names, each Hello from the
// next of `networks` far IPv6 /48s of one /32 (`spread`: of `networks` /32s),
// to the service's IPv6 address.
void WideRow(const Bench& bench, size_t networks, bool spread)
{
    const auto from = [&bench, spread](uint64_t i) {
        return spread ? bench.far.FarSpreadV6(i) : bench.far.FarWideV6(i);
    };
    const ServiceProcess service(bench.folder,
                                 {{"here-", bench.settings.users, bench.strongHash},
                                  {"far-", bench.settings.users, bench.strongHash},
                                  {"four-", bench.settings.users, bench.strongHash}},
                                 "::");
    if (service.Port() == 0)
        return (void)std::printf("[wide]: the service did not start\n");
    const uint16_t port = service.Port();
    const uint64_t overflowsBefore = TcpExtCount("ListenOverflows");
    FloodThreads floods(ScenarioDeadline(bench));
    floods.Add(FloodOf(
        bench, port, 128, MadeUpNames("wide-"),
        [&from, networks](uint64_t count) { return from(count % networks); }, bench.far.ServiceV6()));
    // Far users each from a /64 of their own in a /48 the flood does not use.
    const std::vector<UserKind> kinds = {
        ToolHere(bench, "[" + bench.far.ServiceV6() + "]", port),
        {"fresh far users of a quiet /48, a Hello at once",
         [&bench, port](size_t i) {
             return LogInAsTheToolDoes(bench.far, bench.far.FarV6(i), port, {"far-" + std::to_string(i), "right", kDml},
                                       0ms);
         }},
        FarUsers(bench, port, "fresh far IPv4 users of a quiet /24 (" + bench.Far(77, 9) + "...), a Hello at once",
                 "four-", 77, 9)};
    const UnderFloods met = RunUsersUnder(bench, service, floods, 512, kinds);
    std::printf(
        "[wide] 128 connections of ever-new names, each Hello from the next of %zu far IPv6 %s (%s to %s): %s; the "
        "kernel's listen overflows %llu; users every %zu s:\n",
        networks, spread ? "/32s" : "/48s of one /32", from(0).c_str(), from(networks - 1).c_str(), Answered(met).c_str(),
        static_cast<unsigned long long>(TcpExtCount("ListenOverflows") - overflowsBefore), bench.settings.userInterval);
    PrintKinds(kinds, met);
}

} // namespace

void WideScenario(const Bench& bench)
{
    WideRow(bench, 65536, false);
    std::fflush(stdout);
    if (!g_stop.load())
        WideRow(bench, 4096, false);
    std::fflush(stdout);
    if (!g_stop.load())
        WideRow(bench, 65536, true);
}

} // namespace LoginTiming
