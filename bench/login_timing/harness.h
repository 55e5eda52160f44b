// The harness of login_timing_bench (see login_timing_bench.cpp): the
// service as a child process, far users who log in as the tool does, the
// tool itself, a tunnel, floods and paced connections from the far side, and
// the figures; each scenario family is a file of its own beside this one
// (scenarios.h).
//
// Threading: the floods, paced connections and tunnel run threads of their
// own until stopped or their deadline; every loop also ends on g_stop (set by
// SIGINT or SIGTERM). Users of RunUsers each log in on a thread of their own.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/login_timing/attacker.h"
#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/service_test_support.h"

namespace LoginTiming {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kDml = 46;

// Set by SIGINT or SIGTERM: every loop ends, and the program cleans up.
extern std::atomic<bool> g_stop;
// The service process running now, killed by a second stop signal.
extern std::atomic<pid_t> g_service;
// --attacker-core: the core of the attackers' event loops, which every service
// started leaves to them (its threads run on the program's other cores); -1: none.
extern int g_attackerCore;

bool Running(Clock::time_point deadline);

// Lets `duration` pass, in short steps that end early on a stop signal.
void Pause(Clock::duration duration);

double Seconds(Clock::duration duration);

double Milliseconds(Clock::duration duration);

// ---- Settings ----

struct Settings
{
    std::vector<std::string> scenarios = {"prober",    "weak",    "network",  "guesser",  "gate",     "flood",
                                          "tie",       "account", "onehost",  "wide",     "oracle",   "mark",
                                          "firsttry",  "late",    "nat",      "passtell", "sessions", "longnames",
                                          "tlssilent", "tlsslow", "tlsflood", "known"};
    bool quick = false;       // --quick: each scenario's short form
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
    size_t attackerCore = kAnyCore;
    static constexpr size_t kAnyCore = 1u << 20;
};

// ---- Figures ----

struct Spread
{
    size_t n = 0;
    double median = 0, p10 = 0, p90 = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values);

// "median 12.3 ms (p10 10.1, p90 15.0; min 9.8, max 20.2; n 100)"
std::string Describe(const Spread& spread, const char* unit, const char* format = "%.1f");

const char* KindName(Ipc::FrameKind kind);

std::string LoadAverage();

// The kernel's count of a TcpExt field of this namespace (/proc/net/netstat).
uint64_t TcpExtCount(const std::string& field);

// ---- The service ----

struct UserGroup
{
    std::string prefix; // users PREFIX0, PREFIX1, ...
    size_t count;
    const std::string& hash;
};

// A users file of `groups`, mode 0600 as the service wants it.
bool WriteUsers(const std::string& path, const std::vector<UserGroup>& groups);

// The processor time in user and system mode of the process or thread whose
// stat file is `path` (/proc/PID/stat, /proc/PID/task/TID/stat); 0 when it
// cannot be read.
double StatCpuSeconds(const std::string& path);

// Binds every thread of `pid` to the cores this program may use but the
// attacker's (g_attackerCore); nothing when none is given.
void KeepOffAttackerCore(pid_t pid);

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
        if (m_port != 0)
            KeepOffAttackerCore(m_pid);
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
    double CpuSeconds() const { return m_pid > 0 ? StatCpuSeconds("/proc/" + std::to_string(m_pid) + "/stat") : 0; }

    // The processor time of its thread named `name` (the gate's: "objpatcher-gate"); -1 when none is.
    double ThreadCpuSeconds(const std::string& name) const;

private:
    pid_t m_pid = 0;
    uint16_t m_port = 0;
};

// ---- Logins ----

// The kind of the answer read on `socket` within `limit`; Hello when none came.
Ipc::FrameKind AnswerOf(const Ipc::SocketHandle& socket, std::chrono::milliseconds limit);

// A user's wait: whether she got in, how long it took (to the Welcome, or to
// giving up), in how many tries.
struct Wait
{
    bool in = false;
    double seconds = 0;
    int tries = 0;
    Ipc::FrameKind last = Ipc::FrameKind::Hello;
    // A raw login's last try: from its start to its TLS handshake's end (the
    // gate's part; the rest is the check's); negative when not measured.
    double handshakeSeconds = -1;
};

// A login as TryLogin, tried again on Busy after the tool's own waits
// (socket_transport.h), until kBusyRetryMilliseconds after the first try
// began.
Wait LogInAsTheToolDoes(const IpcTesting::FarNetwork& far, const std::string& from, uint16_t port,
                        const Ipc::HelloRecord& hello, std::chrono::milliseconds after);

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
std::vector<std::vector<Wait>> RunUsers(const std::vector<UserKind>& kinds, size_t count, size_t interval);

void PrintWaits(const std::string& label, const std::vector<Wait>& waits);

// ---- The tool ----

