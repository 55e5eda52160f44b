// The server's stages under hostile and heavy load, over real loopback sockets.

#include "platform/ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/error_blob.h"
#include "core/common/event.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "testing/error_matchers.h"

namespace {

using IpcTesting::EndsWithin;
using IpcTesting::HandshakeRaw;
using IpcTesting::ToBytes;
using ::testing::AllOf;
using Testing::ErrorIs;
using Testing::HasText;
using Testing::IsSuccessError;
using namespace std::chrono_literals;

constexpr int32_t kHub = 33;
// The connections of the floods below: enough to fill every queue of the server many times over.
constexpr size_t kFloodConnections = 128;
const Ipc::HelloRecord kAlice{"alice", "secret", kHub};
const Ipc::HelloRecord kBob{"bob", "hunter2", kHub};
// The address a server listens on to be reached both from a FarNetwork and from this host's 127.0.0.1.
const std::string kEveryAddress = "0.0.0.0";

bool IsAlice(const Ipc::HelloRecord& hello)
{
    return hello.user == "alice" && hello.password == "secret";
}

bool IsRight(const Ipc::HelloRecord& hello)
{
    return IsAlice(hello) || (hello.user == kBob.user && hello.password == kBob.password);
}

// True when `condition` holds within 10 s, looked at every millisecond.
bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Ipc::SocketHandle SendHello(uint16_t port, const Ipc::HelloRecord& hello)
{
    Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, hello);
    EXPECT_GE(socket.Get(), 0) << "cannot send the Hello of " << hello.user;
    return socket;
}

// The kind of the answer that `socket` receives within `limit` (Hello when none came).
Ipc::FrameKind ReadAnswer(const Ipc::SocketHandle& socket, std::chrono::milliseconds limit = 10s)
{
    Ipc::SocketSource source(socket.Get());
    source.SetDeadline(Ipc::Clock::now() + limit);
    Ipc::FrameHeader header{};
    return Ipc::ReadFrameHeader(source, 0, header).IsSuccess() ? header.kind : Ipc::FrameKind::Hello;
}

// True when something (an answer, or the end) waits on `socket` now.
bool HasAnswer(const Ipc::SocketHandle& socket)
{
    pollfd wait{socket.Get(), POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

// How many of `sockets`, connections that never began their TLS handshake,
// were ended by now, each without a byte: a connection pushed out before its
// handshake gets no answer (none can be sent but inside TLS).
size_t EndedUnanswered(const std::vector<Ipc::SocketHandle>& sockets)
{
    size_t ended = 0;
    for (const Ipc::SocketHandle& socket : sockets) {
        if (HasAnswer(socket)) {
            char byte = 0;
            EXPECT_LE(recv(socket.Get(), &byte, 1, 0), 0);
            ++ended;
        }
    }
    return ended;
}

// A session of alice that asked for a reply ("large") far larger than the
// sockets between the two hold (its receive buffer fixed); none when it
// could not.
Ipc::SocketHandle AskForALargeReply(uint16_t port)
{
    Ipc::FrameKind answer{};
    Ipc::SocketHandle peer = HandshakeRaw(port, kAlice, answer);
    const int buffer = 256 << 10;
    if (answer != Ipc::FrameKind::Welcome ||
        setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        !Ipc::WriteFrame(peer.Get(), Ipc::FrameKind::Request, 1, ToBytes("large")).IsSuccess())
        return Ipc::SocketHandle();
    return peer;
}

// The bytes that arrive on `socket` until its end.
size_t BytesUntilTheEnd(const Ipc::SocketHandle& socket)
{
    size_t received = 0;
    char scratch[65536];
    for (;;) {
        const ssize_t got = recv(socket.Get(), scratch, sizeof scratch, 0);
        if (got <= 0)
            return received;
        received += static_cast<size_t>(got);
    }
}

// Records what each login report was told.
class LoginReports
{
public:
    Ipc::LoginReport Reporter()
    {
        return [this](const std::string& user, const std::string& peer) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_users.push_back(user);
            m_peers.push_back(peer);
        };
    }

    std::vector<std::string> Users()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_users;
    }

    std::vector<std::string> Peers()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_peers;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_users;
    std::vector<std::string> m_peers;
};

// Lets `duration` pass, so that a deadline of the server expires; no other
// thread is waited for.
void LetTimePass(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// Ends the fixture's server when it goes out of scope, so that a test that
// returns early ends it before the locals its authenticator uses.
class ServerEnds
{
public:
    explicit ServerEnds(std::unique_ptr<Ipc::Server>& server) : m_server(server) {}
    ~ServerEnds() { m_server.reset(); }
    ServerEnds(const ServerEnds&) = delete;
    ServerEnds& operator=(const ServerEnds&) = delete;

private:
    std::unique_ptr<Ipc::Server>& m_server;
};

// An authenticator that holds every check until released, and counts how
// many it holds at once; a check passes as `passes` says.
class HeldChecks
{
public:
    explicit HeldChecks(std::function<bool(const Ipc::HelloRecord&)> passes = IsRight) : m_passes(std::move(passes)) {}

    bool Check(const Ipc::HelloRecord& hello)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_inside;
        m_most = std::max(m_most, m_inside);
        m_changed.notify_all();
        m_changed.wait_for(guard, 10s, [this] { return m_released; });
        --m_inside;
        m_users.push_back(hello.user);
        return m_passes(hello);
    }

    // True when `count` checks are held at once within 10 s.
    bool WaitForInside(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, 10s, [&] { return m_inside >= count; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    // Holds the checks from now on again.
    void Hold()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = false;
    }

    int Most()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_most;
    }

    // The users of the checks done, in their order.
    std::vector<std::string> Users()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_users;
    }

    Ipc::Authenticator Authenticator()
    {
        return [this](const Ipc::HelloRecord& hello) { return Check(hello); };
    }

private:
    const std::function<bool(const Ipc::HelloRecord&)> m_passes;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_inside = 0;
    int m_most = 0;
    bool m_released = false;
    std::vector<std::string> m_users;
};

// An authenticator whose every check takes `cost`, as a password hash does,
// and that records when each check of which user ran, by `clock`.
class TimedChecks
{
public:
    struct Call
    {
        std::string user;
        bool passed = false;
        Ipc::Clock::time_point start;
        Ipc::Clock::time_point end;
    };

    explicit TimedChecks(std::chrono::milliseconds cost, Ipc::LoginClock clock = Ipc::Clock::now)
        : m_cost(cost), m_clock(std::move(clock))
    {
    }

    Ipc::Authenticator Authenticator()
    {
        return [this](const Ipc::HelloRecord& hello) {
            Call call{hello.user, IsRight(hello), m_clock(), {}};
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_held.push_back(hello.user);
                m_released.wait(lock, [this] { return !m_hold; });
                m_held.erase(std::find(m_held.begin(), m_held.end(), hello.user));
            }
            if (m_cost > std::chrono::milliseconds::zero())
                std::this_thread::sleep_for(m_cost); // the work of a hash
            call.end = m_clock();
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back(call);
            return call.passed;
        };
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls.size();
    }

    // The checks that passed.
    size_t Passed()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(
            std::count_if(m_calls.begin(), m_calls.end(), [](const Call& call) { return call.passed; }));
    }

    // Until Release, a check that starts waits at its start (recorded before), so that, of a server running
    // one check at a time, none other starts.
    void Hold()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = true;
    }

    // The checks of `user` waiting at their start.
    size_t HeldOf(const std::string& user)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(m_held.begin(), m_held.end(), user));
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_hold = false;
        }
        m_released.notify_all();
    }

private:
    const std::chrono::milliseconds m_cost;
    const Ipc::LoginClock m_clock;
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_hold = false;
    std::vector<std::string> m_held; // the users of the checks held
    std::vector<Call> m_calls;
};

// The login clock of a server that moves only when the test moves it. Its time is shared with the readers it
// hands out, so that a server that outlives the test's clock (one a test body does not end itself, stopped
// by TearDown) reads a clock that is still there.
class TestClock
{
public:
    Ipc::LoginClock Reader()
    {
        return [time = m_time] { return time->Now(); };
    }

    Ipc::Clock::time_point Now() { return m_time->Now(); }

    // Moves the clock by `by`, and returns once `server` looked at its queue at the new time.
    void Move(Ipc::Server& server, Ipc::Clock::duration by)
    {
        {
            std::lock_guard<std::mutex> guard(m_time->lock);
            m_time->now += by;
        }
        server.LoginClockMoved();
    }

private:
    struct Time
    {
        Ipc::Clock::time_point Now()
        {
            std::lock_guard<std::mutex> guard(lock);
            return now;
        }

        std::mutex lock;
        Ipc::Clock::time_point now = Ipc::Clock::now();
    };
    std::shared_ptr<Time> m_time = std::make_shared<Time>();
};

// Long enough for every failure and mark of the check queue to have faded.
constexpr auto kAllFaded = std::chrono::hours(1);

// The answer to the one Hello that `socket` sent to `server`, the only one on its way: whenever the Hello waits
// for a penalty, `clock` moves by `step`.
Ipc::FrameKind AnswerMovingTheClock(const Ipc::SocketHandle& socket, Ipc::Server& server, TestClock& clock,
                                    std::chrono::milliseconds step)
{
    for (;;) {
        if (!Eventually([&] { return HasAnswer(socket) || server.GetQueuedChecks() == 1; }))
            return Ipc::FrameKind::Hello;
        if (HasAnswer(socket))
            return ReadAnswer(socket);
        clock.Move(server, Ipc::Clock::duration::zero()); // a checker looked at it
        if (server.GetQueuedChecks() == 1)
            clock.Move(server, step); // it waits for its penalty
    }
}

// The checks of others that started after `sent` and before the last check
// that `isOwn` tells is the user's own (the login sent then); -1 when none is.
std::ptrdiff_t ChecksBeforeTheLastOwn(TimedChecks& checks, Ipc::Clock::time_point sent,
                                      const std::function<bool(const TimedChecks::Call&)>& isOwn)
{
    const std::vector<TimedChecks::Call> calls = checks.Calls();
    const auto own = std::find_if(calls.rbegin(), calls.rend(), isOwn);
    if (own == calls.rend())
        return -1;
    return std::count_if(calls.begin(), calls.end(), [&](const TimedChecks::Call& call) {
        return !isOwn(call) && call.start >= sent && call.start < own->start;
    });
}

// At most `most` checks of others started after `queued` and before the last
// check of `user` (the login queued then), of which there is one.
void ExpectFewChecksBefore(TimedChecks& checks, Ipc::Clock::time_point queued, const std::string& user,
                           std::ptrdiff_t most)
{
    const std::ptrdiff_t before = ChecksBeforeTheLastOwn(
        checks, queued, [&](const TimedChecks::Call& call) { return call.user == user; });
    EXPECT_GE(before, 0) << user << " was never checked";
    EXPECT_LE(before, most) << user;
}

// The local end of `socket` as the server's reports name their peer: "127.0.0.1:50000", "[fd00::1]:50000".
std::string PeerName(const Ipc::SocketHandle& socket)
{
    sockaddr_storage address{};
    if (!IpcTesting::LocalAddressOf(socket.Get(), address)) // under its TLS session's plain end
        return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// Sends the Hellos of `user` that `send` returns while any check that starts is held at its start, until each
// of them is queued, answered or held; returns when they were. For a server that runs one check at a time, a
// check that starts after the time returned started after the Hellos were queued, however long they took on
// their way to the gate. Not counted: the check under way when they came, and one held meanwhile.
Ipc::Clock::time_point QueuedWhileAChecksHeld(Ipc::Server& server, TimedChecks& checks, const std::string& user,
                                              const std::function<std::vector<const Ipc::SocketHandle*>()>& send)
{
    checks.Hold();
    const std::vector<const Ipc::SocketHandle*> sockets = send();
    EXPECT_TRUE(Eventually([&] {
        const std::vector<std::string> queued = server.GetQueuedPeers();
        const auto waiting = std::count_if(sockets.begin(), sockets.end(), [&](const Ipc::SocketHandle* socket) {
            const std::string peer = PeerName(*socket);
            return !HasAnswer(*socket) && std::none_of(queued.begin(), queued.end(), [&](const std::string& text) {
                return text == peer || text.starts_with(peer + " ");
            });
        });
        return static_cast<size_t>(waiting) <= checks.HeldOf(user);
    })) << "not queued";
    const auto queued = Ipc::Clock::now();
    checks.Release();
    return queued;
}

// The failed checks that started after `sent` and before the last check that
// passed (the login sent then); -1 when none passed.
std::ptrdiff_t ChecksBeforeTheLastPassed(TimedChecks& checks, Ipc::Clock::time_point sent)
{
    return ChecksBeforeTheLastOwn(checks, sent, [](const TimedChecks::Call& call) { return call.passed; });
}

// Alice logs in `logins` times, one Hello after the other: each is welcomed,
// and at most `most` failed checks start between the queueing of her Hello
// and her own check.
void ExpectAliceGetsIn(Ipc::Server& server, TimedChecks& checks, int logins, std::ptrdiff_t most)
{
    for (int login = 0; login < logins; ++login) {
        Ipc::SocketHandle session;
        const auto queued = QueuedWhileAChecksHeld(server, checks, kAlice.user, [&] {
            session = SendHello(server.GetPort(), kAlice);
            return std::vector{&std::as_const(session)};
        });
        EXPECT_EQ(ReadAnswer(session, 15s), Ipc::FrameKind::Welcome) << "login " << login;
        const std::ptrdiff_t before = ChecksBeforeTheLastPassed(checks, queued);
        ASSERT_GE(before, 0) << "login " << login;
        EXPECT_LE(before, most) << "login " << login;
    }
}

class ServerStagesThreads : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_checks.Release();
        m_handler.release.Set();
        m_server.reset();
    }

    // A server on `address`: kEveryAddress takes peers of a FarNetwork at its service address, and this
    // host's at 127.0.0.1.
    void Start(Ipc::ServerOptions options, Ipc::Authenticator authenticator = IsAlice,
               const std::string& address = "127.0.0.1")
    {
        options.address = address;
        options.port = 0;
        ASSERT_THAT(Ipc::Server::Start(options, std::move(authenticator), m_handler, m_server), IsSuccessError());
    }

    uint16_t Port() const { return m_server->GetPort(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

    // One attempt: the server's answer itself, a Busy included.
    Common::Error Login(std::unique_ptr<Ipc::SocketTransport>& transport, const Ipc::HelloRecord& hello = kAlice)
    {
        Ipc::ConnectOptions once;
        once.busyRetryMilliseconds = 0;
        return Ipc::SocketTransport::Connect(Host(), hello, once, transport);
    }

    HeldChecks m_checks; // outlives the server, whose checkers may still call it
    IpcTesting::ScriptedHandler m_handler;
    std::unique_ptr<Ipc::Server> m_server;
};

TEST_F(ServerStagesThreads, IdleConnectionsBeyondThePendingPlacesCannotKeepOutALogin)
{
    Ipc::ServerOptions options;
    // The default places; a Hello deadline far past the client's wait, so that none makes room.
    options.handshakeMilliseconds = 600000;
    Start(options);
    // Idle before their TLS handshake (thousands of them; ServerTlsThreads has those idle after it).
    std::vector<Ipc::SocketHandle> idle;
    for (size_t i = 0; i < options.maxPendingConnections + 72; ++i) {
        idle.push_back(IpcTesting::ConnectTcpRaw(Port(), {}));
        ASSERT_GE(idle.back().Get(), 0);
    }
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Login(transport), IsSuccessError());
    Ipc::Bytes reply;
    EXPECT_THAT(transport->Exchange(ToBytes("in"), reply), IsSuccessError());
    // The newest idle connection still holds its place: no deadline made room.
    EXPECT_FALSE(HasAnswer(idle.back()));

    // As many as passed the places, the login counted, made room: closed (no handshake, no answer).
    EXPECT_EQ(EndedUnanswered(idle), 72u + 1);
}

