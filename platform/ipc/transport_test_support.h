// Test support shared by the transport tests: a scripted handler, a recorder
// of completions, raw connections that speak the frames by hand (from any
// loopback address, or from other hosts of a FarNetwork), a flood of logins,
// from this process or from a child process of another account, and the
// judge of a prober's guesses.
//
// Threading: both are used from the test thread and library threads at once.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/event.h"
#include "platform/ipc/call.h"
#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/packet_handler.h"
#include "platform/ipc/reply_budget.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/tls_test_support.h"

namespace IpcTesting {

// Answers by the request's text:
//   "stall..."  signals `entered`, then blocks until `release` (at most 2 s),
//               signals `left` and echoes;
//   "fail..."   returns kNotSupported with the text "refused here";
//   "throw..."  throws kNotSupported;
//   "huge..."   answers one byte more than a frame may carry;
//   "large..."  answers 32 MiB, more than the sockets between two peers hold;
//   anything else: echoes.
// "share" before any of them first takes a share of the reply budget as large
// as the request (CallContext::replyLease, when there is one).
// Remembers the context of the last request, and counts the requests handed
// over (HandleOwned). With `takeRequests` it takes such a request over and
// leaves the caller's buffer empty with no memory, as a handler that lets a
// request go early does; otherwise it answers it as a lent one.
class ScriptedHandler : public Ipc::PacketHandler
{
public:
    Common::Event entered{true, false};
    Common::Event release{true, false};
    Common::Event left{true, false};
    std::atomic<bool> takeRequests{false};
    std::atomic<int> handedOver{0};
    std::atomic<int> holding{0}; // the "hold" requests under way

    Common::Error HandleOwned(const Ipc::CallContext& context, Ipc::Bytes& request, Ipc::Bytes& reply) override
    {
        ++handedOver;
        if (!takeRequests)
            return Handle(context, request, reply);
        const Ipc::Bytes taken = std::move(request);
        Ipc::Bytes().swap(request);
        return Handle(context, taken, reply);
    }

    Common::Error Handle(const Ipc::CallContext& context, Ipc::ByteView request, Ipc::Bytes& reply) override
    {
        std::string text(request.begin(), request.end());
        if (text.starts_with("share")) {
            if (context.replyLease)
                context.replyLease->Take(text.size());
            text.erase(0, 5);
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_last = context;
        }
        if (text.starts_with("stall")) {
            entered.Set();
            (void)release.TimedWait(2000); // a peer that stalls 2 s at most
            left.Set();
        } else if (text.starts_with("hold")) {
            ++holding;
            (void)release.TimedWait(30000); // until the test releases it (30 s at most, so that none hangs)
            --holding;
        } else if (text.starts_with("fail")) {
            return Common::Error(Ipc::kNotSupported, "refused here", Common::NoLocation);
        } else if (text.starts_with("throw")) {
            throw Common::Error(Ipc::kNotSupported, "thrown here", Common::NoLocation);
        } else if (text.starts_with("huge")) {
            reply.assign(Ipc::kMaxFramePayload + size_t{1}, 'h');
            return Common::Success;
        } else if (text.starts_with("large")) {
            reply.assign(size_t{32} << 20, 'l');
            return Common::Success;
        }
        reply.assign(request.begin(), request.end());
        return Common::Success;
    }

    Ipc::CallContext LastContext()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_last;
    }

private:
    std::mutex m_lock;
    Ipc::CallContext m_last;
};

struct CompletionRecord
{
    int id;
    Common::Error result;
    std::string reply;
    std::thread::id thread;
};

class Completions
{
public:
    // A completion that records itself under `id`.
    Ipc::Completion For(int id)
    {
        return [this, id](const Common::Error& result, Ipc::Bytes&& reply) {
            Add(CompletionRecord{id, result, std::string(reply.begin(), reply.end()), std::this_thread::get_id()});
        };
    }

    void Add(CompletionRecord record)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(std::move(record));
        m_changed.notify_all();
    }

    // True when at least `count` completions arrived within `limit`.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_records.size() >= count; });
    }

    std::vector<CompletionRecord> Records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<CompletionRecord> m_records;
};

inline Ipc::Bytes ToBytes(const std::string& text)
{
    return Ipc::Bytes(text.begin(), text.end());
}

// Where a raw connection goes and whence it comes.
struct Dial
{
    // The service's numeric address, IPv4 or IPv6.
    std::string to = "127.0.0.1";
    // The address the socket binds before it connects; empty: the system's choice.
    std::string from = {};
    // When set, the socket is made on its far side (FarNetwork::Socket), `from` one of its far addresses.
    const FarNetwork* far = nullptr;
};

