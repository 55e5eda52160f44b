// The answer to a connection the server lets go (pushed out of the gate, or
// past a bound) at a given point of its TLS handshake: the test carries each
// side's bytes to the other itself, so that the server's side is let go at
// exactly that point, with exactly the client's bytes in its socket.

#include "platform/ipc/server.h"
#include "platform/ipc/server_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/tls_test_support.h"
#include "testing/error_matchers.h"

namespace {

using namespace std::chrono_literals;
using Testing::IsSuccessError;

constexpr int kWaitMilliseconds = 30000; // bounds each wait of a test that goes wrong

// Moves what `from` holds now to `to`; the bytes moved, -1 when `from` ended or broke.
ssize_t Forward(int from, int to)
{
    char buffer[16384];
    ssize_t moved = 0;
    for (;;) {
        const ssize_t got = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return moved;
        if (got <= 0)
            return -1;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t now = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (now <= 0)
                return -1;
            sent += now;
        }
        moved += got;
    }
}

bool WaitReadable(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, kWaitMilliseconds) == 1;
}

// A client's TLS stream over one end of a socketpair, whose other end the
// test joins to a loopback TCP connection; the server's stream sits on that
// connection's accepted end. Nothing passes between them but what the test
// forwards.
class LetGoConnection
{
public:
    void Open()
    {
        uint16_t port = 0;
        ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, m_listener, port), IsSuccessError());
        ASSERT_THAT(Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", port}, kWaitMilliseconds, m_wire), IsSuccessError());
        m_serverSocket.Reset(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        ASSERT_GE(m_serverSocket.Get(), 0);
        m_server = Ipc::TlsStream::ForServer(*IpcTesting::InstallTestIdentity(), m_serverSocket.Get());
        ASSERT_NE(m_server, nullptr);
        ASSERT_NO_FATAL_FAILURE(OpenClientEnds());
    }

    // The client's end joined to a new connection to a server of the test's at `port`.
    void OpenTo(uint16_t port)
    {
        ASSERT_THAT(Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", port}, kWaitMilliseconds, m_wire), IsSuccessError());
        ASSERT_NO_FATAL_FAILURE(OpenClientEnds());
    }

    void OpenClientEnds()
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_clientEnd.Reset(ends[0]);
        m_relayEnd.Reset(ends[1]);
        int done[2];
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        m_doneRead.Reset(done[0]);
        m_doneWrite.Reset(done[1]);
    }

    // The client makes its handshake and, once it ended, sends its Hello at once, as the tool does.
    void StartClient()
    {
        m_client = std::thread([this] {
            Ipc::PeerCertificate peer;
            m_connected = Ipc::TlsStream::Connect(m_clientEnd.Get(), "127.0.0.1", 1, {},
                                                  Ipc::Clock::now() + std::chrono::milliseconds(kWaitMilliseconds),
                                                  m_clientTls, peer);
            if (m_connected.IsSuccess()) {
                Ipc::Bytes payload;
                Ipc::HelloRecord hello{"alice", "right", 7};
                m_sentHello = Ipc::EncodeHello(hello, payload);
                uint8_t header[Ipc::kFrameHeaderSize];
                Ipc::EncodeFrameHeader(
                    Ipc::FrameHeader{Ipc::FrameKind::Hello, 0, static_cast<uint32_t>(payload.size())}, header);
                if (m_sentHello.IsSuccess())
                    m_sentHello = m_clientTls->Write(Ipc::ByteView(header, sizeof header), payload,
                                                     Ipc::Clock::now() + std::chrono::milliseconds(kWaitMilliseconds));
            }
            (void)!write(m_doneWrite.Get(), "x", 1);
        });
    }

    // A client of the TLS library itself whose first ClientHello offers a key only for a group the
    // service does not take (P-384), so that the service asks for another (HelloRetryRequest). No CCS
    // records: each of its flights is one write.
    void StartClientAskedToRetry()
    {
        m_client = std::thread([fd = m_clientEnd.Get()] {
            // Its alert to an end already closed fails (EPIPE), raising no SIGPIPE.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            if (!context)
                return;
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
            SSL_CTX_clear_options(context, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
            SSL* ssl = SSL_CTX_set1_groups_list(context, "P-384:P-256") == 1 ? SSL_new(context) : nullptr;
            if (ssl && SSL_set_fd(ssl, fd) == 1)
                (void)SSL_connect(ssl); // ends with the test's end of the socketpair
            SSL_free(ssl);
            SSL_CTX_free(context);
        });
    }

    // The server's bytes go to the client as far as they came; false when there were none.
    bool ServersBytesToTheClient() { return WaitReadable(m_wire.Get()) && Forward(m_wire.Get(), m_relayEnd.Get()) > 0; }

    // The server takes a step on what its socket holds.
    Ipc::TlsStream::Step ServerStep() { return m_server->Accept(); }

    // The ClientHello goes to the server's socket (the client's first flight: one write).
    void ClientHelloIntoTheServersSocket()
    {
        const ssize_t sent = ClientsBytesToTheServer();
        ASSERT_GT(sent, 0);
        ASSERT_NO_FATAL_FAILURE(WaitQueued(sent));
    }

    // What the client sent goes to the server, once some came; the bytes moved.
    ssize_t ClientsBytesToTheServer()
    {
        return WaitReadable(m_relayEnd.Get()) ? Forward(m_relayEnd.Get(), m_wire.Get()) : -1;
    }

    // The ClientHello goes to the server, which takes its step: its first flight (through its Finished)
    // goes out; the client has not seen it yet.
    void ServerSendsItsFlight()
    {
        ASSERT_NO_FATAL_FAILURE(ClientHelloIntoTheServersSocket());
        ASSERT_EQ(m_server->Accept(), Ipc::TlsStream::Step::WantRead);
        ASSERT_TRUE(WaitReadable(m_wire.Get())) << "the server sent no flight";
    }

    // The flight goes to the client, which ends its handshake and sends its Finished and Hello; those
    // then wait, all of them, in the server's socket, unread.
    void ClientAnswersIntoTheServersSocket()
    {
        ASSERT_NO_FATAL_FAILURE(ClientEndsItsHandshake());
        const ssize_t sent = Forward(m_relayEnd.Get(), m_wire.Get());
        ASSERT_GT(sent, 0);
        ASSERT_NO_FATAL_FAILURE(WaitQueued(sent));
    }

    // The server's flight goes to the client, which ends its handshake and sends its Finished and Hello;
    // those wait at the test's end, not forwarded.
    void ClientEndsItsHandshake()
    {
        for (;;) {
            pollfd waits[2] = {{m_wire.Get(), POLLIN, 0}, {m_doneRead.Get(), POLLIN, 0}};
            ASSERT_GT(poll(waits, 2, kWaitMilliseconds), 0) << "the client did not end its handshake";
            if (waits[1].revents != 0)
                break;
            ASSERT_GE(Forward(m_wire.Get(), m_relayEnd.Get()), 0);
        }
        JoinClient();
        ASSERT_THAT(m_connected, IsSuccessError());
        ASSERT_THAT(m_sentHello, IsSuccessError());
    }

    // The peer of the client's connection as the server's reports name it.
    std::string PeerAsReported() const
    {
        sockaddr_in own{};
        socklen_t size = sizeof own;
        if (getsockname(m_wire.Get(), reinterpret_cast<sockaddr*>(&own), &size) != 0)
            return "?";
        return "127.0.0.1:" + std::to_string(ntohs(own.sin_port)) + " ";
    }

    // True when the server's end closed with no byte after those already carried (a reset included).
    bool EndedWithoutAnotherByte()
    {
        char byte = 0;
        return WaitReadable(m_wire.Get()) && recv(m_wire.Get(), &byte, 1, 0) <= 0;
    }

    // True when nothing came from the server's end, nor its end, by now.
    bool NothingCameYet()
    {
        pollfd wait{m_wire.Get(), POLLIN, 0};
        return poll(&wait, 1, 0) == 0;
    }

    // Waits until the server's socket holds `bytes` unread (loopback delivers them at once, or nearly).
    void WaitQueued(ssize_t bytes)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
        for (int queued = 0; queued < bytes; std::this_thread::yield()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << queued << " of " << bytes << " bytes came";
            ASSERT_EQ(ioctl(m_serverSocket.Get(), FIONREAD, &queued), 0);
        }
    }

    // The server lets the connection go with `answer`, and closes it.
    void LetGo(Ipc::FrameKind answer)
    {
        Ipc::SendAnswer(m_server.get(), answer);
        m_server.reset();
        m_serverSocket.Reset();
    }

    // What reached the client's end until the server's end closed, as the TCP connection carried it.
    std::string WireUntilEnd()
    {
        std::string got;
        char buffer[4096];
        while (WaitReadable(m_wire.Get())) {
            const ssize_t now = recv(m_wire.Get(), buffer, sizeof buffer, 0);
            if (now <= 0)
                break;
            got.append(buffer, static_cast<size_t>(now));
        }
        return got;
    }

    // The answer the client reads to its Hello (Hello when it read none), once what the wire carried
    // reached it and the connection ended.
    Ipc::FrameKind ClientsAnswer()
    {
        const std::string carried = WireUntilEnd();
        if (!carried.empty() && send(m_relayEnd.Get(), carried.data(), carried.size(), MSG_NOSIGNAL) < 0)
            return Ipc::FrameKind::Hello;
        (void)shutdown(m_relayEnd.Get(), SHUT_WR);
        uint8_t header[Ipc::kFrameHeaderSize];
        for (size_t got = 0; got < sizeof header;) {
            size_t now = 0;
            const Common::Error read = m_clientTls->Read(header + got, sizeof header - got, now,
                                                         Ipc::Clock::now() +
                                                             std::chrono::milliseconds(kWaitMilliseconds));
            if (!read.IsSuccess() || now == 0)
                return Ipc::FrameKind::Hello;
            got += now;
        }
        Ipc::FrameHeader decoded{};
        return Ipc::DecodeFrameHeader(header, 0, decoded).IsSuccess() ? decoded.kind : Ipc::FrameKind::Hello;
    }

    void JoinClient()
    {
        if (m_client.joinable())
            m_client.join();
    }

    ~LetGoConnection()
    {
        m_relayEnd.Reset(); // a client still in its handshake sees the end
        JoinClient();
    }

private:
    Ipc::SocketHandle m_listener;
    Ipc::SocketHandle m_wire; // the client's end of the TCP connection
    Ipc::SocketHandle m_serverSocket;
    std::unique_ptr<Ipc::TlsStream> m_server;
    Ipc::SocketHandle m_clientEnd;
    Ipc::SocketHandle m_relayEnd;
    Ipc::SocketHandle m_doneRead;
    Ipc::SocketHandle m_doneWrite;
    std::thread m_client;
    std::unique_ptr<Ipc::TlsStream> m_clientTls;
    Common::Error m_connected;
    Common::Error m_sentHello;
};