// Opens kOpened descriptors for each request, as the store's readers do, and answers how many it could.
class OpeningHandler : public Ipc::PacketHandler
{
public:
    static constexpr int kOpened = 64;

    Common::Error Handle(const Ipc::CallContext&, Ipc::ByteView, Ipc::Bytes& reply) override
    {
        std::vector<int> opened;
        for (int i = 0; i < kOpened; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                opened.push_back(fd);
        }
        for (const int fd : opened)
            close(fd);
        reply = ToBytes(std::to_string(opened.size()));
        return Common::Success;
    }
};

TEST(ServerDescriptors, UnderALowLimitIdleConnectionsLeaveTheDescriptorsOfTheStoreAndSessions)
{
    // The server runs in a child whose limit of open descriptors is 1,024, told once that its gate holds
    // fewer places than it would; 1,100 idle connections come, more than the limit, and stay: a login then
    // gets in, and its request opens the 64 descriptors it needs.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
        GTEST_SKIP() << "this process may open " << own.rlim_max << " descriptors, fewer than the test holds";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    int toParent[2];
    int fromParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(fromParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the two pipe ends it uses stay open of what the tests before left.
        const int first = std::min(toParent[1], fromParent[0]);
        const int second = std::max(toParent[1], fromParent[0]);
        (void)close_range(3, static_cast<unsigned>(first) - 1, 0);
        (void)close_range(static_cast<unsigned>(first) + 1, static_cast<unsigned>(second) - 1, 0);
        (void)close_range(static_cast<unsigned>(second) + 1, ~0u, 0);
        const rlimit low{1024, 1024};
        uint64_t told[4] = {0, 0, 0, 0}; // port, reports, places, limit
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            _exit(3);
        Ipc::ServerOptions options;
        options.port = 0;
        options.handshakeMilliseconds = 600000; // no deadline makes room
        options.descriptorsShort = [&told](size_t places, size_t, uint64_t limit) {
            ++told[1];
            told[2] = places;
            told[3] = limit;
        };
        OpeningHandler handler;
        std::unique_ptr<Ipc::Server> server;
        const Common::Error started = Ipc::Server::Start(options, IsAlice, handler, server);
        if (!started.IsSuccess()) {
            std::cerr << ::testing::PrintToString(started) << std::endl;
            _exit(4);
        }
        told[0] = server->GetPort();
        if (write(toParent[1], told, sizeof told) != static_cast<ssize_t>(sizeof told))
            _exit(5);
        char done = 0;
        while (read(fromParent[0], &done, 1) < 0 && errno == EINTR) {}
        server.reset();
        _exit(0);
    }
    close(toParent[1]);
    close(fromParent[0]);
    uint64_t told[4] = {};
    pollfd started{toParent[0], POLLIN, 0};
    if (poll(&started, 1, 30000) != 1 || read(toParent[0], told, sizeof told) != static_cast<ssize_t>(sizeof told)) {
        (void)kill(child, SIGKILL);
        int status = 0;
        (void)waitpid(child, &status, 0);
        FAIL() << "the server did not start in the child: " << status;
    }
    const auto port = static_cast<uint16_t>(told[0]);
    EXPECT_EQ(told[1], 1u);
    EXPECT_EQ(told[3], 1024u);
    EXPECT_LE(told[2], 1024 - Ipc::kReservedDescriptors);
    EXPECT_GE(told[2], Ipc::kLeastGatePlaces);
    std::vector<Ipc::SocketHandle> idle;
    for (int i = 0; i < 1100; ++i) {
        idle.push_back(IpcTesting::ConnectRaw(port));
        ASSERT_GE(idle.back().Get(), 0);
    }
    // Those past the places were answered: the gate holds no more than them.
    std::vector<bool> answered(idle.size(), false);
    EXPECT_TRUE(Eventually([&] {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (!answered[i] && HasAnswer(idle[i])) {
                EXPECT_EQ(ReadAnswer(idle[i]), Ipc::FrameKind::Busy);
                answered[i] = true;
            }
        }
        return static_cast<size_t>(std::count(answered.begin(), answered.end(), true)) >= idle.size() - told[2];
    }));
    std::unique_ptr<Ipc::SocketTransport> transport;
    Ipc::ConnectOptions once;
    once.busyRetryMilliseconds = 0;
    ASSERT_THAT(Ipc::SocketTransport::Connect("127.0.0.1:" + std::to_string(port), kAlice, once, transport),
                IsSuccessError());
    Ipc::Bytes reply;
    ASSERT_THAT(transport->Exchange(ToBytes("open"), reply), IsSuccessError());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), std::to_string(OpeningHandler::kOpened));
    transport.reset();
    idle.clear();
    close(fromParent[1]);
    close(toParent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The far /24 number `network` of `far`, its first host.
IpcTesting::Dial FarHost(const IpcTesting::FarNetwork& far, size_t network, size_t host = 0)
{
    return {far.ServiceV4(), far.FarV4(network * 254 + host), &far};
}

TEST_F(ServerStagesThreads, AHelloSentAtOnceGetsInAgainstIdleConnectionsOfAsManyNetworksAsThereArePlaces)
{
    // 8 places, 6 of them for far connections, all taken by idle connections of 8 or 16 far /24s, one or
    // two each: a far user's Hello sent at once, and one from this host, get in every time.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    for (const size_t networks : {8, 16}) {
        SCOPED_TRACE(std::to_string(networks) + " far /24s");
        Ipc::ServerOptions options;
        options.maxPendingConnections = 8;
        options.handshakeMilliseconds = 600000; // no deadline makes room
        Start(options, IsRight, kEveryAddress);
        std::vector<Ipc::SocketHandle> idle;
        for (size_t i = 0; i < 16; ++i) {
            idle.push_back(IpcTesting::ConnectRaw(Port(), FarHost(far, i % networks)));
            ASSERT_GE(idle.back().Get(), 0);
        }
        for (int round = 0; round < 5; ++round) {
            EXPECT_EQ(ReadAnswer(IpcTesting::TrySendHello(Port(), kBob, FarHost(far, 100 + round))),
                      Ipc::FrameKind::Welcome)
                << "far, round " << round;
            EXPECT_EQ(ReadAnswer(SendHello(Port(), kAlice)), Ipc::FrameKind::Welcome) << "this host, round " << round;
        }
        m_server.reset();
    }
}

TEST_F(ServerStagesThreads, IdleConnectionsRenewedFromManyNetworksPushOutTheirOwnNotAUserWhoseHelloComesLate)
{
    // 16 far /24s hold one idle connection each and open another, then another, keeping the old ones until
    // answered: a network whose connections were let go without a Hello pays for them, so a user who
    // connected meanwhile and sends her Hello late, from another far /24 or through a tunnel on this host,
    // keeps her place.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    for (const bool here : {false, true}) {
        SCOPED_TRACE(here ? "from this host" : "from a far /24");
        LoginReports busy;
        Ipc::ServerOptions options;
        options.maxPendingConnections = 8;
        options.handshakeMilliseconds = 600000; // no deadline makes room
        options.loginBusy = busy.Reporter();
        Start(options, IsRight, kEveryAddress);
        std::vector<Ipc::SocketHandle> idle;
        const auto open = [&](size_t network) {
            idle.push_back(IpcTesting::ConnectRaw(Port(), FarHost(far, network)));
            ASSERT_GE(idle.back().Get(), 0);
        };
        for (size_t network = 0; network < 16; ++network)
            open(network);
        ASSERT_TRUE(Eventually([&] { return busy.Users().size() >= 10; })); // 16 in 6 far places
        Ipc::SocketHandle user = here ? IpcTesting::ConnectRaw(Port())
                                      : IpcTesting::ConnectRaw(Port(), FarHost(far, 200));
        ASSERT_GE(user.Get(), 0);
        for (size_t renewal = 0; renewal < 64; ++renewal)
            open(renewal % 16);
        // Every connection of the flood's but the 6 the far places hold was answered.
        ASSERT_TRUE(Eventually([&] { return busy.Users().size() >= idle.size() + (here ? 0 : 1) - 6; }))
            << busy.Users().size();
        Ipc::Bytes payload;
        ASSERT_THAT(Ipc::EncodeHello(kBob, payload), IsSuccessError());
        ASSERT_THAT(Ipc::WriteFrame(user.Get(), Ipc::FrameKind::Hello, 0, payload), IsSuccessError());
        EXPECT_EQ(ReadAnswer(user), Ipc::FrameKind::Welcome);
        m_server.reset();
    }
}

TEST_F(ServerStagesThreads, ASourceWhereALoginPassedKeepsItsPlacesAtTheGateWhileIdleConnectionsComeAndGo)
{
    // Alice logged in from her far address; now she holds two places there, which outweigh any other's,
    // while idle connections of ever-new far /24s push out one another: neither of hers leaves, and her
    // Hello on one of them gets in.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    LoginReports busy;
    Ipc::ServerOptions options;
    options.maxPendingConnections = 8;
    options.handshakeMilliseconds = 600000; // no deadline makes room
    options.loginBusy = busy.Reporter();
    Start(options, IsRight, kEveryAddress);
    const IpcTesting::Dial hers = FarHost(far, 50, 9);
    ASSERT_EQ(ReadAnswer(IpcTesting::TrySendHello(Port(), kAlice, hers)), Ipc::FrameKind::Welcome);
    std::vector<Ipc::SocketHandle> mine;
    for (int i = 0; i < 2; ++i) {
        mine.push_back(IpcTesting::ConnectRaw(Port(), hers));
        ASSERT_GE(mine.back().Get(), 0);
    }
    std::vector<Ipc::SocketHandle> idle;
    for (size_t network = 0; network < 24; ++network) {
        idle.push_back(IpcTesting::ConnectRaw(Port(), FarHost(far, network)));
        ASSERT_GE(idle.back().Get(), 0);
    }
    // 26 far connections in 6 far places.
    ASSERT_TRUE(Eventually([&] { return busy.Users().size() >= 20; })) << busy.Users().size();
    for (const Ipc::SocketHandle& socket : mine)
        EXPECT_FALSE(HasAnswer(socket));
    Ipc::Bytes payload;
    ASSERT_THAT(Ipc::EncodeHello(kAlice, payload), IsSuccessError());
    ASSERT_THAT(Ipc::WriteFrame(mine[0].Get(), Ipc::FrameKind::Hello, 0, payload), IsSuccessError());
    EXPECT_EQ(ReadAnswer(mine[0]), Ipc::FrameKind::Welcome);
}

TEST_F(ServerStagesThreads, ChecksRunInParallelUpToTheirBound)
{
    Ipc::ServerOptions options;
    options.maxParallelChecks = 3;
    Start(options, m_checks.Authenticator());
    std::vector<std::thread> clients;
    std::atomic<int> welcomed{0};
    for (int i = 0; i < 5; ++i)
        clients.emplace_back([&] {
            std::unique_ptr<Ipc::SocketTransport> transport;
            if (Login(transport).IsSuccess())
                ++welcomed;
        });
    EXPECT_TRUE(m_checks.WaitForInside(3));
    m_checks.Release();
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(m_checks.Most(), 3);
    EXPECT_EQ(welcomed.load(), 5);
}

TEST_F(ServerStagesThreads, AHelloWaitingBehindChecksPastTheHandshakeDeadlineIsStillChecked)
{
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.handshakeMilliseconds = 300;
    Start(options, m_checks.Authenticator());
    Ipc::SocketHandle first = SendHello(Port(), kAlice);
    ASSERT_TRUE(m_checks.WaitForInside(1));
    Ipc::SocketHandle second = SendHello(Port(), kBob);
    ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == 1; }));
    // The second Hello came whole in time; its check waits far past the handshake deadline.
    LetTimePass(1000ms);
    EXPECT_FALSE(HasAnswer(second));
    m_checks.Release();
    EXPECT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
    EXPECT_EQ(ReadAnswer(second), Ipc::FrameKind::Welcome);
}

// The server's login stages under floods of failing logins.
class ServerLoginsThreads : public ServerStagesThreads
{
};

// Where a flood comes from, seen from alice's logins from 127.0.0.1 by this account.
enum class FloodSource
{
    ManyAddresses,  // 64 far addresses of a FarNetwork, other hosts
    OneAddress,     // one far address
    AnotherAccount, // 127.0.0.1, by the account 65534
};

const char* Describe(FloodSource source)
{
    switch (source) {
    case FloodSource::ManyAddresses:
        return "from 64 far addresses";
    case FloodSource::OneAddress:
        return "from one far address";
    case FloodSource::AnotherAccount:
        return "from 127.0.0.1 by another account";
    }
    return "?";
}

