// The gate's rows against idle connections of never-seen networks: each from
// the next of the far side's 65,536 IPv6 /48s (fd4f:N:0::1, fd4f:N:1::1, ...),
// paced at a rate a second, none sending a Hello, each held until the service
// answers or ends it. The service listens on every address ("::"), so that
// the users come over IPv4 beside the flood's IPv6. Users log in with a raw
// Hello, tried again on Busy as the tool does.
//
// --scenario=mark: one mark on her /24: at 100 idle connections a second, one
// other host of her /24 (10.N.5.201) connects and closes without a byte once,
// 3 s in; at 40 a second, it does so twice a second from 3 s on; the control,
// the same flood at 100 a second with no such host. Users of her /24
// (10.N.5.10...), their Hello at once, 100 ms or 300 ms after connecting.
//
// --scenario=firsttry: her own first try: the same flood at 100 a second; each
// user of her /24 first connects and sends nothing until answered (pushed
// out, or let go at the service's deadline: Busy), then logs in as the tool
// does with her Hello at once; her wait counts from the first try.
//
// --scenario=late: late logins: the flood at 700, 1,500, 3,000 and 5,000 a
// second (past the far places a service of the default places holds); far
// users of a /24 each, their Hello at once, 100 ms and 300 ms late; alice
// returning (a cache entry: she logged in from that very address before the
// flood, half as many), 300 ms late; the tool through a tunnel (300 ms); the
// tool on the service's own host.
//
// --scenario=nat: two users behind one address (10.N.60.7) who connect at the
// same moment, their Hellos at once, the flood at 300 and at 1,000 a second.

#include "bench/login_timing/scenarios.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// The n-th of the far side's /48s, never seen before in a scenario of fewer than 65,536 connections.
PacedConnections::From EverNewSlash48(const Bench& bench)
{
    return [&bench](uint64_t n) { return bench.far.FarWideV6(n % 65536); };
}

std::string RowTitle(const char* scenario, double rate)
{
    return "[" + std::string(scenario) + "] idle connections, " + std::to_string(static_cast<int>(rate)) +
        " a second, each from the next of 65,536 far /48s";
}

void PrintRow(const Bench& bench, const std::string& title, const std::string& what, const UnderFloods& met,
              const std::vector<UserKind>& kinds, PacedConnections& idle)
{
    std::printf("%s%s: %s (%s); users every %zu s:\n", title.c_str(), what.c_str(),
                Answered(met, "connections").c_str(), idle.Summary().c_str(), bench.settings.userInterval);
    PrintKinds(kinds, met);
    std::fflush(stdout);
}

// Her /24's users of `prefix`, their Hello `after` connecting, from 10.N.5.(10 + first + i).
UserKind HerUsers(const Bench& bench, uint16_t port, const std::string& label, const std::string& prefix, size_t first,
                  std::chrono::milliseconds after)
{
    return FarUsers(bench, port, label + " (" + bench.Far(5, 9 + first) + "...)", prefix, 5, 9 + first, after);
}

// One row of mark: `neighbourEvery` zero: once at 3 s; else from 3 s on at that pace; none when `neighbour` is false.
void MarkRow(const Bench& bench, double rate, bool neighbour, std::chrono::milliseconds neighbourEvery)
{
    const size_t users = bench.settings.users;
    const std::string& hash = bench.strongHash;
    const ServiceProcess service(bench.folder,
                                 {{"now-", users, hash}, {"hundred-", users, hash}, {"late-", users, hash}}, "::");
    if (service.Port() == 0)
        return (void)std::printf("[mark]: the service did not start\n");
    const uint16_t port = service.Port();
    const Clock::time_point deadline = ScenarioDeadline(bench);
    PacedConnections idle(bench, port, rate, EverNewSlash48(bench), {}, deadline);
    std::atomic<uint64_t> closed{0};
    const Background mark(deadline, [&](const std::function<bool()>& goOn) {
        Pause(3s);
        while (neighbour && goOn()) {
            Ipc::SocketHandle socket = IpcTesting::ConnectRaw(port, bench.FarDial(bench.Far(5, 200)));
            closed += socket.Get() >= 0 ? 1 : 0;
            socket.Reset();
            if (neighbourEvery == 0ms)
                break;
            Pause(neighbourEvery);
        }
    });
    const std::vector<UserKind> kinds = {
        HerUsers(bench, port, "her /24, Hello at once", "now-", 0, 0ms),
        HerUsers(bench, port, "her /24, Hello 100 ms late", "hundred-", 50, 100ms),
        HerUsers(bench, port, "her /24, Hello 300 ms late", "late-", 100, 300ms),
    };
    const UnderFloods met = RunUsersUnder(
        bench, service, [&idle] { return idle.Made(); }, 0, kinds);
    idle.Stop();
    const std::string what = !neighbour ? " (the control: no mark)"
        : neighbourEvery == 0ms
        ? "; one other host of her /24 (" + bench.Far(5, 200) + ") connected and closed without a byte once, 3 s in"
        : "; one other host of her /24 (" + bench.Far(5, 200) + ") connected and closed without a byte every " +
            std::to_string(neighbourEvery.count()) + " ms from 3 s on (" + std::to_string(closed.load()) + " times)";
    PrintRow(bench, RowTitle("mark", rate), what, met, kinds, idle);
}

} // namespace