// The TCP connection of ConnectRaw.
inline Ipc::SocketHandle ConnectTcpRaw(uint16_t port, const Dial& dial)
{
    if (dial.from.empty() && !dial.far) {
        Ipc::SocketHandle socket;
        if (!Ipc::ConnectTcp(Ipc::HostAddress{dial.to, port}, 5000, socket).IsSuccess())
            return Ipc::SocketHandle();
        return socket;
    }
    sockaddr_storage service{};
    socklen_t serviceSize = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(service);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(service);
    if (inet_pton(AF_INET, dial.to.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        serviceSize = sizeof v4;
    } else if (inet_pton(AF_INET6, dial.to.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        serviceSize = sizeof v6;
    } else {
        return Ipc::SocketHandle();
    }
    const int family = service.ss_family;
    Ipc::SocketHandle socket(dial.far ? dial.far->Socket(family) : ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return Ipc::SocketHandle();
    if (!dial.from.empty()) {
        sockaddr_storage local{};
        socklen_t localSize = 0;
        if (family == AF_INET) {
            auto& local4 = reinterpret_cast<sockaddr_in&>(local);
            local4.sin_family = AF_INET;
            localSize = inet_pton(AF_INET, dial.from.c_str(), &local4.sin_addr) == 1 ? sizeof local4 : 0;
        } else {
            auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
            local6.sin6_family = AF_INET6;
            localSize = inet_pton(AF_INET6, dial.from.c_str(), &local6.sin6_addr) == 1 ? sizeof local6 : 0;
        }
        if (localSize == 0 || bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), localSize) != 0)
            return Ipc::SocketHandle();
    }
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&service), serviceSize) != 0)
        return Ipc::SocketHandle();
    // As the tool's own connections (Ipc::ConnectTcp): a short record, such as the Hello right after the
    // handshake's Finished, leaves at once rather than after the service's delayed acknowledgement.
    const int on = 1;
    (void)setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

// A raw connection to `port` as `dial` says (closed on failure): the plain
// end of its TLS session (tls_test_support.h), whose handshake is done.
inline Ipc::SocketHandle ConnectRaw(uint16_t port, const Dial& dial)
{
    Ipc::SocketHandle socket = ConnectTcpRaw(port, dial);
    if (socket.Get() < 0)
        return socket;
    return ConnectTls(std::move(socket));
}

// A raw connection to the loopback `port` (closed on failure), from the
// loopback address `from` ("127.0.2.1": every address of 127.0.0.0/8
// reaches 127.0.0.1), or from the system's choice when empty.
inline Ipc::SocketHandle ConnectRaw(uint16_t port, const std::string& from = {})
{
    return ConnectRaw(port, Dial{"127.0.0.1", from});
}

// A raw connection to `port` that sent `hello` and read the header of the
// answer, whose kind goes to `answer` (Hello when none came within 30 s, as
// long as the tool waits: a check on a loaded machine can take seconds).
inline Ipc::SocketHandle HandshakeRaw(uint16_t port, const Ipc::HelloRecord& hello, Ipc::FrameKind& answer)
{
    answer = Ipc::FrameKind::Hello;
    Ipc::SocketHandle socket = ConnectRaw(port);
    Ipc::Bytes payload;
    if (socket.Get() < 0 || !Ipc::EncodeHello(hello, payload).IsSuccess() ||
        !Ipc::WriteFrame(socket.Get(), Ipc::FrameKind::Hello, 0, payload).IsSuccess())
        return socket;
    Ipc::SocketSource source(socket.Get());
    source.SetDeadline(Ipc::Clock::now() + std::chrono::seconds(30));
    Ipc::FrameHeader header{};
    if (Ipc::ReadFrameHeader(source, 0, header).IsSuccess())
        answer = header.kind;
    return socket;
}

// A connection to `port` as `dial` says whose TLS session sent `hello`: its
// socket and session; false when it could not be made. The Hello is on the
// wire when this returns, so Hellos sent one after the other arrive in that
// order.
inline bool SendHelloInTls(uint16_t port, const Ipc::HelloRecord& hello, const Dial& dial, Ipc::SocketHandle& socket,
                           std::unique_ptr<Ipc::TlsStream>& tls)
{
    socket = ConnectTcpRaw(port, dial);
    Ipc::PeerCertificate peer;
    Ipc::Bytes payload;
    const auto deadline = Ipc::Clock::now() + std::chrono::seconds(30);
    return socket.Get() >= 0 && Ipc::EncodeHello(hello, payload).IsSuccess() &&
        Ipc::TlsStream::Connect(socket.Get(), dial.to, port, {}, deadline, tls, peer).IsSuccess() &&
        Ipc::WriteFrame(*tls, Ipc::FrameKind::Hello, 0, payload, deadline).IsSuccess();
}