// A flood (IpcTesting::FloodPlan) from `source`, made before the server
// starts: a far flood from the far side of `far`, to its service address;
// another account's flood in a child process, forked while this process has
// no other threads.
class FloodFrom
{
public:
    FloodFrom(FloodSource source, const IpcTesting::FarNetwork& far, size_t connections,
              IpcTesting::FloodPlan::MakeHello make)
        : m_source(source), m_far(far)
    {
        m_plan.connections = connections;
        m_plan.make = std::move(make);
        if (source == FloodSource::ManyAddresses)
            m_plan.from = [&far](uint64_t count) { return far.FarV4(count % 64); };
        else if (source == FloodSource::OneAddress)
            m_plan.from = [&far](uint64_t) { return far.FarV4(0); };
        if (source != FloodSource::AnotherAccount) {
            m_plan.to = far.ServiceV4();
            m_plan.far = &far;
        } else if (geteuid() == 0) {
            m_foreign.emplace(65534, m_plan);
        }
    }

    // Why the flood cannot come from where it should; empty when it can.
    std::string Impossible() const
    {
        if (m_source == FloodSource::AnotherAccount)
            return m_foreign && m_foreign->Forked() ? "" : "another account takes root";
        return m_far.Ready() ? "" : "no far network: " + m_far.Why();
    }

    void Start(uint16_t port)
    {
        m_plan.port = port;
        if (m_foreign)
            m_foreign->Start(port);
        else
            m_flood.emplace(m_plan);
    }

    uint64_t Answers() const { return m_foreign ? m_foreign->Answers() : m_flood ? m_flood->Answers() : 0; }

    void Stop()
    {
        if (m_foreign)
            m_foreign->Stop();
        if (m_flood)
            m_flood->Stop();
    }

private:
    const FloodSource m_source;
    const IpcTesting::FarNetwork& m_far;
    IpcTesting::FloodPlan m_plan;
    std::optional<IpcTesting::FloodAsAccount> m_foreign;
    std::optional<IpcTesting::Flood> m_flood;
};

TEST_F(ServerLoginsThreads, AFloodOfFailingLoginsFromElsewhereDoesNotKeepOutAUserWithoutACacheEntry)
{
    // Wrong passwords for bob and for a made-up name new with each Hello, each Hello sent again as soon as
    // it is answered: the names give the service nothing to hold on to, only where they come from.
    const IpcTesting::FarNetwork far;
    for (const FloodSource source :
         {FloodSource::ManyAddresses, FloodSource::OneAddress, FloodSource::AnotherAccount}) {
        SCOPED_TRACE(Describe(source));
        FloodFrom flood(source, far, kFloodConnections, [](size_t connection, uint64_t count) {
            return connection % 2 == 0 ? Ipc::HelloRecord{"bob", "guess-" + std::to_string(count), kHub}
                                       : Ipc::HelloRecord{"made-up-" + std::to_string(count), "guess", kHub};
        });
        if (const std::string why = flood.Impossible(); !why.empty()) {
            std::cerr << "skipped " << Describe(source) << ": " << why << "\n";
            continue;
        }
        TimedChecks checks(30ms);
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.credentialLifeMilliseconds = 0; // every login of alice waits for its check
        Start(options, checks.Authenticator(), kEveryAddress);
        const ServerEnds ends(m_server); // before `checks`
        flood.Start(Port());
        ASSERT_TRUE(Eventually([&] { return flood.Answers() >= 64 && checks.Count() >= 2; }));
        // Once queued, alice waits at most for the check under way and one overdue turn: her network
        // sent the fewest.
        ExpectAliceGetsIn(*m_server, checks, 10, 1);
        flood.Stop();
    }
}

TEST_F(ServerLoginsThreads, AUserWithoutACacheEntryGetsInWhileHerNameIsGuessedFromManyAddresses)
{
    constexpr int kStep = 50;
    constexpr int kMost = 400;
    const IpcTesting::FarNetwork far;
    FloodFrom flood(FloodSource::ManyAddresses, far, kFloodConnections, [](size_t, uint64_t count) {
        return Ipc::HelloRecord{"alice", "guess-" + std::to_string(count), kHub};
    });
    if (const std::string why = flood.Impossible(); !why.empty())
        GTEST_SKIP() << why;
    TimedChecks checks(20ms);
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.failurePenaltyMilliseconds = kStep;
    options.maxFailurePenaltyMilliseconds = kMost;
    options.credentialLifeMilliseconds = 0; // every login of alice waits for its check
    Start(options, checks.Authenticator(), kEveryAddress);
    const ServerEnds ends(m_server); // before `checks`
    flood.Start(Port());
    // The penalty of her name at its bound: 50, 100, 200, then 400 ms.
    ASSERT_TRUE(Eventually([&] { return checks.Count() >= 7; }));
    // Her name's checks run one at a time: when her Hello came, one was under way, and the next was hers,
    // the quietest source's, or an overdue guess's before it.
    ExpectAliceGetsIn(*m_server, checks, 5, 1);
    flood.Stop();
    // Guesses at one name are as slow from 64 addresses as from one: each check of the name starts once the
    // one before ended and its penalty passed, which grows after each failure since the last pass.
    const std::vector<TimedChecks::Call> calls = checks.Calls();
    unsigned failures = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
        failures = calls[i - 1].passed ? 0 : failures + 1;
        if (failures == 0)
            continue;
        const int penalty = std::min(kMost, kStep << std::min(failures - 1, 10u));
        EXPECT_GE(calls[i].start - calls[i - 1].end, std::chrono::milliseconds(penalty) - 1ms) << "check " << i;
    }
}

TEST_F(ServerLoginsThreads, AnotherAccountsConnectionsClosedBeforeTheirChecksDoNotKeepOutAUserWithoutACacheEntry)
{
    // Another account's wrong passwords for bob on 8 connections that wait for their answers, and its
    // Hellos of made-up names on connections closed as soon as they are sent, 64 every 100 ms: sockets
    // whose owner the kernel no longer tells when the service looks. (Faster than one loaded core accepts,
    // they would fill the listening socket's queue, where no telling of sources can help.)
    IpcTesting::FloodPlan waiting{0, 8, [](size_t, uint64_t count) {
                                      return Ipc::HelloRecord{"bob", "guess-" + std::to_string(count), kHub};
                                  }};
    IpcTesting::FloodPlan closing{0, 64, [](size_t, uint64_t count) {
                                      return Ipc::HelloRecord{"made-up-" + std::to_string(count), "guess", kHub};
                                  }};
    closing.orphans = true;
    closing.orphanRound = 100ms;
    if (geteuid() != 0)
        GTEST_SKIP() << "another account takes root";
    IpcTesting::FloodAsAccount waitingFlood(65534, waiting);
    IpcTesting::FloodAsAccount closingFlood(65534, closing);
    ASSERT_TRUE(waitingFlood.Forked() && closingFlood.Forked());
    TimedChecks checks(30ms);
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.credentialLifeMilliseconds = 0; // every login of alice waits for its check
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    waitingFlood.Start(Port());
    closingFlood.Start(Port());
    ASSERT_TRUE(Eventually(
        [&] { return waitingFlood.Answers() >= 2 && closingFlood.Answers() >= 320 && checks.Count() >= 2; }));
    // The closed connections are no one's, neither alice's account's nor the other's: she waits at most
    // for the check under way and one overdue turn.
    ExpectAliceGetsIn(*m_server, checks, 10, 1);
    waitingFlood.Stop();
    closingFlood.Stop();
}

// How many addresses of one far network the flood below comes from: OBJPATCHER_FAR_FLOOD_ADDRESSES, 20,000
// unless set.
size_t FarFloodAddresses()
{
    const char* value = std::getenv("OBJPATCHER_FAR_FLOOD_ADDRESSES");
    return value && std::atoi(value) > 0 ? static_cast<size_t>(std::atoi(value)) : 20000;
}

TEST_F(ServerLoginsThreads, AFloodFromManyAddressesOfOneFarNetworkKeepsOutNoUserOfAnotherNetworkNorOfThisHost)
{
    // Ever-new made-up names from more addresses of one network than the service remembers sources: of one
    // IPv4 /16, or the /64s of one IPv6 /48, each address taken in turn.
    const size_t addresses = FarFloodAddresses();
    const IpcTesting::FarNetwork flooding;
    const IpcTesting::FarNetwork elsewhere;
    if (!flooding.Ready() || !elsewhere.Ready())
        GTEST_SKIP() << "no far network: " << (flooding.Ready() ? elsewhere.Why() : flooding.Why());
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "from /64s of one /48" : "from addresses of one /16");
        TimedChecks checks(30ms);
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        const Ipc::Authenticator timed = checks.Authenticator();
        Start(
            options,
            [&timed](const Ipc::HelloRecord& hello) {
                return timed(hello) || (hello.user.starts_with("new-") && hello.password == "right");
            },
            v6 ? "::" : kEveryAddress);
        const ServerEnds ends(m_server); // before `checks`
        IpcTesting::FloodPlan plan{Port(), kFloodConnections, [](size_t, uint64_t count) {
                                       return Ipc::HelloRecord{"made-up-" + std::to_string(count), "guess", kHub};
                                   }};
        plan.from = [&](uint64_t count) {
            return v6 ? flooding.FarV6(count % addresses) : flooding.FarV4(count % addresses);
        };
        plan.to = v6 ? flooding.ServiceV6() : flooding.ServiceV4();
        plan.far = &flooding;
        IpcTesting::Flood flood(plan);
        // Every address of the flood has come at least once.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (flood.Answers() < addresses && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(flood.Answers(), addresses);
        // Each waits for no queue of the flood's: of the flood's checks, at most the one under way and one
        // overdue turn come before hers.
        for (int round = 0; round < 10; ++round) {
            // A fresh user of another network, and one on this host.
            const Ipc::HelloRecord far{"new-far-" + std::to_string(round), "right", kHub};
            const Ipc::HelloRecord here{"new-here-" + std::to_string(round), "right", kHub};
            Ipc::SocketHandle login;
            auto queued = QueuedWhileAChecksHeld(*m_server, checks, far.user, [&] {
                login = IpcTesting::TrySendHello(
                    Port(), far,
                    v6 ? IpcTesting::Dial{elsewhere.ServiceV6(), elsewhere.FarV6(static_cast<size_t>(round)),
                                          &elsewhere}
                       : IpcTesting::Dial{elsewhere.ServiceV4(), elsewhere.FarV4(static_cast<size_t>(round)),
                                          &elsewhere});
                return std::vector{&std::as_const(login)};
            });
            EXPECT_EQ(ReadAnswer(login, 15s), Ipc::FrameKind::Welcome) << "round " << round;
            ExpectFewChecksBefore(checks, queued, far.user, 1);
            queued = QueuedWhileAChecksHeld(*m_server, checks, here.user, [&] {
                login = SendHello(Port(), here);
                return std::vector{&std::as_const(login)};
            });
            EXPECT_EQ(ReadAnswer(login, 15s), Ipc::FrameKind::Welcome) << "round " << round;
            ExpectFewChecksBefore(checks, queued, here.user, 1);
        }
        flood.Stop();
    }
}

TEST_F(ServerLoginsThreads, AFloodOverAFewNamesFromHerOwnSourceSlowsAnotherUserByOneCheckPerName)
{
    struct Case
    {
        const char* name;
        int penaltyMilliseconds;
    };
    // The turns alone keep the flood from the other user; the penalty also slows the flood's checks.
    const Case cases[] = {{"with the default penalty", Ipc::ServerOptions().failurePenaltyMilliseconds},
                          {"by turns alone", 0}};
    // Wrong passwords for bob and for made-up names, each Hello sent again as soon as it is answered.
    constexpr size_t kMadeUpNames = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedChecks checks(30ms);
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.failurePenaltyMilliseconds = c.penaltyMilliseconds;
        options.credentialLifeMilliseconds = 0; // every login of alice waits for its check
        Start(options, checks.Authenticator());
        const ServerEnds ends(m_server); // before `checks`
        IpcTesting::Flood flood(Port(), kFloodConnections, [](size_t connection, uint64_t count) {
            return connection % 2 == 0
                ? Ipc::HelloRecord{"bob", "guess-" + std::to_string(count), kHub}
                : Ipc::HelloRecord{"intruder-" + std::to_string(connection % kMadeUpNames), "guess", kHub};
        });
        ASSERT_TRUE(Eventually([&] { return flood.Answers() >= 64 && checks.Count() >= 2; }));
        // Once queued, alice waits at most for the check under way, one check of each other name (bob and
        // the made-up ones), and an overdue turn before each of those and before hers.
        constexpr std::ptrdiff_t kOtherNames = kMadeUpNames + 1;
        ExpectAliceGetsIn(*m_server, checks, 20, 2 * kOtherNames + 1);
        flood.Stop();
    }
}

TEST_F(ServerLoginsThreads, AFloodInHerOwnNetworkKeepsHerWaitingAQuarterOfTheQueueNotBehindItsOldestHellos)
{
    // Ever-new made-up names on 128 connections from other hosts of her /24, from one host or from 100,
    // beside a steady stream of 8 connections from one address of another /24, which is quieter and takes
    // every regular turn: she gets in by the overdue turn, as soon as her Hello saw a quarter of the queue's
    // checks begin, after at most one overdue turn of each source overdue before her.
    struct Case
    {
        const char* what;
        std::function<size_t(uint64_t)> host; // of her /24, for the flood's Hello number k
        std::ptrdiff_t most;                  // checks of others between her Hello's queueing and her check
    };
    const std::ptrdiff_t quarter = static_cast<std::ptrdiff_t>(Ipc::ServerOptions().maxQueuedChecks / 4);
    const Case cases[] = {
        {"from one other host of her /24", [](uint64_t) { return size_t{99}; }, quarter + 3},
        {"from 100 other hosts of her /24", [](uint64_t k) { return 100 + k % 100; },
         quarter + 2 * static_cast<std::ptrdiff_t>(Ipc::ServerOptions().maxQueuedChecks)},
    };
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimedChecks checks(20ms);
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.failurePenaltyMilliseconds = 0; // the names are new, so this only keeps the test short
        const Ipc::Authenticator timed = checks.Authenticator();
        Start(
            options,
            [&timed](const Ipc::HelloRecord& hello) {
                return timed(hello) || (hello.user.starts_with("her-") && hello.password == "right");
            },
            kEveryAddress);
        const ServerEnds ends(m_server); // before `checks`
        IpcTesting::FloodPlan flood{Port(), kFloodConnections, [](size_t, uint64_t count) {
                                        return Ipc::HelloRecord{"made-up-" + std::to_string(count), "x", kHub};
                                    }};
        flood.from = [&](uint64_t k) { return far.FarV4(c.host(k)); };
        flood.to = far.ServiceV4();
        flood.far = &far;
        IpcTesting::FloodPlan stream{Port(), 8, [](size_t, uint64_t count) {
                                         return Ipc::HelloRecord{"stream-" + std::to_string(count), "x", kHub};
                                     }};
        stream.from = [&](uint64_t) { return far.FarV4(7 * 254); };
        stream.to = far.ServiceV4();
        stream.far = &far;
        IpcTesting::Flood flooding(flood);
        IpcTesting::Flood streaming(stream);
        ASSERT_TRUE(Eventually([&] { return flooding.Answers() >= 256 && checks.Count() >= 64; }));
        for (int round = 0; round < 5; ++round) {
            const Ipc::HelloRecord her{"her-" + std::to_string(round), "right", kHub};
            Ipc::SocketHandle login;
            const auto queued = QueuedWhileAChecksHeld(*m_server, checks, her.user, [&] {
                login = IpcTesting::TrySendHello(Port(), her, FarHost(far, 0, 10 + static_cast<size_t>(round)));
                return std::vector{&std::as_const(login)};
            });
            EXPECT_EQ(ReadAnswer(login, 15s), Ipc::FrameKind::Welcome) << "round " << round;
            ExpectFewChecksBefore(checks, queued, her.user, c.most);
        }
        flooding.Stop();
        streaming.Stop();
    }
}

