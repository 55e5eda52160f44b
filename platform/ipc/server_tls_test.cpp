// The server's TLS front door: bytes that are no TLS get no answer, and a
// handshake holds a gate place as an idle connection does, within the same
// deadline as the Hello after it, however its bytes come.

#include "platform/ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// The first flight of a client's handshake (its ClientHello record), as the tool sends it.
std::string FirstClientFlight()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    std::thread client([fd = ends[0]] {
        std::unique_ptr<Ipc::TlsStream> tls;
        Ipc::PeerCertificate peer;
        (void)Ipc::TlsStream::Connect(fd, "127.0.0.1", 1, {}, Ipc::Clock::now() + 10s, tls, peer);
    });
    std::string record;
    char buffer[4096];
    // The record header gives its length.
    const auto wanted = [&record] {
        return size_t{5} + ((size_t{static_cast<uint8_t>(record[3])} << 8) | static_cast<uint8_t>(record[4]));
    };
    while (record.size() < 5 || record.size() < wanted()) {
        pollfd wait{ends[1], POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0)
            break;
        const ssize_t got = recv(ends[1], buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        record.append(buffer, static_cast<size_t>(got));
    }
    close(ends[1]); // the client's handshake ends
    client.join();
    close(ends[0]);
    return record;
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
    const std::string hello = FirstClientFlight();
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
    const std::string hello = FirstClientFlight();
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
