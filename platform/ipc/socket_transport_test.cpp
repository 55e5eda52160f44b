/*
 * Checks SocketTransport against a real Ipc::Server on loopback (the SocketRoad fixtures) and
 * against small services written here that speak the socket protocol badly, slowly or busily
 * (FullListener, ScriptedPeer, ScriptedLogins). Each scripted service owns a listening socket and
 * a thread that accepts TLS connections and plays its script; its destructor joins that thread, so
 * every script ends by itself or on a signal from the test. A test connects, makes calls, and
 * checks the error codes, texts, "host" and "port" parameters, and how many logins the service
 * counted. ServerLimits drives the server's connection cap and handshake deadline through raw
 * sockets.
 */
#include "platform/ipc/socket_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/common/error_blob.h"
#include "core/common/error_text.h"
#include "core/common/event.h"
#include "core/common/text_conversion.h"
#include "platform/ipc/server.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/transport_test_support.h"
#include "testing/error_matchers.h"

namespace {

using IpcTesting::Completions;
using IpcTesting::ToBytes;
using namespace std::chrono_literals;
using ::testing::AllOf;
using Testing::CausedBy;
using Testing::ErrorIs;
using Testing::HasNoTextParameter;
using Testing::HasPosixCause;
using ::testing::HasSubstr;
using Testing::HasText;
using Testing::HasTextParameter;
using Testing::IsSuccessError;

// The only service code the fixture's authenticate lambda accepts; Connect uses it unless told
// otherwise, and the refusal test passes 34 to see it turned away.
constexpr int32_t kHub = 33;

// A server that knows alice (password "secret", service code 33 only) over the scripted handler.
class SocketRoad : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free port, which Host reads back through GetPort.
    // Authentication needs all three fields to match exactly.
    void SetUp() override
    {
        auto authenticate = [](const Ipc::HelloRecord& hello) {
            return hello.user == "alice" && hello.password == "secret" && hello.serviceCode == kHub;
        };
        ASSERT_THAT(Ipc::Server::Start(Ipc::ServerOptions{"127.0.0.1", 0}, authenticate, m_handler, m_server),
                    IsSuccessError());
    }

    // The handler's release comes first, so a request still held by a "stall" or "hold" request
    // can finish; then the transport goes (closing its connection and joining its reader) before
    // the server it is connected to.
    void TearDown() override
    {
        m_handler.release.Set();
        m_transport.reset();
        m_server.reset();
    }

    // The "host:port" form that Connect parses.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_server->GetPort()); }

    Common::Error Connect(const char* user, const char* password, int32_t serviceCode = kHub)
    {
        // m_transport is set only when the login succeeds; the refusal test checks it stays null.
        return Ipc::SocketTransport::Connect(Host(), Ipc::HelloRecord{user, password, serviceCode}, m_transport);
    }

    // A failed call is recorded as a non-fatal expectation, and the reply's text is still
    // returned, empty when the call failed.
    std::string Exchange(const std::string& text)
    {
        Ipc::Bytes reply;
        EXPECT_THAT(m_transport->Exchange(ToBytes(text), reply), IsSuccessError());
        return std::string(reply.begin(), reply.end());
    }

    // A request of `size` bytes comes back as it went.
    void ExpectEchoed(size_t size)
    {
        // Byte i is (i * 7 + size) mod 256, so requests of different sizes differ in content and a
        // shifted or cut reply does not compare equal; for size 2 the bytes are 2 and 9.
        Ipc::Bytes request(size);
        for (size_t i = 0; i < size; ++i)
            request[i] = static_cast<uint8_t>(i * 7 + size);
        Ipc::Bytes reply;
        ASSERT_THAT(m_transport->Exchange(request, reply), IsSuccessError());
        EXPECT_EQ(reply, request) << size << " bytes";
    }

    // In these tests the handler's behaviour follows the request text: "fail", "throw", "huge",
    // "stall" and "hold" get scripted outcomes, and other requests come back as they went.
    IpcTesting::ScriptedHandler m_handler;
    std::unique_ptr<Ipc::Server> m_server;
    std::unique_ptr<Ipc::SocketTransport> m_transport;
};

TEST_F(SocketRoad, RightPasswordConnectsAndTheHandlerSeesUserAndServiceCode)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    EXPECT_EQ(Exchange("hello"), "hello");
    // The handler sees the user and service code that the Hello carried, through the call's
    // context.
    const Ipc::CallContext context = m_handler.LastContext();
    EXPECT_EQ(context.user, "alice");
    EXPECT_EQ(context.serviceCode, kHub);
}

TEST_F(SocketRoad, WrongCredentialsAreRefused)
{
    // Each refused login differs from the accepted one in one field only: the password's case, the
    // user, or the service code.
    EXPECT_THAT(
        Connect("alice", "Secret"),
        AllOf(ErrorIs(Ipc::kAuthenticationRefused), HasText(u"IPC: The service refused the user name or password.")));
    EXPECT_THAT(Connect("mallory", "secret"), ErrorIs(Ipc::kAuthenticationRefused));
    EXPECT_THAT(Connect("alice", "secret", 34), ErrorIs(Ipc::kAuthenticationRefused));
    // None of the refused logins leaves a transport behind.
    EXPECT_EQ(m_transport, nullptr);
}

TEST_F(SocketRoad, PayloadsOfEverySizeRoundTrip)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    // Sizes from empty up to 3 MiB (3145728 bytes), all below the frame limit of 67108864 bytes
    // named in the "huge" test.
    for (size_t size : {size_t{0}, size_t{1}, size_t{2000}, size_t{800 * 1000}, size_t{3} << 20})
        ExpectEchoed(size);
}

TEST_F(SocketRoad, TheServerHandsEachRequestOverAndReadsTheNextWhateverTheHandlerLeft)
{
    // handedOver counts the requests the server gave over to the handler; it must equal the number
    // of calls made.
    m_handler.takeRequests = true; // each request leaves the session's buffer empty, its memory gone
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    // The 1-byte and empty requests come right after the 3 MiB one, so bytes left over from the
    // large request would show in their echoes.
    const size_t sizes[] = {size_t{3} << 20, 1, 0, 2000, size_t{800 * 1000}, 5};
    for (size_t size : sizes)
        ExpectEchoed(size);
    EXPECT_EQ(m_handler.handedOver, static_cast<int>(std::size(sizes)));
}

