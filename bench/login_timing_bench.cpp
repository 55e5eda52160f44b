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
// Scenarios (--scenario=a,b,...; all by default):
//   prober   known users against made-up names, each name probed once with a
//            wrong password from one far address, half of them users, in an
//            order drawn from the seed. "plain": the name's Hello alone;
//            "steered": the prober's own burst around it (4 Hellos of other
//            made-up names before, 8 after, from one far address or two).
//            Every user logged in once right before the probes, so that the
//            service holds all it could know of a name. Medians of both kinds
//            and how often the best single threshold of the answer's time
//            (within each kind of answer) tells a user from a made-up name.
//   weak     the same with users whose hashes are far cheaper than adduser's.
//   network  a flood of ever-new names from 128 connections of other hosts of
//            her /24 (10.N.5.100-199), and a steady stream of ever-new names
//            from 8 connections of one address of another /24 (10.N.7.1);
//            fresh users of her /24, and of a third /24, each sending a raw
//            Hello with the right password and trying again on Busy as the
//            tool does.
//   guesser  a guess at alice's name once a second, each from the next of the
//            far side's 256 /24s (a /24 comes again only after 256 guesses,
//            over four minutes, when its one mark has faded to a twentieth:
//            nearly as quiet as a fresh one); after a while alice logs in
//            from this host through the tool's own connect. Each round
//            guesses at a fresh name, so that no round's login finds a cache
//            entry of an earlier one. Two rows, each with a service of its
//            own: alice whose name passed a check from this host before the
//            guesses began (a login to another service code, so that no
//            cache entry lets this one in), and alice whose name never
//            passed.
//   gate     an idle flood at the gate: about 1,000 connections a second from
//            one far address (10.N.9.1) that never send a Hello; far users
//            whose Hello comes at once, 50 ms or 300 ms after connecting, and
//            returning users (a cache entry from a login before the flood)
//            whose Hello comes 300 ms after connecting.
//   flood    1,000 threads, each one connection of ever-new names, each Hello
//            from the next of 20,000 far addresses; fresh far users. The
//            kernel's listen overflows and drops over the scenario are shown.
//   tie      idle connections that never send a Hello, one from the first
//            address of each of 128 far /24s (10.N.0.1, 10.N.1.1, ...
//            10.N.127.1), each renewed every 2 s (64 a second), the old one
//            kept until the service answers or ends it; a second row the same
//            from 256 /24s renewed every second (256 a second; the users'
//            /24s among them); the control, the same 128 from 128 addresses of
//            one far /24 (10.N.100.1-128). Users: fresh far users whose Hello
//            comes at once, and 300 ms after connecting; the tool through a
//            tunnel (a forwarder on this host that takes the tool's connection
//            and connects to the service from this host, its first bytes
//            300 ms late, as an SSH tunnel's are); returning users (a cache
//            entry from a login before the flood, half as many), Hello after
//            300 ms; the tool on the service's own host.
//   account  an account of the flood's own (kay-0, a line of the users file
//            like any other, its right password). X: one Hello of it a
//            second, each from the first address of the next of the 256 far
//            /24s; K: 12 connections of it from the one far address where its
//            name passed before (10.N.66.66), as fast as they are answered.
//            Both cycle over 32 service codes, so that no login of it finds a
//            cache entry. Rows X+K, K alone, X alone. Users: fresh far users of
//            a quiet /24; alice-0 with history (3 logins from the far address
//            where her name passed before the flood, each to a service code of
//            its own, so no cache entry); the tool on the service's own host.
//   onehost  the network scenario's flood of her /24 from one address of it
//            (10.N.5.99) beside the stream of 8 from 10.N.7.1; the control,
//            the same from 100 hosts of her /24 as in network. Users: her
//            /24's.
//   wide     128 connections of ever-new names, each Hello from the next of
//            65,536 far IPv6 /48s (fd4f:N:0::1 ... fd4f:N:ffff::1); the
//            control the same over 4,096 /48s. The service listens on its
//            IPv6 address. Users: the tool on the service's own host, and
//            fresh far users of a /48 the flood does not use (fd4f:5046:N::/48).
//   oracle   alice-0 logs in (right password) from host A of a far /24
//            (10.N.30.10); for each name probed, a prober on another host P
//            of that /24 (10.N.30.20) has two wrong passwords sent from
//            elsewhere (10.N.31.1), so that the name waits for its penalty,
//            then sends H1 from a /24 used for nothing else and, 50 ms later,
//            H2 from P itself, both with a wrong password: which of the two is
//            answered first, for alice (logged in from A again before each
//            probe, to a service code of its own), for users who never logged
//            in, and for made-up names, the probes in an order drawn from the
//            seed.
// For the flood scenarios: users in of those tried, and the median, fastest
// and slowest wait (to the Welcome, or to giving up as the tool does: at the
// first Busy once its 20 s of tries are over), and the processor time the
// service took over the flood (/proc/PID/stat). The tool is the objpatcher
// built beside this program, run as `objpatcher HOST:PORT USER PASSWORD HUB
// create FILE` with a one-object input (HUB and a numeric host: the socket
// road); it is in when it exits with 0, and its wait is its run's.
//
//   build/opt/bench/login_timing_bench                       # full: about 40 minutes
//   build/opt/bench/login_timing_bench --quick               # about 8 minutes, 3 of them prober and weak
//   build/opt/bench/login_timing_bench --quick --scenario=prober,weak
//   build/opt/bench/login_timing_bench --scenario=tie        # one scenario: 1 to 4 minutes (guesser 11)
//   build/opt/bench/login_timing_bench --help                # the knobs
//
// Its figures depend on the machine and on what else runs on it: run it on a
// quiet machine, and compare figures of one run only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kDml = 46;

// Set by SIGINT or SIGTERM: every loop ends, and the program cleans up.
std::atomic<bool> g_stop{false};
// The service process running now, killed by a second stop signal.
std::atomic<pid_t> g_service{0};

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

bool Running(Clock::time_point deadline)
{
    return !g_stop.load() && Clock::now() < deadline;
}

