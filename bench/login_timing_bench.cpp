// The service's front door timed from outside: what a prober learns from the
// time of a login's answer, and what a flood does to a new user's wait.
//
// A plain program that prints its figures, not a Google Benchmark: each
// figure is a distribution of the waits of many clients of a service process
// under a load of its own, over minutes, which has no loop to repeat. Each
// figure comes with its spread (median, p10 and p90, min and max, n).
//
// It starts objpatcher-service (the one built beside it) as a child process,
// with a users file and a store in a private temporary folder, listening on
// the address that faces a network namespace this program makes (a
// FarNetwork: 10.N.0.0/16 are other hosts there, 256 /24s of 254 addresses).
// Every connection goes to that address only, from this host or from the far
// side; nothing is sent anywhere else. Each scenario starts a service of its
// own, so that no name's failures, source's marks or cache entry carry over;
// every loop ends by its count or its scenario's deadline, and the namespace
// goes with the program. Making the namespace takes root and iproute2's `ip`.
//
// Scenarios (--scenario=a,b,...; all by default), each family a file of its
// own in login_timing/ over the shared harness (login_timing/harness.h),
// where it is told in full:
//   prober, weak      what a name's answer time tells (prober.cpp)
//   network, onehost  a flood of ever-new names from her /24 (network.cpp)
//   guesser           a guess at alice's name a second from far /24s (guesser.cpp)
//   gate              an idle flood from one far address (gate.cpp)
//   flood             1,000 connections from 20,000 far addresses (flood.cpp)
//   tie               idle connections from many far /24s (tie.cpp)
//   account           an account of the flood's own (account.cpp)
//   wide              a flood from 65,536 far IPv6 /48s (wide.cpp)
//   oracle            which of two probes is answered first (oracle.cpp)
//   mark, firsttry,   the gate against idle connections of never-seen /48s:
//   late, nat         a mark on her /24, her own first try, late logins, two
//                     users behind one address (never_seen.cpp)
//   passtell          probers of a name while its user logs in (shares.cpp)
//   sessions          accounts holding logged-in places idle or by one byte (shares.cpp)
//   longnames         Hellos of ever-new long names, the service's memory (shares.cpp)
//   tlssilent,        attackers that speak TLS: handshakes then silence, ClientHellos
//   tlsslow, tlsflood a byte at a time, whole handshakes as fast as one core makes them (tls.cpp)
//   known             sources made known by one account's logins, then holding the gate (known.cpp)
// The attackers' connections are made by event loops (login_timing/attacker.h),
// the TLS handshakes of many at once, and by flood threads (network, onehost,
// flood, account, wide): with --attacker-core=C each loop and flood thread
// runs on core C and every service started runs on the program's other cores (so
// `taskset -c 2,7 ... --attacker-core=2`: the attacker on core 2, the service
// on core 7).
// For the flood scenarios: users in of those tried, and the median, fastest
// and slowest wait (to the Welcome, or to giving up as the tool does: at the
// first Busy once its 20 s of tries are over), and the processor time the
// service took over the flood (/proc/PID/stat). The tool is the objpatcher
// built beside this program, run as `objpatcher HOST:PORT USER PASSWORD HUB
// create FILE` with a one-object input (HUB and a numeric host: the socket
// road); it is in when it exits with 0, and its wait is its run's.
//
//   build/opt/bench/login_timing_bench                       # full: about 40 minutes
//   build/opt/bench/login_timing_bench --quick               # about 18 minutes on 2 loaded cores
//   build/opt/bench/login_timing_bench --quick --scenario=prober,weak   # 5 of those minutes
//   build/opt/bench/login_timing_bench --scenario=tie        # one scenario: 1 to 4 minutes (guesser 11)
//   build/opt/bench/login_timing_bench --quick --scenario=known  # under 2 minutes
//   build/opt/bench/login_timing_bench --help                # the knobs
//
// Its figures depend on the machine and on what else runs on it: run it on a
// quiet machine, and compare figures of one run only.

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/login_timing/harness.h"
#include "bench/login_timing/scenarios.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/temporary_folder.h"