TEST_F(SocketRoad, HandlerFailuresArriveAsTheCallsError)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    // The reply is not empty before the call, so the check below shows that a failed call empties
    // it.
    Ipc::Bytes reply{'x'};
    EXPECT_THAT(m_transport->Exchange(ToBytes("fail"), reply),
                AllOf(ErrorIs(Ipc::kNotSupported), HasText(u"refused here")));
    EXPECT_TRUE(reply.empty());
    // A handler that throws is reported like one that fails; afterwards the same connection still
    // serves a normal call.
    EXPECT_THAT(m_transport->Exchange(ToBytes("throw"), reply),
                AllOf(ErrorIs(Ipc::kNotSupported), HasText(u"thrown here")));
    EXPECT_EQ(Exchange("still there"), "still there");
}

TEST_F(SocketRoad, ReplyTooLargeForAFrameFailsThatCallOnly)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    Ipc::Bytes reply;
    // The "huge" reply is one byte over the frame limit (67108865 against 67108864); only that
    // call fails, and the next exchange on the same connection succeeds.
    EXPECT_THAT(m_transport->Exchange(ToBytes("huge"), reply),
                AllOf(ErrorIs(Ipc::kFrameTooLarge),
                      HasText(u"IPC: The reply of 67108865 bytes is larger than the frame limit of 67108864 bytes.")));
    EXPECT_EQ(Exchange("after"), "after");
}

// A loopback listener that accepts nothing and whose queue is full: a further
// connect to it is never answered, and waits until its caller gives up.
class FullListener
{
public:
    // A backlog of 0 and a loop of connects fill the listener's queue; the connections that were
    // taken are kept in m_fillers for the object's lifetime, so the queue stays full and a later
    // connect to Port() is neither accepted nor refused.
    FullListener()
    {
        m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Binding to port 0 on loopback and then getsockname gives the port the system chose.
        EXPECT_EQ(bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(m_listener.Get(), 0), 0);
        EXPECT_EQ(getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        m_port = ntohs(address.sin_port);
        // Fill the queue: connect until one is not taken.
        for (int i = 0; i < 8; ++i) {
            Ipc::SocketHandle filler;
            // A connect not taken within 200 ms means the queue is full, which is what the
            // constructor is after.
            if (!Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", m_port}, 200, filler).IsSuccess())
                return;
            m_fillers.push_back(std::move(filler));
        }
        // Eight connections all taken means the queue never filled, and the timed-out case below
        // would not time out.
        ADD_FAILURE() << "the listener's queue took every connection";
    }

    uint16_t Port() const { return m_port; }

private:
    Ipc::SocketHandle m_listener;
    std::vector<Ipc::SocketHandle> m_fillers;
    uint16_t m_port = 0;
};

TEST(SocketConnect, AHostNotReachedIsNamedWithThePortTried)
{
    // A listener opened and closed at once gives a port on which, a moment later, nobody listens,
    // so a connect there is refused.
    Ipc::SocketHandle listener;
    uint16_t closedPort = 0;
    ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, listener, closedPort), IsSuccessError());
    listener.Reset(); // nobody listens there now
    const FullListener full;

    struct Case
    {
        std::string argument;
        std::string host;
        uint16_t port;
        ::testing::Matcher<Common::Error> cause;
    };
    // Four ways of not reaching a host: refused, timed out on the full queue, and a name under
    // .invalid that does not resolve, with a port and without (then kDefaultServicePort is the one
    // named).
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(closedPort), "127.0.0.1", closedPort, HasPosixCause(ECONNREFUSED)},
        {"127.0.0.1:" + std::to_string(full.Port()), "127.0.0.1", full.Port(), HasPosixCause(ETIMEDOUT)},
        {"no-such-host.invalid:4711", "no-such-host.invalid", 4711, CausedBy(ErrorIs(Ipc::kHostLookupFailed))},
        {"no-such-host.invalid", "no-such-host.invalid", Ipc::kDefaultServicePort,
         CausedBy(ErrorIs(Ipc::kHostLookupFailed))},
    };
    Ipc::ConnectOptions options;
    options.connectMilliseconds = 250;
    // The full listener might still take one connection; the short handshake limit then ends that
    // attempt soon.
    options.handshakeMilliseconds = 250; // bounds a run in which a connect was taken after all
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        std::unique_ptr<Ipc::SocketTransport> transport;
        // The credentials are never read by anyone here; no login is reached.
        const Common::Error error = Ipc::SocketTransport::Connect(c.argument, {"a", "b", 1}, options, transport);
        const std::string port = std::to_string(c.port);
        EXPECT_THAT(error,
                    AllOf(ErrorIs(Ipc::kConnectFailed), HasText(u"IPC: Failed to connect to the service host."),
                          HasTextParameter("host", c.host), HasTextParameter("port", port), c.cause));
        // As the tool prints it.
        EXPECT_THAT(Common::ErrorToUtf8Text(error), HasSubstr("\n| host: " + c.host + "\n| port: " + port + "\n"));
        // A failed connect leaves no transport.
        EXPECT_EQ(transport, nullptr);
    }
}

