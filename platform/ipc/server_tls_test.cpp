// The server's TLS front door: bytes that are no TLS get no answer, a
// handshake holds a gate place as an idle connection does, within the same
// deadline as the Hello after it, however its bytes come, and the gate's
// handshake work goes to origins in turns, not to whoever sent first.

#include "platform/ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "testing/error_matchers.h"

namespace {

using namespace std::chrono_literals;
using Testing::IsSuccessError;

const Ipc::HelloRecord kTlsAlice{"alice", "right", 7};

bool IsTlsAlice(const Ipc::HelloRecord& hello)
{
    return hello.user == kTlsAlice.user && hello.password == kTlsAlice.password;
}

// A plain TCP connection to the loopback `port`.
Ipc::SocketHandle PlainTcp(uint16_t port)
{
    Ipc::SocketHandle socket;
    EXPECT_THAT(Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", port}, 5000, socket), IsSuccessError());
    return socket;
}

// Everything `fd` receives until the peer ends the connection (at most `limit`); `ended` tells whether it did.
std::string ReadUntilEnd(int fd, std::chrono::milliseconds limit, bool& ended)
{
    std::string got;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + limit;
    ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return got;
        const ssize_t now = recv(fd, buffer, sizeof buffer, 0);
        if (now <= 0) {
            ended = true;
            return got;
        }
        got.append(buffer, static_cast<size_t>(now));
    }
}

class ServerTlsThreads : public ::testing::Test
{
protected:
    void Start(Ipc::ServerOptions options)
    {
        options.address = "127.0.0.1";
        options.port = 0;
        ASSERT_THAT(Ipc::Server::Start(options, IsTlsAlice, m_handler, m_server), IsSuccessError());
    }

    uint16_t Port() const { return m_server->GetPort(); }