// A raw connection to `port` as `dial` says that sent `hello`, its answer not
// read yet; none (-1) when it could not.
inline Ipc::SocketHandle TrySendHello(uint16_t port, const Ipc::HelloRecord& hello, const Dial& dial)
{
    Ipc::SocketHandle socket;
    std::unique_ptr<Ipc::TlsStream> tls;
    if (!SendHelloInTls(port, hello, dial, socket, tls))
        return Ipc::SocketHandle();
    return PlainEnd(std::move(socket), std::move(tls));
}

// A connection to `port` as `dial` says that sent `hello` inside its TLS
// session, the session then let go: the TCP socket itself, which reads as
// ready once the service answers or ends it (what a flood waits for, without
// a pump of its own); none (-1) when it could not.
inline Ipc::SocketHandle SendHelloSealed(uint16_t port, const Ipc::HelloRecord& hello, const Dial& dial)
{
    Ipc::SocketHandle socket;
    std::unique_ptr<Ipc::TlsStream> tls;
    if (!SendHelloInTls(port, hello, dial, socket, tls))
        return Ipc::SocketHandle();
    return socket;
}

// A raw connection to `port` from `from` (as ConnectRaw) that sent `hello`,
// its answer not read yet; none (-1) when it could not.
inline Ipc::SocketHandle TrySendHello(uint16_t port, const Ipc::HelloRecord& hello, const std::string& from = {})
{
    return TrySendHello(port, hello, Dial{"127.0.0.1", from});
}

// What a flood sends: `connections` connections that each send a Hello made
// by `make` (from the connection's number and a running count), to the
// service address `to`, from the address `from` gives for that count (empty:
// the system's choice), on the far side of `far` when set, and once answered
// or closed connect again and send the next, as fast as the server answers.
// As `orphans`, each connection instead closes as soon as its Hello is sent,
// and the next ones follow every `orphanRound`: sockets left without an owner.
struct FloodPlan
{
    using MakeHello = std::function<Ipc::HelloRecord(size_t connection, uint64_t count)>;
    using Source = std::function<std::string(uint64_t count)>;

    uint16_t port = 0;
    size_t connections = 0;
    MakeHello make;
    Source from = {};
    std::string to = "127.0.0.1";
    const FarNetwork* far = nullptr;
    bool orphans = false;
    std::chrono::milliseconds orphanRound{20};
};

// Runs `plan` on the calling thread while `goOn()`, at most 10 minutes (a
// bound should its stop never come: each connection makes a TLS handshake, so
// a flood on a loaded core or under a sanitizer is slow), counting the answers
// (and ends) read in `answers`; as orphans, the Hellos sent.
inline void RunFlood(const FloodPlan& plan, const std::function<bool()>& goOn, std::atomic<uint64_t>& answers)
{
    std::vector<Ipc::SocketHandle> sockets(plan.connections);
    std::vector<pollfd> waits(plan.connections);
    uint64_t count = 0;
    const auto send = [&](size_t connection) {
        const uint64_t number = count++;
        return SendHelloSealed(plan.port, plan.make(connection, number),
                               Dial{plan.to, plan.from ? plan.from(number) : std::string(), plan.far});
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (goOn() && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < plan.connections && goOn(); ++i) {
            if (sockets[i].Get() < 0) // at the start, and when a connection could not be made
                sockets[i] = send(i);
            if (plan.orphans && sockets[i].Get() >= 0) {
                ++answers;
                sockets[i].Reset(); // closed before the server looked
            }
            waits[i] = pollfd{sockets[i].Get(), POLLIN, 0};
        }
        if (poll(waits.data(), waits.size(), plan.orphans ? static_cast<int>(plan.orphanRound.count()) : 20) <= 0)
            continue;
        for (size_t i = 0; i < plan.connections && goOn(); ++i) {
            if (waits[i].revents == 0)
                continue;
            ++answers;
            sockets[i] = send(i);
        }
    }
}

// A flood (FloodPlan) from one thread of this process, until Stop or 10 minutes.
class Flood
{
public:
    using MakeHello = FloodPlan::MakeHello;

    Flood(uint16_t port, size_t connections, MakeHello make, FloodPlan::Source from = {})
        : Flood(FloodPlan{port, connections, std::move(make), std::move(from)})
    {
    }

    explicit Flood(FloodPlan plan) : m_plan(std::move(plan))
    {
        m_thread = std::thread([this] {
            RunFlood(
                m_plan, [this] { return !m_stop.load(); }, m_answers);
        });
    }

    ~Flood() { Stop(); }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    uint64_t Answers() const { return m_answers.load(); }

private:
    const FloodPlan m_plan;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answers{0};
    std::thread m_thread;
};