// Ends a session the test opened with a raw Hello, and waits until the server ended it too.
void EndSession(const Ipc::SocketHandle& session)
{
    (void)shutdown(session.Get(), SHUT_WR);
    EXPECT_TRUE(IpcTesting::EndsWithin(session.Get(), 10000));
}

TEST_F(ServerLoginsThreads, HerLoginFromWhereHerNamePassedGoesFirstAmongAFloodOfGuessesAtHerNameFromManyNetworks)
{
    // Alice logged in once from a far host. Then wrong passwords for her name come from far /24s, each from a
    // new one, a new guess for each one answered, so that 16 of them always wait. Her name waits for its
    // penalty after each failure, so that a move of the login clock by the longest penalty lets exactly one of
    // its Hellos be checked. She comes back from where she passed, behind the 16 guesses: a far source has no
    // turn of its own as this host's accounts have, so only where her name passed puts her before them.
    constexpr auto kMost = 400ms;
    constexpr size_t kWaiting = 16;
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    TestClock clock;
    TimedChecks checks(0ms, clock.Reader());
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.credentialLifeMilliseconds = 0; // every login of alice waits for its check
    options.failurePenaltyMilliseconds = 100;
    options.maxFailurePenaltyMilliseconds = static_cast<int>(kMost.count());
    options.loginClock = clock.Reader();
    Start(options, checks.Authenticator(), kEveryAddress);
    const ServerEnds ends(m_server); // before `checks`
    const IpcTesting::Dial home = FarHost(far, 0);
    {
        Ipc::SocketHandle first = IpcTesting::TrySendHello(Port(), kAlice, home);
        ASSERT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
        EndSession(first);
    }
    std::vector<Ipc::SocketHandle> guesses;
    const auto guess = [&] {
        const size_t network = guesses.size() + 1;
        guesses.push_back(IpcTesting::TrySendHello(Port(), {kAlice.user, "guess-" + std::to_string(network), kHub},
                                                   FarHost(far, network)));
        EXPECT_GE(guesses.back().Get(), 0) << "guess " << network;
    };
    const auto answered = [&] {
        return static_cast<size_t>(
            std::count_if(guesses.begin(), guesses.end(), [](const Ipc::SocketHandle& s) { return HasAnswer(s); }));
    };
    // The first guess is checked at once; the others wait for its penalty.
    for (size_t i = 0; i <= kWaiting; ++i)
        guess();
    ASSERT_TRUE(Eventually([&] { return answered() == 1 && m_server->GetQueuedChecks() == kWaiting; }));
    Ipc::SocketHandle alice = IpcTesting::TrySendHello(Port(), kAlice, home);
    ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == kWaiting + 1; }));
    const Ipc::Clock::time_point queued = clock.Now();
    const size_t checkedBefore = checks.Count();
    // Each move, one check of her name: a guess (and a new one comes), or hers. Without where her name passed,
    // she would wait for the guesses that came before her, one move each.
    bool passed = false;
    for (size_t move = 0; move < 3 * kWaiting && !passed; ++move) {
        const size_t refused = answered();
        clock.Move(*m_server, kMost);
        // Her check passed, or a guess's failed and was answered.
        ASSERT_TRUE(Eventually([&] { return checks.Passed() == 2 || answered() > refused; })) << "move " << move;
        passed = checks.Passed() == 2;
        if (!passed) {
            guess();
            ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == kWaiting + 1; })) << "move " << move;
        }
    }
    ASSERT_TRUE(passed);
    EXPECT_EQ(ReadAnswer(alice), Ipc::FrameKind::Welcome);
    // Her check came next among her name's, at the first move after she came by the login clock.
    const std::vector<TimedChecks::Call> calls = checks.Calls();
    const auto hers = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(checkedBefore), calls.end(),
                                   [](const TimedChecks::Call& call) { return call.passed; });
    ASSERT_NE(hers, calls.end());
    EXPECT_EQ(hers - calls.begin(), static_cast<std::ptrdiff_t>(checkedBefore)) << "guesses checked before hers";
    EXPECT_LE(hers->start - queued, kMost);
}

TEST_F(ServerLoginsThreads, AReturningUserGetsInAtOnceWhileAFloodOfWrongPasswordsForHerNameGoesOn)
{
    TimedChecks checks(50ms);
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    Ipc::SocketHandle once = SendHello(Port(), kAlice);
    ASSERT_EQ(ReadAnswer(once), Ipc::FrameKind::Welcome);
    EndSession(once);
    IpcTesting::Flood flood(Port(), kFloodConnections, [](size_t, uint64_t count) {
        return Ipc::HelloRecord{"alice", "guess-" + std::to_string(count), kHub};
    });
    ASSERT_TRUE(Eventually([&] { return flood.Answers() >= 64 && checks.Count() >= 3; }));
    for (int login = 0; login < 20; ++login) {
        Ipc::SocketHandle session = SendHello(Port(), kAlice);
        ASSERT_EQ(ReadAnswer(session, 15s), Ipc::FrameKind::Welcome) << "login " << login;
        EndSession(session);
    }
    // Let in without a check: the only check her password passed is the first.
    EXPECT_EQ(checks.Passed(), 1u);
    flood.Stop();
}

TEST_F(ServerLoginsThreads, AnotherUsersLoginsWithManyServiceCodesLeaveAReturningUsersEntry)
{
    // More service codes than the cache holds users.
    constexpr int32_t kBobsCodes = 1100;
    // Alice's checks (her wrong passwords among them) take the time of a hash; bob's none.
    std::atomic<int> alicePassed{0};
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    Start(options, [&alicePassed](const Ipc::HelloRecord& hello) {
        if (hello.user != "alice")
            return IsRight(hello);
        std::this_thread::sleep_for(50ms);
        const bool passed = IsAlice(hello);
        alicePassed += passed ? 1 : 0;
        return passed;
    });
    const ServerEnds ends(m_server); // before `alicePassed`
    Ipc::SocketHandle once = SendHello(Port(), kAlice);
    ASSERT_EQ(ReadAnswer(once), Ipc::FrameKind::Welcome);
    EndSession(once);
    for (int32_t code = 1; code <= kBobsCodes; ++code) {
        Ipc::SocketHandle session = SendHello(Port(), {kBob.user, kBob.password, code});
        ASSERT_EQ(ReadAnswer(session), Ipc::FrameKind::Welcome) << "service code " << code;
        EndSession(session);
    }
    IpcTesting::Flood flood(Port(), kFloodConnections, [](size_t, uint64_t count) {
        return Ipc::HelloRecord{"alice", "guess-" + std::to_string(count), kHub};
    });
    ASSERT_TRUE(Eventually([&] { return flood.Answers() >= 64; }));
    for (int login = 0; login < 10; ++login) {
        Ipc::SocketHandle session = SendHello(Port(), kAlice);
        ASSERT_EQ(ReadAnswer(session, 15s), Ipc::FrameKind::Welcome) << "login " << login;
        // Let in without a check, so without waiting behind the flood's: the only check her password passed
        // is the first.
        EXPECT_EQ(alicePassed.load(), 1) << "login " << login;
        EndSession(session);
    }
    flood.Stop();
}