// The tool as a user runs it: `objpatcher HOST_PORT USER right HUB create
// INPUT` (a numeric host: the socket road), timed from its start to its exit,
// in when it exits with 0. When it is out, `last` tells its last words: Busy
// for the busy service, Hello for a login left unanswered, Failure for any
// other. Killed after two minutes (its 20 s of tries and its last try's wait
// take at most about a minute).
Wait RunTool(const std::string& hostPort, const std::string& user, const std::string& input);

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
// own (on the attacker's core when --attacker-core gives one, as the event
// loops are), until Stop or `deadline`.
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
            BindThisThreadToCore(g_attackerCore);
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
    // From a far IPv6 address to the service's IPv6 address, from an IPv4 one to its IPv4 address.
    IpcTesting::Dial FarDial(const std::string& from) const
    {
        return {from.find(':') != std::string::npos ? far.ServiceV6() : far.ServiceV4(), from, &far};
    }
};

// Connections from the far side at a steady pace, the n-th (from 0) at
// n / `rate` seconds (0: as fast as their handshakes end), from the far
// address `from(n)`, each sending the Hello `hello(n)` once its handshake is
// done, or none when `hello` is empty (an idle connection), and each held
// until the service answers or ends it; until Stop or `deadline`. One
// Attacker (attacker.h): one event loop, on the attacker's core when
// --attacker-core gives one.
class PacedConnections
{
public:
    using From = AttackPlan::From;
    using MakeHello = AttackPlan::MakeHello;

    PacedConnections(const Bench& bench, uint16_t port, double rate, From from, MakeHello hello,
                     Clock::time_point deadline)
        : m_attacker(bench.far, port, AttackPlan{rate, 256, 0, std::move(from), true, std::move(hello)}, deadline,
                     g_attackerCore)
    {
    }

    void Stop() { m_attacker.Stop(); }

    // The connections made (their handshakes done, and their Hellos sent).
    uint64_t Made() const { return m_attacker.Made(); }

    // Their answers, the attacker's rate, and the tries that made no connection.
    std::string Summary() const { return m_attacker.Summary(); }

private:
    Attacker m_attacker;
};

// ---- Users under floods ----

// Logs in each of `names` once with the right password from this host to
// `serviceCode`, eight at a time; how many got in.
size_t LogInOnce(const Bench& bench, uint16_t port, const std::vector<std::string>& names, int32_t serviceCode = kDml);

// Users of one far /24, each from an address of her own: a raw Hello at once
// with the right password, tried again on Busy as the tool does.
UserKind FarUsers(const Bench& bench, uint16_t port, const std::string& label, const std::string& prefix,
                  size_t network, size_t firstAddress, std::chrono::milliseconds after = 0ms);

// Users who run the tool (RunTool) to `hostPort`, each a name of `prefix` of
// her own.
UserKind ToolUsers(const Bench& bench, const std::string& label, const std::string& prefix,
                   const std::string& hostPort);

// Users of the service's own host: the tool to the service's address `service`
// (IPv4, or IPv6 in brackets), names "here-0", "here-1", ...
UserKind ToolHere(const Bench& bench, const std::string& service, uint16_t port);

// Ever-new made-up names, each with a wrong password.
IpcTesting::FloodPlan::MakeHello MadeUpNames(const std::string& prefix);

// The Hellos `make` makes, from the addresses `from` gives, on `connections`
// connections, to the service address `to` (empty: its IPv4 one).
IpcTesting::FloodPlan FloodOf(const Bench& bench, uint16_t port, size_t connections,
                              IpcTesting::FloodPlan::MakeHello make, IpcTesting::FloodPlan::Source from,
                              const std::string& to = {});

// Lets the floods run until `answers` of them were answered or `warm` passed.
void Warm(const Bench& bench, const std::function<uint64_t()>& answered, uint64_t answers);

Clock::time_point ScenarioDeadline(const Bench& bench);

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
                          uint64_t warmAnswers, const std::vector<UserKind>& kinds);

// The same under `floods`, which end after.
UnderFloods RunUsersUnder(const Bench& bench, const ServiceProcess& service, FloodThreads& floods, uint64_t warmAnswers,
                          const std::vector<UserKind>& kinds);

// "N Hellos answered in S s (R a second); the service's processor time C s"
std::string Answered(const UnderFloods& met, const char* what = "Hellos answered");

void PrintKinds(const std::vector<UserKind>& kinds, const UnderFloods& met);

// The users of `kinds` under idle connections that never send a Hello,
// `rate` a second, the n-th from `from(n)` (PacedConnections); those of kind
// `returning` first log in once before the flood, making their cache
// entries. `flood` receives how the connections were answered.
UnderFloods RunUsersUnderIdle(const Bench& bench, const ServiceProcess& service, double rate,
                              PacedConnections::From from, const std::vector<UserKind>& kinds, size_t returning,
                              std::string& flood);

} // namespace LoginTiming
