// --scenario=prober: known users against made-up names, each name probed once
// with a wrong password from one far address, half of them users, in an order
// drawn from the seed. "plain": the name's Hello alone; "steered": the prober's
// own burst around it (4 Hellos of other made-up names before, 8 after, from
// one far address or two). Every user logged in once right before the probes,
// so that the service holds all it could know of a name. Medians of both kinds
// and how often the best single threshold of the answer's time (within each
// kind of answer) tells a user from a made-up name.
//
// --scenario=weak: the same with users whose hashes are far cheaper than
// adduser's.

#include "bench/login_timing/scenarios.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// One row of the prober: half the names users of `prefix` with `hash`, the
// other half made up, each probed once as `steered` says.
void ProbeRow(const Bench& bench, const std::string& title, const std::string& prefix, const std::string& hash,
              bool steered, uint32_t seed)
{
    constexpr int kBefore = 4;
    constexpr int kAfter = 8;
    const size_t candidates = bench.settings.names / 2 * 2;
    const ServiceProcess service(bench.folder, {{prefix, candidates / 2, hash}}, bench.far.ServiceV4());
    if (service.Port() == 0) {
        std::printf("%s: the service did not start\n", title.c_str());
        return;
    }
    const uint16_t port = service.Port();
    std::vector<std::string> users;
    for (size_t i = 0; i < candidates / 2; ++i)
        users.push_back(prefix + std::to_string(i));
    const size_t loggedIn = LogInOnce(bench, port, users);
    const size_t sources = steered ? bench.settings.steerSources : 1;
    const IpcTesting::Dial prober[] = {bench.FarDial(bench.Far(0, 0)), bench.FarDial(bench.Far(0, 1))};
    const std::vector<bool> order = IpcTesting::KnownInDrawnOrder(candidates, seed);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60) * candidates;
    size_t usersAsked = 0;
    std::vector<IpcTesting::Probe> probes;
    for (size_t i = 0; i < candidates && Running(deadline); ++i) {
        const bool known = order[i];
        const std::string candidate = known ? prefix + std::to_string(usersAsked++) : "made-up-" + std::to_string(i);
        const auto filler = [i](int n) {
            return Ipc::HelloRecord{"filler-" + std::to_string(i) + "-" + std::to_string(n), "guess", kDml};
        };
        std::vector<Ipc::SocketHandle> fillers;
        for (int n = 0; steered && n < kBefore; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n), prober[static_cast<size_t>(n) % sources]));
        const Clock::time_point started = Clock::now();
        const Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {candidate, "guess", kDml}, prober[0]);
        for (int n = kBefore; steered && n < kBefore + kAfter; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n), prober[static_cast<size_t>(n) % sources]));
        const Ipc::FrameKind answer = AnswerOf(socket, 30s);
        probes.push_back({known, answer, Milliseconds(Clock::now() - started)});
    }
    std::vector<double> times[2];
    std::map<Ipc::FrameKind, int> answers[2];
    for (const IpcTesting::Probe& probe : probes) {
        times[probe.known ? 1 : 0].push_back(probe.milliseconds);
        ++answers[probe.known ? 1 : 0][probe.answer];
    }
    std::printf("%s: %zu names in the order drawn with seed %u", title.c_str(), probes.size(), seed);
    if (steered)
        std::printf(", each in a burst of %d Hellos before and %d after from %zu far address(es)", kBefore, kAfter,
                    sources);
    std::printf("; %zu/%zu users logged in right before\n", loggedIn, users.size());
    for (int known = 1; known >= 0; --known) {
        std::string kinds;
        for (const auto& [kind, count] : answers[known])
            kinds += std::string(kinds.empty() ? "" : ", ") + std::to_string(count) + " " + KindName(kind);
        std::printf("  %-10s %s; answers: %s\n", known ? "users" : "made-up",
                    Describe(SpreadOf(times[known]), "ms").c_str(), kinds.c_str());
    }
    const double usersMedian = SpreadOf(times[1]).median;
    const double madeUpMedian = SpreadOf(times[0]).median;
    std::printf("  the medians differ by %.1f ms (%.1f %% of the lesser); the best single-threshold rule is right for "
                "%.1f %% of %zu names (a coin: 50 %%)\n",
                usersMedian - madeUpMedian,
                100.0 * std::abs(usersMedian - madeUpMedian) / std::max(1e-9, std::min(usersMedian, madeUpMedian)),
                100.0 * IpcTesting::BestRuleAccuracy(probes), probes.size());
}

} // namespace

void ProberScenario(const Bench& bench, const std::string& kind)
{
    const bool weak = kind == "weak";
    const std::string who = weak ? "users with weak hashes (argon2id m=8 t=1)" : "users (adduser's hashes)";
    const std::string prefix = weak ? "weak-" : "known-";
    const std::string& hash = weak ? bench.weakHash : bench.strongHash;
    uint32_t seed = static_cast<uint32_t>(bench.settings.seed) + (weak ? 2 : 0);
    for (const bool steered : {false, true}) {
        ProbeRow(bench, "[" + kind + "] " + who + " against made-up names, " + (steered ? "steered" : "plain"), prefix,
                 hash, steered, seed++);
        std::fflush(stdout);
    }
}

} // namespace LoginTiming
