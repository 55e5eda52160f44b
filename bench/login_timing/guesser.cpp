// --scenario=guesser: a guess at alice's name once a second, each from the next
// of the far side's 256 /24s (a /24 comes again only after 256 guesses, over
// four minutes, when its one mark has faded to a twentieth: nearly as quiet as
// a fresh one); after a while alice logs in from this host through the tool's
// own connect. Each round guesses at a fresh name, so that no round's login
// finds a cache entry of an earlier one. Two rows, each with a service of its
// own: alice whose name passed a check from this host before the guesses began
// (a login to another service code, so that no cache entry lets this one in),
// and alice whose name never passed.

#include "bench/login_timing/scenarios.h"

#include <cstdio>

#include "bench/login_timing/harness.h"
#include "platform/ipc/socket_transport.h"

namespace LoginTiming {

namespace {

// `passedBefore`: each of alice's names passed a check from this host before
// the guesses began, at another service code than the one measured.
void GuesserRow(const Bench& bench, bool passedBefore)
{
    const size_t rounds = bench.settings.rounds;
    const ServiceProcess service(bench.folder, {{"alice-", rounds, bench.strongHash}}, bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[guesser]: the service did not start\n");
    const uint16_t port = service.Port();
    std::vector<std::string> names;
    for (size_t r = 0; r < rounds; ++r)
        names.push_back("alice-" + std::to_string(r));
    if (passedBefore && LogInOnce(bench, port, names, kDml + 1) != rounds)
        return (void)std::printf("[guesser]: alice's logins before the guesses did not all get in\n");
    std::atomic<size_t> round{0};
    const Clock::time_point deadline = Clock::now() +
        std::chrono::seconds(bench.settings.guessSeconds + 60) * static_cast<int64_t>(rounds);
    std::vector<Wait> waits;
    // One guess a second, each from the next far /24's first address.
    PacedConnections guesser(
        bench, port, 1, [&bench](uint64_t n) { return bench.Far(n % 256, 0); },
        [&round](uint64_t n) {
            return Ipc::HelloRecord{"alice-" + std::to_string(round.load()), "guess-" + std::to_string(n), kDml};
        },
        deadline);
    for (size_t r = 0; r < rounds && Running(deadline); ++r) {
        round = r;
        Pause(std::chrono::seconds(bench.settings.guessSeconds));
        // From this host, through the tool's own connect and its tries on Busy.
        const Clock::time_point started = Clock::now();
        std::unique_ptr<Ipc::SocketTransport> transport;
        const Common::Error error = Ipc::SocketTransport::Connect(bench.far.ServiceV4() + ":" + std::to_string(port),
                                                                  {"alice-" + std::to_string(r), "right", kDml},
                                                                  transport);
        waits.push_back({error.IsSuccess(), Seconds(Clock::now() - started), 0, Ipc::FrameKind::Hello});
        transport.reset();
    }
    guesser.Stop();
    std::printf("[guesser] a guess at alice's name once a second, each from the next far /24 (%llu guesses: %s); "
                "alice from this host after %zu s of guesses at her name, through the tool's connect:\n",
                static_cast<unsigned long long>(guesser.Made()), guesser.Summary().c_str(),
                bench.settings.guessSeconds);
    for (Wait& wait : waits)
        wait.last = wait.in ? Ipc::FrameKind::Welcome : Ipc::FrameKind::Busy;
    PrintWaits(passedBefore ? "alice, her name passed from this host before (another service code)"
                            : "alice, her name never passed before",
               waits);
}

} // namespace

void GuesserScenario(const Bench& bench)
{
    for (const bool passedBefore : {true, false}) {
        if (!g_stop.load())
            GuesserRow(bench, passedBefore);
    }
}

} // namespace LoginTiming
