// The server's gate under idle floods, over real loopback sockets: the
// places of connections whose Hello has not come, who keeps one when a
// newcomer finds them full, the descriptors the gate leaves to the later
// stages, and the listen address.

#include "platform/ipc/server_test_support.h"

#include <dirent.h>

#include <fstream>

namespace {

using namespace ServerTesting;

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

// Its own processor time is told apart by its name (what the front door's bench measures the gate's cost by).
TEST(ServerListenThreads, TheGateRunsOnOneThreadNamedAsTheGate)
{
    IpcTesting::ScriptedHandler handler;
    std::unique_ptr<Ipc::Server> server;
    ASSERT_THAT(Ipc::Server::Start(Ipc::ServerOptions{"127.0.0.1", 0}, IsAlice, handler, server), IsSuccessError());
    // An answer to a Hello: the gate thread has named itself before it read one.
    Ipc::FrameKind answer = Ipc::FrameKind::Hello;
    const Ipc::SocketHandle login = HandshakeRaw(server->GetPort(), kAlice, answer);
    ASSERT_EQ(answer, Ipc::FrameKind::Welcome);
    size_t named = 0;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (const dirent* task = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        named += task->d_name[0] != '.' && std::getline(comm, name) && name == Ipc::kGateThreadName ? 1 : 0;
    }
    closedir(tasks);
    EXPECT_EQ(named, 1u);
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