// A client's handshake ends with the server's Finished: it sends its own
// Finished and its Hello at once and waits for the answer. Let go at that
// moment (its Finished and Hello unread in the socket), it reads the answer
// (Busy: it tries again), not a connection reset.
TEST(ServerLetGoThreads, AClientWhoseFinishedAndHelloWaitUnreadWhenItIsLetGoReadsTheAnswer)
{
    for (const Ipc::FrameKind answer : {Ipc::FrameKind::Busy, Ipc::FrameKind::Refused}) {
        SCOPED_TRACE(static_cast<int>(answer));
        LetGoConnection connection;
        ASSERT_NO_FATAL_FAILURE(connection.Open());
        connection.StartClient();
        ASSERT_NO_FATAL_FAILURE(connection.ServerSendsItsFlight());
        ASSERT_NO_FATAL_FAILURE(connection.ClientAnswersIntoTheServersSocket());
        connection.LetGo(answer);
        // Hello (1): no answer read.
        EXPECT_EQ(static_cast<int>(connection.ClientsAnswer()), static_cast<int>(answer));
    }
}

// A connection let go before the server's first flight went out gets
// nothing, not even that flight: letting it go costs no handshake work.
TEST(ServerLetGoThreads, AConnectionLetGoBeforeTheServersFlightGetsNoHandshakeWork)
{
    LetGoConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.Open());
    connection.StartClient();
    // The ClientHello waits in the server's socket, not yet stepped on.
    ASSERT_NO_FATAL_FAILURE(connection.ClientHelloIntoTheServersSocket());
    connection.LetGo(Ipc::FrameKind::Busy);
    EXPECT_EQ(connection.WireUntilEnd().size(), 0u) << "bytes the server sent";
}