namespace {

using namespace LoginTiming;

extern "C" void OnStopSignal(int)
{
    if (g_stop.exchange(true)) {
        const pid_t service = g_service.load();
        if (service > 0)
            kill(service, SIGKILL);
        _exit(130);
    }
}

// Interrupts a flood thread's blocking connect (no SA_RESTART).
extern "C" void OnInterrupt(int)
{
}

const char* const kUsage =
    "Usage: login_timing_bench [--quick] [--scenario=LIST] [--names=N] [--steer-sources=1|2]\n"
    "         [--users=N] [--user-interval=S] [--warm=S] [--rounds=N] [--guess-seconds=S]\n"
    "         [--flood-threads=N] [--flood-addresses=N] [--idle-rate=N] [--oracle-names=N] [--seed=N]\n"
    "         [--attacker-core=C]\n"
    "Times the login of objpatcher-service from other hosts of a network namespace of its own\n"
    "(takes root). LIST: prober,weak,network,guesser,gate,flood,tie,account,onehost,wide,oracle,\n"
    "mark,firsttry,late,nat,passtell,sessions,longnames,tlssilent,tlsslow,tlsflood,known\n"
    "(default: all).\n"
    "  --quick             names 40, users 3, user interval 1 s, warm 2 s, rounds 2, guess 12 s,\n"
    "                      oracle names 4; known: its 6,300 rows and the 20,000 passes only\n"
    "  --names=N           prober, weak: names per row, half of them users (default 200)\n"
    "  --steer-sources=N   steered rows: the prober's far addresses, 1 or 2 (default 1)\n"
    "  --users=N           flood scenarios: users of each kind (default 10; returning users of\n"
    "                      tie half as many, alice of account at most 3)\n"
    "  --user-interval=S   seconds between two users of a kind (default 5)\n"
    "  --warm=S            seconds of flood before the first user (default 5)\n"
    "  --rounds=N          guesser: logins of alice in each row, each of a fresh name (default 10)\n"
    "  --guess-seconds=S   guesser: seconds of guesses before each login (default 20)\n"
    "  --flood-threads=N   flood: threads of one connection each (default 1000)\n"
    "  --flood-addresses=N flood: far addresses the Hellos come from (default 20000)\n"
    "  --idle-rate=N       gate, tlssilent: idle connections a second (default 1000)\n"
    "  --oracle-names=N    oracle: names probed of each kind (default 14)\n"
    "  --seed=N            the seed of the probes' orders (default: drawn, and printed)\n"
    "  --attacker-core=C   the core of the attackers' event loops and flood threads, which the\n"
    "                      service leaves to them (default: any core, shared)\n";

bool ReadNumber(const std::string& text, size_t low, size_t high, size_t& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoul(text);
    return value >= low && value <= high;
}

// False (after saying why) when the arguments are not ones of kUsage.
bool ReadSettings(int argc, char** argv, Settings& settings, bool& help)
{
    const std::vector<std::string> known = settings.scenarios;
    struct Knob
    {
        size_t low, high;
        size_t* value;
    };
    const std::map<std::string, Knob> knobs = {
        {"--names", {4, 100000, &settings.names}},
        {"--steer-sources", {1, 2, &settings.steerSources}},
        {"--users", {1, 200, &settings.users}},
        {"--user-interval", {0, 600, &settings.userInterval}},
        {"--warm", {0, 600, &settings.warm}},
        {"--rounds", {1, 100, &settings.rounds}},
        {"--guess-seconds", {1, 600, &settings.guessSeconds}},
        {"--flood-threads", {1, 4000, &settings.floodThreads}},
        {"--flood-addresses", {1, 65024, &settings.floodAddresses}},
        {"--idle-rate", {1, 20000, &settings.idleRate}},
        {"--oracle-names", {1, 50, &settings.oracleNames}},
        {"--seed", {1, 999999999, &settings.seed}},
        {"--attacker-core", {0, 1023, &settings.attackerCore}},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
        size_t number = 0;
        const auto numberIn = [&](size_t low, size_t high) { return ReadNumber(value, low, high, number); };
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--quick" && value.empty()) {
            settings.quick = true;
            settings.names = 40;
            settings.users = 3;
            settings.userInterval = 1;
            settings.warm = 2;
            settings.rounds = 2;
            settings.guessSeconds = 12;
            settings.oracleNames = 4;
        } else if (name == "--scenario" && !value.empty()) {
            settings.scenarios.clear();
            std::istringstream list(value);
            for (std::string scenario; std::getline(list, scenario, ',');) {
                if (std::find(known.begin(), known.end(), scenario) == known.end()) {
                    std::fprintf(stderr, "login_timing_bench: no scenario \"%s\"\n", scenario.c_str());
                    return false;
                }
                settings.scenarios.push_back(scenario);
            }
        } else if (const auto knob = knobs.find(name);
                   knob != knobs.end() && numberIn(knob->second.low, knob->second.high)) {
            *knob->second.value = number;
        } else {
            std::fprintf(stderr, "login_timing_bench: cannot use \"%s\"\n%s", argument.c_str(), kUsage);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    bool help = false;
    if (!ReadSettings(argc, argv, settings, help))
        return 2;
    if (help) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (settings.seed == 0)
        settings.seed = std::random_device{}() % 999999999 + 1;
    if (settings.attackerCore != Settings::kAnyCore)
        g_attackerCore = static_cast<int>(settings.attackerCore);
    struct sigaction stop
    {
    };
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction interrupt
    {
    };
    interrupt.sa_handler = OnInterrupt; // no SA_RESTART: a blocking connect returns EINTR
    sigaction(SIGUSR1, &interrupt, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const IpcTesting::FarNetwork far;
    if (!far.Ready()) {
        std::fprintf(stderr, "login_timing_bench: no far network: %s\n", far.Why().c_str());
        return 1;
    }
    const Testing::TemporaryFolder folder("login_timing_bench", Testing::TemporaryFolder::InMemoryParent());
    Bench bench{settings,
                far,
                folder.Path(),
                ServiceTesting::HashWith("right", crypto_pwhash_ALG_ARGON2ID13, Service::kHashOperationsLimit,
                                         Service::kHashMemoryLimit),
                ServiceTesting::HashWith("right", crypto_pwhash_ALG_ARGON2ID13, 1, 8192),
                folder.PathOf("tool-input.por")};
    if (bench.strongHash.empty() || bench.weakHash.empty()) {
        std::fprintf(stderr, "login_timing_bench: libsodium made no hash\n");
        return 1;
    }
    std::ofstream(bench.toolInput) << ".Composite()\n"
                                      "  .Property(\"ID\").String(\"printer-1\")\n"
                                      "    .Trait(\"PrimaryKey\").Nil().End()\n"
                                      "  .End()\n"
                                      "  .Property(\"Kind\").String(\"printer\").End()\n"
                                      ".End()\n";
    std::printf("login_timing_bench: %u cores, load average %s; other hosts in %s, the service on %s; seed %zu\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), far.FarV4Range().c_str(),
                far.ServiceV4().c_str(), settings.seed);
    std::fflush(stdout);
    const Clock::time_point began = Clock::now();
    const std::map<std::string, std::function<void()>> scenarios = {
        {"prober", [&] { ProberScenario(bench, "prober"); }},
        {"weak", [&] { ProberScenario(bench, "weak"); }},
        {"network", [&] { NetworkScenario(bench); }},
        {"guesser", [&] { GuesserScenario(bench); }},
        {"gate", [&] { GateScenario(bench); }},
        {"flood", [&] { FloodScenario(bench); }},
        {"tie", [&] { TieScenario(bench); }},
        {"account", [&] { AccountScenario(bench); }},
        {"onehost", [&] { OneHostScenario(bench); }},
        {"wide", [&] { WideScenario(bench); }},
        {"oracle", [&] { OracleScenario(bench); }},
        {"mark", [&] { MarkScenario(bench); }},
        {"firsttry", [&] { FirstTryScenario(bench); }},
        {"late", [&] { LateScenario(bench); }},
        {"nat", [&] { NatScenario(bench); }},
        {"passtell", [&] { PassTellsScenario(bench); }},
        {"sessions", [&] { SessionsScenario(bench); }},
        {"longnames", [&] { LongNamesScenario(bench); }},
        {"tlssilent", [&] { TlsSilentScenario(bench); }},
        {"tlsslow", [&] { TlsSlowScenario(bench); }},
        {"tlsflood", [&] { TlsFloodScenario(bench); }},
        {"known", [&] { KnownScenario(bench); }},
    };
    for (const std::string& name : settings.scenarios) {
        if (g_stop.load())
            break;
        const Clock::time_point started = Clock::now();
        scenarios.at(name)();
        std::printf("  (%s: %.0f s, load average %s)\n", name.c_str(), Seconds(Clock::now() - started),
                    LoadAverage().c_str());
        std::fflush(stdout);
    }
    std::printf("login_timing_bench: %.0f s in all%s\n", Seconds(Clock::now() - began),
                g_stop.load() ? ", stopped early" : "");
    return g_stop.load() ? 130 : 0;
}