    IpcTesting::ScriptedHandler m_handler;
    std::unique_ptr<Ipc::Server> m_server;
};

// A Hello in the clear, the bytes of the road before TLS, is never read as
// one: the service answers it with no frame (a TLS alert at most) and ends
// the connection, and no login is made.
TEST_F(ServerTlsThreads, AHelloInTheClearGetsNoFrameAndNoLogin)
{
    Start({});
    Ipc::SocketHandle clear = PlainTcp(Port());
    Ipc::Bytes payload;
    ASSERT_THAT(Ipc::EncodeHello(kTlsAlice, payload), IsSuccessError());
    ASSERT_THAT(Ipc::WriteFrame(clear.Get(), Ipc::FrameKind::Hello, 0, payload), IsSuccessError());
    bool ended = false;
    const std::string answer = ReadUntilEnd(clear.Get(), 10s, ended);
    EXPECT_TRUE(ended);
    // A TLS record (an alert: content type 21) or nothing; never a frame of ours.
    if (!answer.empty()) {
        EXPECT_EQ(static_cast<uint8_t>(answer[0]), 21u);
    }
    EXPECT_EQ(m_handler.handedOver.load(), 0);
    EXPECT_EQ(m_server->GetIdleSessions(), 0u);
}

// A handshake sent a byte at a time gains no time: the deadline of the
// accept ends it before it is whole, unanswered.
TEST_F(ServerTlsThreads, AHandshakeTrickledAByteAtATimeEndsAtTheHelloDeadline)
{
    constexpr auto kDeadline = 200ms;
    Ipc::ServerOptions options;
    options.handshakeMilliseconds = static_cast<int>(kDeadline.count());
    Start(options);
    const std::string hello = IpcTesting::FirstClientFlight();
    ASSERT_GT(hello.size(), 100u);
    const auto started = std::chrono::steady_clock::now();
    Ipc::SocketHandle trickle = PlainTcp(Port());
    size_t sent = 0;
    bool ended = false;
    std::string answer;
    while (sent < hello.size() && !ended) {
        if (send(trickle.Get(), hello.data() + sent, 1, MSG_NOSIGNAL) != 1)
            break; // ended while sending
        ++sent;
        answer += ReadUntilEnd(trickle.Get(), 20ms, ended); // the trickler's pace, and a look for the end
    }
    if (!ended)
        answer += ReadUntilEnd(trickle.Get(), 10s, ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(sent, hello.size()) << "the whole handshake was taken";
    EXPECT_TRUE(answer.empty()) << "answered " << answer.size() << " bytes";
    // `started` comes before the accept, where the deadline is set.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
}

// A connection that completes its handshake and then stays silent is ended
// at the same deadline, counted from its accept.
TEST_F(ServerTlsThreads, AConnectionSilentAfterItsHandshakeEndsAtTheHelloDeadline)
{
    constexpr auto kDeadline = 300ms;
    Ipc::ServerOptions options;
    options.handshakeMilliseconds = static_cast<int>(kDeadline.count());
    Start(options);
    const auto started = std::chrono::steady_clock::now();
    Ipc::SocketHandle socket = PlainTcp(Port());
    std::unique_ptr<Ipc::TlsStream> tls;
    Ipc::PeerCertificate peer;
    ASSERT_THAT(Ipc::TlsStream::Connect(socket.Get(), "127.0.0.1", Port(), {}, Ipc::Clock::now() + 10s, tls, peer),
                IsSuccessError());
    EXPECT_EQ(peer.fingerprint, IpcTesting::InstallTestIdentity()->Fingerprint());
    // Busy (as a connection whose Hello did not come in time is answered), then the end.
    std::string answer;
    char buffer[256];
    for (;;) {
        size_t got = 0;
        const Common::Error read = tls->Read(buffer, sizeof buffer, got, Ipc::Clock::now() + 10s); // a hang's bound
        if (!read.IsSuccess() || got == 0)
            break;
        answer.append(buffer, got);
    }
    ASSERT_EQ(answer.size(), Ipc::kFrameHeaderSize);
    Ipc::FrameHeader header{};
    ASSERT_THAT(Ipc::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(answer.data()), 0, header), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
}

// Connections that fill the gate's places with half handshakes (the first
// flight alone), whole handshakes and nothing at all keep out no login:
// each holds a place as an idle connection does, and the login pushes one out.
TEST_F(ServerTlsThreads, HalfAndWholeHandshakesBeyondThePlacesKeepOutNoLogin)
{
    Ipc::ServerOptions options;
    options.maxPendingConnections = 8;
    options.handshakeMilliseconds = 600000; // no deadline makes room
    Start(options);
    const std::string hello = IpcTesting::FirstClientFlight();
    std::vector<Ipc::SocketHandle> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(PlainTcp(Port()));
        ASSERT_EQ(send(held.back().Get(), hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
        held.push_back(IpcTesting::ConnectRaw(Port())); // its handshake done
        held.push_back(PlainTcp(Port()));               // nothing sent
        ASSERT_GE(held.back().Get(), 0);
    }
    std::unique_ptr<Ipc::SocketTransport> transport;
    Ipc::ConnectOptions once;
    once.busyRetryMilliseconds = 0;
    ASSERT_THAT(Ipc::SocketTransport::Connect("127.0.0.1:" + std::to_string(Port()), kTlsAlice, once, transport),
                IsSuccessError());
    Ipc::Bytes reply;
    EXPECT_THAT(transport->Exchange(IpcTesting::ToBytes("in"), reply), IsSuccessError());
}

} // namespace

namespace {

// The first flight of a client's handshake from the far address `from`, its
// connection kept open; closed when it could not be sent.
Ipc::SocketHandle FirstFlightFrom(const IpcTesting::FarNetwork& far, uint16_t port, const std::string& to,
                                  const std::string& from, const std::string& flight)
{
    Ipc::SocketHandle socket = IpcTesting::ConnectTcpRaw(port, IpcTesting::Dial{to, from, &far});
    if (socket.Get() >= 0 &&
        send(socket.Get(), flight.data(), flight.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(flight.size()))
        return Ipc::SocketHandle();
    return socket;
}

// The sources of the gate's reads, in their order; the first read waits until Release.
class GateReads
{
public:
    void Read(const std::string& source)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_sources.push_back(source);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    // Waits (at most 30 s) until the gate is held at its first read.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 30s, [this] { return !m_sources.empty(); });
    }
    void Release()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    // Waits (at most 60 s) until `count` reads were made; the sources of those made.
    std::vector<std::string> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        (void)m_changed.wait_for(lock, 60s, [&] { return m_sources.size() >= count; });
        return m_sources;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_sources;
    bool m_released = false;
};

struct HandshakeFloodCase
{
    const char* name;
    bool v6;                                                                // the flood's family
    std::function<std::string(const IpcTesting::FarNetwork&, size_t)> from; // its n-th address
    size_t firstBytes = 0; // each sends this much of a ClientHello as its handshake's start; 0: a whole handshake
};

// ClientHellos from 200 connections of one far /24, or of 200 far /48s of one
// /32, all there when the gate comes to them, and then a user's from another
// far network: the gate makes the user's handshake step after a few of the
// flood's (its accepts outpace its reads, and the reads take turns among
// origins), not after the flood's 200, which are first come.
TEST_F(ServerTlsThreads, AFloodOfHandshakesFromOneNetworkOrManyDelaysAnotherNetworksUserByAFewStepsNotItsBacklog)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    constexpr size_t kFlood = 200;
    const std::string flight = IpcTesting::FirstClientFlight();
    ASSERT_GT(flight.size(), 100u);
    const std::vector<HandshakeFloodCase> cases = {
        {"one /24", false, [](const IpcTesting::FarNetwork& at, size_t n) { return at.FarV4(254 * 3 + n); }},
        {"a /48 each, of one /32", true, [](const IpcTesting::FarNetwork& at, size_t n) { return at.FarWideV6(n); }},
    };
    for (const HandshakeFloodCase& row : cases) {
        SCOPED_TRACE(row.name);
        GateReads reads;
        Ipc::ServerOptions options;
        options.address = "::";
        options.port = 0;
        options.handshakeMilliseconds = 600000; // no deadline makes room
        options.gateRead = [&reads](const std::string& source) { reads.Read(source); };
        std::unique_ptr<Ipc::Server> server;
        ASSERT_THAT(Ipc::Server::Start(options, IsTlsAlice, m_handler, server), IsSuccessError());
        // A row that fails while the gate is held lets it go before the server stops.
        const struct ReleaseAtEnd
        {
            GateReads& reads;
            ~ReleaseAtEnd() { reads.Release(); }
        } releaseAtEnd{reads};
        const uint16_t port = server->GetPort();
        // Holds the gate at its first read while the others come.
        const Ipc::SocketHandle holder = FirstFlightFrom(far, port, far.ServiceV4(), far.FarV4(254 * 9), flight);
        ASSERT_GE(holder.Get(), 0);
        ASSERT_TRUE(reads.WaitHeld());
        std::vector<Ipc::SocketHandle> flood;
        for (size_t n = 0; n < kFlood; ++n) {
            flood.push_back(
                FirstFlightFrom(far, port, row.v6 ? far.ServiceV6() : far.ServiceV4(), row.from(far, n), flight));
            ASSERT_GE(flood.back().Get(), 0) << n;
        }
        const std::string user = far.FarV4(254 * 7 + 9);
        const Ipc::SocketHandle hers = FirstFlightFrom(far, port, far.ServiceV4(), user, flight);
        ASSERT_GE(hers.Get(), 0);
        reads.Release();
        const std::vector<std::string> sources = reads.WaitFor(kFlood + 2);
        ASSERT_GE(sources.size(), kFlood + 2);
        size_t floodBefore = 0;
        size_t at = 1; // after the holder's
        for (; at < sources.size() && sources[at] != user; ++at)
            ++floodBefore;
        ASSERT_LT(at, sources.size()) << "her handshake had no step";
        EXPECT_LT(floodBefore, kFlood / 2) << "the flood's handshake steps before hers";
        server->Stop();
    }
}

// Connections that complete their handshake and stay silent, or that sent
// the first bytes of their ClientHello only (as a trickler does), from one far
// /24 or from ever-new far /48s, twice as many as the gate's places, keep
// out no user: one of another far network at once, alice returning to the
// source where she logged in before, and the tool on this host all get in.
TEST_F(ServerTlsThreads, HandshakesSilentOrTrickledBeyondThePlacesFromOneNetworkOrManyKeepOutNoUser)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    const std::string flight = IpcTesting::FirstClientFlight();
    ASSERT_GT(flight.size(), 100u);
    const auto oneSlash24 = [](const IpcTesting::FarNetwork& at, size_t n) { return at.FarV4(254 * 3 + n); };
    const auto slash48s = [](const IpcTesting::FarNetwork& at, size_t n) { return at.FarWideV6(n); };
    const std::vector<HandshakeFloodCase> cases = {
        {"7 bytes, one /24", false, oneSlash24, 7},
        {"100 bytes, a /48 each", true, slash48s, 100},
        {"whole, one /24", false, oneSlash24},
        {"whole, a /48 each", true, slash48s},
    };
    for (const HandshakeFloodCase& row : cases) {
        SCOPED_TRACE(row.name);
        Ipc::ServerOptions options;
        options.address = "::";
        options.port = 0;
        options.maxPendingConnections = 16;
        options.handshakeMilliseconds = 600000; // no deadline makes room
        std::unique_ptr<Ipc::Server> server;
        ASSERT_THAT(Ipc::Server::Start(options, IsTlsAlice, m_handler, server), IsSuccessError());
        const uint16_t port = server->GetPort();
        const auto login = [&](const std::string& from) {
            Ipc::FrameKind answer = Ipc::FrameKind::Hello;
            Ipc::SocketHandle socket = IpcTesting::ConnectRaw(port, IpcTesting::Dial{far.ServiceV4(), from, &far});
            if (socket.Get() < 0)
                return answer;
            Ipc::Bytes payload;
            if (!Ipc::EncodeHello(kTlsAlice, payload).IsSuccess() ||
                !Ipc::WriteFrame(socket.Get(), Ipc::FrameKind::Hello, 0, payload).IsSuccess())
                return answer;
            uint8_t header[Ipc::kFrameHeaderSize];
            size_t got = 0;
            while (got < sizeof header) {
                pollfd wait{socket.Get(), POLLIN, 0};
                const ssize_t now = poll(&wait, 1, 30000) > 0 ? recv(socket.Get(), header + got, sizeof header - got, 0)
                                                              : 0;
                if (now <= 0)
                    return answer;
                got += static_cast<size_t>(now);
            }
            Ipc::FrameHeader decoded{};
            if (Ipc::DecodeFrameHeader(header, 0, decoded).IsSuccess())
                answer = decoded.kind;
            return answer;
        };
        const std::string returning = far.FarV4(254 * 8 + 4);
        ASSERT_EQ(login(returning), Ipc::FrameKind::Welcome) << "alice before the flood";
        std::vector<Ipc::SocketHandle> silent;
        for (size_t n = 0; n < 32; ++n) {
            if (row.firstBytes > 0) {
                silent.push_back(FirstFlightFrom(far, port, row.v6 ? far.ServiceV6() : far.ServiceV4(),
                                                 row.from(far, n), flight.substr(0, row.firstBytes)));
                ASSERT_GE(silent.back().Get(), 0) << n;
                continue;
            }
            silent.push_back(IpcTesting::ConnectRaw(
                port, IpcTesting::Dial{row.v6 ? far.ServiceV6() : far.ServiceV4(), row.from(far, n), &far}));
            ASSERT_GE(silent.back().Get(), 0) << n;
        }
        EXPECT_EQ(login(far.FarV4(254 * 7 + 9)), Ipc::FrameKind::Welcome) << "a user at once";
        EXPECT_EQ(login(returning), Ipc::FrameKind::Welcome) << "alice returning";
        std::unique_ptr<Ipc::SocketTransport> tool;
        Ipc::ConnectOptions once;
        once.busyRetryMilliseconds = 0;
        EXPECT_THAT(Ipc::SocketTransport::Connect("127.0.0.1:" + std::to_string(port), kTlsAlice, once, tool),
                    IsSuccessError())
            << "the tool here";
        server->Stop();
    }
}

} // namespace
