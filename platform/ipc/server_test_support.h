// Shared by the server's tests, one file per stage (server_gate_test.cpp,
// server_checks_test.cpp, server_sessions_test.cpp): the users and answers
// they log in with, the fixtures that start a server over real loopback
// sockets (and a far network where one is made), the clocks and
// authenticators a test drives, and the floods of failing logins.
#pragma once

#include "platform/ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/fsuid.h>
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

namespace ServerTesting {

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

inline bool IsAlice(const Ipc::HelloRecord& hello)
{
    return hello.user == "alice" && hello.password == "secret";
}

inline bool IsRight(const Ipc::HelloRecord& hello)
{
    return IsAlice(hello) || (hello.user == kBob.user && hello.password == kBob.password);
}

// True when `condition` holds within 2 minutes, looked at every millisecond: a bound against a stall, not a
// verdict on speed (a flood's connections each make a TLS handshake, slow under the sanitizers).
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline Ipc::SocketHandle SendHello(uint16_t port, const Ipc::HelloRecord& hello)
{
    Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, hello);
    EXPECT_GE(socket.Get(), 0) << "cannot send the Hello of " << hello.user;
    return socket;
}

// The kind of the answer that `socket` receives within `limit` (Hello when none came).
inline Ipc::FrameKind ReadAnswer(const Ipc::SocketHandle& socket, std::chrono::milliseconds limit = 10s)
{
    Ipc::SocketSource source(socket.Get());
    source.SetDeadline(Ipc::Clock::now() + limit);
    Ipc::FrameHeader header{};
    return Ipc::ReadFrameHeader(source, 0, header).IsSuccess() ? header.kind : Ipc::FrameKind::Hello;
}

// True when something (an answer, or the end) waits on `socket` now.
inline bool HasAnswer(const Ipc::SocketHandle& socket)
{
    pollfd wait{socket.Get(), POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

// How many of `sockets`, connections that never began their TLS handshake,
// were ended by now, each without a byte: a connection pushed out before its
// handshake gets no answer (none can be sent but inside TLS).
inline size_t EndedUnanswered(const std::vector<Ipc::SocketHandle>& sockets)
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
inline Ipc::SocketHandle AskForALargeReply(uint16_t port)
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
inline size_t BytesUntilTheEnd(const Ipc::SocketHandle& socket)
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
inline void LetTimePass(std::chrono::milliseconds duration)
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
inline Ipc::FrameKind AnswerMovingTheClock(const Ipc::SocketHandle& socket, Ipc::Server& server, TestClock& clock,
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
inline std::ptrdiff_t ChecksBeforeTheLastOwn(TimedChecks& checks, Ipc::Clock::time_point sent,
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
inline void ExpectFewChecksBefore(TimedChecks& checks, Ipc::Clock::time_point queued, const std::string& user,
                                  std::ptrdiff_t most)
{
    const std::ptrdiff_t before = ChecksBeforeTheLastOwn(
        checks, queued, [&](const TimedChecks::Call& call) { return call.user == user; });
    EXPECT_GE(before, 0) << user << " was never checked";
    EXPECT_LE(before, most) << user;
}

// The local end of `socket` as the server's reports name their peer: "127.0.0.1:50000", "[fd00::1]:50000".
inline std::string PeerName(const Ipc::SocketHandle& socket)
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
inline Ipc::Clock::time_point QueuedWhileAChecksHeld(Ipc::Server& server, TimedChecks& checks, const std::string& user,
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
inline std::ptrdiff_t ChecksBeforeTheLastPassed(TimedChecks& checks, Ipc::Clock::time_point sent)
{
    return ChecksBeforeTheLastOwn(checks, sent, [](const TimedChecks::Call& call) { return call.passed; });
}

// Alice logs in `logins` times, one Hello after the other: each is welcomed,
// and at most `most` failed checks start between the queueing of her Hello
// and her own check.
inline void ExpectAliceGetsIn(Ipc::Server& server, TimedChecks& checks, int logins, std::ptrdiff_t most)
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

// The far /24 number `network` of `far`, its first host.
inline IpcTesting::Dial FarHost(const IpcTesting::FarNetwork& far, size_t network, size_t host = 0)
{
    return {far.ServiceV4(), far.FarV4(network * 254 + host), &far};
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

inline const char* Describe(FloodSource source)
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

} // namespace ServerTesting