TEST_F(ServerLoginsThreads, RememberedCredentialsAreLetInWithoutACheckOnlyAsTheyPassedAndWhileTheyLive)
{
    enum class Kind
    {
        Login,         // alice with her password
        WrongPassword, // alice with another
        OtherService,  // alice with her password, for another service
        Wait,
    };
    struct Step
    {
        Kind kind;
        int waitMilliseconds = 0;
    };
    struct Case
    {
        const char* name;
        int lifeMilliseconds;
        std::vector<Step> steps;
        std::vector<bool> checked; // per Login and OtherService: whether its password was checked
    };
    const Step login{Kind::Login};
    const Case cases[] = {
        {"passed once, let in after", 60000, {login, login, login}, {true, false, false}},
        {"a wrong password is checked and leaves the entry",
         60000,
         {login, {Kind::WrongPassword}, login},
         {true, false}},
        {"another service code is checked", 60000, {login, {Kind::OtherService}, login}, {true, true, false}},
        // Each wait within the life; the two past it.
        {"each use starts the life again",
         2000,
         {login, {Kind::Wait, 1999}, login, {Kind::Wait, 1999}, login},
         {true, false, false}},
        {"an entry not used for its life ends", 300, {login, {Kind::Wait, 300}, login}, {true, true}},
        {"no life keeps nothing", 0, {login, login}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        TimedChecks checks(0ms);
        Ipc::ServerOptions options;
        options.credentialLifeMilliseconds = c.lifeMilliseconds;
        options.loginClock = clock.Reader();
        Start(options, checks.Authenticator()); // whatever the service code
        const ServerEnds ends(m_server);        // before `checks`
        size_t logins = 0;
        for (const Step& step : c.steps) {
            if (step.kind == Kind::Wait) {
                clock.Move(*m_server, std::chrono::milliseconds(step.waitMilliseconds));
                continue;
            }
            Ipc::HelloRecord hello = kAlice;
            if (step.kind == Kind::WrongPassword)
                hello.password = "wrong";
            if (step.kind == Kind::OtherService)
                hello.serviceCode = kHub + 1;
            const size_t checksBefore = checks.Count();
            Ipc::SocketHandle session = SendHello(Port(), hello);
            if (step.kind == Kind::WrongPassword) {
                EXPECT_EQ(ReadAnswer(session), Ipc::FrameKind::Refused);
                EXPECT_EQ(checks.Count(), checksBefore + 1);
                continue;
            }
            ASSERT_EQ(ReadAnswer(session), Ipc::FrameKind::Welcome);
            ASSERT_LT(logins, c.checked.size());
            EXPECT_EQ(checks.Count() > checksBefore, c.checked[logins]) << "login " << logins;
            ++logins;
            EndSession(session);
        }
        EXPECT_EQ(logins, c.checked.size());
    }
}

TEST_F(ServerLoginsThreads, ARememberedLoginStillKeepsToTheSessionLimit)
{
    LoginReports limited;
    TimedChecks checks(0ms);
    Ipc::ServerOptions options;
    options.maxSessionsPerUser = 1;
    options.loginOverSessionLimit = limited.Reporter();
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    Ipc::SocketHandle first = SendHello(Port(), kAlice);
    ASSERT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
    std::unique_ptr<Ipc::SocketTransport> second;
    EXPECT_THAT(Login(second), ErrorIs(Ipc::kSessionLimit));
    EXPECT_EQ(checks.Count(), 1u);
    EXPECT_EQ(limited.Users(), std::vector<std::string>{"alice"});
    EndSession(first);
    Ipc::SocketHandle third = SendHello(Port(), kAlice);
    EXPECT_EQ(ReadAnswer(third), Ipc::FrameKind::Welcome);
    EXPECT_EQ(checks.Count(), 1u);
}

TEST_F(ServerLoginsThreads, AUserNewToTheServiceGetsInBesideAFloodOverManyNames)
{
    constexpr int kFloodedNames = 22;
    constexpr int kRounds = 15;
    TimedChecks checks(20ms);
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    const Ipc::Authenticator flooded = checks.Authenticator();
    Start(options, [&flooded](const Ipc::HelloRecord& hello) {
        return flooded(hello) || (hello.user.starts_with("new-") && hello.password == "right");
    });
    const ServerEnds ends(m_server);
    IpcTesting::Flood flood(Port(), kFloodConnections, [](size_t connection, uint64_t count) {
        const size_t name = connection % (kFloodedNames + 1);
        return name == kFloodedNames
            ? Ipc::HelloRecord{"made-up-" + std::to_string(count), "guess", kHub}
            : Ipc::HelloRecord{"flooded-" + std::to_string(name), "guess-" + std::to_string(count), kHub};
    });
    // Every name of the flood has failed, so that each waits for its penalty.
    ASSERT_TRUE(Eventually([&] {
        std::set<std::string> failed;
        for (const TimedChecks::Call& call : checks.Calls())
            failed.insert(call.user.starts_with("made-up-") ? "made-up" : call.user);
        return failed.size() == kFloodedNames + 1 && flood.Answers() >= kFloodConnections;
    }));
    // Her source is the flood's: its names take turns, so each of her Hellos waits at most for one check of
    // each name waiting (the flooded ones, and the made-up ones of the connections that send them) and an
    // overdue turn before each, beside the check under way.
    constexpr size_t kMadeUpConnections = (kFloodConnections + kFloodedNames) / (kFloodedNames + 1);
    constexpr std::ptrdiff_t kMostBefore = 3 * (2 * (kFloodedNames + kMadeUpConnections) + 1);
    for (int round = 0; round < kRounds; ++round) {
        const Ipc::HelloRecord newcomer{"new-" + std::to_string(round), "right", kHub};
        std::vector<Ipc::SocketHandle> logins(3);
        const auto queued = QueuedWhileAChecksHeld(*m_server, checks, newcomer.user, [&] {
            std::vector<const Ipc::SocketHandle*> sent;
            for (Ipc::SocketHandle& login : logins) {
                login = SendHello(Port(), newcomer);
                sent.push_back(&login);
            }
            return sent;
        });
        for (const Ipc::SocketHandle& login : logins)
            EXPECT_EQ(ReadAnswer(login, 15s), Ipc::FrameKind::Welcome) << "round " << round;
        ExpectFewChecksBefore(checks, queued, newcomer.user, kMostBefore);
        for (const Ipc::SocketHandle& login : logins)
            EndSession(login);
    }
    flood.Stop();
}

TEST_F(ServerLoginsThreads, AHelloThatWaitedTooLongForItsCheckIsAnsweredBusyUnchecked)
{
    LoginReports busy;
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.maxCheckWaitMilliseconds = 300;
    options.loginBusy = busy.Reporter();
    Start(options, m_checks.Authenticator());
    Ipc::SocketHandle first = SendHello(Port(), kAlice);
    ASSERT_TRUE(m_checks.WaitForInside(1));
    const auto sent = std::chrono::steady_clock::now();
    Ipc::SocketHandle waiting = SendHello(Port(), kBob);
    EXPECT_EQ(ReadAnswer(waiting), Ipc::FrameKind::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(m_server->GetQueuedChecks(), 0u);
    EXPECT_EQ(busy.Users(), std::vector<std::string>{"bob"});
    m_checks.Release();
    EXPECT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
    EXPECT_EQ(m_checks.Users(), std::vector<std::string>{"alice"}); // bob was never checked
}

TEST_F(ServerLoginsThreads, ProbesOfKnownAndMadeUpNamesAreRefusedAfterOneCheckEachWhateverMadeUpNamesFailedBefore)
{
    // Known names (each logged in right before, so that the server has all it could know of it: a check that
    // passed, an entry of its credential cache) and made-up ones in a drawn order, each probe right after
    // Hellos of made-up names failed, whose penalties still run. What a prober could time is what the server
    // does: every probe costs one check of its own name and nothing else, and is answered while the login
    // clock stands still, so it waited for no penalty or queue; between probes every failure fades.
    constexpr int kProbes = 32;
    constexpr int kMadeUpBefore = 2;
    TestClock clock;
    TimedChecks checks(0ms, clock.Reader());
    LoginReports refused;
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.maxFailurePenaltyMilliseconds = 400;
    options.credentialLifeMilliseconds = INT_MAX; // the known names' entries outlive the probes' hours
    options.loginRefused = refused.Reporter();
    options.loginClock = clock.Reader();
    const Ipc::Authenticator timed = checks.Authenticator();
    Start(options, [&timed](const Ipc::HelloRecord& hello) {
        return timed(hello) || (hello.user.starts_with("known-") && hello.password == "right");
    });
    const ServerEnds ends(m_server); // before `checks`
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("names in the order drawn with seed " + std::to_string(seed));
    const std::vector<bool> order = IpcTesting::KnownInDrawnOrder(kProbes, seed);
    const auto name = [&order](int i) { return (order[i] ? "known-" : "made-up-") + std::to_string(i); };
    for (int i = 0; i < kProbes; ++i) {
        if (!order[i])
            continue;
        Ipc::SocketHandle session = SendHello(Port(), {name(i), "right", kHub});
        ASSERT_EQ(ReadAnswer(session), Ipc::FrameKind::Welcome) << name(i);
        EndSession(session);
    }
    clock.Move(*m_server, kAllFaded);
    for (int i = 0; i < kProbes; ++i) {
        SCOPED_TRACE(name(i));
        for (int n = 0; n < kMadeUpBefore; ++n) {
            Ipc::SocketHandle before = SendHello(
                Port(), {"made-up-before-" + std::to_string(i * kMadeUpBefore + n), "guess", kHub});
            ASSERT_EQ(ReadAnswer(before), Ipc::FrameKind::Refused);
        }
        const size_t checksBefore = checks.Count();
        const Ipc::Clock::time_point sentAt = clock.Now();
        Ipc::SocketHandle probe = SendHello(Port(), {name(i), "guess", kHub});
        EXPECT_EQ(ReadAnswer(probe), Ipc::FrameKind::Refused);
        const std::vector<TimedChecks::Call> calls = checks.Calls();
        ASSERT_EQ(calls.size(), checksBefore + 1);
        EXPECT_EQ(calls.back().user, name(i));
        EXPECT_EQ(calls.back().start, sentAt);
        EXPECT_EQ(clock.Now(), sentAt);
        ASSERT_FALSE(refused.Users().empty());
        EXPECT_EQ(refused.Users().back(), name(i));
        clock.Move(*m_server, kAllFaded);
    }
}

TEST_F(ServerLoginsThreads, AProbersOwnBurstAroundANameIsServedInTheSameOrderWhetherTheNameIsKnownOrNot)
{
    // For each name: Hellos of made-up names that keep the checker busy, the name, then more of them than
    // one name may have waiting; all with wrong passwords, from one source or spread over two. A known
    // name logged in right before the probes, so that the server has all it could know of a name: a check
    // that passed, an entry of its credential cache. Each burst is queued whole behind the held first check,
    // then checked; between bursts every failure and mark fades, so each starts from the same state, and
    // the name's place among the burst's checks may depend on nothing but whether it is known: it must not.
    constexpr int kCandidates = 32;
    constexpr int kBefore = 4;
    constexpr int kAfter = 8;
    // The prober is another host, or two of one network.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    const std::vector<IpcTesting::Dial> prober = {{far.ServiceV4(), far.FarV4(0), &far},
                                                  {far.ServiceV4(), far.FarV4(1), &far}};
    for (const size_t sources : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(std::to_string(sources) + " sources");
        TestClock clock;
        HeldChecks held([](const Ipc::HelloRecord& hello) {
            return hello.user.starts_with("known-") && hello.password == "right";
        });
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.credentialLifeMilliseconds = INT_MAX; // the known names' entries outlive the bursts' hours
        options.loginClock = clock.Reader();
        Start(options, held.Authenticator(), kEveryAddress);
        const ServerEnds ends(m_server); // before `held`
        const uint32_t seed = std::random_device{}();
        SCOPED_TRACE("names in the order drawn with seed " + std::to_string(seed));
        const std::vector<bool> order = IpcTesting::KnownInDrawnOrder(kCandidates, seed);
        const auto name = [&order](int i) { return (order[i] ? "known-" : "made-up-") + std::to_string(i); };
        held.Release();
        for (int i = 0; i < kCandidates; ++i) {
            if (!order[i])
                continue;
            Ipc::SocketHandle session = SendHello(Port(), {name(i), "right", kHub});
            ASSERT_EQ(ReadAnswer(session), Ipc::FrameKind::Welcome) << name(i);
            EndSession(session);
        }
        std::map<bool, std::set<size_t>> places; // by whether the name is known
        for (int i = 0; i < kCandidates; ++i) {
            SCOPED_TRACE(name(i));
            clock.Move(*m_server, kAllFaded);
            held.Hold();
            const size_t checksBefore = held.Users().size();
            const auto from = [&](int n) { return prober[static_cast<size_t>(n) % sources]; };
            std::vector<Ipc::SocketHandle> burst;
            std::vector<std::string> users;
            for (int n = 0; n <= kBefore + kAfter; ++n) {
                const int filler = n < kBefore ? n : n - 1;
                users.push_back(n == kBefore ? name(i) : "filler-" + std::to_string(i) + "-" + std::to_string(filler));
                burst.push_back(IpcTesting::TrySendHello(Port(), {users.back(), "guess", kHub},
                                                         n == kBefore ? prober[0] : from(filler)));
                ASSERT_GE(burst.back().Get(), 0);
                // Queued in the order sent: the first one held by the checker, each other one waiting.
                if (n == 0)
                    ASSERT_TRUE(held.WaitForInside(1));
                else
                    ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == static_cast<size_t>(n); }));
            }
            held.Release();
            for (size_t n = 0; n < burst.size(); ++n)
                EXPECT_EQ(ReadAnswer(burst[n]), Ipc::FrameKind::Refused) << users[n];
            std::vector<std::string> checked = held.Users();
            checked.erase(checked.begin(), checked.begin() + static_cast<std::ptrdiff_t>(checksBefore));
            // One check of each Hello, the name's among them.
            std::vector<std::string> sorted = checked;
            std::sort(sorted.begin(), sorted.end());
            std::sort(users.begin(), users.end());
            ASSERT_EQ(sorted, users);
            places[order[i]].insert(
                static_cast<size_t>(std::find(checked.begin(), checked.end(), name(i)) - checked.begin()));
        }
        // Every name in one place, known or not.
        EXPECT_EQ(places[true].size(), 1u);
        EXPECT_EQ(places[true], places[false]);
    }
}

TEST_F(ServerLoginsThreads, AnUnknownNameIsCheckedAndRefusedAsAWrongPasswordIs)
{
    TimedChecks checks(0ms);
    LoginReports refused;
    Ipc::ServerOptions options;
    options.loginRefused = refused.Reporter();
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    for (const Ipc::HelloRecord& hello :
         {Ipc::HelloRecord{"bob", "wrong", kHub}, Ipc::HelloRecord{"zed", "wrong", kHub}}) {
        Ipc::SocketHandle socket = SendHello(Port(), hello);
        EXPECT_EQ(ReadAnswer(socket), Ipc::FrameKind::Refused) << hello.user;
    }
    // Both cost a check: the time of the answer does not tell a known name.
    std::vector<std::string> checked;
    for (const TimedChecks::Call& call : checks.Calls())
        checked.push_back(call.user);
    EXPECT_EQ(checked, (std::vector<std::string>{"bob", "zed"}));
    EXPECT_EQ(refused.Users(), (std::vector<std::string>{"bob", "zed"}));
}

TEST_F(ServerLoginsThreads, ANameOverItsPlacesOrAFullQueuePushesOutTheOldestHelloOfTheBusiestSourcesLargestName)
{
    struct Sent
    {
        Ipc::HelloRecord hello;
        const char* from; // a far address, or this host (empty)
    };
    struct Case
    {
        const char* name;
        size_t perName;
        size_t inAll;
        std::vector<Sent> before; // answered one by one before the others
        std::vector<Sent> hellos; // sent in this order behind a held check
        size_t pushedOut;         // the one the last one sent pushes out
    };
    // Three other hosts, each of a network of its own.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    const std::string farA = far.FarV4(0);
    const std::string farB = far.FarV4(254);
    const std::string farC = far.FarV4(2 * 254);
    const char* const a = farA.c_str();
    const char* const b = farB.c_str();
    const char* const c = farC.c_str();
    const Ipc::HelloRecord carol{"carol", "x", kHub};
    const Ipc::HelloRecord dave{"dave", "x", kHub};
    const Ipc::HelloRecord bob{"bob", "wrong", kHub};
    const Ipc::HelloRecord madeUp1{"made-up-1", "x", kHub};
    const Ipc::HelloRecord madeUp2{"made-up-2", "x", kHub};
    const char* const here = ""; // 127.0.0.1, as the first Hello, which the check holds
    const Case cases[] = {
        // From one source, its names take their places as the users of the service would.
        {"bob over his own places", 2, 64, {}, {{carol, here}, {bob, here}, {bob, here}, {bob, here}}, 1},
        {"the queue full: bob has the most",
         8,
         4,
         {},
         {{carol, here}, {bob, here}, {bob, here}, {bob, here}, {dave, here}},
         1},
        // Never the patient user's Hello for a newer one of a user with as many.
        {"the queue full: carol as many as bob, her Hellos the younger",
         8,
         4,
         {},
         {{dave, here}, {bob, here}, {carol, here}, {bob, here}, {carol, here}},
         2},
        {"the queue full: bob as many as carol, his name failing",
         8,
         3,
         {{bob, here}},
         {{bob, here}, {carol, here}, {carol, here}, {bob, here}},
         0},
        // Each made-up name is a user of its own, as a known one is: bob has the most.
        {"the queue full: made-up names one by one",
         8,
         3,
         {},
         {{madeUp1, here}, {bob, here}, {bob, here}, {madeUp2, here}},
         1},
        // A name's places are those of one source: its Hellos from another source keep theirs.
        {"a name over its places from one source", 2, 64, {}, {{bob, a}, {bob, b}, {bob, b}, {bob, b}}, 1},
        // Far Hellos fill the queue at 4 of its 5 places.
        {"the queue full: b sent the most", 8, 5, {}, {{carol, a}, {bob, b}, {bob, b}, {bob, b}, {dave, c}}, 1},
        // Between networks as loaded and with as many waiting, the one to lose is drawn (the check queue's
        // own tests count the draws).
        {"the queue full: as many waiting, b sent more before",
         8,
         3,
         {{bob, b}},
         {{bob, b}, {carol, a}, {carol, a}, {bob, b}},
         0},
        // Whatever the names: ever new ones from one source are that source's.
        {"the queue full: a name new each time from b",
         8,
         3,
         {},
         {{madeUp1, b}, {carol, a}, {madeUp2, b}, {dave, c}},
         2},
        {"the queue full: one name from two sources", 8, 3, {}, {{bob, a}, {bob, b}, {bob, b}, {carol, c}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldChecks held;
        LoginReports busy;
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.maxQueuedChecksPerName = c.perName;
        options.maxQueuedChecks = c.inAll;
        options.failurePenaltyMilliseconds = 0;
        options.loginBusy = busy.Reporter();
        Start(options, held.Authenticator(), kEveryAddress);
        const ServerEnds ends(m_server); // before `held`
        const auto send = [&](const Sent& sent) {
            return *sent.from ? IpcTesting::TrySendHello(Port(), sent.hello, {far.ServiceV4(), sent.from, &far})
                              : IpcTesting::TrySendHello(Port(), sent.hello);
        };
        held.Release();
        for (const Sent& sent : c.before)
            EXPECT_EQ(ReadAnswer(send(sent)), Ipc::FrameKind::Refused);
        held.Hold();
        Ipc::SocketHandle first = SendHello(Port(), kAlice);
        ASSERT_TRUE(held.WaitForInside(1));
        std::vector<Ipc::SocketHandle> sent;
        for (size_t i = 0; i < c.hellos.size(); ++i) {
            sent.push_back(send(c.hellos[i]));
            const size_t waiting = i + 1 < c.hellos.size() ? i + 1 : i; // the last one pushes one out
            ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == waiting; })) << "Hello " << i;
        }
        EXPECT_EQ(ReadAnswer(sent[c.pushedOut]), Ipc::FrameKind::Busy);
        EXPECT_EQ(busy.Users(), std::vector<std::string>{c.hellos[c.pushedOut].hello.user});
        ASSERT_EQ(busy.Peers().size(), 1u);
        const std::string from = *c.hellos[c.pushedOut].from ? c.hellos[c.pushedOut].from : "127.0.0.1";
        EXPECT_THAT(busy.Peers()[0], ::testing::StartsWith(from + ":"));
        std::vector<Ipc::SocketHandle> others;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (i != c.pushedOut)
                others.push_back(std::move(sent[i]));
        }
        for (const Ipc::SocketHandle& other : others)
            EXPECT_FALSE(HasAnswer(other));
        held.Release();
        EXPECT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
        for (const Ipc::SocketHandle& other : others)
            EXPECT_EQ(ReadAnswer(other), Ipc::FrameKind::Refused);
    }
}