// A live listener sits on the port used in every argument, so a connection made despite a bad
// argument would be seen waiting on it at the end.
TEST(SocketConnect, ABadHostArgumentFailsBeforeAnyConnectionIsTried)
{
    Ipc::SocketHandle listener;
    uint16_t port = 0;
    ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, listener, port), IsSuccessError());
    const std::string there = "127.0.0.1:" + std::to_string(port);

    struct Case
    {
        std::string argument;
        ::testing::Matcher<Common::Error> cause;
    };
    // A trailing "x" or space, port 0 and 99999 (outside 1 to 65535) are bad ports; an unclosed
    // "[", an empty host and a stray "]" are bad host arguments. No host was tried, so no "host"
    // parameter is set.
    const Case cases[] = {
        {there + "x",
         AllOf(ErrorIs(Ipc::kBadPort),
               HasText(Common::FromUtf8(("IPC: The port \"" + std::to_string(port) + "x\" of \"" + there +
                                         "x\" is not a number from 1 to 65535.")
                                            .c_str())))},
        {there + " ", ErrorIs(Ipc::kBadPort)},
        {"127.0.0.1:0", ErrorIs(Ipc::kBadPort)},
        {"127.0.0.1:99999", ErrorIs(Ipc::kBadPort)},
        {"[127.0.0.1:" + std::to_string(port),
         AllOf(ErrorIs(Ipc::kBadHostArgument),
               HasText(Common::FromUtf8(
                   ("IPC: The host argument \"[" + there + "\" has a \"[\" that no \"]\" closes.").c_str())))},
        {":" + std::to_string(port),
         AllOf(ErrorIs(Ipc::kBadHostArgument),
               HasText(Common::FromUtf8(
                   ("IPC: The host argument \":" + std::to_string(port) + "\" names no host.").c_str())))},
        {"127.0.0.1]:" + std::to_string(port), ErrorIs(Ipc::kBadHostArgument)},
    };
    Ipc::ConnectOptions options;
    // If a connection were made in error, it would not hold the test for the full handshake time.
    options.handshakeMilliseconds = 100; // a connection made in error ends soon
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        std::unique_ptr<Ipc::SocketTransport> transport;
        EXPECT_THAT(Ipc::SocketTransport::Connect(c.argument, {"a", "b", 1}, options, transport),
                    AllOf(ErrorIs(Ipc::kConnectFailed), HasText(u"IPC: Failed to connect to the service host."),
                          HasNoTextParameter("host"), CausedBy(c.cause)));
        EXPECT_EQ(transport, nullptr);
    }
    // poll with a zero timeout returns 0 when nothing is waiting to be accepted on the listener.
    pollfd waiting{listener.Get(), POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the listener";
}

// A peer on a loopback port that answers the handshake with Welcome, reads
// `requests` request frames, then plays `script` on the socket and closes it.
class ScriptedPeer
{
public:
    // The peer thread accepts one TLS connection, reads one frame within the Hello limit without
    // checking it, answers Welcome, reads `requests` frames keeping their call ids, and then runs
    // `script`. The accepted socket is closed when the thread's lambda returns, which is the end
    // of stream the transport sees after the script.
    ScriptedPeer(int requests, std::function<void(int fd)> script)
    {
        EXPECT_THAT(Ipc::ListenTcp("127.0.0.1", 0, m_listener, m_port), IsSuccessError());
        m_thread = std::thread([this, requests, script = std::move(script)] {
            Ipc::SocketHandle peer(IpcTesting::AcceptTls(m_listener.Get()));
            Ipc::SocketSource source(peer.Get());
            Ipc::FrameHeader header{};
            Ipc::Bytes payload;
            if (!Ipc::ReadFrame(source, Ipc::kMaxHelloPayload, header, payload).IsSuccess() ||
                !Ipc::WriteFrame(peer.Get(), Ipc::FrameKind::Welcome, 0, {}).IsSuccess())
                return;
            for (int i = 0; i < requests; ++i) {
                if (!Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, payload).IsSuccess())
                    return;
                // m_callIds is filled and read on the peer thread only, which is why it is valid
                // inside the script.
                m_callIds.push_back(header.callId);
            }
            script(peer.Get());
        });
    }
    // Joins the peer thread; a script that waits on an event must be released before this runs.
    ~ScriptedPeer() { m_thread.join(); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    uint16_t Port() const { return m_port; }
    // The call ids of the requests read; valid inside the script.
    const std::vector<uint64_t>& CallIds() const { return m_callIds; }

private:
    Ipc::SocketHandle m_listener;
    uint16_t m_port = 0;
    std::vector<uint64_t> m_callIds;
    std::thread m_thread;
};

