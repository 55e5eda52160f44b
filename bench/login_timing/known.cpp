// --scenario=known: sources made known with one account. Alice returning
// logs in once from each of her addresses (10.N.203.10...: her cache entry,
// her known sources); then mallory, an account of the users file, logs in
// once (her cache entry) and sends one Hello with her right password from
// each of N far sources, as fast as one attacker loop makes them, each
// connection closed once answered; then those sources hold one idle
// connection each (connected, not a byte sent: the cheapest hold), renewed
// every 4 s (N / 4 new ones a second, each closed after 4 s, inside the
// service's 5 s). Under the hold, far users whose Hello comes 300 ms after
// connecting (10.N.202.10...) and alice returning, 300 ms late, log in as the
// tool does. The control holds from the same sources, which never passed.
//
// Rows: N = 6,300 and 7,000 IPv6 /64s of one /48 (fd4f:5046:N:0::, ...),
// 6,300 IPv4 addresses over 25 /24s (10.N.0.1 ... 10.N.24.204), and 20,000
// passes from /64s whose last 6,300 hold; each known row after its control.
// --quick: the 6,300 rows (/64s, IPv4) with their controls and the 20,000
// passes, 3 users of each kind.
//
// Per row: the passes' answers and time, the hold's connections and
// answers, the attacker's rate, the users' waits, and the gate's own
// processor time over the hold (its thread's, /proc/PID/task; the service
// names it), with its share of the control's.

#include "bench/login_timing/scenarios.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/login_timing/harness.h"
#include "platform/ipc/server.h"

namespace LoginTiming {

namespace {

struct KnownRow
{
    std::string sources;   // how they are told
    size_t holding = 0;    // N
    size_t passes = 0;     // 0: the control
    AttackPlan::From from; // the n-th source (0 <= n < max(N, passes)); the hold's are the last N of the passes
};

// The gate's processor time a second in the control of each kind of sources.
using Controls = std::map<std::string, double>;

void RunKnownRow(const Bench& bench, const KnownRow& row, Controls& controls)
{
    const size_t users = bench.settings.users;
    const size_t returning = (users + 1) / 2;
    const std::string& hash = bench.strongHash;
    const ServiceProcess service(bench.folder,
                                 {{"mallory", 1, hash}, {"late-", users, hash}, {"back-", returning, hash}}, "::");
    if (service.Port() == 0)
        return (void)std::printf("[known]: the service did not start\n");
    const uint16_t port = service.Port();
    std::vector<UserKind> kinds = {
        FarUsers(bench, port, "far, Hello 300 ms late (" + bench.Far(202, 9) + "...)", "late-", 202, 9, 300ms),
        FarUsers(bench, port, "alice returning, 300 ms late (" + bench.Far(203, 9) + "...)", "back-", 203, 9, 300ms),
    };
    kinds[1].most = returning;
    size_t aliceIn = 0;
    for (size_t i = 0; i < returning; ++i)
        aliceIn += kinds[1].login(i).in ? 1 : 0;
    const Clock::time_point deadline = ScenarioDeadline(bench) + 60s;
    std::string passed = "none (the control: the sources never passed)";
    if (row.passes > 0) {
        const bool mallory = LogInAsTheToolDoes(bench.far, row.from(0), port, {"mallory0", "right", kDml}, 0ms).in;
        const Clock::time_point started = Clock::now();
        Attacker passes(bench.far, port,
                        AttackPlan{0, 256, row.passes, row.from, true,
                                   [](uint64_t) {
                                       return Ipc::HelloRecord{"mallory0", "right", kDml};
                                   }},
                        std::min(deadline, started + 120s), g_attackerCore);
        while (!passes.Done() && Running(deadline))
            Pause(20ms);
        const double took = Seconds(Clock::now() - started);
        passes.Stop();
        char text[160];
        std::snprintf(text, sizeof text,
                      "mallory logged in once first: %s; %zu passes in %.1f s: ", mallory ? "yes" : "NO", row.passes,
                      took);
        passed = text + passes.Summary();
    }
    // The hold: the n-th connection from the (n mod N)-th of the last N sources.
    const size_t first = row.passes > row.holding ? row.passes - row.holding : 0;
    Attacker hold(bench.far, port,
                  AttackPlan{static_cast<double>(row.holding) / 4.0,
                             256,
                             0,
                             [&row, first](uint64_t n) { return row.from(first + n % row.holding); },
                             false,
                             {},
                             4s,
                             2 * row.holding},
                  deadline, g_attackerCore);
    // The gate's time from the hold's start (the passes' own cost is theirs): every source holding its
    // connection, then the users.
    const Clock::time_point holdStarted = Clock::now();
    const double gateBefore = service.ThreadCpuSeconds(Ipc::kGateThreadName);
    for (int wait = 0; wait < 100 && hold.Made() < row.holding && !g_stop.load(); ++wait)
        Pause(100ms);
    const UnderFloods met = RunUsersUnder(
        bench, service, [&hold] { return hold.Made(); }, 0, kinds);
    const double gate = service.ThreadCpuSeconds(Ipc::kGateThreadName) - gateBefore;
    const double held = Seconds(Clock::now() - holdStarted);
    const size_t open = hold.Open();
    hold.Stop();
    const double share = gate / std::max(held, 1e-9);
    std::string versus;
    if (row.passes == 0) {
        controls[row.sources] = share;
    } else if (controls.count(row.sources) != 0 && controls[row.sources] > 0) {
        char text[96];
        std::snprintf(text, sizeof text, ", %.2fx its control's", share / controls[row.sources]);
        versus = text;
    }
    std::printf("[known] %zu sources of %s%s, one idle connection each renewed every 4 s: passes: %s; the hold: "
                "%s (%zu open at the end); over the users' %.0f s, the service's processor time %.1f s; over the "
                "hold's %.0f s, its gate's thread %.1f s (%.0f %% of a core%s); %zu/%zu returning users logged in "
                "before; users every %zu s:\n",
                row.holding, row.sources.c_str(), row.passes > row.holding ? " (the last of the passes)" : "",
                passed.c_str(), hold.Summary().c_str(), open, met.seconds, met.cpuSeconds, held,
                gateBefore < 0 ? -1.0 : gate, 100 * share, versus.c_str(), aliceIn, returning,
                bench.settings.userInterval);
    PrintKinds(kinds, met);
    std::fflush(stdout);
}

} // namespace

void KnownScenario(const Bench& bench)
{
    const bool quick = bench.settings.quick;
    const AttackPlan::From slash64 = [&bench](uint64_t n) { return bench.far.FarV6(n % 65536); };
    const AttackPlan::From v4 = [&bench](uint64_t n) { return bench.far.FarV4(n); };
    const std::string slash64s = "IPv6 /64s of one /48";
    const std::string v4s = "IPv4 addresses over 25 /24s";
    std::vector<KnownRow> rows = {
        {slash64s, 6300, 0, slash64},
        {slash64s, 6300, 6300, slash64},
        {slash64s + " (7,000)", 7000, 0, slash64},
        {slash64s + " (7,000)", 7000, 7000, slash64},
        {v4s, 6300, 0, v4},
        {v4s, 6300, 6300, v4},
        {slash64s, 6300, 20000, slash64},
    };
    if (quick)
        rows = {rows[0], rows[1], rows[4], rows[5], rows[6]};
    Controls controls;
    for (const KnownRow& row : rows) {
        if (g_stop.load())
            return;
        RunKnownRow(bench, row, controls);
    }
}

} // namespace LoginTiming