TEST_F(ServerLoginsThreads, AHelloWhosePeerHungUpWhileItWaitedCostsNoCheck)
{
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    Start(options, m_checks.Authenticator());
    Ipc::SocketHandle first = SendHello(Port(), kAlice);
    ASSERT_TRUE(m_checks.WaitForInside(1));
    {
        // The TCP socket itself, its TLS session let go: closing it hangs up at once (a plain end's pump
        // would close the connection only later, maybe after the check began).
        Ipc::SocketHandle gone = IpcTesting::SendHelloSealed(Port(), {"carol", "x", kHub}, IpcTesting::Dial{});
        ASSERT_GE(gone.Get(), 0);
        ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == 1; }));
    }
    m_checks.Release();
    EXPECT_EQ(ReadAnswer(first), Ipc::FrameKind::Welcome);
    Ipc::SocketHandle next = SendHello(Port(), kBob);
    EXPECT_EQ(ReadAnswer(next), Ipc::FrameKind::Welcome);
    EXPECT_EQ(m_checks.Users(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ServerLoginsThreads, ASessionOverTheUsersLimitIsRefusedWithTheReasonOnceItsPasswordPassed)
{
    LoginReports limited;
    LoginReports refused;
    Ipc::ServerOptions options;
    options.maxSessionsPerUser = 2;
    options.loginOverSessionLimit = limited.Reporter();
    options.loginRefused = refused.Reporter();
    Start(options, IsRight);
    std::vector<Ipc::SocketHandle> sessions;
    for (int i = 0; i < 2; ++i) {
        sessions.push_back(SendHello(Port(), kAlice));
        ASSERT_EQ(ReadAnswer(sessions.back()), Ipc::FrameKind::Welcome);
    }
    // A wrong password learns nothing of the sessions.
    Ipc::SocketHandle wrong = SendHello(Port(), {"alice", "wrong", kHub});
    EXPECT_EQ(ReadAnswer(wrong), Ipc::FrameKind::Refused);

    Ipc::SocketHandle third = SendHello(Port(), kAlice);
    Ipc::SocketSource source(third.Get());
    source.SetDeadline(Ipc::Clock::now() + 10s);
    Ipc::FrameHeader header{};
    Ipc::Bytes blob;
    ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, blob), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Failure);
    EXPECT_EQ(header.callId, 0u);
    EXPECT_THAT(Common::DeserializeError(blob.data(), static_cast<uint32_t>(blob.size())),
                AllOf(ErrorIs(Ipc::kSessionLimit),
                      HasText(u"IPC: The user has as many sessions open as the service allows (2); close one and "
                              u"try again.")));
    EXPECT_TRUE(EndsWithin(third.Get(), 5000));
    EXPECT_EQ(limited.Users(), std::vector<std::string>{"alice"});
    ASSERT_EQ(limited.Peers().size(), 1u);
    EXPECT_THAT(limited.Peers()[0], ::testing::StartsWith("127.0.0.1:"));
    EXPECT_EQ(refused.Users(), std::vector<std::string>{"alice"});

    // Another user still logs in, and a place of alice's comes back once a session of hers ended.
    Ipc::SocketHandle bob = SendHello(Port(), kBob);
    EXPECT_EQ(ReadAnswer(bob), Ipc::FrameKind::Welcome);
    ASSERT_EQ(shutdown(sessions[0].Get(), SHUT_WR), 0);
    ASSERT_TRUE(EndsWithin(sessions[0].Get(), 5000));
    Ipc::SocketHandle again = SendHello(Port(), kAlice);
    EXPECT_EQ(ReadAnswer(again), Ipc::FrameKind::Welcome);
}

TEST_F(ServerLoginsThreads, AFailedCheckDelaysThatUsersNextCheckByAPenaltyThatGrowsIsBoundedAndFades)
{
    enum class Login
    {
        Wrong,
        Right,
        WrongAfterAPause, // once the half-life has passed twice
    };
    struct Case
    {
        const char* name;
        int halfLifeMilliseconds;
        std::vector<Login> logins; // bob's, one after the other
        // Per login: the milliseconds of the login clock from its sending to the start of its check.
        std::vector<int> waits;
    };
    constexpr int kStep = 100;
    constexpr int kMost = 400;
    const Case cases[] = {
        {"doubles up to its bound",
         600000,
         {Login::Wrong, Login::Wrong, Login::Wrong, Login::Wrong, Login::Wrong},
         {0, kStep, 2 * kStep, kMost, kMost}},
        {"a passing check forgets the failures",
         600000,
         {Login::Wrong, Login::Wrong, Login::Right, Login::Wrong, Login::Wrong},
         {0, kStep, 2 * kStep, 0, kStep}},
        {"failures halve with time",
         300,
         {Login::Wrong, Login::Wrong, Login::WrongAfterAPause, Login::Wrong},
         {0, kStep, 0, kStep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        TimedChecks checks(0ms, clock.Reader());
        Ipc::ServerOptions options;
        options.maxParallelChecks = 1;
        options.failurePenaltyMilliseconds = kStep;
        options.maxFailurePenaltyMilliseconds = kMost;
        options.failureHalfLifeMilliseconds = c.halfLifeMilliseconds;
        options.loginClock = clock.Reader();
        Start(options, checks.Authenticator());
        const ServerEnds ends(m_server); // before `checks`
        for (size_t i = 0; i < c.logins.size(); ++i) {
            SCOPED_TRACE("login " + std::to_string(i));
            const Login login = c.logins[i];
            if (login == Login::WrongAfterAPause)
                clock.Move(*m_server, std::chrono::milliseconds(2 * c.halfLifeMilliseconds + 100));
            const auto wait = std::chrono::milliseconds(c.waits[i]);
            const Ipc::Clock::time_point sentAt = clock.Now();
            Ipc::SocketHandle socket = SendHello(Port(), {"bob", login == Login::Right ? "hunter2" : "wrong", kHub});
            if (wait > 0ms) {
                // Not a millisecond early: it still waits once a checker looked at it then.
                ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == 1; }));
                clock.Move(*m_server, wait - 1ms);
                EXPECT_EQ(m_server->GetQueuedChecks(), 1u);
                EXPECT_FALSE(HasAnswer(socket));
                clock.Move(*m_server, 1ms);
            }
            // Nor later: the clock stands still until its answer.
            EXPECT_EQ(ReadAnswer(socket), login == Login::Right ? Ipc::FrameKind::Welcome : Ipc::FrameKind::Refused);
            const std::vector<TimedChecks::Call> calls = checks.Calls();
            ASSERT_EQ(calls.size(), i + 1);
            EXPECT_EQ(calls.back().start - sentAt, wait);
        }
    }
}

TEST_F(ServerLoginsThreads, AnotherUserIsCheckedWhileAFailedUserWaitsForItsPenalty)
{
    TestClock clock;
    TimedChecks checks(0ms, clock.Reader());
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.failurePenaltyMilliseconds = 1000;
    options.loginClock = clock.Reader();
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    Ipc::SocketHandle failed = SendHello(Port(), {"bob", "wrong", kHub});
    ASSERT_EQ(ReadAnswer(failed), Ipc::FrameKind::Refused);
    Ipc::SocketHandle waiting = SendHello(Port(), kBob);
    ASSERT_TRUE(Eventually([&] { return m_server->GetQueuedChecks() == 1; }));
    Ipc::SocketHandle other = SendHello(Port(), kAlice);
    EXPECT_EQ(ReadAnswer(other), Ipc::FrameKind::Welcome);
    clock.Move(*m_server, 999ms);
    EXPECT_EQ(m_server->GetQueuedChecks(), 1u);
    EXPECT_FALSE(HasAnswer(waiting));
    clock.Move(*m_server, 1ms);
    EXPECT_EQ(ReadAnswer(waiting), Ipc::FrameKind::Welcome);
    const std::vector<TimedChecks::Call> calls = checks.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].user, "alice");
    EXPECT_EQ(calls[2].start - calls[0].end, 1000ms);
}

TEST_F(ServerLoginsThreads, BusyAnswersAreReportedWithTheUserWhenTheHelloCameWhole)
{
    LoginReports busy;
    Ipc::ServerOptions options;
    options.handshakeMilliseconds = 200;
    options.maxConnections = 1;
    options.loginBusy = busy.Reporter();
    Start(options);
    Ipc::SocketHandle idle = IpcTesting::ConnectRaw(Port());
    EXPECT_EQ(ReadAnswer(idle), Ipc::FrameKind::Busy);
    // The one place is held by a session with a request under way: no idle session's place to take.
    Ipc::SocketHandle session = SendHello(Port(), kAlice);
    ASSERT_EQ(ReadAnswer(session), Ipc::FrameKind::Welcome);
    ASSERT_THAT(Ipc::WriteFrame(session.Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 1; }));
    Ipc::SocketHandle overConnections = SendHello(Port(), kBob);
    EXPECT_EQ(ReadAnswer(overConnections), Ipc::FrameKind::Busy);
    m_handler.release.Set();
    EXPECT_EQ(busy.Users(), (std::vector<std::string>{"", "bob"}));
    for (const std::string& peer : busy.Peers())
        EXPECT_THAT(peer, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(ServerStagesThreads, RefusedLoginsAreReportedWithTheirUserAndPeer)
{
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> reports;
    Ipc::ServerOptions options;
    options.loginRefused = [&](const std::string& user, const std::string& peer) {
        std::lock_guard<std::mutex> guard(lock);
        reports.emplace_back(user, peer);
    };
    Start(options);
    std::unique_ptr<Ipc::SocketTransport> transport;
    EXPECT_THAT(Login(transport, {"mallory", "guess", kHub}), ErrorIs(Ipc::kAuthenticationRefused));
    ASSERT_THAT(Login(transport), IsSuccessError());
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "mallory");
    EXPECT_THAT(reports[0].second, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(ServerStagesThreads, ARequestTrickledAfterLoginIsCutAtItsFrameDeadline)
{
    Ipc::ServerOptions options;
    options.frameMilliseconds = 300;
    Start(options);
    Ipc::FrameKind answer{};
    Ipc::SocketHandle peer = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    constexpr size_t kPayload = 100000;
    uint8_t header[Ipc::kFrameHeaderSize];
    Ipc::EncodeFrameHeader(Ipc::FrameHeader{Ipc::FrameKind::Request, 1, kPayload}, header);
    const auto started = std::chrono::steady_clock::now();
    // A byte each 20 ms at most (each far within any per-receive limit), for 30 s at least if the connection
    // never ended: the request is cut short of whole while bytes still come.
    bool ended = false;
    size_t sent = 0;
    for (; sent < 1500 && !ended; ++sent) {
        const uint8_t byte = sent < sizeof header ? header[sent] : 'x';
        if (send(peer.Get(), &byte, 1, MSG_NOSIGNAL) != 1)
            break;
        ended = EndsWithin(peer.Get(), 20);
    }
    EXPECT_TRUE(ended || EndsWithin(peer.Get(), 0));
    EXPECT_LT(sent, sizeof header + kPayload);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms); // not before its deadline
}

TEST_F(ServerStagesThreads, AnIdleSessionIsClosedOnceTheLoginClockPassedItsDeadlineWhileABusyOneStays)
{
    // By the login clock: a minute's limit, moved 25 s at a time, the busy session sending a request after each
    // move, so each before its own deadline; then a request under way through a move past the limit. No real
    // deadline comes near within the test's own waits.
    constexpr auto kIdle = 60s;
    constexpr auto kStep = 25s;
    TestClock clock;
    Ipc::ServerOptions options;
    options.idleMilliseconds = static_cast<int>(std::chrono::milliseconds(kIdle).count());
    options.loginClock = clock.Reader();
    Start(options);
    Ipc::FrameKind answer{};
    Ipc::SocketHandle idle = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    std::unique_ptr<Ipc::SocketTransport> busy;
    ASSERT_THAT(Login(busy), IsSuccessError());
    ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == 2; })); // both idle from here
    const Ipc::Clock::time_point idleFrom = clock.Now();
    // Three limits' worth: the idle session ends at the first move past its deadline, the busy one never.
    for (int move = 1; move <= 7; ++move) {
        clock.Move(*m_server, kStep);
        const bool due = clock.Now() - idleFrom >= kIdle;
        EXPECT_EQ(IpcTesting::EndsWithin(idle.Get(), due ? 5000 : 0), due) << "move " << move;
        Ipc::Bytes reply;
        ASSERT_THAT(busy->Exchange(ToBytes("still here"), reply), IsSuccessError()) << "move " << move;
    }
    EXPECT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == 1; })); // the busy one, waiting again
    // A session whose request is under way stays through a move far past its limit, and sends its reply.
    Ipc::SocketHandle held = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    ASSERT_THAT(Ipc::WriteFrame(held.Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 1; }));
    clock.Move(*m_server, 3 * kIdle);
    m_handler.release.Set();
    Ipc::SocketSource source(held.Get());
    source.SetDeadline(Ipc::Clock::now() + 10s);
    Ipc::FrameHeader header{};
    Ipc::Bytes reply;
    ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, reply), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Reply);
}

TEST_F(ServerStagesThreads, AnIdleSessionIsClosedAtItsDeadlineOnTheRealClock)
{
    // Without a login clock: a tiny limit, and only that the idle session ends, never before its deadline.
    constexpr auto kIdle = 50ms;
    Ipc::ServerOptions options;
    options.idleMilliseconds = static_cast<int>(kIdle.count());
    Start(options);
    const auto started = std::chrono::steady_clock::now();
    Ipc::FrameKind answer{};
    Ipc::SocketHandle idle = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    EXPECT_TRUE(IpcTesting::EndsWithin(idle.Get(), 10000)); // a bound for a hang only
    // `started` comes before the session's Welcome, where its deadline is set: however slow the machine, an
    // end at that deadline comes after this bound, so only an end before it fails here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kIdle);
}