// After a HelloRetryRequest the server waits in the state it waits in for
// the client's Finished, but for a second ClientHello: one let go then is
// closed without the work of that ClientHello (no flight goes out).
TEST(ServerLetGoThreads, AConnectionLetGoAfterAHelloRetryRequestGetsNoHandshakeWork)
{
    LetGoConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.Open());
    connection.StartClientAskedToRetry();
    ASSERT_NO_FATAL_FAILURE(connection.ClientHelloIntoTheServersSocket());
    ASSERT_EQ(connection.ServerStep(), Ipc::TlsStream::Step::WantRead);
    ASSERT_TRUE(connection.ServersBytesToTheClient()) << "no HelloRetryRequest";
    // The second ClientHello waits in the server's socket, not yet stepped on.
    ASSERT_NO_FATAL_FAILURE(connection.ClientHelloIntoTheServersSocket());
    connection.LetGo(Ipc::FrameKind::Busy);
    EXPECT_EQ(connection.WireUntilEnd().size(), 0u) << "bytes the server sent";
}

// A server whose gate has kPlaces places, so that a connection is pushed out
// by the kPlaces-th connection opened after it (the oldest of the others
// leaves), and whose deadlines lie far beyond the test.
class ServerLettingGoThreads : public ::testing::Test
{
protected:
    static constexpr size_t kPlaces = 4;