// What another program listening on the port might answer.
constexpr const char* kHttpAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE in the test
// process; the whole buffer must go in one send.
void SendRaw(int fd, const Ipc::Bytes& bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The peer reads three requests (two started, one exchanged) before playing its script, so all
// three calls are pending when the stream breaks; each must then fail once with kConnectionLost,
// and the cause says what broke.
TEST(SocketPeerFaultsThreads, BrokenStreamsFailEveryPendingCallOnceWithTheCause)
{
    struct Case
    {
        const char* what;
        std::function<void(int fd, const std::vector<uint64_t>& ids)> script;
        unsigned cause; // 0: the loss itself is the whole error
    };
    // The cases: a plain close, 16 bytes of garbage, an HTTP answer, a header that announces one
    // byte over kMaxFramePayload, a header for 100 bytes followed by only 50 and a close, and a
    // Request frame, which only a server sends.
    const Case cases[] = {
        {"peer closes", [](int, const std::vector<uint64_t>&) {}, 0},
        {"garbage header", [](int fd, const std::vector<uint64_t>&) { SendRaw(fd, Ipc::Bytes(16, 0xEE)); },
         Ipc::kMalformedFrame},
        {"another program's answer", [](int fd, const std::vector<uint64_t>&) { SendRaw(fd, ToBytes(kHttpAnswer)); },
         Ipc::kMalformedFrame},
        {"oversized reply",
         [](int fd, const std::vector<uint64_t>& ids) {
             uint8_t header[Ipc::kFrameHeaderSize];
             // The frame carries the id of a pending call, so it is routed to that call rather
             // than skipped as unknown.
             Ipc::EncodeFrameHeader({Ipc::FrameKind::Reply, ids[0], Ipc::kMaxFramePayload + 1}, header);
             SendRaw(fd, Ipc::Bytes(header, header + sizeof header));
         },
         Ipc::kFrameTooLarge},
        {"reply cut short",
         [](int fd, const std::vector<uint64_t>& ids) {
             uint8_t header[Ipc::kFrameHeaderSize];
             Ipc::EncodeFrameHeader({Ipc::FrameKind::Reply, ids[1], 100}, header);
             Ipc::Bytes bytes(header, header + sizeof header);
             bytes.resize(bytes.size() + 50, 'x');
             SendRaw(fd, bytes);
         },
         Ipc::kMalformedFrame},
        {"server-only frame kind",
         [](int fd, const std::vector<uint64_t>& ids) {
             ASSERT_THAT(Ipc::WriteFrame(fd, Ipc::FrameKind::Request, ids[0], {}), IsSuccessError());
         },
         Ipc::kMalformedFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script needs the peer's call ids but runs inside the peer being built; the pointer
        // is set right after construction, and the script runs only after the three requests below
        // arrive, so it is set by then.
        ScriptedPeer* peerPointer = nullptr;
        ScriptedPeer peer(3, [&](int fd) { c.script(fd, peerPointer->CallIds()); });
        peerPointer = &peer;
        std::unique_ptr<Ipc::SocketTransport> transport;
        ASSERT_THAT(Ipc::SocketTransport::Connect(peer.Host(), {"a", "b", 1}, transport), IsSuccessError());

        Completions completions;
        auto first = transport->Start(ToBytes("one"), completions.For(1));
        auto second = transport->Start(ToBytes("two"), completions.For(2));
        Ipc::Bytes reply;
        const Common::Error third = transport->Exchange(ToBytes("three"), reply);
        // The Exchange has returned already; the two started calls complete on the completion
        // thread, so they are waited for.
        ASSERT_TRUE(completions.WaitFor(2));

        std::vector<Common::Error> results{third};
        for (const auto& record : completions.Records())
            results.push_back(record.result);
        for (const Common::Error& result : results) {
            EXPECT_THAT(result, ErrorIs(Ipc::kConnectionLost));
            if (c.cause != 0) {
                // What came is no frame of ours: the loss names where it came from.
                EXPECT_THAT(result,
                            AllOf(CausedBy(ErrorIs(c.cause)), HasTextParameter("host", "127.0.0.1"),
                                  HasTextParameter("port", std::to_string(peer.Port()))));
            }
        }
        // A call after the loss fails at once, with the same reason.
        EXPECT_THAT(transport->Exchange(ToBytes("late"), reply), ErrorIs(Ipc::kConnectionLost));
        // Cancel after the completion must add none; resetting the transport before the count
        // makes sure no completion was still on its way.
        first->Cancel(); // after the completion: no second one
        transport.reset();
        EXPECT_EQ(completions.Records().size(), 2u);
    }
}

TEST(SocketPeerFaults, FailureThatReadsAsSuccessIsNotTakenForOne)
{
    ScriptedPeer* peerPointer = nullptr;
    // A Failure frame with a one-byte blob that the transport reads as success; the call must not
    // take it for one.
    ScriptedPeer peer(1, [&](int fd) {
        const uint8_t successBlob = 1;
        ASSERT_THAT(
            Ipc::WriteFrame(fd, Ipc::FrameKind::Failure, peerPointer->CallIds()[0], Ipc::ByteView(&successBlob, 1)),
            IsSuccessError());
    });
    peerPointer = &peer;
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Ipc::SocketTransport::Connect(peer.Host(), {"a", "b", 1}, transport), IsSuccessError());
    Ipc::Bytes reply;
    EXPECT_THAT(transport->Exchange(ToBytes("x"), reply),
                AllOf(ErrorIs(Ipc::kMalformedFrame), HasTextParameter("host", "127.0.0.1"),
                      HasTextParameter("port", std::to_string(peer.Port()))));
}

// A service on a loopback port that reads the Hello of each connection and
// answers the n-th with the n-th of `answers` (the last one for all later
// ones), then closes it. Counts the connections.
class ScriptedLogins
{
public:
    using Answer = std::function<void(int fd)>;

    // For each connection the thread reads a Hello and plays the answer for that login's index,
    // then drops the connection. The index stays at the last answer once the logins outnumber the
    // answers: with {Busy, Welcome} the first login gets Busy and every later one Welcome.
    explicit ScriptedLogins(std::vector<Answer> answers) : m_answers(std::move(answers))
    {
        EXPECT_THAT(Ipc::ListenTcp("127.0.0.1", 0, m_listener, m_port), IsSuccessError());
        m_thread = std::thread([this] {
            for (;;) {
                Ipc::SocketHandle peer(IpcTesting::AcceptTls(m_listener.Get()));
                // The accept fails once the destructor shuts the listener down; that ends the
                // thread.
                if (peer.Get() < 0)
                    return; // the listener was shut
                const size_t index = std::min<size_t>(m_logins++, m_answers.size() - 1);
                Ipc::SocketSource source(peer.Get());
                // A client that never sends its Hello holds the thread at most 10 s.
                source.SetDeadline(Ipc::Clock::now() + std::chrono::seconds(10));
                Ipc::FrameHeader header{};
                Ipc::Bytes payload;
                // Only a Hello is answered; any other first frame gets no answer and the
                // connection is dropped.
                if (Ipc::ReadFrame(source, Ipc::kMaxHelloPayload, header, payload).IsSuccess() &&
                    header.kind == Ipc::FrameKind::Hello)
                    m_answers[index](peer.Get());
            }
        });
    }
    // shutdown makes the pending accept return, so the join below does not wait for another
    // client.
    ~ScriptedLogins()
    {
        (void)shutdown(m_listener.Get(), SHUT_RDWR); // ends the waiting accept
        m_thread.join();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    uint16_t Port() const { return m_port; }
    // Connections taken so far; each Connect attempt reaches the answer before it returns.
    int Logins() const { return m_logins; }

    // Writes one frame with call id 0, the way a handshake answer is sent.
    static Answer Send(Ipc::FrameKind kind, Ipc::Bytes payload = {})
    {
        return [kind, payload](int fd) { EXPECT_THAT(Ipc::WriteFrame(fd, kind, 0, payload), IsSuccessError()); };
    }
    // Sends the bytes as they are, frame or not.
    static Answer SendBytes(Ipc::Bytes bytes)
    {
        return [bytes](int fd) { SendRaw(fd, bytes); };
    }
    // Answers nothing until the client gives up and closes.
    static Answer Silence()
    {
        // Waits up to 10 s for the client to close the connection, holding it open and silent
        // until then.
        return [](int fd) { EXPECT_TRUE(IpcTesting::EndsWithin(fd, 10000)); };
    }

private:
    std::vector<Answer> m_answers;
    Ipc::SocketHandle m_listener;
    uint16_t m_port = 0;
    std::atomic<int> m_logins{0};
    std::thread m_thread;
};

// The buffer from SerializeError is owned by a unique_ptr to an array, released with delete[] once
// the bytes are copied into the returned Bytes.
Ipc::Bytes BlobOf(const Common::Error& error)
{
    uint32_t size = 0;
    std::unique_ptr<unsigned char[]> blob(Common::SerializeError(error, size));
    return Ipc::Bytes(blob.get(), blob.get() + size);
}

// Waits of milliseconds, so that a test of the retries takes little time.
Ipc::ConnectOptions QuickRetries(int retryMilliseconds)
{
    // Full lengths of 2, 4, 8, 8 ms and so on (NextBusyRetryDelay doubles 2 to 4 to 8, then stays
    // at 8), each actual wait drawn from half of the length to all of it, so the first lasts 1 to
    // 2 ms.
    Ipc::ConnectOptions options;
    options.busyRetryMilliseconds = retryMilliseconds;
    options.firstRetryDelayMilliseconds = 2;
    options.maxRetryDelayMilliseconds = 8;
    return options;
}

using Answers = std::vector<ScriptedLogins::Answer>;

// An answer to the login that is no frame of ours (another program on the
// port) refuses the connection, naming the host and port, as a host not
// reached is named.
TEST(SocketPeerFaults, AnAnswerToTheLoginThatIsNoFrameOfOursIsNamedWithTheHostAndPort)
{
    // A Failure header whose length is one byte over kMaxHandshakeAnswerPayload; sent whole it is
    // a frame too large for an answer, and its first five bytes alone are a header cut short.
    uint8_t oversized[Ipc::kFrameHeaderSize];
    Ipc::EncodeFrameHeader({Ipc::FrameKind::Failure, 0, Ipc::kMaxHandshakeAnswerPayload + 1}, oversized);
    struct Case
    {
        const char* what;
        ScriptedLogins::Answer answer;
        unsigned cause;
    };
    // HTTP text, a Reply in place of a handshake answer and a cut header are malformed; the header
    // over the answer limit is too large. Each is the cause of a kConnectFailed that names host
    // and port.
    const Case cases[] = {
        {"another program's answer", ScriptedLogins::SendBytes(ToBytes(kHttpAnswer)), Ipc::kMalformedFrame},
        {"a reply", ScriptedLogins::Send(Ipc::FrameKind::Reply), Ipc::kMalformedFrame},
        {"a header cut short", ScriptedLogins::SendBytes(Ipc::Bytes(oversized, oversized + 5)), Ipc::kMalformedFrame},
        {"an answer over its limit", ScriptedLogins::SendBytes(Ipc::Bytes(oversized, oversized + sizeof oversized)),
         Ipc::kFrameTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLogins service(Answers{c.answer});
        std::unique_ptr<Ipc::SocketTransport> transport;
        const Common::Error error = Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, transport);
        const std::string port = std::to_string(service.Port());
        EXPECT_THAT(error,
                    AllOf(ErrorIs(Ipc::kConnectFailed), HasText(u"IPC: Failed to connect to the service host."),
                          HasTextParameter("host", "127.0.0.1"), HasTextParameter("port", port),
                          CausedBy(ErrorIs(c.cause))));
        // As the tool prints it.
        EXPECT_THAT(Common::ErrorToUtf8Text(error), HasSubstr("\n| host: 127.0.0.1\n| port: " + port + "\n"));
        EXPECT_EQ(transport, nullptr);
    }
}

TEST(SocketLoginRetries, BusyAnswersAreTriedAgainOnNewConnectionsUntilAWelcome)
{
    const auto busy = ScriptedLogins::Send(Ipc::FrameKind::Busy);
    // Four Busy answers then a Welcome: five logins in all. The waits add up to at most 2 + 4 + 8
    // + 8 = 22 ms, far below the 20 s allowed.
    ScriptedLogins service(Answers{busy, busy, busy, busy, ScriptedLogins::Send(Ipc::FrameKind::Welcome)});
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, QuickRetries(20000), transport),
                IsSuccessError());
    EXPECT_NE(transport, nullptr);
    EXPECT_EQ(service.Logins(), 5);
}