TEST_F(ServerStagesThreads, FarSessionsLeaveAQuarterToThisHostAndANewLoginTakesThePlaceOfTheBusiestUsersLongestIdle)
{
    // 8 places, 6 of them for far sessions, held idle by far users a (three sessions), b (two) and c (one),
    // each idle from a second of its own by the login clock. A new far login takes the place of a's
    // longest idle session; the tool here still has two places of its own; a session with a request under
    // way keeps its place, so the next far login takes that of a's next idle one.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    TestClock clock;
    Ipc::ServerOptions options;
    options.maxConnections = 8;
    options.maxSessionsPerUser = 3;
    options.loginClock = clock.Reader();
    Start(
        options, [](const Ipc::HelloRecord& hello) { return hello.password == "right"; }, kEveryAddress);
    size_t hosts = 0;
    const auto farLogin = [&](const std::string& user) {
        Ipc::SocketHandle socket = IpcTesting::TrySendHello(Port(), {user, "right", kHub}, FarHost(far, hosts++));
        EXPECT_EQ(ReadAnswer(socket), Ipc::FrameKind::Welcome) << user;
        return socket;
    };
    std::vector<Ipc::SocketHandle> held;
    for (const char* user : {"a", "a", "a", "b", "b", "c"}) {
        held.push_back(farLogin(user));
        ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == held.size(); }));
        clock.Move(*m_server, 1s);
    }
    // The held sessions that ended, those known to have ended aside.
    std::vector<size_t> gone;
    const auto ended = [&] {
        std::vector<size_t> ends;
        for (size_t i = 0; i < held.size(); ++i) {
            if (std::find(gone.begin(), gone.end(), i) == gone.end() && IpcTesting::EndsWithin(held[i].Get(), 0))
                ends.push_back(i);
        }
        return ends;
    };
    Ipc::SocketHandle d = farLogin("d");
    EXPECT_TRUE(IpcTesting::EndsWithin(held[0].Get(), 5000));
    gone.push_back(0);
    EXPECT_EQ(ended(), std::vector<size_t>{});
    std::vector<Ipc::SocketHandle> here;
    for (int login = 0; login < 2; ++login) {
        here.push_back(SendHello(Port(), {"here", "right", kHub}));
        EXPECT_EQ(ReadAnswer(here.back()), Ipc::FrameKind::Welcome) << "this host, login " << login;
    }
    EXPECT_EQ(ended(), std::vector<size_t>{});
    ASSERT_THAT(Ipc::WriteFrame(held[1].Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 1; }));
    Ipc::SocketHandle e = farLogin("e");
    EXPECT_TRUE(IpcTesting::EndsWithin(held[2].Get(), 5000));
    gone.push_back(2);
    m_handler.release.Set();
    Ipc::SocketSource source(held[1].Get());
    source.SetDeadline(Ipc::Clock::now() + 10s);
    Ipc::FrameHeader header{};
    Ipc::Bytes reply;
    ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, reply), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Reply);
    EXPECT_EQ(ended(), std::vector<size_t>{});
}

// Sends one byte of a request's frame, the rest never.
void SendOneByteOfARequest(const Ipc::SocketHandle& session)
{
    const uint8_t first = 0;
    ASSERT_EQ(send(session.Get(), &first, 1, MSG_NOSIGNAL), 1);
}

TEST_F(ServerStagesThreads, SessionsHoldingOneByteOfARequestKeepNoUserOutOfThePlacesSheMayTake)
{
    // 8 places, 6 of them for far sessions, every one a login of hers may take held by other accounts, two
    // sessions each, each having sent one byte of a request after its Welcome: a request that has not come
    // whole is no busier than an idle session. Three users log in one after the other, each in, each taking
    // the place of the account holding the most.
    const IpcTesting::FarNetwork far;
    for (const bool fromFar : {false, true}) {
        if (fromFar && !far.Ready()) {
            std::printf("far users not tried: %s\n", far.Why().c_str());
            continue;
        }
        SCOPED_TRACE(fromFar ? "far users" : "users of this host");
        Ipc::ServerOptions options;
        options.maxConnections = 8;
        options.maxSessionsPerUser = 2;
        Start(
            options, [](const Ipc::HelloRecord& hello) { return hello.password == "right"; }, kEveryAddress);
        size_t hosts = 0;
        const auto login = [&](const std::string& user) {
            const Ipc::HelloRecord hello{user, "right", kHub};
            return fromFar ? IpcTesting::TrySendHello(Port(), hello, FarHost(far, hosts++)) : SendHello(Port(), hello);
        };
        std::vector<Ipc::SocketHandle> held;
        for (int account = 0; account < (fromFar ? 3 : 4); ++account) {
            for (int session = 0; session < 2; ++session) {
                held.push_back(login("zed" + std::to_string(account)));
                ASSERT_EQ(ReadAnswer(held.back()), Ipc::FrameKind::Welcome) << account;
                SendOneByteOfARequest(held.back());
            }
        }
        // Every byte was read: none of them waits idle for its next request.
        ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == 0; }));
        std::vector<Ipc::SocketHandle> users;
        for (const char* user : {"root", "alice", "bob"}) {
            users.push_back(login(user));
            EXPECT_EQ(ReadAnswer(users.back()), Ipc::FrameKind::Welcome) << user;
        }
        const auto ended = [&held] {
            return std::count_if(held.begin(), held.end(),
                                 [](const Ipc::SocketHandle& session) { return EndsWithin(session.Get(), 0); });
        };
        EXPECT_TRUE(Eventually([&] { return ended() >= 3; }));
        EXPECT_EQ(ended(), 3);
        m_server.reset();
    }
}

TEST_F(ServerStagesThreads, ALoginTakesAPlaceOfTheUserHoldingTheMostNeverOfOneWhoWouldHoldFewerThanItsUser)
{
    // 8 places held idle on this host, by the login clock c's idle longest, then b's (two), d's, then a's
    // (four): e's login takes a's longest idle, not c's. Then a's and b's sessions each serve a request:
    // b's next login finds idle only sessions of users holding one (c, d, e), fewer than b would, and is
    // answered Busy; f's, who would hold one too, takes one of them.
    TestClock clock;
    Ipc::ServerOptions options;
    options.maxConnections = 8;
    options.maxSessionsPerUser = 4;
    options.loginClock = clock.Reader();
    Start(options, [](const Ipc::HelloRecord& hello) { return hello.password == "right"; });
    const auto login = [&](const std::string& user) {
        Ipc::SocketHandle session = SendHello(Port(), {user, "right", kHub});
        return std::pair{ReadAnswer(session), std::move(session)};
    };
    std::vector<Ipc::SocketHandle> held;
    for (const char* user : {"c", "b", "b", "d", "a", "a", "a", "a"}) {
        auto [answer, session] = login(user);
        ASSERT_EQ(answer, Ipc::FrameKind::Welcome) << user;
        held.push_back(std::move(session));
        ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == held.size(); }));
        clock.Move(*m_server, 1s);
    }
    auto [eAnswer, e] = login("e");
    EXPECT_EQ(eAnswer, Ipc::FrameKind::Welcome);
    EXPECT_TRUE(EndsWithin(held[4].Get(), 5000)); // a's longest idle
    EXPECT_FALSE(EndsWithin(held[0].Get(), 0));   // c's, idle longer
    for (const size_t busy : {1, 2, 5, 6, 7})
        ASSERT_THAT(Ipc::WriteFrame(held[busy].Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 5; }));
    auto [bAnswer, b] = login("b");
    EXPECT_EQ(bAnswer, Ipc::FrameKind::Busy);
    for (const size_t idle : {0, 3})
        EXPECT_FALSE(EndsWithin(held[idle].Get(), 0)) << idle;
    EXPECT_FALSE(EndsWithin(e.Get(), 0));
    auto [fAnswer, f] = login("f");
    EXPECT_EQ(fAnswer, Ipc::FrameKind::Welcome);
    m_handler.release.Set();
    m_server.reset(); // its sessions read the clock until they end
}

TEST_F(ServerStagesThreads, AFarLoginTakesOnlyAFarSessionsPlaceAndAFarCheckHoldsAFarOne)
{
    // 8 places, 6 for far sessions: five far ones serve a request each, one of this host's waits idle. A
    // far login whose check is under way holds the sixth far place, so the next far login is answered Busy
    // unchecked (though the eighth place is free), and takes no place of this host's idle session; once the
    // check passed, that login is in.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    Ipc::ServerOptions options;
    options.maxConnections = 8;
    options.maxParallelChecks = 2;
    Start(options, m_checks.Authenticator(), kEveryAddress);
    m_checks.Release();
    std::vector<Ipc::SocketHandle> held;
    for (size_t host = 0; host < 5; ++host) {
        held.push_back(IpcTesting::TrySendHello(Port(), kBob, FarHost(far, host)));
        ASSERT_EQ(ReadAnswer(held.back()), Ipc::FrameKind::Welcome) << host;
        ASSERT_THAT(Ipc::WriteFrame(held.back().Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    }
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 5; }));
    std::vector<Ipc::SocketHandle> here;
    here.push_back(SendHello(Port(), kAlice));
    ASSERT_EQ(ReadAnswer(here.back()), Ipc::FrameKind::Welcome);
    m_checks.Hold();
    // Service codes new to the credential cache: each login is checked.
    Ipc::SocketHandle checked = IpcTesting::TrySendHello(Port(), {kBob.user, kBob.password, kHub + 1},
                                                         FarHost(far, 10));
    ASSERT_TRUE(m_checks.WaitForInside(1));
    Ipc::SocketHandle next = IpcTesting::TrySendHello(Port(), {kBob.user, kBob.password, kHub + 2}, FarHost(far, 11));
    EXPECT_EQ(ReadAnswer(next, 5s), Ipc::FrameKind::Busy);
    for (const Ipc::SocketHandle& session : here)
        EXPECT_FALSE(EndsWithin(session.Get(), 0));
    m_checks.Release();
    EXPECT_EQ(ReadAnswer(checked), Ipc::FrameKind::Welcome);
    m_handler.release.Set();
}

TEST_F(ServerStagesThreads, AUserBetweenTwoRequestsKeepsHerSessionAgainstAccountsHoldingMorePlaces)
{
    // 8 places: alice's session, idle between her requests, and accounts holding the other seven, each of
    // their sessions with one byte of a request sent. zed91 logs in again and again: each login takes the
    // place of an account holding as many as zed91 will or more, never alice's, until zed91 is at its limit;
    // her next login gets in too.
    Ipc::ServerOptions options;
    options.maxConnections = 8;
    options.maxSessionsPerUser = 3;
    Start(options, [](const Ipc::HelloRecord& hello) { return hello.password == "right"; });
    const Ipc::HelloRecord alice{"alice", "right", kHub};
    std::unique_ptr<Ipc::SocketTransport> hers;
    ASSERT_THAT(Login(hers, alice), IsSuccessError());
    std::vector<Ipc::SocketHandle> held;
    for (const char* user : {"mallory", "mallory", "mallory", "zed90", "zed90", "zed90", "zed91"}) {
        held.push_back(SendHello(Port(), {user, "right", kHub}));
        ASSERT_EQ(ReadAnswer(held.back()), Ipc::FrameKind::Welcome) << user;
        SendOneByteOfARequest(held.back());
    }
    std::vector<Ipc::FrameKind> answers;
    for (int login = 0; login < 4; ++login) {
        Ipc::Bytes reply;
        ASSERT_THAT(hers->Exchange(ToBytes("between"), reply), IsSuccessError()) << "login " << login;
        ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == 1; })); // hers, between two requests
        held.push_back(SendHello(Port(), {"zed91", "right", kHub}));
        Ipc::SocketSource source(held.back().Get());
        source.SetDeadline(Ipc::Clock::now() + 10s);
        Ipc::FrameHeader header{};
        answers.push_back(Ipc::ReadFrameHeader(source, Ipc::kMaxFramePayload, header).IsSuccess()
                              ? header.kind
                              : Ipc::FrameKind::Hello);
        if (answers.back() == Ipc::FrameKind::Welcome)
            SendOneByteOfARequest(held.back());
    }
    // zed91 holds three then: the limit of one user.
    EXPECT_EQ(answers,
              (std::vector{Ipc::FrameKind::Welcome, Ipc::FrameKind::Welcome, Ipc::FrameKind::Failure,
                           Ipc::FrameKind::Failure}));
    Ipc::Bytes reply;
    EXPECT_THAT(hers->Exchange(ToBytes("still here"), reply), IsSuccessError());
    std::unique_ptr<Ipc::SocketTransport> second;
    EXPECT_THAT(Login(second, alice), IsSuccessError());
}

TEST_F(ServerStagesThreads, AReplyThePeerDoesNotTakeEndsTheConnectionAtItsDeadline)
{
    Ipc::ServerOptions options;
    options.maxConnections = 1; // its place comes back once the server gave the connection up
    options.frameMilliseconds = 300;
    options.idleMilliseconds = 3000; // a reply sent whole ends the connection only then
    Start(options);
    Ipc::SocketHandle peer = AskForALargeReply(Port());
    ASSERT_GE(peer.Get(), 0);
    // Nothing is read meanwhile: the one place is taken until the server gives up on the reply.
    std::unique_ptr<Ipc::SocketTransport> next;
    Common::Error login;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((login = Login(next)).GetCode() == Ipc::kServiceBusy && std::chrono::steady_clock::now() < deadline)
        LetTimePass(20ms);
    EXPECT_THAT(login, IsSuccessError());
    // The stream ends short of the reply.
    EXPECT_LT(BytesUntilTheEnd(peer), size_t{32} << 20);
}