// A flood (FloodPlan, its port given later) run by another account: a child
// process, made before the server's threads start, that drops to `uid` and
// floods on its only thread from Start until the object ends, at most 10 minutes.
// Dropping an account takes root; Forked() is false when it could not be
// done.
class FloodAsAccount
{
public:
    FloodAsAccount(uid_t uid, FloodPlan plan)
    {
        void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int port[2];
        if (shared == MAP_FAILED || pipe2(port, O_CLOEXEC) != 0) // no other child holds its end
            return;
        m_shared = new (shared) Shared;
        m_child = fork();
        if (m_child == 0) {
            // Only its own end of the pipe: another flood's child must not hold this one's, nor this one another's.
            if (port[0] > 3)
                (void)close_range(3, static_cast<unsigned>(port[0]) - 1, 0);
            (void)close_range(static_cast<unsigned>(port[0]) + 1, ~0u, 0);
            uint16_t given = 0;
            const bool dropped = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
            if (!dropped || read(port[0], &given, sizeof given) != sizeof given)
                _exit(1);
            plan.port = given;
            pollfd parent{port[0], POLLIN, 0}; // its end closes when the test is done
            RunFlood(
                plan, [&parent] { return poll(&parent, 1, 0) == 0; }, m_shared->answers);
            _exit(0);
        }
        close(port[0]);
        m_port = port[1];
        if (m_child < 0)
            Stop();
    }

    ~FloodAsAccount()
    {
        Stop();
        if (m_shared)
            munmap(m_shared, sizeof(Shared));
    }

    bool Forked() const { return m_child > 0; }

    // Starts the flood on the loopback `port`.
    void Start(uint16_t port)
    {
        if (m_port >= 0)
            (void)write(m_port, &port, sizeof port);
    }

    uint64_t Answers() const { return m_shared ? m_shared->answers.load() : 0; }

    void Stop()
    {
        if (m_port >= 0)
            close(m_port); // ends the flood
        m_port = -1;
        if (m_child > 0) {
            (void)waitpid(m_child, nullptr, 0);
            m_child = -1;
        }
    }

private:
    struct Shared
    {
        std::atomic<uint64_t> answers{0};
    };

    Shared* m_shared = nullptr;
    pid_t m_child = -1;
    int m_port = -1;
};

// A login of a name whose being known is to be hidden: the kind of its
// answer and how long it took.
struct Probe
{
    bool known = false;
    Ipc::FrameKind answer{};
    double milliseconds = 0;
};

// Which of `count` probes are of known names: half of them, in an order drawn
// with `seed`. The prober's own Hellos can leave the server's answers varying
// in cycles of their own (the marks of its two sources taking turns, say): in
// a fixed alternation, known and made-up names would fall on a cycle's phases
// unevenly and look told apart; in a drawn order a cycle falls on both alike.
inline std::vector<bool> KnownInDrawnOrder(size_t count, uint32_t seed)
{
    std::vector<bool> known(count, false);
    std::fill_n(known.begin(), count / 2, true);
    std::mt19937 draw(seed);
    std::shuffle(known.begin(), known.end(), draw);
    return known;
}

// How often the best rule on the answer's kind and time tells a known name
// from a made-up one: within each kind, the best single threshold of the
// time (either way round, or one guess for the whole kind).
inline double BestRuleAccuracy(const std::vector<Probe>& probes)
{
    std::map<Ipc::FrameKind, std::vector<std::pair<double, bool>>> byKind; // time, known
    for (const Probe& probe : probes)
        byKind[probe.answer].emplace_back(probe.milliseconds, probe.known);
    size_t right = 0;
    for (auto& [kind, times] : byKind) {
        std::sort(times.begin(), times.end());
        const size_t known = static_cast<size_t>(
            std::count_if(times.begin(), times.end(), [](const auto& time) { return time.second; }));
        const size_t madeUp = times.size() - known;
        size_t best = std::max(known, madeUp);
        size_t knownBelow = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            knownBelow += times[i].second ? 1 : 0;
            const size_t madeUpBelow = i + 1 - knownBelow;
            // "known when faster" and "known when slower"
            best = std::max({best, knownBelow + (madeUp - madeUpBelow), madeUpBelow + (known - knownBelow)});
        }
        right += best;
    }
    return static_cast<double>(right) / static_cast<double>(probes.size());
}

// True when the server ended the connection within `milliseconds` (whatever it sent first).
inline bool EndsWithin(int fd, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    char scratch[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() < 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = recv(fd, scratch, sizeof scratch, 0);
        if (got <= 0)
            return true;
    }
}

} // namespace IpcTesting