TEST(SocketLoginRetries, ALoginOverTheUsersSessionLimitIsTriedAgainAndItsReasonGivenWhenTheTimeIsOver)
{
    // A Failure carrying the session limit error (16 sessions) is the one Failure that is tried
    // again like Busy.
    const auto limit = ScriptedLogins::Send(Ipc::FrameKind::Failure,
                                            BlobOf(Ipc::MakeSessionLimitError(16, Common::NoLocation)));
    {
        // While time remains (20 s, far more than any attempt takes), each
        // limit answer is tried again, up to the login that passes.
        ScriptedLogins service(Answers{limit, limit, ScriptedLogins::Send(Ipc::FrameKind::Welcome)});
        std::unique_ptr<Ipc::SocketTransport> transport;
        ASSERT_THAT(Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, QuickRetries(20000), transport),
                    IsSuccessError());
        EXPECT_EQ(service.Logins(), 3);
    }
    // Once the time is over, the limit's own reason is given, not "busy". How
    // many attempts fit into the 100 ms depends on the machine's load (a slow
    // first attempt may take them all), but the limit is not given before the
    // time is over.
    ScriptedLogins service(Answers{limit});
    std::unique_ptr<Ipc::SocketTransport> transport;
    const auto started = std::chrono::steady_clock::now();
    // The retry time is 100 ms; when it is over, the limit's own error is returned, not
    // kServiceBusy.
    EXPECT_THAT(Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, QuickRetries(100), transport),
                AllOf(ErrorIs(Ipc::kSessionLimit),
                      HasText(u"IPC: The user has as many sessions open as the service allows (16); close one and "
                              u"try again.")));
    // The last wait is cut to end 100 ms after the first attempt began, so the call takes at least
    // that long.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(transport, nullptr);
}

TEST(SocketLoginRetries, AServiceThatStaysBusyIsGivenUpAfterTheTimeForRetries)
{
    ScriptedLogins service(Answers{ScriptedLogins::Send(Ipc::FrameKind::Busy)});
    Ipc::ConnectOptions options;
    options.busyRetryMilliseconds = 300;
    options.firstRetryDelayMilliseconds = 10;
    options.maxRetryDelayMilliseconds = 40;
    std::unique_ptr<Ipc::SocketTransport> transport;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, options, transport),
                AllOf(ErrorIs(Ipc::kServiceBusy), HasText(u"IPC: The service is busy; try again later.")));
    // At least the full retry time passes before kServiceBusy is returned.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(options.busyRetryMilliseconds));
    EXPECT_EQ(transport, nullptr);
    // Each wait lasts at least half its delay (which doubles from 10 ms up to
    // 40 ms) except the last one, cut to the end of the time for retries. A
    // loaded machine makes fewer attempts, down to one that took all the time.
    int mostWaits = 1;
    // An upper bound on the attempts: the minimum waits add up as 5, 15, 35, then 20 more each
    // (delays of 10, 20, then 40 ms), and stay within 300 ms through 295, which leaves mostWaits
    // at 17 and allows 18 logins, one for the first attempt.
    for (int delay = options.firstRetryDelayMilliseconds, waited = delay / 2; waited <= options.busyRetryMilliseconds;
         delay = std::min(delay * 2, options.maxRetryDelayMilliseconds), waited += delay / 2)
        ++mostWaits;
    EXPECT_LE(service.Logins(), mostWaits + 1);
}