void MarkScenario(const Bench& bench)
{
    MarkRow(bench, 100, true, 0ms);
    if (!g_stop.load())
        MarkRow(bench, 40, true, 500ms);
    if (!g_stop.load())
        MarkRow(bench, 100, false, 0ms);
}

void FirstTryScenario(const Bench& bench)
{
    const size_t users = bench.settings.users;
    const ServiceProcess service(bench.folder, {{"her-", users, bench.strongHash}}, "::");
    if (service.Port() == 0)
        return (void)std::printf("[firsttry]: the service did not start\n");
    const uint16_t port = service.Port();
    PacedConnections idle(bench, port, 100, EverNewSlash48(bench), {}, ScenarioDeadline(bench));
    const std::vector<UserKind> kinds = {
        {"her /24, a first try with no Hello, then at once (" + bench.Far(5, 9) + "...)", [&bench, port](size_t i) {
             const Clock::time_point started = Clock::now();
             const std::string from = bench.Far(5, 9 + i);
             const Ipc::SocketHandle first = IpcTesting::ConnectRaw(port, bench.FarDial(from));
             const Ipc::FrameKind answer = AnswerOf(first, 10s);
             Wait wait = LogInAsTheToolDoes(bench.far, from, port, {"her-" + std::to_string(i), "right", kDml}, 0ms);
             wait.seconds += Seconds(Clock::now() - started) - wait.seconds;
             wait.tries += 1;
             if (answer != Ipc::FrameKind::Busy)
                 wait.last = Ipc::FrameKind::Failure; // the first try was not answered Busy
             return wait;
         }}};
    const UnderFloods met = RunUsersUnder(
        bench, service, [&idle] { return idle.Made(); }, 0, kinds);
    idle.Stop();
    PrintRow(bench, RowTitle("firsttry", 100), "", met, kinds, idle);
}

void LateScenario(const Bench& bench)
{
    for (const double rate : {700.0, 1500.0, 3000.0, 5000.0}) {
        if (g_stop.load())
            break;
        const size_t users = bench.settings.users;
        const size_t returning = (users + 1) / 2;
        const std::string& hash = bench.strongHash;
        const ServiceProcess service(bench.folder,
                                     {{"now-", users, hash},
                                      {"hundred-", users, hash},
                                      {"late-", users, hash},
                                      {"back-", returning, hash},
                                      {"tunnel-", users, hash},
                                      {"here-", users, hash}},
                                     "::");
        if (service.Port() == 0)
            return (void)std::printf("[late]: the service did not start\n");
        const uint16_t port = service.Port();
        const Tunnel tunnel(bench.far.ServiceV4(), port, 300ms, ScenarioDeadline(bench));
        std::vector<UserKind> kinds = {
            FarUsers(bench, port, "far, Hello at once (" + bench.Far(200, 9) + "...)", "now-", 200, 9),
            FarUsers(bench, port, "far, Hello 100 ms late (" + bench.Far(201, 9) + "...)", "hundred-", 201, 9, 100ms),
            FarUsers(bench, port, "far, Hello 300 ms late (" + bench.Far(202, 9) + "...)", "late-", 202, 9, 300ms),
            FarUsers(bench, port, "alice returning, 300 ms late (" + bench.Far(203, 9) + "...)", "back-", 203, 9,
                     300ms),
            ToolUsers(bench, "the tool through a tunnel (300 ms)", "tunnel-", tunnel.HostPort()),
            ToolHere(bench, bench.far.ServiceV4(), port),
        };
        kinds[3].most = returning;
        std::string flood;
        const UnderFloods met = RunUsersUnderIdle(bench, service, rate, EverNewSlash48(bench), kinds, 3, flood);
        std::printf("%s: %s (%s):\n", RowTitle("late", rate).c_str(), Answered(met, "connections").c_str(),
                    flood.c_str());
        PrintKinds(kinds, met);
        std::fflush(stdout);
    }
}

void NatScenario(const Bench& bench)
{
    for (const double rate : {300.0, 1000.0}) {
        if (g_stop.load())
            break;
        const size_t users = bench.settings.users;
        const ServiceProcess service(bench.folder,
                                     {{"one-", users, bench.strongHash}, {"two-", users, bench.strongHash}}, "::");
        if (service.Port() == 0)
            return (void)std::printf("[nat]: the service did not start\n");
        const uint16_t port = service.Port();
        PacedConnections idle(bench, port, rate, EverNewSlash48(bench), {}, ScenarioDeadline(bench));
        const std::string address = bench.Far(60, 6); // 10.N.60.7
        const auto behind = [&bench, port, address](const std::string& prefix) {
            return [&bench, port, address, prefix](size_t i) {
                return LogInAsTheToolDoes(bench.far, address, port, {prefix + std::to_string(i), "right", kDml}, 0ms);
            };
        };
        const std::vector<UserKind> kinds = {{"the first behind " + address, behind("one-")},
                                             {"the second behind " + address, behind("two-")}};
        const UnderFloods met = RunUsersUnder(
            bench, service, [&idle] { return idle.Made(); }, 0, kinds);
        idle.Stop();
        PrintRow(bench, RowTitle("nat", rate), "; two users behind one address at the same moment", met, kinds, idle);
    }
}

} // namespace LoginTiming