// Lets `duration` pass, in short steps that end early on a stop signal.
void Pause(Clock::duration duration)
{
    const Clock::time_point end = Clock::now() + duration;
    while (Running(end))
        std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// ---- Settings ----

struct Settings
{
    std::vector<std::string> scenarios = {"prober", "weak",    "network", "guesser", "gate",  "flood",
                                          "tie",    "account", "onehost", "wide",    "oracle"};
    size_t names = 200;       // prober, weak: names per row, half of them users
    size_t steerSources = 1;  // steered: the prober's addresses (1 or 2)
    size_t users = 10;        // flood scenarios: users of each kind
    size_t userInterval = 5;  // seconds between two users of a kind
    size_t warm = 5;          // seconds of flood before the first user
    size_t rounds = 10;       // guesser: alice's logins of each row
    size_t guessSeconds = 20; // guesser: seconds of guesses before each login
    size_t floodThreads = 1000;
    size_t floodAddresses = 20000;
    size_t idleRate = 1000;  // gate: idle connections a second
    size_t oracleNames = 14; // oracle: names probed of each kind
    size_t seed = 0;         // 0: drawn
};

const char* const kUsage =
    "Usage: login_timing_bench [--quick] [--scenario=LIST] [--names=N] [--steer-sources=1|2]\n"
    "         [--users=N] [--user-interval=S] [--warm=S] [--rounds=N] [--guess-seconds=S]\n"
    "         [--flood-threads=N] [--flood-addresses=N] [--idle-rate=N] [--oracle-names=N] [--seed=N]\n"
    "Times the login of objpatcher-service from other hosts of a network namespace of its own\n"
    "(takes root). LIST: prober,weak,network,guesser,gate,flood,tie,account,onehost,wide,oracle\n"
    "(default: all).\n"
    "  --quick             names 40, users 3, user interval 1 s, warm 2 s, rounds 2, guess 12 s,\n"
    "                      oracle names 4\n"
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
    "  --idle-rate=N       gate: idle connections a second (default 1000)\n"
    "  --oracle-names=N    oracle: names probed of each kind (default 14)\n"
    "  --seed=N            the seed of the probes' orders (default: drawn, and printed)\n";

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

// ---- Figures ----

struct Spread
{
    size_t n = 0;
    double median = 0, p10 = 0, p90 = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values)
{
    Spread spread;
    spread.n = values.size();
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double share) {
        return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
    };
    spread.median = at(0.5);
    spread.p10 = at(0.1);
    spread.p90 = at(0.9);
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "median 12.3 ms (p10 10.1, p90 15.0; min 9.8, max 20.2; n 100)"
std::string Describe(const Spread& spread, const char* unit, const char* format = "%.1f")
{
    if (spread.n == 0)
        return "none";
    return "median " + Format(format, spread.median) + " " + unit + " (p10 " + Format(format, spread.p10) + ", p90 " +
        Format(format, spread.p90) + "; min " + Format(format, spread.low) + ", max " + Format(format, spread.high) +
        "; n " + std::to_string(spread.n) + ")";
}

const char* KindName(Ipc::FrameKind kind)
{
    switch (kind) {
    case Ipc::FrameKind::Welcome:
        return "Welcome";
    case Ipc::FrameKind::Refused:
        return "Refused";
    case Ipc::FrameKind::Busy:
        return "Busy";
    case Ipc::FrameKind::Failure:
        return "Failure";
    default:
        return "no answer";
    }
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// The kernel's count of a TcpExt field of this namespace (/proc/net/netstat).
uint64_t TcpExtCount(const std::string& field)
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == field)
                return std::stoull(value);
    }
    return 0;
}

// ---- The service ----

struct UserGroup
{
    std::string prefix; // users PREFIX0, PREFIX1, ...
    size_t count;
    const std::string& hash;
};