TEST(SocketLoginRetries, AWaitLongerThanTheTimeLeftIsCutToIt)
{
    ScriptedLogins service(Answers{ScriptedLogins::Send(Ipc::FrameKind::Busy)});
    Ipc::ConnectOptions options;
    options.busyRetryMilliseconds = 300;
    // The first wait's full length of 60000 ms would mean at least 30 s of waiting; the check
    // below that the call took less than 20 s shows it was cut to the 300 ms retry time.
    options.firstRetryDelayMilliseconds = 60000; // a wait of 30 s at least, were it not cut
    options.maxRetryDelayMilliseconds = 60000;
    std::unique_ptr<Ipc::SocketTransport> transport;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, options, transport),
                ErrorIs(Ipc::kServiceBusy));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(options.busyRetryMilliseconds));
    EXPECT_LT(took, std::chrono::seconds(20));
    // The first attempt and the one at the end of the time for retries; only
    // the first when it took all the time (a loaded machine), never more.
    EXPECT_LE(service.Logins(), 2);
}

TEST(SocketLoginRetries, NoneButBusyIsTriedAgain)
{
    // A Failure with an error of its own, not the session limit, with EUSERS as its posix cause;
    // it must come back as it is, not be tried again.
    Common::Error turnedDown(0xAD01F0, "IPC: alice has too many sessions.", Common::NoLocation);
    turnedDown.AddPosixError(EUSERS);
    Ipc::Bytes cutBlob = BlobOf(turnedDown);
    // Dropping the blob's last three bytes leaves a cause that cannot be read, which makes the
    // whole answer malformed.
    cutBlob.resize(cutBlob.size() - 3); // the cause cut short
    const ::testing::Matcher<Common::Error> malformed = AllOf(ErrorIs(Ipc::kConnectFailed),
                                                              CausedBy(ErrorIs(Ipc::kMalformedFrame)));
    struct Case
    {
        const char* what;
        ScriptedLogins::Answer answer;
        ::testing::Matcher<Common::Error> error;
    };
    // Only a stream closed without an answer gives kConnectionLost directly; every answer that
    // cannot be read is kConnectFailed caused by kMalformedFrame.
    const Case cases[] = {
        {"refused", ScriptedLogins::Send(Ipc::FrameKind::Refused), ErrorIs(Ipc::kAuthenticationRefused)},
        {"failure", ScriptedLogins::Send(Ipc::FrameKind::Failure, BlobOf(turnedDown)),
         AllOf(ErrorIs(0xAD01F0), HasText(u"IPC: alice has too many sessions."), HasPosixCause(EUSERS))},
        {"failure whose blob is cut", ScriptedLogins::Send(Ipc::FrameKind::Failure, cutBlob), malformed},
        {"failure of garbage", ScriptedLogins::Send(Ipc::FrameKind::Failure, Ipc::Bytes(40, 0xC3)), malformed},
        {"a reply", ScriptedLogins::Send(Ipc::FrameKind::Reply), malformed},
        {"garbage header", ScriptedLogins::SendBytes(Ipc::Bytes(16, 0xEE)), malformed},
        {"closed without a word", [](int) {}, ErrorIs(Ipc::kConnectionLost)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A second attempt would be welcome.
        ScriptedLogins service(Answers{c.answer, ScriptedLogins::Send(Ipc::FrameKind::Welcome)});
        std::unique_ptr<Ipc::SocketTransport> transport;
        const Common::Error error = Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, QuickRetries(20000),
                                                                  transport);
        EXPECT_THAT(error, c.error);
        EXPECT_EQ(service.Logins(), 1);
        EXPECT_EQ(transport, nullptr);
    }
}

TEST(SocketLoginRetries, AServiceThatNeverAnswersTheLoginIsNamedWithTheTimeWaited)
{
    // The first login gets no answer until the client gives up after 250 ms; a second login would
    // be welcomed.
    ScriptedLogins service(Answers{ScriptedLogins::Silence(), ScriptedLogins::Send(Ipc::FrameKind::Welcome)});
    Ipc::ConnectOptions options = QuickRetries(20000);
    options.handshakeMilliseconds = 250;
    std::unique_ptr<Ipc::SocketTransport> transport;
    const Common::Error error = Ipc::SocketTransport::Connect(service.Host(), {"a", "b", 1}, options, transport);
    const std::string port = std::to_string(service.Port());
    // The wait of 250 ms is named as 0.25 s, and the cause chain holds both kConnectionLost and
    // ETIMEDOUT.
    EXPECT_THAT(
        error,
        AllOf(ErrorIs(Ipc::kConnectFailed),
              HasText(Common::FromUtf8(
                  ("IPC: The service at 127.0.0.1:" + port + " did not answer the login within 0.25 s.").c_str())),
              CausedBy(ErrorIs(Ipc::kConnectionLost)), HasPosixCause(ETIMEDOUT)));
    EXPECT_STREQ(error.GetTextParameter("host"), "127.0.0.1");
    EXPECT_STREQ(error.GetTextParameter("port"), port.c_str());
    EXPECT_EQ(service.Logins(), 1); // not tried again
}

TEST(SocketLoginRetries, TheWholeSecondsOfTheRealWaitAreNamedWithoutAFraction)
{
    // Called directly with kHandshakeTimeoutMilliseconds, for which the text gives whole seconds;
    // the IPv6 host is bracketed in the text but not in the "host" parameter.
    const Common::Error error = Ipc::MakeLoginUnansweredError("::1", 47806, Ipc::kHandshakeTimeoutMilliseconds,
                                                              Common::NoLocation);
    EXPECT_THAT(error, HasText(u"IPC: The service at [::1]:47806 did not answer the login within 30 s."));
    EXPECT_STREQ(error.GetTextParameter("host"), "::1");
}

