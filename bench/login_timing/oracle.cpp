// --scenario=oracle: alice-0 logs in (right password) from host A of a far /24
// (10.N.30.10); for each name probed, a prober on another host P of that /24
// (10.N.30.20) has two wrong passwords sent from elsewhere (10.N.31.1), so that
// the name waits for its penalty, then sends H1 from a /24 used for nothing
// else and, 50 ms later, H2 from P itself, both with a wrong password: which of
// the two is answered first, for alice (logged in from A again before each
// probe, to a service code of its own), for users who never logged in, and for
// made-up names, the probes in an order drawn from the seed.

#include "bench/login_timing/scenarios.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// Which of two connections' answers came first: 1, 2, 0 when both came
// together or one did not come within `limit`.
int FirstAnswered(const Ipc::SocketHandle& one, const Ipc::SocketHandle& two, std::chrono::milliseconds limit,
                  Ipc::FrameKind& answerOne, Ipc::FrameKind& answerTwo)
{
    pollfd both[2] = {{one.Get(), POLLIN, 0}, {two.Get(), POLLIN, 0}};
    int first = 0;
    const Clock::time_point end = Clock::now() + limit;
    while (Running(end) && poll(both, 2, 50) <= 0) {}
    if ((both[0].revents != 0) != (both[1].revents != 0))
        first = both[0].revents != 0 ? 1 : 2;
    answerOne = AnswerOf(one, first == 0 ? 0ms : limit);
    answerTwo = AnswerOf(two, first == 0 ? 0ms : limit);
    return answerOne == Ipc::FrameKind::Hello || answerTwo == Ipc::FrameKind::Hello ? 0 : first;
}

} // namespace

void OracleScenario(const Bench& bench)
{
    const size_t names = bench.settings.oracleNames;
    const ServiceProcess service(bench.folder, {{"alice-", 1, bench.strongHash}, {"bob-", names, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[oracle]: the service did not start\n");
    const uint16_t port = service.Port();
    const std::string a = bench.Far(30, 9);         // 10.N.30.10, where alice logs in
    const std::string prober = bench.Far(30, 19);   // 10.N.30.20
    const std::string elsewhere = bench.Far(31, 0); // 10.N.31.1
    enum Kind
    {
        Alice,
        NeverHere,
        MadeUp,
    };
    std::vector<std::pair<Kind, size_t>> order;
    for (size_t i = 0; i < names; ++i)
        for (const Kind kind : {Alice, NeverHere, MadeUp})
            order.emplace_back(kind, i);
    std::mt19937 draw(static_cast<uint32_t>(bench.settings.seed) + 4);
    std::shuffle(order.begin(), order.end(), draw);
    struct Tally
    {
        size_t first[3] = {}; // neither, H1, H2
        size_t notIn = 0;     // alice's logins from A that did not get in
        std::map<Ipc::FrameKind, int> answers;
    };
    Tally tallies[3];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60) * order.size();
    for (size_t p = 0; p < order.size() && Running(deadline); ++p) {
        const auto [kind, i] = order[p];
        Tally& tally = tallies[kind];
        const std::string name = kind == Alice ? "alice-0"
            : kind == NeverHere                ? "bob-" + std::to_string(i)
                                               : "made-up-" + std::to_string(i);
        // Alice from A, to a service code of its own: her name passes from there,
        // and its failures are gone.
        if (kind == Alice &&
            !LogInAsTheToolDoes(bench.far, a, port, {name, "right", kDml + 100 + static_cast<int32_t>(i)}, 0ms).in)
            ++tally.notIn;
        const Ipc::HelloRecord wrong{name, "guess", kDml};
        const Ipc::SocketHandle fail1 = IpcTesting::TrySendHello(port, wrong, bench.FarDial(elsewhere));
        const Ipc::SocketHandle fail2 = IpcTesting::TrySendHello(port, wrong, bench.FarDial(elsewhere));
        ++tally.answers[AnswerOf(fail1, 30s)];
        ++tally.answers[AnswerOf(fail2, 30s)];
        // A /24 of its own for each probe: 10.N.100.1, 10.N.101.1, ...
        const Ipc::SocketHandle h1 = IpcTesting::TrySendHello(port, wrong, bench.FarDial(bench.Far(100 + p, 0)));
        Pause(50ms);
        const Ipc::SocketHandle h2 = IpcTesting::TrySendHello(port, wrong, bench.FarDial(prober));
        Ipc::FrameKind answer1{}, answer2{};
        ++tally.first[FirstAnswered(h1, h2, 30s, answer1, answer2)];
        ++tally.answers[answer1];
        ++tally.answers[answer2];
    }
    std::printf("[oracle] alice-0 logs in from %s; per name, two wrong passwords from %s, then H1 from a /24 used for "
                "nothing else (%s, %s, ...) and 50 ms later H2 from the prober %s, both wrong; %zu names of each kind "
                "in the order drawn with seed %zu:\n",
                a.c_str(), elsewhere.c_str(), bench.Far(100, 0).c_str(), bench.Far(101, 0).c_str(), prober.c_str(),
                names, bench.settings.seed);
    const char* const labels[3] = {"alice-0 (passed from the prober's /24)", "users who never logged in (bob-0, ...)",
                                   "made-up names"};
    for (const Kind kind : {Alice, NeverHere, MadeUp}) {
        const Tally& tally = tallies[kind];
        std::string answers;
        for (const auto& [answer, count] : tally.answers)
            answers += std::string(answers.empty() ? "" : ", ") + std::to_string(count) + " " + KindName(answer);
        std::printf("  %-46s H1 first %zu, H2 first %zu, neither %zu; answers %s", labels[kind], tally.first[1],
                    tally.first[2], tally.first[0], answers.c_str());
        if (kind == Alice)
            std::printf("; her logins from %s not in: %zu", a.c_str(), tally.notIn);
        std::printf("\n");
    }
}

} // namespace LoginTiming