// A users file of `groups`, mode 0600 as the service wants it.
bool WriteUsers(const std::string& path, const std::vector<UserGroup>& groups)
{
    std::ostringstream text;
    for (const UserGroup& group : groups)
        for (size_t i = 0; i < group.count; ++i)
            text << group.prefix << i << ":" << group.hash << "\n";
    const std::string bytes = text.str();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// objpatcher-service with a users file and a store of its own in `folder`,
// listening on `address`, killed with the object.
class ServiceProcess
{
public:
    ServiceProcess(const std::string& folder, const std::vector<UserGroup>& users, const std::string& address)
    {
        static int starts = 0;
        const std::string base = folder + "/service-" + std::to_string(++starts);
        const std::string portFile = base + ".port";
        if (!WriteUsers(base + ".users", users))
            return;
        int alive = -1;
        m_pid = ServiceTesting::StartServiceProcess(
            {{"--listen", address, "--port", "0", "--port-file", portFile, "--store", base + ".db", base + ".users"},
             {},
             base + ".stderr"},
            alive);
        g_service = m_pid;
        m_port = m_pid > 0 ? static_cast<uint16_t>(ServiceTesting::WaitForPortFile(portFile, alive, 30s)) : 0;
    }

    ~ServiceProcess()
    {
        g_service = 0;
        ServiceTesting::KillService(m_pid);
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // 0 when it did not start.
    uint16_t Port() const { return m_port; }

    // The processor time it took so far, its threads' in user and system
    // mode together (/proc/PID/stat); 0 when it cannot be read.
    double CpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text;
        std::getline(in, text);
        const size_t end = text.rfind(')'); // the command's name may hold spaces
        if (m_pid <= 0 || end == std::string::npos)
            return 0;
        std::istringstream fields(text.substr(end + 1));
        std::string field;
        double ticks = 0;
        // From the state (field 3) on: utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number)
            if (number >= 14)
                ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_pid = 0;
    uint16_t m_port = 0;
};

// ---- Logins ----

// The kind of the answer read on `socket` within `limit`; Hello when none came.
Ipc::FrameKind AnswerOf(const Ipc::SocketHandle& socket, std::chrono::milliseconds limit)
{
    if (socket.Get() < 0)
        return Ipc::FrameKind::Hello;
    Ipc::SocketSource source(socket.Get());
    source.SetDeadline(Ipc::Clock::now() + limit);
    Ipc::FrameHeader header{};
    return Ipc::ReadFrameHeader(source, 0, header).IsSuccess() ? header.kind : Ipc::FrameKind::Hello;
}

// A connection to the service address of `far` on `port` from its far address
// `from`, given up after the tool's connect time (the kernel's tries of its
// SYN included); none when it could not be made.
Ipc::SocketHandle ConnectFrom(const IpcTesting::FarNetwork& far, const std::string& from, uint16_t port)
{
    // An IPv6 address reaches the service's IPv6 address, an IPv4 one its IPv4 address.
    const bool v6 = from.find(':') != std::string::npos;
    Ipc::SocketHandle socket(far.Socket(v6 ? AF_INET6 : AF_INET));
    sockaddr_storage local{}, service{};
    socklen_t size = sizeof(sockaddr_in);
    bool parsed = false;
    if (v6) {
        auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
        auto& service6 = reinterpret_cast<sockaddr_in6&>(service);
        local6.sin6_family = service6.sin6_family = AF_INET6;
        service6.sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        parsed = inet_pton(AF_INET6, from.c_str(), &local6.sin6_addr) == 1 &&
            inet_pton(AF_INET6, far.ServiceV6().c_str(), &service6.sin6_addr) == 1;
    } else {
        auto& local4 = reinterpret_cast<sockaddr_in&>(local);
        auto& service4 = reinterpret_cast<sockaddr_in&>(service);
        local4.sin_family = service4.sin_family = AF_INET;
        service4.sin_port = htons(port);
        parsed = inet_pton(AF_INET, from.c_str(), &local4.sin_addr) == 1 &&
            inet_pton(AF_INET, far.ServiceV4().c_str(), &service4.sin_addr) == 1;
    }
    if (socket.Get() < 0 || !parsed || bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), size) != 0)
        return Ipc::SocketHandle();
    // A blocking connect gives up after the send timeout; writes after it block as ever.
    timeval limit{Ipc::kConnectTimeoutMilliseconds / 1000, 0};
    const timeval none{0, 0};
    if (setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(socket.Get(), reinterpret_cast<const sockaddr*>(&service), size) != 0 ||
        setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0)
        return Ipc::SocketHandle();
    return socket;
}

// One login from the far address `from`: connects, sends `hello` `after`
// the connection was made, and reads the answer's kind (Hello: none).
Ipc::FrameKind TryLogin(const IpcTesting::FarNetwork& far, const std::string& from, uint16_t port,
                        const Ipc::HelloRecord& hello, std::chrono::milliseconds after)
{
    const Ipc::SocketHandle socket = ConnectFrom(far, from, port);
    Ipc::Bytes payload;
    if (socket.Get() < 0 || !Ipc::EncodeHello(hello, payload).IsSuccess())
        return Ipc::FrameKind::Hello;
    std::this_thread::sleep_for(after);
    if (!Ipc::WriteFrame(socket.Get(), Ipc::FrameKind::Hello, 0, payload).IsSuccess())
        return Ipc::FrameKind::Hello;
    return AnswerOf(socket, std::chrono::milliseconds(Ipc::kHandshakeTimeoutMilliseconds));
}

// A user's wait: whether she got in, how long it took (to the Welcome, or to
// giving up), in how many tries.
struct Wait
{
    bool in = false;
    double seconds = 0;
    int tries = 0;
    Ipc::FrameKind last = Ipc::FrameKind::Hello;
};

// A login as TryLogin, tried again on Busy after the tool's own waits
// (socket_transport.h), until kBusyRetryMilliseconds after the first try
// began.
Wait LogInAsTheToolDoes(const IpcTesting::FarNetwork& far, const std::string& from, uint16_t port,
                        const Ipc::HelloRecord& hello, std::chrono::milliseconds after)
{
    const Clock::time_point started = Clock::now();
    const Clock::time_point retryEnd = started + std::chrono::milliseconds(Ipc::kBusyRetryMilliseconds);
    int delay = Ipc::kFirstBusyRetryDelayMilliseconds;
    Wait wait;
    for (;;) {
        ++wait.tries;
        wait.last = TryLogin(far, from, port, hello, after);
        const Clock::time_point now = Clock::now();
        wait.seconds = Seconds(now - started);
        wait.in = wait.last == Ipc::FrameKind::Welcome;
        if (wait.last != Ipc::FrameKind::Busy || now >= retryEnd || g_stop.load())
            return wait;
        std::this_thread::sleep_for(std::min<Clock::duration>(Ipc::BusyRetryWait(delay), retryEnd - now));
        delay = Ipc::NextBusyRetryDelay(delay, Ipc::kMaxBusyRetryDelayMilliseconds);
    }
}

// Users of one kind: the i-th one's login; at most `most` of them (0: as
// many as of every kind).
struct UserKind
{
    std::string label;
    std::function<Wait(size_t i)> login;
    size_t most = 0;
};

// Runs `count` logins of each kind (fewer of a kind with fewer), the i-th of
// each kind starting i intervals after the first, each on a thread of its
// own; the waits by kind.
std::vector<std::vector<Wait>> RunUsers(const std::vector<UserKind>& kinds, size_t count, size_t interval)
{
    std::vector<std::vector<Wait>> waits(kinds.size(), std::vector<Wait>(count));
    std::vector<size_t> started(kinds.size(), 0);
    std::vector<std::thread> threads;
    const Clock::time_point first = Clock::now();
    for (size_t i = 0; i < count && !g_stop.load(); ++i) {
        Pause(first + std::chrono::seconds(interval) * i - Clock::now());
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (kinds[k].most != 0 && i >= kinds[k].most)
                continue;
            ++started[k];
            threads.emplace_back([&kinds, &waits, k, i] { waits[k][i] = kinds[k].login(i); });
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t k = 0; k < kinds.size(); ++k)
        waits[k].resize(started[k]);
    return waits;
}