// The descriptor of this process's TCP socket whose peer is the loopback `port`, or -1.
int SocketConnectedTo(uint16_t port)
{
    // Scans descriptors 0 to 4095 with getpeername and returns the first IPv4 socket whose peer
    // port is `port`. The server side of the connection has the client's own port as its peer, so
    // it does not match.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST(SocketConnectThreads, TheClientSocketWatchesForAVanishedHost)
{
    Common::Event checked{true, false};
    // The peer reads no request and holds the connection open, for up to 10 s, until the test has
    // read the socket options and sets the event.
    ScriptedPeer peer(0, [&](int) { (void)checked.TimedWait(10000); });
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Ipc::SocketTransport::Connect(peer.Host(), {"a", "b", 1}, transport), IsSuccessError());
    // The transport's socket is found by its peer port, the port the peer listens on.
    const int fd = SocketConnectedTo(peer.Port());
    ASSERT_GE(fd, 0);
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), Ipc::kClientKeepalive.idleSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), Ipc::kClientKeepalive.intervalSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), Ipc::kClientKeepalive.count);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT),
              static_cast<int>(Ipc::kClientKeepalive.unacknowledgedMilliseconds));
    // Far below the system's default idle of two hours.
    EXPECT_LE(Ipc::kClientKeepalive.idleSeconds + Ipc::kClientKeepalive.intervalSeconds * Ipc::kClientKeepalive.count,
              300);
    // Lets the peer thread end now rather than after 10 s, so its destructor's join returns at
    // once.
    checked.Set();
}

class SocketRoadThreads : public SocketRoad
{
};

// A hundred calls started at once must each complete exactly once, on a thread other than the
// test's, with the reply to their own request.
TEST_F(SocketRoadThreads, HundredStartedCallsCompleteOnceEachOffTheCallersThread)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    Completions completions;
    std::vector<std::shared_ptr<Ipc::CallHandle>> calls;
    for (int i = 0; i < 100; ++i)
        calls.push_back(m_transport->Start(ToBytes("call " + std::to_string(i)), completions.For(i)));
    ASSERT_TRUE(completions.WaitFor(100));
    // The fence's reply comes after the replies of all 100 calls on the same connection.
    EXPECT_EQ(Exchange("fence"), "fence"); // every reply of the 100 was read before this one
    for (auto& call : calls)
        call->Cancel(); // completed already: nothing more

    const auto records = completions.Records();
    ASSERT_EQ(records.size(), 100u);
    std::set<int> ids;
    for (const auto& record : records) {
        EXPECT_THAT(record.result, IsSuccessError());
        EXPECT_EQ(record.reply, "call " + std::to_string(record.id));
        EXPECT_NE(record.thread, std::this_thread::get_id());
        ids.insert(record.id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST_F(SocketRoadThreads, CancelOfAStalledCallCompletesPromptlyAndItsLateReplyIsDropped)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    Completions completions;
    // "stall" makes the handler hold the request until it is released; entered shows it got there.
    auto call = m_transport->Start(ToBytes("stall"), completions.For(1));
    ASSERT_TRUE(m_handler.entered.TimedWait(10000));

    call->Cancel();
    // The cancel completes the call without waiting for its reply: while the
    // handler still holds the request (until it is released, 2 s at most).
    ASSERT_TRUE(completions.WaitFor(1));
    // The handler has not left yet, so the completion did not wait for the reply.
    EXPECT_FALSE(m_handler.left.TimedWait(0)) << "the cancel waited for the handler";
    // A second Cancel adds no completion; only one record is expected below.
    call->Cancel();

    m_handler.release.Set(); // the late reply comes now, before the next one
    // The late reply to the canceled call arrives before this one; getting "next" shows it was
    // skipped and not handed to this call.
    EXPECT_EQ(Exchange("next"), "next");
    const auto records = completions.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].result, AllOf(ErrorIs(Ipc::kCallCanceled), HasText(u"IPC: The call was canceled.")));
    EXPECT_EQ(records[0].reply, "");
}

TEST_F(SocketRoadThreads, SynchronousCallFromInsideACompletionDoesNotDeadlock)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    Completions completions;
    // The completion makes a synchronous call; the reader delivers the inner reply directly while
    // the completion thread waits, so this completes instead of hanging. The record is added by
    // hand with id 1.
    auto outer = m_transport->Start(ToBytes("outer"), [&](const Common::Error&, Ipc::Bytes&&) {
        Ipc::Bytes reply;
        Common::Error result = m_transport->Exchange(ToBytes("inner"), reply);
        completions.Add({1, result, std::string(reply.begin(), reply.end()), std::this_thread::get_id()});
    });
    ASSERT_TRUE(completions.WaitFor(1));
    EXPECT_THAT(completions.Records()[0].result, IsSuccessError());
    EXPECT_EQ(completions.Records()[0].reply, "inner");
}

TEST_F(SocketRoadThreads, ClosingTheTransportFailsItsPendingCallsOnce)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    Completions completions;
    // The second request sits behind the stalled one, so both are pending when the transport goes.
    auto stalled = m_transport->Start(ToBytes("stall"), completions.For(1));
    auto queued = m_transport->Start(ToBytes("behind the stalled one"), completions.For(2));
    ASSERT_TRUE(m_handler.entered.TimedWait(10000));
    // Destroying the transport fails both pending calls with kConnectionLost and joins the reader.
    m_transport.reset();
    ASSERT_TRUE(completions.WaitFor(2));
    for (const auto& record : completions.Records())
        EXPECT_THAT(record.result, ErrorIs(Ipc::kConnectionLost));
    // The call outlives its transport; Cancel then adds no completion.
    stalled->Cancel(); // the transport is gone; the call completed already
    m_handler.release.Set();
    m_server->Stop();
    EXPECT_EQ(completions.Records().size(), 2u);
}