    void SetUp() override
    {
        Ipc::ServerOptions options;
        options.port = 0;
        options.maxPendingConnections = kPlaces;
        options.handshakeMilliseconds = 600000;
        options.loginBusy = m_reports.Reporter();
        ASSERT_THAT(Ipc::Server::Start(options, ServerTesting::IsAlice, m_handler, m_server), IsSuccessError());
    }

    void TearDown() override { m_server.reset(); }

    // A client whose handshake ended with the server's flight, its Finished and Hello held by the test, and
    // which the gate then let go, pushed out by newer connections.
    void LetGoAwaitingItsFinished(LetGoConnection& connection)
    {
        ASSERT_NO_FATAL_FAILURE(connection.OpenTo(m_server->GetPort()));
        ASSERT_NO_FATAL_FAILURE(Opened());
        connection.StartClient();
        ASSERT_GT(connection.ClientsBytesToTheServer(), 0) << "no ClientHello";
        ASSERT_NO_FATAL_FAILURE(connection.ClientEndsItsHandshake());
        const std::string peer = connection.PeerAsReported();
        const auto reported = [this, &peer] {
            for (const std::string& busy : m_reports.Peers()) {
                if (busy.compare(0, peer.size(), peer) == 0)
                    return true;
            }
            return false;
        };
        for (size_t opened = 0; !reported(); ++opened) {
            ASSERT_LT(opened, 4 * kPlaces) << "the connection was never pushed out";
            m_idle.push_back(IpcTesting::ConnectTcpRaw(m_server->GetPort(), {}));
            ASSERT_GE(m_idle.back().Get(), 0);
            ASSERT_NO_FATAL_FAILURE(Opened());
        }
    }

    // One more connection was opened: with every place taken, it pushed one out (each push-out is reported
    // Busy), which it waits for, so that the gate took every connection opened so far.
    void Opened()
    {
        if (++m_opened <= kPlaces)
            return;
        const size_t pushedOut = m_opened - kPlaces;
        ASSERT_TRUE(ServerTesting::Eventually([&] { return m_reports.Peers().size() >= pushedOut; }));
        ASSERT_EQ(m_reports.Peers().size(), pushedOut);
    }

    ServerTesting::LoginReports m_reports;
    IpcTesting::ScriptedHandler m_handler;
    std::unique_ptr<Ipc::Server> m_server;
    std::vector<Ipc::SocketHandle> m_idle; // each holds a place until it is pushed out
    size_t m_opened = 0;
};

// A connection the gate let go after its flight went out, before the
// client's Finished came: the client's handshake ended with that flight and
// it sent its Finished and Hello at once; when they come, it gets Busy (it
// tries again), not a reset.
TEST_F(ServerLettingGoThreads, AClientWhoseFinishedComesAfterItWasLetGoReadsBusy)
{
    LetGoConnection connection;
    ASSERT_NO_FATAL_FAILURE(LetGoAwaitingItsFinished(connection));
    EXPECT_TRUE(connection.NothingCameYet()) << "closed before its Finished came";
    ASSERT_GT(connection.ClientsBytesToTheServer(), 0);
    EXPECT_EQ(static_cast<int>(connection.ClientsAnswer()), static_cast<int>(Ipc::FrameKind::Busy));
}

// The connections that wait for their Finished are bounded: one more closes
// the oldest unanswered, and the others are still answered.
TEST_F(ServerLettingGoThreads, OneMoreThanTheBoundOfThoseLetGoClosesTheOldestUnanswered)
{
    std::vector<std::unique_ptr<LetGoConnection>> waiting;
    for (size_t i = 0; i < Ipc::kMaxLettingGo; ++i) {
        waiting.push_back(std::make_unique<LetGoConnection>());
        ASSERT_NO_FATAL_FAILURE(LetGoAwaitingItsFinished(*waiting.back()));
    }
    EXPECT_TRUE(waiting.front()->NothingCameYet()) << "closed within the bound";
    LetGoConnection oneMore;
    ASSERT_NO_FATAL_FAILURE(LetGoAwaitingItsFinished(oneMore));
    EXPECT_TRUE(waiting.front()->EndedWithoutAnotherByte());
    for (LetGoConnection* answered : {waiting[1].get(), &oneMore}) {
        EXPECT_TRUE(answered->NothingCameYet());
        ASSERT_GT(answered->ClientsBytesToTheServer(), 0);
        EXPECT_EQ(static_cast<int>(answered->ClientsAnswer()), static_cast<int>(Ipc::FrameKind::Busy));
    }
}

} // namespace