void PrintWaits(const std::string& label, const std::vector<Wait>& waits)
{
    std::vector<double> seconds, tries;
    size_t in = 0;
    std::map<std::string, int> lastOfThoseOut;
    for (const Wait& wait : waits) {
        seconds.push_back(wait.seconds);
        tries.push_back(wait.tries);
        in += wait.in ? 1 : 0;
        if (!wait.in)
            ++lastOfThoseOut[KindName(wait.last)];
    }
    const Spread spread = SpreadOf(seconds);
    std::printf("  %-46s in %zu/%zu; slowest %.2f s, median wait %.2f s (min %.2f, p10 %.2f, p90 %.2f)", label.c_str(),
                in, waits.size(), spread.high, spread.median, spread.low, spread.p10, spread.p90);
    if (SpreadOf(tries).high > 0) // the tool's own connect does not say
        std::printf("; tries median %.0f, max %.0f", SpreadOf(tries).median, SpreadOf(tries).high);
    for (const auto& [kind, count] : lastOfThoseOut)
        std::printf("; %d out after %s", count, kind.c_str());
    std::printf("\n");
}

// ---- The tool ----

// The tool as a user runs it: `objpatcher HOST_PORT USER right HUB create
// INPUT` (a numeric host: the socket road), timed from its start to its exit,
// in when it exits with 0. When it is out, `last` tells its last words: Busy
// for the busy service, Hello for a login left unanswered, Failure for any
// other. Killed after two minutes (its 20 s of tries and its last try's wait
// take at most about a minute).
Wait RunTool(const std::string& hostPort, const std::string& user, const std::string& input)
{
    const Clock::time_point started = Clock::now();
    Wait wait;
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return wait;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    std::vector<std::string> words = {OBJPATCHER_TOOL_PROGRAM, hostPort, user, "right", "HUB", "create", input};
    std::vector<char*> argv = ServiceTesting::PointersTo(words);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, OBJPATCHER_TOOL_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string said;
    const Clock::time_point end = started + 120s;
    while (spawned == 0) {
        if (!Running(end)) {
            kill(child, SIGKILL);
            break;
        }
        pollfd readable{output[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char bytes[4096];
        const ssize_t got = read(output[0], bytes, sizeof bytes);
        if (got <= 0)
            break; // it ended
        said.append(bytes, static_cast<size_t>(got));
        if (said.size() > 65536)
            said.erase(0, said.size() - 65536); // its last words are enough
    }
    close(output[0]);
    int status = -1;
    if (spawned == 0)
        (void)waitpid(child, &status, 0);
    wait.seconds = Seconds(Clock::now() - started);
    wait.in = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    wait.last = wait.in                                    ? Ipc::FrameKind::Welcome
        : said.find("busy") != std::string::npos           ? Ipc::FrameKind::Busy
        : said.find("did not answer") != std::string::npos ? Ipc::FrameKind::Hello
                                                           : Ipc::FrameKind::Failure;
    return wait;
}

// A forwarder on this host, as an SSH tunnel's end on the service's host is:
// it takes a connection on a loopback port of its own, connects to the
// service from this host at once, and relays both ways, the client's first
// bytes reaching the service `latency` after that connection was made. Until
// the object ends or `deadline`.
class Tunnel
{
public:
    Tunnel(const std::string& service, uint16_t port, std::chrono::milliseconds latency, Clock::time_point deadline)
        : m_service{service, port}, m_latency(latency), m_deadline(deadline)
    {
        if (!Ipc::ListenTcp("127.0.0.1", 0, m_listener, m_port).IsSuccess())
            m_port = 0;
        m_thread = std::thread([this] { Accept(); });
    }
    ~Tunnel()
    {
        m_stop = true;
        m_thread.join();
    }
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Where the tool connects: "127.0.0.1:PORT".
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    bool GoOn() const { return !m_stop.load() && Running(m_deadline); }

    void Accept()
    {
        std::vector<std::thread> relays;
        while (m_port != 0 && GoOn()) {
            pollfd waiting{m_listener.Get(), POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0)
                continue;
            Ipc::SocketHandle client(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() >= 0)
                relays.emplace_back([this, client = std::move(client)]() mutable { Relay(std::move(client)); });
        }
        for (std::thread& relay : relays)
            relay.join();
    }

    // Until either end closes.
    void Relay(Ipc::SocketHandle client)
    {
        Ipc::SocketHandle service;
        if (!Ipc::ConnectTcp(m_service, Ipc::kConnectTimeoutMilliseconds, service).IsSuccess())
            return;
        Pause(m_latency);
        pollfd ends[2] = {{client.Get(), POLLIN, 0}, {service.Get(), POLLIN, 0}};
        char bytes[65536];
        while (GoOn()) {
            if (poll(ends, 2, 50) <= 0)
                continue;
            for (size_t from = 0; from < 2; ++from) {
                if (ends[from].revents == 0)
                    continue;
                const ssize_t got = recv(ends[from].fd, bytes, sizeof bytes, 0);
                for (ssize_t sent = 0, more = 0; got > 0 && sent < got; sent += more) {
                    more = send(ends[1 - from].fd, bytes + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (more <= 0)
                        return;
                }
                if (got <= 0)
                    return;
            }
        }
    }

    const Ipc::HostAddress m_service;
    const std::chrono::milliseconds m_latency;
    const Clock::time_point m_deadline;
    Ipc::SocketHandle m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- Floods ----

// Floods (FloodPlan of transport_test_support.h), each on a thread of its
// own, until Stop or `deadline`.
class FloodThreads
{
public:
    explicit FloodThreads(Clock::time_point deadline) : m_deadline(deadline) {}
    ~FloodThreads() { Stop(); }
    FloodThreads(const FloodThreads&) = delete;
    FloodThreads& operator=(const FloodThreads&) = delete;

    void Add(IpcTesting::FloodPlan plan)
    {
        auto runner = std::make_unique<Runner>();
        Runner& added = *runner;
        added.thread = std::thread([this, &added, plan = std::move(plan)] {
            const auto goOn = [this] { return !m_stop.load() && Running(m_deadline); };
            // RunFlood ends by itself after a minute, and its count starts
            // again from 0: the next one goes on from the count where it
            // stopped, so that names and addresses stay ever new.
            uint64_t base = 0;
            uint64_t sent = 0;
            IpcTesting::FloodPlan going = plan;
            going.make = [&](size_t connection, uint64_t count) {
                sent = std::max(sent, count + 1);
                return plan.make(connection, base + count);
            };
            if (plan.from)
                going.from = [&](uint64_t count) { return plan.from(base + count); };
            while (goOn()) {
                IpcTesting::RunFlood(going, goOn, m_answers);
                base += sent;
                sent = 0;
            }
            added.done = true;
        });
        m_runners.push_back(std::move(runner));
    }

    uint64_t Answers() const { return m_answers.load(); }

    // Ends every flood; a thread waiting in a connect for the kernel's next
    // try of its SYN is interrupted.
    void Stop()
    {
        m_stop = true;
        for (const std::unique_ptr<Runner>& runner : m_runners) {
            for (int i = 0; i < 1000 && !runner->done.load(); ++i) {
                pthread_kill(runner->thread.native_handle(), SIGUSR1);
                std::this_thread::sleep_for(5ms);
            }
            runner->thread.join();
        }
        m_runners.clear();
    }

private:
    struct Runner
    {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    const Clock::time_point m_deadline;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answers{0};
    std::vector<std::unique_ptr<Runner>> m_runners;
};

// The connections a flood thread opened and waits on: each is closed once
// the service answers or ends it, the oldest first when more than kMaxHeld
// are open; the answers counted by kind. Summary may be read from another
// thread.
class Connections
{
public:
    static constexpr size_t kMaxHeld = 4096;

    void Add(Ipc::SocketHandle socket)
    {
        Common::LockGuard guard(m_lock);
        m_held.push_back(std::move(socket));
        if (m_held.size() > kMaxHeld) {
            m_held.pop_front();
            ++m_givenUp;
        }
    }

    // One look at every connection, `milliseconds` at most.
    void Watch(int milliseconds)
    {
        std::vector<pollfd> waits;
        {
            Common::LockGuard guard(m_lock);
            for (const Ipc::SocketHandle& socket : m_held)
                waits.push_back({socket.Get(), POLLIN, 0});
        }
        if (poll(waits.data(), waits.size(), milliseconds) <= 0)
            return;
        Common::LockGuard guard(m_lock);
        for (const pollfd& wait : waits) {
            if (wait.revents == 0)
                continue;
            const auto held = std::find_if(m_held.begin(), m_held.end(), [&wait](const Ipc::SocketHandle& socket) {
                return socket.Get() == wait.fd;
            });
            if (held == m_held.end())
                continue;
            ++m_answers[AnswerOf(*held, 0ms)];
            m_held.erase(held);
        }
    }

    std::string Summary()
    {
        Common::LockGuard guard(m_lock);
        std::string text;
        for (const auto& [kind, count] : m_answers)
            text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + KindName(kind);
        return (text.empty() ? "no answers" : text) + ", " + std::to_string(m_held.size()) + " still open, " +
            std::to_string(m_givenUp) + " closed unanswered";
    }

private:
    Common::NonRecursiveMutex m_lock;
    std::deque<Ipc::SocketHandle> m_held COMMON_GUARDED_BY(m_lock);
    std::map<Ipc::FrameKind, uint64_t> m_answers COMMON_GUARDED_BY(m_lock);
    uint64_t m_givenUp COMMON_GUARDED_BY(m_lock) = 0;
};

// Runs `body` on a thread until the object ends (`body` is given the time
// to go on till).
class Background
{
public:
    Background(Clock::time_point deadline, std::function<void(const std::function<bool()>& goOn)> body)
        : m_deadline(deadline)
    {
        m_thread = std::thread(
            [this, body = std::move(body)] { body([this] { return !m_stop.load() && Running(m_deadline); }); });
    }
    ~Background() { Stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Tells `body` to end, and waits for it.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    const Clock::time_point m_deadline;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- The scenarios ----

struct Bench
{
    const Settings& settings;
    const IpcTesting::FarNetwork& far;
    std::string folder;
    std::string strongHash; // adduser's costs
    std::string weakHash;   // argon2id m=8 t=1

    std::string toolInput; // a POR file of one object, for the tool's create

    // The i-th address of the far /24 number `network` (0..255).
    std::string Far(size_t network, size_t i) const { return far.FarV4(network * 254 + i); }
    IpcTesting::Dial FarDial(const std::string& from) const { return {far.ServiceV4(), from, &far}; }
};

// Connections from the far side at a steady pace, the n-th (from 0) at
// n / `rate` seconds, from the far address `from(n)`, each sending the Hello
// `hello(n)`, or none when `hello` is empty (an idle connection), and each
// held until the service answers or ends it; until Stop or `deadline`.
class PacedConnections
{
public:
    using From = std::function<std::string(uint64_t n)>;
    using MakeHello = std::function<Ipc::HelloRecord(uint64_t n)>;

    PacedConnections(const Bench& bench, uint16_t port, double rate, From from, MakeHello hello,
                     Clock::time_point deadline)
        : m_pacer(deadline,
                  [this, &bench, port, rate, from = std::move(from),
                   hello = std::move(hello)](const std::function<bool()>& goOn) {
                      const Clock::time_point first = Clock::now();
                      while (goOn()) {
                          const double due = Seconds(Clock::now() - first) * rate + 1;
                          for (int i = 0; i < 100 && static_cast<double>(m_tried.load()) < due && goOn(); ++i) {
                              const uint64_t n = m_tried++;
                              const IpcTesting::Dial dial = bench.FarDial(from(n));
                              Ipc::SocketHandle socket = hello ? IpcTesting::TrySendHello(port, hello(n), dial)
                                                               : IpcTesting::ConnectRaw(port, dial);
                              if (socket.Get() < 0)
                                  continue;
                              ++m_made;
                              m_held.Add(std::move(socket));
                          }
                          m_held.Watch(2);
                      }
                  })
    {
    }

    void Stop() { m_pacer.Stop(); }

    // The connections made (and their Hellos sent).
    uint64_t Made() const { return m_made.load(); }

    // Their answers, and the tries that made no connection.
    std::string Summary()
    {
        return m_held.Summary() + ", " + std::to_string(m_tried.load() - m_made.load()) + " not made";
    }

private:
    Connections m_held;
    std::atomic<uint64_t> m_tried{0};
    std::atomic<uint64_t> m_made{0};
    Background m_pacer; // last: it ends first
};

// Logs in each of `names` once with the right password from this host to
// `serviceCode`, eight at a time; how many got in.
size_t LogInOnce(const Bench& bench, uint16_t port, const std::vector<std::string>& names, int32_t serviceCode = kDml)
{
    size_t in = 0;
    for (size_t first = 0; first < names.size() && !g_stop.load(); first += 8) {
        std::vector<Ipc::SocketHandle> logins;
        for (size_t i = first; i < std::min(first + 8, names.size()); ++i)
            logins.push_back(IpcTesting::TrySendHello(port, {names[i], "right", serviceCode},
                                                      IpcTesting::Dial{bench.far.ServiceV4()}));
        for (const Ipc::SocketHandle& login : logins)
            in += AnswerOf(login, 30s) == Ipc::FrameKind::Welcome ? 1 : 0;
    }
    return in;
}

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

// Users of one far /24, each from an address of her own: a raw Hello at once
// with the right password, tried again on Busy as the tool does.
UserKind FarUsers(const Bench& bench, uint16_t port, const std::string& label, const std::string& prefix,
                  size_t network, size_t firstAddress, std::chrono::milliseconds after = 0ms)
{
    return {label, [&bench, port, prefix, network, firstAddress, after](size_t i) {
                return LogInAsTheToolDoes(bench.far, bench.Far(network, firstAddress + i), port,
                                          {prefix + std::to_string(i), "right", kDml}, after);
            }};
}

// Users who run the tool (RunTool) to `hostPort`, each a name of `prefix` of
// her own.
UserKind ToolUsers(const Bench& bench, const std::string& label, const std::string& prefix, const std::string& hostPort)
{
    return {label, [&bench, prefix, hostPort](size_t i) {
                return RunTool(hostPort, prefix + std::to_string(i), bench.toolInput);
            }};
}

// Users of the service's own host: the tool to the service's address `service`
// (IPv4, or IPv6 in brackets), names "here-0", "here-1", ...
UserKind ToolHere(const Bench& bench, const std::string& service, uint16_t port)
{
    return ToolUsers(bench, "the tool on the service's own host", "here-", service + ":" + std::to_string(port));
}

// Ever-new made-up names, each with a wrong password.
IpcTesting::FloodPlan::MakeHello MadeUpNames(const std::string& prefix)
{
    return [prefix](size_t, uint64_t count) { return Ipc::HelloRecord{prefix + std::to_string(count), "guess", kDml}; };
}

// The Hellos `make` makes, from the addresses `from` gives, on `connections`
// connections, to the service address `to` (empty: its IPv4 one).
IpcTesting::FloodPlan FloodOf(const Bench& bench, uint16_t port, size_t connections,
                              IpcTesting::FloodPlan::MakeHello make, IpcTesting::FloodPlan::Source from,
                              const std::string& to = {})
{
    IpcTesting::FloodPlan plan{port, connections, std::move(make)};
    plan.from = std::move(from);
    plan.to = to.empty() ? bench.far.ServiceV4() : to;
    plan.far = &bench.far;
    return plan;
}

// Lets the floods run until `answers` of them were answered or `warm` passed.
void Warm(const Bench& bench, const std::function<uint64_t()>& answered, uint64_t answers)
{
    const Clock::time_point end = Clock::now() + std::chrono::seconds(bench.settings.warm);
    while (Running(end) && answered() < answers)
        Pause(20ms);
    Pause(end - Clock::now());
}

Clock::time_point ScenarioDeadline(const Bench& bench)
{
    return Clock::now() + std::chrono::seconds(bench.settings.warm + 120) +
        std::chrono::seconds(bench.settings.userInterval) * bench.settings.users;
}

// What users met under floods: their waits by kind, how long it all took,
// the floods' answers (or connections), and the service's processor time
// meanwhile.
struct UnderFloods
{
    std::vector<std::vector<Wait>> waits;
    double seconds = 0;
    uint64_t answered = 0;
    double cpuSeconds = 0;
};

// Lets floods run until `answered()` reaches `warmAnswers` or the warm time
// passed, then runs the users of `kinds` under them.
UnderFloods RunUsersUnder(const Bench& bench, const ServiceProcess& service, const std::function<uint64_t()>& answered,
                          uint64_t warmAnswers, const std::vector<UserKind>& kinds)
{
    const Clock::time_point started = Clock::now();
    const double cpuBefore = service.CpuSeconds();
    Warm(bench, answered, warmAnswers);
    UnderFloods met;
    met.waits = RunUsers(kinds, bench.settings.users, bench.settings.userInterval);
    met.seconds = Seconds(Clock::now() - started);
    met.answered = answered();
    met.cpuSeconds = service.CpuSeconds() - cpuBefore;
    return met;
}

// The same under `floods`, which end after.
UnderFloods RunUsersUnder(const Bench& bench, const ServiceProcess& service, FloodThreads& floods, uint64_t warmAnswers,
                          const std::vector<UserKind>& kinds)
{
    const UnderFloods met = RunUsersUnder(
        bench, service, [&floods] { return floods.Answers(); }, warmAnswers, kinds);
    floods.Stop();
    return met;
}

// "N Hellos answered in S s (R a second); the service's processor time C s"
std::string Answered(const UnderFloods& met, const char* what = "Hellos answered")
{
    char text[160];
    std::snprintf(text, sizeof text, "%llu %s in %.0f s (%.0f a second); the service's processor time %.1f s",
                  static_cast<unsigned long long>(met.answered), what, met.seconds,
                  met.answered / std::max(met.seconds, 1e-9), met.cpuSeconds);
    return text;
}

void PrintKinds(const std::vector<UserKind>& kinds, const UnderFloods& met)
{
    for (size_t k = 0; k < kinds.size(); ++k)
        PrintWaits(kinds[k].label, met.waits[k]);
}

// A flood of ever-new names on 128 connections from the addresses of her /24
// (10.N.5.0/24) that `from` gives, told as `hosts`, and a steady stream of
// ever-new names from 8 connections of one address of another /24
// (10.N.7.1); fresh users of her /24, and with `third` of a third /24.
void FloodedNetworkRow(const Bench& bench, const std::string& tag, const std::string& hosts,
                       IpcTesting::FloodPlan::Source from, bool third)
{
    const size_t users = bench.settings.users;
    const ServiceProcess service(bench.folder, {{"her-", users, bench.strongHash}, {"third-", users, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[%s]: the service did not start\n", tag.c_str());
    const uint16_t port = service.Port();
    FloodThreads floods(ScenarioDeadline(bench));
    floods.Add(FloodOf(bench, port, 128, MadeUpNames("flood-"), std::move(from)));
    floods.Add(FloodOf(bench, port, 8, MadeUpNames("stream-"), [&bench](uint64_t) { return bench.Far(7, 0); }));
    std::vector<UserKind> kinds = {FarUsers(bench, port, "her /24 (" + bench.Far(5, 9) + "...)", "her-", 5, 9)};
    if (third)
        kinds.push_back(FarUsers(bench, port, "a third /24 (" + bench.Far(9, 9) + "...)", "third-", 9, 9));
    const UnderFloods met = RunUsersUnder(bench, service, floods, 512, kinds);
    std::printf("[%s] a flood of ever-new names on 128 connections from %s and a stream on 8 connections from %s: "
                "%s; fresh users every %zu s, a Hello at once, tried again on Busy as the tool does:\n",
                tag.c_str(), hosts.c_str(), bench.Far(7, 0).c_str(), Answered(met).c_str(),
                bench.settings.userInterval);
    PrintKinds(kinds, met);
}

// From 10.N.5.100-199.
IpcTesting::FloodPlan::Source HundredHostsOfHerNetwork(const Bench& bench)
{
    return [&bench](uint64_t count) { return bench.Far(5, 99 + count % 100); };
}

void NetworkScenario(const Bench& bench)
{
    FloodedNetworkRow(bench, "network", bench.Far(5, 99) + "-199", HundredHostsOfHerNetwork(bench), true);
}

void OneHostScenario(const Bench& bench)
{
    const std::string host = bench.Far(5, 98); // 10.N.5.99
    FloodedNetworkRow(
        bench, "onehost", "one host of her /24, " + host, [host](uint64_t) { return host; }, false);
    std::fflush(stdout);
    if (!g_stop.load())
        FloodedNetworkRow(bench, "onehost", "100 hosts of her /24, " + bench.Far(5, 99) + "-199 (the control)",
                          HundredHostsOfHerNetwork(bench), false);
}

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

void GuesserScenario(const Bench& bench)
{
    for (const bool passedBefore : {true, false}) {
        if (!g_stop.load())
            GuesserRow(bench, passedBefore);
    }
}

// The users of `kinds` under idle connections that never send a Hello,
// `rate` a second, the n-th from `from(n)` (PacedConnections); those of kind
// `returning` first log in once before the flood, making their cache
// entries. `flood` receives how the connections were answered.
UnderFloods RunUsersUnderIdle(const Bench& bench, const ServiceProcess& service, double rate,
                              PacedConnections::From from, const std::vector<UserKind>& kinds, size_t returning,
                              std::string& flood)
{
    const UserKind& back = kinds[returning];
    size_t in = 0;
    const size_t count = back.most != 0 ? back.most : bench.settings.users;
    for (size_t i = 0; i < count; ++i)
        in += back.login(i).in ? 1 : 0;
    PacedConnections idle(bench, service.Port(), rate, std::move(from), {}, ScenarioDeadline(bench));
    const UnderFloods met = RunUsersUnder(
        bench, service, [&idle] { return idle.Made(); }, 0, kinds);
    idle.Stop();
    flood = idle.Summary() + "; " + std::to_string(in) + "/" + std::to_string(count) +
        " returning users logged in before the flood";
    return met;
}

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

// The first of the 32 service codes that the account's own logins cycle over.
constexpr int32_t kCycledCodes = 1000;

Ipc::HelloRecord KayWithCycledCode(uint64_t count)
{
    return {"kay-0", "right", kCycledCodes + static_cast<int32_t>(count % 32)};
}

// One row of account: X, K or both.
void AccountRow(const Bench& bench, bool x, bool k)
{
    const size_t users = bench.settings.users;
    const std::string& hash = bench.strongHash;
    const ServiceProcess service(
        bench.folder, {{"kay-", 1, hash}, {"alice-", 1, hash}, {"far-", users, hash}, {"here-", users, hash}},
        bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[account]: the service did not start\n");
    const uint16_t port = service.Port();
    const std::string kay = bench.Far(66, 65);  // 10.N.66.66
    const std::string alice = bench.Far(88, 9); // 10.N.88.10
    // Each name passes from where it comes later, to a service code of neither
    // the flood nor her logins.
    const bool passed = LogInAsTheToolDoes(bench.far, kay, port, {"kay-0", "right", kDml}, 0ms).in &&
        LogInAsTheToolDoes(bench.far, alice, port, {"alice-0", "right", kDml}, 0ms).in;
    const Clock::time_point deadline = ScenarioDeadline(bench);
    FloodThreads floods(deadline);
    if (k)
        floods.Add(FloodOf(
            bench, port, 12, [](size_t, uint64_t count) { return KayWithCycledCode(count); },
            [kay](uint64_t) { return kay; }));
    std::optional<PacedConnections> paced;
    if (x)
        paced.emplace(
            bench, port, 1, [&bench](uint64_t n) { return bench.Far(n % 256, 0); }, KayWithCycledCode, deadline);
    const std::vector<UserKind> kinds = {
        FarUsers(bench, port, "far users of a quiet /24 (" + bench.Far(77, 9) + "...)", "far-", 77, 9),
        {"alice-0 with history, from " + alice,
         [&bench, alice, port](size_t i) {
             return LogInAsTheToolDoes(bench.far, alice, port, {"alice-0", "right", kDml + 1 + static_cast<int32_t>(i)},
                                       0ms);
         },
         std::min<size_t>(users, 3)},
        ToolHere(bench, bench.far.ServiceV4(), port),
    };
    const UnderFloods met = RunUsersUnder(bench, service, floods, 0, kinds);
    if (paced)
        paced->Stop();
    const char* const row = x && k ? "X+K" : k ? "K alone" : "X alone";
    std::printf("[account] %s: kay-0's name passed from %s and alice-0's from %s before: %s", row, kay.c_str(),
                alice.c_str(), passed ? "yes" : "NO");
    if (k)
        std::printf("; K, 12 connections of kay-0 from %s, service codes %d-%d: %s", kay.c_str(), kCycledCodes,
                    kCycledCodes + 31, Answered(met).c_str());
    else
        std::printf("; the service's processor time %.1f s in %.0f s", met.cpuSeconds, met.seconds);
    if (x)
        std::printf("; X, one Hello of kay-0 a second from the next far /24: %llu sent (%s)",
                    static_cast<unsigned long long>(paced->Made()), paced->Summary().c_str());
    std::printf("; users every %zu s:\n", bench.settings.userInterval);
    PrintKinds(kinds, met);
}

void AccountScenario(const Bench& bench)
{
    for (const auto& [x, k] : {std::pair{true, true}, std::pair{false, true}, std::pair{true, false}}) {
        if (g_stop.load())
            break;
        AccountRow(bench, x, k);
        std::fflush(stdout);
    }
}

// One row of wide: 128 connections of ever-new names, each Hello from the
// next of `networks` far IPv6 /48s, to the service's IPv6 address.
void WideRow(const Bench& bench, size_t networks)
{
    const ServiceProcess service(
        bench.folder,
        {{"here-", bench.settings.users, bench.strongHash}, {"far-", bench.settings.users, bench.strongHash}},
        bench.far.ServiceV6());
    if (service.Port() == 0)
        return (void)std::printf("[wide]: the service did not start\n");
    const uint16_t port = service.Port();
    const uint64_t overflowsBefore = TcpExtCount("ListenOverflows");
    FloodThreads floods(ScenarioDeadline(bench));
    floods.Add(FloodOf(
        bench, port, 128, MadeUpNames("wide-"),
        [&bench, networks](uint64_t count) { return bench.far.FarWideV6(count % networks); }, bench.far.ServiceV6()));
    // Far users each from a /64 of their own in a /48 the flood does not use.
    const std::vector<UserKind> kinds = {ToolHere(bench, "[" + bench.far.ServiceV6() + "]", port),
                                         {"fresh far users of a quiet /48, a Hello at once", [&bench, port](size_t i) {
                                              return LogInAsTheToolDoes(bench.far, bench.far.FarV6(i), port,
                                                                        {"far-" + std::to_string(i), "right", kDml},
                                                                        0ms);
                                          }}};
    const UnderFloods met = RunUsersUnder(bench, service, floods, 512, kinds);
    std::printf(
        "[wide] 128 connections of ever-new names, each Hello from the next of %zu far IPv6 /48s (%s to %s): %s; the "
        "kernel's listen overflows %llu; users every %zu s:\n",
        networks, bench.far.FarWideV6(0).c_str(), bench.far.FarWideV6(networks - 1).c_str(), Answered(met).c_str(),
        static_cast<unsigned long long>(TcpExtCount("ListenOverflows") - overflowsBefore), bench.settings.userInterval);
    PrintKinds(kinds, met);
}

void WideScenario(const Bench& bench)
{
    WideRow(bench, 65536);
    std::fflush(stdout);
    if (!g_stop.load())
        WideRow(bench, 4096);
}

void FloodScenario(const Bench& bench)
{
    const size_t users = bench.settings.users;
    const size_t threads = bench.settings.floodThreads;
    const size_t addresses = bench.settings.floodAddresses;
    const ServiceProcess service(bench.folder, {{"new-", users, bench.strongHash}}, bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[flood]: the service did not start\n");
    const uint16_t port = service.Port();
    const uint64_t overflowsBefore = TcpExtCount("ListenOverflows");
    const uint64_t dropsBefore = TcpExtCount("ListenDrops");
    FloodThreads floods(ScenarioDeadline(bench));
    for (size_t t = 0; t < threads; ++t)
        floods.Add(FloodOf(bench, port, 1, MadeUpNames("made-up-" + std::to_string(t) + "-"),
                           [&bench, t, threads, addresses](uint64_t count) {
                               return bench.far.FarV4((t + count * threads) % addresses);
                           }));
    // Users of /24 200, beyond the flood's addresses.
    const std::vector<UserKind> kinds = {FarUsers(bench, port, "fresh far users, a Hello at once", "new-", 200, 0)};
    const UnderFloods met = RunUsersUnder(bench, service, floods, threads, kinds);
    std::printf("[flood] %zu threads of one connection each, ever-new names, each Hello from the next of %zu far "
                "addresses (%s to %s): %s; the kernel's listen overflows %llu, drops %llu; fresh users every %zu s:\n",
                threads, addresses, bench.far.FarV4(0).c_str(), bench.far.FarV4(addresses - 1).c_str(),
                Answered(met).c_str(),
                static_cast<unsigned long long>(TcpExtCount("ListenOverflows") - overflowsBefore),
                static_cast<unsigned long long>(TcpExtCount("ListenDrops") - dropsBefore), bench.settings.userInterval);
    PrintKinds(kinds, met);
}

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