TEST_F(SocketRoadThreads, CallsFromManyThreadsGetTheirOwnReplies)
{
    ASSERT_THAT(Connect("alice", "secret"), IsSuccessError());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads make 50 calls each, padded with 0 to 7000 dots so request sizes differ by
        // thread; any failed call or reply that is not its own request is counted.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string text = std::to_string(t) + "/" + std::to_string(i) + std::string(t * 1000, '.');
                Ipc::Bytes reply;
                if (!m_transport->Exchange(ToBytes(text), reply).IsSuccess() ||
                    std::string(reply.begin(), reply.end()) != text)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A server that welcomes everyone, with the given limits.
class ServerLimits : public ::testing::Test
{
protected:
    // A server whose authentication accepts every Hello, with the cap on connections and the time
    // allowed for a handshake set per test.
    void Start(size_t maxConnections, int handshakeMilliseconds)
    {
        Ipc::ServerOptions options{"127.0.0.1", 0};
        options.maxConnections = maxConnections;
        options.handshakeMilliseconds = handshakeMilliseconds;
        ASSERT_THAT(Ipc::Server::Start(
                        options, [](const Ipc::HelloRecord&) { return true; }, m_handler, m_server),
                    IsSuccessError());
    }

    Ipc::SocketHandle ConnectRaw() { return IpcTesting::ConnectRaw(m_server->GetPort()); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_server->GetPort()); }

    IpcTesting::ScriptedHandler m_handler;
    std::unique_ptr<Ipc::Server> m_server;
};

TEST_F(ServerLimits, LoginsOverTheCapAreAnsweredBusyWhileNoSessionIsIdleAndTakeAnIdleOnesPlace)
{
    // A cap of two connections and a 30 s handshake time.
    Start(2, 30000);
    std::vector<Ipc::SocketHandle> sessions;
    for (int i = 0; i < 2; ++i) {
        Ipc::FrameKind answer{};
        sessions.push_back(IpcTesting::HandshakeRaw(m_server->GetPort(), {"alice", "secret", kHub}, answer));
        ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
        // Each session sends a "hold" request, which the handler keeps until released, so the
        // session is busy, not idle.
        ASSERT_THAT(Ipc::WriteFrame(sessions.back().Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")),
                    IsSuccessError());
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // holding rises as the handler takes the requests; polling up to 10 s until both are held.
    while (m_handler.holding.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m_handler.holding.load(), 2);
    // Both places are held by requests under way.
    std::unique_ptr<Ipc::SocketTransport> third;
    Ipc::ConnectOptions once;
    // A retry time of 0 returns the first Busy at once.
    once.busyRetryMilliseconds = 0;
    EXPECT_THAT(Ipc::SocketTransport::Connect(Host(), {"alice", "secret", kHub}, once, third),
                AllOf(ErrorIs(Ipc::kServiceBusy), HasText(u"IPC: The service is busy; try again later.")));

    // Answered, both wait for their next request: the next login takes the place of one of them.
    m_handler.release.Set();
    for (const Ipc::SocketHandle& session : sessions) {
        Ipc::SocketSource source(session.Get());
        source.SetDeadline(Ipc::Clock::now() + 10s);
        Ipc::FrameHeader header{};
        Ipc::Bytes reply;
        ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, reply), IsSuccessError());
    }
    // After the replies are read, each session waits for its next request; the server counts it as
    // idle.
    while (m_server->GetIdleSessions() < 2 && std::chrono::steady_clock::now() < deadline + 10s)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m_server->GetIdleSessions(), 2u);
    // With both places taken by idle sessions, this login is welcomed and the server ends one of
    // them.
    ASSERT_THAT(Ipc::SocketTransport::Connect(Host(), {"alice", "secret", kHub}, once, third), IsSuccessError());
    // One of them ended, and only one.
    bool firstEnded = false;
    bool secondEnded = false;
    // Looks at each session for 5 ms at a time, up to 1000 rounds (about 10 s), until one of them
    // has ended.
    for (int look = 0; look < 1000 && !firstEnded && !secondEnded; ++look) {
        firstEnded = IpcTesting::EndsWithin(sessions[0].Get(), 5);
        secondEnded = IpcTesting::EndsWithin(sessions[1].Get(), 5);
    }
    EXPECT_TRUE(firstEnded || secondEnded);
    // A zero wait checks that the other session is still open at this moment.
    EXPECT_FALSE(IpcTesting::EndsWithin(sessions[firstEnded ? 1 : 0].Get(), 0));

    // A session that ends gives its place back: the next login takes it, and ends none.
    Ipc::SocketHandle& open = sessions[firstEnded ? 1 : 0];
    // Closing the write side ends the session; the server then closes its end, which EndsWithin
    // sees.
    ASSERT_EQ(shutdown(open.Get(), SHUT_WR), 0);
    ASSERT_TRUE(IpcTesting::EndsWithin(open.Get(), 5000));
    std::unique_ptr<Ipc::SocketTransport> fourth;
    EXPECT_THAT(Ipc::SocketTransport::Connect(Host(), {"alice", "secret", kHub}, once, fourth), IsSuccessError());
    Ipc::Bytes reply;
    // The fourth login took the freed place without ending the third client's session.
    EXPECT_THAT(third->Exchange(ToBytes("still here"), reply), IsSuccessError());
}

TEST_F(ServerLimits, HandshakeTrickledByteByByteIsCutAtItsDeadline)
{
    // A handshake limit of 300 ms for the whole Hello, however many bytes keep arriving.
    Start(8, 300);
    Ipc::Bytes hello;
    // A 1000-character password makes the Hello long enough to be trickled for much longer than
    // 300 ms.
    ASSERT_THAT(Ipc::EncodeHello({"alice", std::string(1000, 'p'), kHub}, hello), IsSuccessError());
    uint8_t header[Ipc::kFrameHeaderSize];
    Ipc::EncodeFrameHeader(Ipc::FrameHeader{Ipc::FrameKind::Hello, 0, static_cast<uint32_t>(hello.size())}, header);
    hello.insert(hello.begin(), header, header + sizeof header);

    Ipc::SocketHandle peer = ConnectRaw();
    // One byte each 50 ms at most (far below any per-receive limit), for 30 s at least if the connection never
    // ended: the Hello is cut short of whole while bytes still come.
    bool ended = false;
    size_t sent = 0;
    // Sends at most 600 bytes and never the last one, so the Hello is never whole; after each byte
    // waits up to 50 ms for the server to end the connection.
    for (; sent < std::min<size_t>(hello.size() - 1, 600) && !ended; ++sent) {
        if (send(peer.Get(), &hello[sent], 1, MSG_NOSIGNAL) != 1)
            break;
        ended = IpcTesting::EndsWithin(peer.Get(), 50);
    }
    // The connection ended during the trickle or has ended by now; the count of bytes sent stays
    // below the Hello's size.
    EXPECT_TRUE(ended || IpcTesting::EndsWithin(peer.Get(), 0));
    EXPECT_LT(sent, hello.size());
}

} // namespace
