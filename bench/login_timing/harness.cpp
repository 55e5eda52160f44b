// The harness of login_timing_bench: see harness.h.

#include "bench/login_timing/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/ipc/socket_transport.h"
#include "service/service_test_support.h"

namespace LoginTiming {

std::atomic<bool> g_stop{false};
std::atomic<pid_t> g_service{0};
int g_attackerCore = -1;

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

// ---- Figures ----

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

namespace {

std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// "median 12.3 ms (p10 10.1, p90 15.0; min 9.8, max 20.2; n 100)"
std::string Describe(const Spread& spread, const char* unit, const char* format)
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

double StatCpuSeconds(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    const size_t end = text.rfind(')'); // the command's name may hold spaces
    if (end == std::string::npos)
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

namespace {

// The thread ids of `pid`.
std::vector<std::string> ThreadsOf(pid_t pid)
{
    std::vector<std::string> threads;
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!folder)
        return threads;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            threads.emplace_back(entry->d_name);
    }
    closedir(folder);
    return threads;
}

} // namespace

double ServiceProcess::ThreadCpuSeconds(const std::string& name) const
{
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task/";
    for (const std::string& thread : ThreadsOf(m_pid)) {
        std::ifstream comm(tasks + thread + "/comm");
        std::string named;
        if (std::getline(comm, named) && named == name)
            return StatCpuSeconds(tasks + thread + "/stat");
    }
    return -1;
}

void KeepOffAttackerCore(pid_t pid)
{
    cpu_set_t cores;
    if (g_attackerCore < 0 || sched_getaffinity(0, sizeof cores, &cores) != 0)
        return;
    CPU_CLR(g_attackerCore, &cores);
    if (CPU_COUNT(&cores) == 0)
        return;
    // Twice: a thread started while the first pass ran inherits its starter's cores, bound by the second.
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& thread : ThreadsOf(pid))
            (void)sched_setaffinity(static_cast<pid_t>(std::stol(thread)), sizeof cores, &cores);
}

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

namespace {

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
    return IpcTesting::ConnectTls(std::move(socket)); // its plain end, the handshake done as the tool does
}

// One login from the far address `from`: connects, sends `hello` `after`
// the connection was made, and reads the answer's kind (Hello: none);
// `handshake` receives the seconds from its start to its handshake's end.
Ipc::FrameKind TryLogin(const IpcTesting::FarNetwork& far, const std::string& from, uint16_t port,
                        const Ipc::HelloRecord& hello, std::chrono::milliseconds after, double& handshake)
{
    const Clock::time_point started = Clock::now();
    const Ipc::SocketHandle socket = ConnectFrom(far, from, port);
    handshake = Seconds(Clock::now() - started);
    Ipc::Bytes payload;
    if (socket.Get() < 0 || !Ipc::EncodeHello(hello, payload).IsSuccess())
        return Ipc::FrameKind::Hello;
    std::this_thread::sleep_for(after);
    if (!Ipc::WriteFrame(socket.Get(), Ipc::FrameKind::Hello, 0, payload).IsSuccess())
        return Ipc::FrameKind::Hello;
    return AnswerOf(socket, std::chrono::milliseconds(Ipc::kHandshakeTimeoutMilliseconds));
}

} // namespace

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
        wait.last = TryLogin(far, from, port, hello, after, wait.handshakeSeconds);
        const Clock::time_point now = Clock::now();
        wait.seconds = Seconds(now - started);
        wait.in = wait.last == Ipc::FrameKind::Welcome;
        if (wait.last != Ipc::FrameKind::Busy || now >= retryEnd || g_stop.load())
            return wait;
        std::this_thread::sleep_for(std::min<Clock::duration>(Ipc::BusyRetryWait(delay), retryEnd - now));
        delay = Ipc::NextBusyRetryDelay(delay, Ipc::kMaxBusyRetryDelayMilliseconds);
    }
}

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
    std::vector<double> seconds, tries, handshakes;
    size_t in = 0;
    std::map<std::string, int> lastOfThoseOut;
    for (const Wait& wait : waits) {
        seconds.push_back(wait.seconds);
        tries.push_back(wait.tries);
        if (wait.handshakeSeconds >= 0)
            handshakes.push_back(wait.handshakeSeconds);
        in += wait.in ? 1 : 0;
        if (!wait.in)
            ++lastOfThoseOut[KindName(wait.last)];
    }
    const Spread spread = SpreadOf(seconds);
    std::printf("  %-46s in %zu/%zu; slowest %.2f s, median wait %.2f s (min %.2f, p10 %.2f, p90 %.2f)", label.c_str(),
                in, waits.size(), spread.high, spread.median, spread.low, spread.p10, spread.p90);
    if (SpreadOf(tries).high > 0) // the tool's own connect does not say
        std::printf("; tries median %.0f, max %.0f", SpreadOf(tries).median, SpreadOf(tries).high);
    if (!handshakes.empty())
        std::printf("; the last try's handshake median %.2f s, max %.2f", SpreadOf(handshakes).median,
                    SpreadOf(handshakes).high);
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

// ---- Users under floods ----

// Logs in each of `names` once with the right password from this host to
// `serviceCode`, eight at a time; how many got in.
size_t LogInOnce(const Bench& bench, uint16_t port, const std::vector<std::string>& names, int32_t serviceCode)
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

// Users of one far /24, each from an address of her own: a raw Hello at once
// with the right password, tried again on Busy as the tool does.
UserKind FarUsers(const Bench& bench, uint16_t port, const std::string& label, const std::string& prefix,
                  size_t network, size_t firstAddress, std::chrono::milliseconds after)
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
                              const std::string& to)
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
std::string Answered(const UnderFloods& met, const char* what)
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

} // namespace LoginTiming