TEST_F(ServerStagesThreads, AReplysShareOfTheBudgetComesBackOnceItWasSentOrFailed)
{
    Ipc::ServerOptions options;
    options.replyBudgetBytes = 16;
    Start(options);
    Ipc::FrameKind answer{};
    const Ipc::SocketHandle first = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    const Ipc::SocketHandle second = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    // Each request's share is the whole budget: one is served only when the
    // one before gave its share back, whether it was answered or failed.
    struct Step
    {
        const Ipc::SocketHandle& peer;
        const char* text;
        Ipc::FrameKind answer;
    };
    const Step steps[] = {
        {first, "share-larger-than-all", Ipc::FrameKind::Reply}, // runs alone
        {second, "share-sixteen-16", Ipc::FrameKind::Reply},     {first, "sharefail-16-byte", Ipc::FrameKind::Failure},
        {second, "share-sixteen-16", Ipc::FrameKind::Reply},     {first, "sharethrow-16-by", Ipc::FrameKind::Failure},
        {second, "share-sixteen-16", Ipc::FrameKind::Reply},
    };
    uint64_t callId = 0;
    for (const Step& step : steps) {
        ASSERT_THAT(Ipc::WriteFrame(step.peer.Get(), Ipc::FrameKind::Request, ++callId, ToBytes(step.text)),
                    IsSuccessError());
        Ipc::SocketSource source(step.peer.Get());
        source.SetDeadline(Ipc::Clock::now() + 10s);
        Ipc::FrameHeader header{};
        Ipc::Bytes payload;
        ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, payload), IsSuccessError()) << step.text;
        EXPECT_EQ(header.kind, step.answer) << step.text;
    }
}

// A server's stop: the requests under way are answered, no new one is read.
class ServerStopThreads : public ServerStagesThreads
{
protected:
    // Stops the server on a thread of its own, since Stop waits for the sessions.
    void StopInBackground()
    {
        m_stopper = std::thread([this] {
            m_server->Stop();
            m_stopped.Set();
        });
    }

    void TearDown() override
    {
        m_handler.release.Set();
        if (m_stopper.joinable())
            m_stopper.join();
        ServerStagesThreads::TearDown();
    }

    Common::Event m_stopped{true, false};
    std::thread m_stopper;
};

TEST_F(ServerStopThreads, ARequestUnderWayIsAnsweredWhileIdleSessionsEndAndNoNewRequestIsRead)
{
    Ipc::ServerOptions options;
    Start(options);
    Ipc::FrameKind answer{};
    Ipc::SocketHandle busy = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    Ipc::SocketHandle idle = HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    ASSERT_THAT(Ipc::WriteFrame(busy.Get(), Ipc::FrameKind::Request, 1, ToBytes("stall")), IsSuccessError());
    ASSERT_TRUE(m_handler.entered.TimedWait(10000));
    StopInBackground();
    // The idle session ends while the request of the other is still under way.
    EXPECT_TRUE(EndsWithin(idle.Get(), 10000));
    EXPECT_FALSE(m_stopped.TimedWait(0));
    EXPECT_LT(IpcTesting::ConnectRaw(Port()).Get(), 0); // no longer listening
    m_handler.release.Set();
    Ipc::SocketSource source(busy.Get());
    source.SetDeadline(Ipc::Clock::now() + 10s);
    Ipc::FrameHeader header{};
    Ipc::Bytes reply;
    ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, reply), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Reply);
    EXPECT_EQ(header.callId, 1u);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "stall");
    // The next request finds the connection closed, unanswered.
    (void)Ipc::WriteFrame(busy.Get(), Ipc::FrameKind::Request, 2, ToBytes("late"));
    EXPECT_TRUE(EndsWithin(busy.Get(), 10000));
    EXPECT_TRUE(m_stopped.TimedWait(10000));
    EXPECT_EQ(m_handler.handedOver.load(), 1);
}

TEST_F(ServerStopThreads, AReplyThePeerDoesNotTakeIsCutOffAtTheReplyDeadlineAfterTheStop)
{
    Ipc::ServerOptions options;
    options.frameMilliseconds = 300;
    Start(options);
    Ipc::SocketHandle peer = AskForALargeReply(Port());
    ASSERT_GE(peer.Get(), 0);
    ASSERT_TRUE(Eventually([&] { return m_handler.handedOver.load() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    m_server->Stop();                                           // the peer reads nothing
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s); // it did not wait for the peer
    EXPECT_LT(BytesUntilTheEnd(peer), size_t{32} << 20);
}

// Starts threads as the system does until told to fail as a system out of threads does.
class ThreadsRunningOut
{
public:
    // The threads from the `count`th on (counting from 1) fail, until Allow.
    void FailFrom(int count) { m_failFrom = count; }
    void Allow() { m_failFrom = INT32_MAX; }

    Ipc::ThreadStarter Starter()
    {
        return [this](std::function<void()> body) {
            if (++m_started >= m_failFrom)
                throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
            return std::thread(std::move(body));
        };
    }

private:
    std::atomic<int> m_started{0};
    std::atomic<int> m_failFrom{INT32_MAX};
};

TEST(ServerThreadStartThreads, AServerWhoseThreadsCannotStartFailsToStartNamingTheCause)
{
    // The gate, then the checkers.
    for (int failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        ThreadsRunningOut threads;
        threads.FailFrom(failing);
        IpcTesting::ScriptedHandler handler;
        Ipc::ServerOptions options{"127.0.0.1", 0};
        options.maxParallelChecks = 2;
        options.startThread = threads.Starter();
        std::unique_ptr<Ipc::Server> server;
        EXPECT_THAT(Ipc::Server::Start(options, IsAlice, handler, server),
                    AllOf(ErrorIs(Ipc::kThreadStartFailed), HasText(u"IPC: The server could not start a thread."),
                          Testing::HasPosixCause(EAGAIN)));
        EXPECT_EQ(server, nullptr);
    }
}

TEST_F(ServerStagesThreads, ALoginWhoseSessionThreadCannotStartIsAnsweredBusyAndReportedWhileOthersGoOn)
{
    ThreadsRunningOut threads;
    std::mutex lock;
    std::vector<std::pair<std::string, int>> reports;
    LoginReports busy;
    Ipc::ServerOptions options;
    options.maxParallelChecks = 1;
    options.startThread = threads.Starter();
    options.loginBusy = busy.Reporter();
    options.sessionNotStarted = [&](const std::string& user, const std::string&, int error) {
        std::lock_guard<std::mutex> guard(lock);
        reports.emplace_back(user, error);
    };
    Start(options, IsRight);
    std::unique_ptr<Ipc::SocketTransport> alice;
    ASSERT_THAT(Login(alice), IsSuccessError());
    threads.FailFrom(0);
    std::unique_ptr<Ipc::SocketTransport> bob;
    EXPECT_THAT(Login(bob, kBob), ErrorIs(Ipc::kServiceBusy));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(reports, (std::vector<std::pair<std::string, int>>{{"bob", EAGAIN}}));
    }
    EXPECT_TRUE(busy.Users().empty()); // told once, as a thread that did not start
    Ipc::Bytes reply;
    EXPECT_THAT(alice->Exchange(ToBytes("still served"), reply), IsSuccessError());
    threads.Allow();
    EXPECT_THAT(Login(bob, kBob), IsSuccessError());
    EXPECT_THAT(bob->Exchange(ToBytes("served"), reply), IsSuccessError());
}

TEST(ServerListenThreads, APortInUseIsAListenFailureNamingAddressAndPort)
{
    IpcTesting::ScriptedHandler handler;
    std::unique_ptr<Ipc::Server> first;
    ASSERT_THAT(Ipc::Server::Start(Ipc::ServerOptions{"127.0.0.1", 0}, IsAlice, handler, first), IsSuccessError());
    std::unique_ptr<Ipc::Server> second;
    const Common::Error error = Ipc::Server::Start(Ipc::ServerOptions{"127.0.0.1", first->GetPort()}, IsAlice, handler,
                                                   second);
    EXPECT_THAT(error,
                AllOf(ErrorIs(Ipc::kListenFailed), HasText(u"IPC: Failed to listen for connections."),
                      Testing::HasPosixCause(EADDRINUSE)));
    EXPECT_STREQ(error.GetTextParameter("host"), "127.0.0.1");
    EXPECT_EQ(error.GetTextParameter("port"), std::to_string(first->GetPort()));
    EXPECT_EQ(second, nullptr);
}

// Sends a Hello of each name with a wrong password and waits for its answer, twice over, moving the login
// clock by `step` whenever one waits for its penalty.
void FailEachNameTwice(Ipc::Server& server, TestClock& clock, std::chrono::milliseconds step,
                       const std::vector<std::string>& names)
{
    for (int round = 0; round < 2; ++round)
        for (const std::string& name : names) {
            Ipc::SocketHandle socket = SendHello(server.GetPort(), {name, "wrong", kHub});
            ASSERT_EQ(AnswerMovingTheClock(socket, server, clock, step), Ipc::FrameKind::Refused) << name;
        }
}

// A knob of the guessing test below: `name` read as a count, `fallback` unless set.
size_t GuessKnob(const char* name, size_t fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) >= 0 && *value ? static_cast<size_t>(std::atoi(value)) : fallback;
}

TEST_F(ServerLoginsThreads, GuessesAtANameStaySlowWhileOtherNamesFailAndNewOnesCome)
{
    // The guesser keeps 1,023 other names at two recent failures and sends a Hello of a new name after each
    // guess at alice, with checks that take no time: alice's guesses still follow her penalty's schedule,
    // 0.1 s doubling to 3 s, which allows 9 checks in 12 s of the login clock. The clock moves by the
    // penalties' step whenever a Hello waits for its penalty, and only then. The knobs run it longer or with
    // other counts, e.g. OBJPATCHER_GUESS_SECONDS=60, OBJPATCHER_GUESS_OTHER_NAMES=0.
    const auto lasting = std::chrono::seconds(GuessKnob("OBJPATCHER_GUESS_SECONDS", 12));
    const size_t otherNames = GuessKnob("OBJPATCHER_GUESS_OTHER_NAMES", 1023);
    TestClock clock;
    TimedChecks checks(0ms, clock.Reader());
    Ipc::ServerOptions options;
    options.loginClock = clock.Reader();
    Start(options, checks.Authenticator());
    const ServerEnds ends(m_server); // before `checks`
    const auto step = std::chrono::milliseconds(options.failurePenaltyMilliseconds);
    std::vector<std::string> others;
    for (size_t i = 0; i < otherNames; ++i)
        others.push_back("other-" + std::to_string(i));
    FailEachNameTwice(*m_server, clock, step, others);
    const auto begin = clock.Now();
    // The clock moves only while a guess waits for its penalty: without one, the guesses would go on in no
    // time, so their count ends the loop too.
    constexpr int kMostGuesses = 1000;
    for (int guess = 0; clock.Now() - begin < lasting; ++guess) {
        ASSERT_LT(guess, kMostGuesses) << "guesses at alice checked without waiting for a penalty";
        Ipc::SocketHandle socket = SendHello(Port(), {"alice", "guess-" + std::to_string(guess), kHub});
        ASSERT_EQ(AnswerMovingTheClock(socket, *m_server, clock, step), Ipc::FrameKind::Refused);
        Ipc::SocketHandle fresh = SendHello(Port(), {"new-" + std::to_string(guess), "guess", kHub});
        ASSERT_EQ(AnswerMovingTheClock(fresh, *m_server, clock, step), Ipc::FrameKind::Refused);
    }
    std::vector<TimedChecks::Call> guesses = checks.Calls();
    std::erase_if(guesses, [&](const TimedChecks::Call& call) {
        return call.user != "alice" || call.start < begin || call.start >= begin + lasting;
    });
    // The schedule: a check at 0, 0.1, 0.3, 0.7, 1.5, 3.1 s, then every 3 s; never sooner (names that share
    // her penalty's slots may make her wait longer).
    const auto allowed = static_cast<std::ptrdiff_t>(
        lasting <= 3100ms ? 6
                          : 6 + (std::chrono::duration_cast<std::chrono::milliseconds>(lasting) - 3100ms) / 3000ms + 1);
    EXPECT_GE(static_cast<std::ptrdiff_t>(guesses.size()), allowed / 2);
    EXPECT_LE(static_cast<std::ptrdiff_t>(guesses.size()), allowed);
    for (size_t i = 1; i < guesses.size(); ++i) {
        const auto penalty = std::min(std::chrono::milliseconds(options.maxFailurePenaltyMilliseconds),
                                      step * (1 << std::min<size_t>(i - 1, 10)));
        EXPECT_GE(guesses[i].start - guesses[i - 1].end, penalty) << "guess " << i;
    }
    std::cerr << "guesses at alice checked in " << lasting.count() << " s of the login clock beside " << otherNames
              << " other failing names: " << guesses.size() << "\n";
}

TEST_F(ServerLoginsThreads, AnIdleFloodFromAnotherNetworkPushesOutItsOwnPendingConnectionsNotAUsersFromThisHost)
{
    // A returning user (an entry of the cache) and a fresh one connect and wait to send their Hello, as
    // through a slow tunnel, while one far address opens more idle connections than the gate has places.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    LoginReports busy;
    Ipc::ServerOptions options;
    options.handshakeMilliseconds = 60000; // no Hello's deadline passes while the flood comes
    options.loginBusy = busy.Reporter();
    Start(options, IsRight, kEveryAddress);
    Ipc::FrameKind answer{};
    (void)HandshakeRaw(Port(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    Ipc::SocketHandle returning = IpcTesting::ConnectRaw(Port());
    Ipc::SocketHandle fresh = IpcTesting::ConnectRaw(Port());
    ASSERT_GE(returning.Get(), 0);
    ASSERT_GE(fresh.Get(), 0);
    std::vector<Ipc::SocketHandle> idle;
    const size_t flood = options.maxPendingConnections + 72;
    for (size_t i = 0; i < flood; ++i) {
        idle.push_back(IpcTesting::ConnectTcpRaw(Port(), IpcTesting::Dial{far.ServiceV4(), far.FarV4(0), &far}));
        ASSERT_GE(idle.back().Get(), 0) << i;
    }
    // Every connection was taken: as many as passed the far connections' places (three quarters) were
    // pushed out, each of the flood's.
    const size_t pushedOut = flood - (options.maxPendingConnections - options.maxPendingConnections / 4);
    ASSERT_TRUE(Eventually([&] { return busy.Users().size() >= pushedOut; }));
    for (const std::string& peer : busy.Peers())
        EXPECT_THAT(peer, ::testing::StartsWith(far.FarV4(0) + ":"));
    EXPECT_EQ(EndedUnanswered(idle), pushedOut);
    for (const auto& [socket, hello] : {std::pair{&returning, kAlice}, std::pair{&fresh, kBob}}) {
        Ipc::Bytes payload;
        ASSERT_THAT(Ipc::EncodeHello(hello, payload), IsSuccessError());
        ASSERT_THAT(Ipc::WriteFrame(socket->Get(), Ipc::FrameKind::Hello, 0, payload), IsSuccessError());
        EXPECT_EQ(ReadAnswer(*socket, 30s), Ipc::FrameKind::Welcome) << hello.user;
    }
}

} // namespace
