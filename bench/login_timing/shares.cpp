// --scenario=passtell: three probers, each from a far address of its own,
// send wrong-password Hellos of one name one after the other (the next once
// the last was answered) for 70 s: of alice, of bob, of a made-up name;
// alice logs in from this host at 15, 25, 35, 45 and 55 s with her right
// password and a service code new to the cache, so that each login is
// checked. Per prober: its answers, how many came under 1 s, and their times.
//
// --scenario=sessions: 4 (then 8) accounts of the users file log in 16 times
// each from far addresses and hold the sessions idle, logging in again
// whenever one is closed; then 3 (then 4) accounts hold them by one byte of a
// request each, sent after the Welcome; meanwhile the tool on the service's own host and
// fresh far users each log in 5 times, one every 5 s. Last, another local
// account (uid 65534) holds 4 accounts x 16 sessions from this host by one
// byte each, beside the tool here (root).
//
// --scenario=longnames: 20,000 Hellos of ever-new names of 4,000 bytes (then
// of 12 bytes), from one far address, each on a connection closed as soon as
// its Hello is sent; the service's resident memory (VmRSS) before, right
// after, and 10 s after.

#include "bench/login_timing/scenarios.h"

#include <sys/fsuid.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "bench/login_timing/harness.h"

namespace LoginTiming {

namespace {

// The resident memory of the service running now, in MiB; 0 when it cannot be read.
double ServiceRssMiB()
{
    std::ifstream in("/proc/" + std::to_string(g_service.load()) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

} // namespace

void PassTellsScenario(const Bench& bench)
{
    const ServiceProcess service(bench.folder, {{"alice", 1, bench.strongHash}, {"bob", 1, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[passtell]: the service did not start\n");
    const uint16_t port = service.Port();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + 70s;
    struct Prober
    {
        std::string name;
        std::string from;
        std::vector<double> seconds; // each answer's wait
        std::vector<double> at;      // when each was sent, from the start
    };
    std::vector<Prober> probers = {{"alice0", bench.Far(1, 1), {}, {}},
                                   {"bob0", bench.Far(2, 1), {}, {}},
                                   {"made-up-name", bench.Far(3, 1), {}, {}}};
    std::vector<std::thread> threads;
    for (Prober& prober : probers) {
        threads.emplace_back([&bench, &prober, port, start, end] {
            while (Running(end)) {
                const Clock::time_point sent = Clock::now();
                const Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {prober.name, "wrong", kDml},
                                                                          bench.FarDial(prober.from));
                (void)AnswerOf(socket, 30s);
                prober.seconds.push_back(Seconds(Clock::now() - sent));
                prober.at.push_back(Seconds(sent - start));
            }
        });
    }
    std::vector<std::string> logins;
    for (int login = 0; login < 5; ++login) {
        const Clock::time_point at = start + std::chrono::seconds(15 + 10 * login);
        while (Running(at))
            Pause(std::min<Clock::duration>(at - Clock::now(), 100ms));
        const Clock::time_point sent = Clock::now();
        const Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {"alice0", "right", 1000 + login},
                                                                  IpcTesting::Dial{bench.far.ServiceV4()});
        const Ipc::FrameKind answer = AnswerOf(socket, 30s);
        char text[96];
        std::snprintf(text, sizeof text, "%s after %.2f s (sent at %.1f s)", KindName(answer),
                      Seconds(Clock::now() - sent), Seconds(sent - start));
        logins.push_back(text);
    }
    for (std::thread& thread : threads)
        thread.join();
    std::printf("[passtell] three probers, one far address each, one wrong-password Hello after the other for 70 s; "
                "alice logs in from this host at 15, 25, 35, 45, 55 s with a service code new to the cache:\n");
    for (const std::string& login : logins)
        std::printf("  alice's login: %s\n", login.c_str());
    for (const Prober& prober : probers) {
        size_t quick = 0;
        std::string quickAt;
        for (size_t i = 0; i < prober.seconds.size(); ++i) {
            if (prober.seconds[i] < 1.0) {
                ++quick;
                char text[48];
                std::snprintf(text, sizeof text, "%s%.1f s (%.2f)", quickAt.empty() ? "" : ", ", prober.at[i],
                              prober.seconds[i]);
                quickAt += text;
            }
        }
        std::printf("  the prober of %-12s %zu answers, %zu under 1 s%s%s; %s\n", (prober.name + ":").c_str(),
                    prober.seconds.size(), quick, quick ? ", sent at " : "", quickAt.c_str(),
                    Describe(SpreadOf(prober.seconds), "s", "%.2f").c_str());
    }
}

namespace {

// The users of each kind a row of sessions tries, all of them in its users file (not --users: --quick's 3 left
// the last two unknown, and refused).
constexpr size_t kSessionsUsers = 5;

// `accounts` accounts holding 16 sessions each from far addresses, logging in again when one is closed, beside
// the tool here and fresh far users; with `oneByte`, each session sends one byte of a request after its
// Welcome and nothing more (the frame deadline ends it, and it logs in again).
void SessionsRow(const Bench& bench, size_t accounts, bool oneByte)
{
    const ServiceProcess service(bench.folder,
                                 {{"holder-", accounts, bench.weakHash},
                                  {"here-", kSessionsUsers, bench.strongHash},
                                  {"far-", kSessionsUsers, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[sessions]: the service did not start\n");
    const uint16_t port = service.Port();
    struct Held
    {
        std::string user;
        std::string from;
        Ipc::SocketHandle socket;
    };
    std::vector<Held> held;
    for (size_t account = 0; account < accounts; ++account)
        for (size_t session = 0; session < 16; ++session)
            held.push_back({"holder-" + std::to_string(account), bench.Far(10 + account, session + 1), {}});
    std::atomic<size_t> open{0};
    std::atomic<size_t> passes{0};
    std::atomic<uint64_t> relogins{0};
    const auto logIn = [&bench, port, oneByte](Held& session) {
        session.socket = IpcTesting::TrySendHello(port, {session.user, "right", kDml}, bench.FarDial(session.from));
        const uint8_t first = 0;
        if (AnswerOf(session.socket, 30s) != Ipc::FrameKind::Welcome ||
            (oneByte && send(session.socket.Get(), &first, 1, MSG_NOSIGNAL) != 1))
            session.socket = Ipc::SocketHandle();
    };
    for (Held& session : held)
        logIn(session);
    Background holders(ScenarioDeadline(bench), [&](const std::function<bool()>& goOn) {
        while (goOn()) {
            // Those open now, then each one closed logged in again.
            std::vector<Held*> closed;
            for (Held& session : held) {
                if (session.socket.Get() < 0 || IpcTesting::EndsWithin(session.socket.Get(), 0))
                    closed.push_back(&session);
            }
            open = held.size() - closed.size();
            ++passes;
            for (Held* session : closed) {
                logIn(*session);
                ++relogins;
            }
            Pause(1s);
        }
    });
    for (int wait = 0; wait < 300 && passes.load() == 0 && !g_stop.load(); ++wait)
        Pause(100ms);
    const size_t openBefore = open.load();
    const std::vector<UserKind> kinds = {
        ToolHere(bench, bench.far.ServiceV4(), port),
        FarUsers(bench, port, "fresh far users, a Hello at once", "far-", 200, 1),
    };
    const std::vector<std::vector<Wait>> waits = RunUsers(kinds, kSessionsUsers, bench.settings.userInterval);
    const size_t openAfter = open.load();
    holders.Stop();
    std::printf("[sessions] %zu accounts, 16 sessions each from far addresses, held %s and logged in again when "
                "closed (%zu open when the users came, %zu when they were done; %llu logins again in all); users "
                "every %zu s:\n",
                accounts, oneByte ? "by one byte of a request" : "idle", openBefore, openAfter,
                static_cast<unsigned long long>(relogins.load()), bench.settings.userInterval);
    for (size_t kind = 0; kind < kinds.size(); ++kind)
        PrintWaits("  " + kinds[kind].label, waits[kind]);
}

// Another local account (uid 65534) holding 16 sessions of each of `accounts` accounts from this host, each
// by one byte of a request sent after its Welcome and logged in again once the frame deadline ended it,
// beside the tool here (root).
void LocalAccountRow(const Bench& bench, size_t accounts)
{
    const ServiceProcess service(bench.folder,
                                 {{"holder-", accounts, bench.weakHash}, {"here-", kSessionsUsers, bench.strongHash}},
                                 bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[sessions]: the service did not start\n");
    const uint16_t port = service.Port();
    const std::string address = bench.far.ServiceV4();
    std::vector<std::pair<std::string, Ipc::SocketHandle>> held;
    for (size_t account = 0; account < accounts; ++account)
        for (size_t session = 0; session < 16; ++session)
            held.emplace_back("holder-" + std::to_string(account), Ipc::SocketHandle());
    std::atomic<size_t> open{0};
    std::atomic<size_t> passes{0};
    std::atomic<uint64_t> relogins{0};
    std::atomic<bool> dropped{true};
    Background holders(ScenarioDeadline(bench), [&](const std::function<bool()>& goOn) {
        // This thread's sockets are the other account's, as the kernel reports them.
        (void)setfsuid(65534);
        dropped = static_cast<uid_t>(setfsuid(65534)) == 65534;
        while (goOn() && dropped) {
            size_t now = 0;
            for (auto& [user, socket] : held) {
                if (socket.Get() >= 0 && !IpcTesting::EndsWithin(socket.Get(), 0)) {
                    ++now;
                    continue;
                }
                socket = IpcTesting::TrySendHello(port, {user, "right", kDml}, IpcTesting::Dial{address, {}});
                const uint8_t first = 0;
                if (AnswerOf(socket, 30s) != Ipc::FrameKind::Welcome ||
                    send(socket.Get(), &first, 1, MSG_NOSIGNAL) != 1)
                    socket = Ipc::SocketHandle();
                ++relogins;
            }
            open = now;
            ++passes;
            Pause(1s);
        }
    });
    for (int wait = 0; wait < 300 && passes.load() < 2 && dropped && !g_stop.load(); ++wait)
        Pause(100ms);
    if (!dropped)
        return (void)std::printf("[sessions] another local account takes root\n");
    const size_t openBefore = open.load();
    const std::vector<UserKind> kinds = {ToolHere(bench, address, port)};
    const std::vector<std::vector<Wait>> waits = RunUsers(kinds, kSessionsUsers, bench.settings.userInterval);
    const size_t openAfter = open.load();
    holders.Stop();
    std::printf("[sessions] another local account (uid 65534) holding %zu accounts x 16 sessions from this host by "
                "one byte of a request each, logged in again when closed (%zu open when the users came, %zu when "
                "they were done; %llu logins in all); users every %zu s:\n",
                accounts, openBefore, openAfter, static_cast<unsigned long long>(relogins.load()),
                bench.settings.userInterval);
    PrintWaits("  " + kinds[0].label, waits[0]);
}

// 20,000 Hellos of ever-new names of `length` bytes from one far address, each connection closed at once.
void LongNamesRow(const Bench& bench, size_t length)
{
    const ServiceProcess service(bench.folder, {{"user-", 1, bench.weakHash}}, bench.far.ServiceV4());
    if (service.Port() == 0)
        return (void)std::printf("[longnames]: the service did not start\n");
    const uint16_t port = service.Port();
    Pause(1s);
    const double before = ServiceRssMiB();
    const Clock::time_point started = Clock::now();
    std::string name(length, 'n');
    size_t sent = 0;
    for (size_t i = 0; i < 20000 && Running(started + 120s); ++i) {
        const std::string number = std::to_string(i);
        name.replace(0, number.size(), number);
        if (IpcTesting::TrySendHello(port, {name, "wrong", kDml}, bench.FarDial(bench.Far(5, 1))).Get() >= 0)
            ++sent;
    }
    const double took = Seconds(Clock::now() - started);
    Pause(1s);
    const double after = ServiceRssMiB();
    Pause(10s);
    const double later = ServiceRssMiB();
    std::printf("[longnames] %zu Hellos of ever-new names of %zu bytes from one far address, each connection closed "
                "at once, in %.1f s: the service's RSS %.1f MiB before, %.1f MiB 1 s after, %.1f MiB 10 s later\n",
                sent, length, took, before, after, later);
}

} // namespace

void SessionsScenario(const Bench& bench)
{
    for (const auto& [accounts, oneByte] : {std::pair{size_t{4}, false}, std::pair{size_t{8}, false},
                                            std::pair{size_t{3}, true}, std::pair{size_t{4}, true}}) {
        SessionsRow(bench, accounts, oneByte);
        std::fflush(stdout);
        if (g_stop.load())
            return;
    }
    LocalAccountRow(bench, 4);
}

void LongNamesScenario(const Bench& bench)
{
    for (const size_t length : {4000, 12}) {
        LongNamesRow(bench, length);
        std::fflush(stdout);
        if (g_stop.load())
            return;
    }
}

} // namespace LoginTiming
