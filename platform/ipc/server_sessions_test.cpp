// The server's sessions, over real loopback sockets: frame and idle
// deadlines, the places of logged-in connections and whose an idle one
// gives to a newcomer, reply budgets, the stop, and sessions whose threads
// cannot start.

#include "platform/ipc/server_test_support.h"

namespace {

using namespace ServerTesting;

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

// A loopback connection made as the local account `uid` (its socket the kernel reports as that account's) that
// sent `hello`, its answer not read yet; none (-1) when it could not. Only this thread takes the account, and
// only while it makes the socket: that takes root.
Ipc::SocketHandle TrySendHelloAs(uid_t uid, uint16_t port, const Ipc::HelloRecord& hello)
{
    const uid_t own = geteuid();
    (void)setfsuid(uid);
    if (static_cast<uid_t>(setfsuid(uid)) != uid)
        return Ipc::SocketHandle();
    Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, hello);
    (void)setfsuid(own);
    return socket;
}

TEST_F(ServerStagesThreads, AnotherLocalAccountHoldsNoMoreThanItsShareHoweverManyAccountsItLogsInAs)
{
    // 8 places on this host: root's account holds two, each serving a request; another local account holds
    // the other six as three accounts of two sessions each, each having sent one byte of a request. Root's
    // next login would hold three, more than any of those accounts, fewer than that local account: it takes
    // one of that local account's places.
    if (geteuid() != 0)
        GTEST_SKIP() << "another local account takes root";
    Ipc::ServerOptions options;
    options.maxConnections = 8;
    options.maxSessionsPerUser = 3;
    Start(options, [](const Ipc::HelloRecord& hello) { return hello.password == "right"; });
    std::vector<Ipc::SocketHandle> roots;
    for (int session = 0; session < 2; ++session) {
        roots.push_back(SendHello(Port(), {"root", "right", kHub}));
        ASSERT_EQ(ReadAnswer(roots.back()), Ipc::FrameKind::Welcome) << session;
        ASSERT_THAT(Ipc::WriteFrame(roots.back().Get(), Ipc::FrameKind::Request, 1, ToBytes("hold")), IsSuccessError());
    }
    ASSERT_TRUE(Eventually([&] { return m_handler.holding.load() == 2; }));
    std::vector<Ipc::SocketHandle> held;
    for (int account = 0; account < 3; ++account) {
        for (int session = 0; session < 2; ++session) {
            held.push_back(TrySendHelloAs(65534, Port(), {"zed" + std::to_string(account), "right", kHub}));
            ASSERT_GE(held.back().Get(), 0) << account;
            ASSERT_EQ(ReadAnswer(held.back()), Ipc::FrameKind::Welcome) << account;
            SendOneByteOfARequest(held.back());
        }
    }
    ASSERT_TRUE(Eventually([&] { return m_server->GetIdleSessions() == 0; }));
    Ipc::SocketHandle third = SendHello(Port(), {"root", "right", kHub});
    EXPECT_EQ(ReadAnswer(third), Ipc::FrameKind::Welcome);
    const auto ended = [&held] {
        return std::count_if(held.begin(), held.end(),
                             [](const Ipc::SocketHandle& session) { return EndsWithin(session.Get(), 0); });
    };
    EXPECT_TRUE(Eventually([&] { return ended() >= 1; }));
    EXPECT_EQ(ended(), 1);
    for (const Ipc::SocketHandle& session : roots)
        EXPECT_FALSE(EndsWithin(session.Get(), 0));
    m_handler.release.Set();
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

} // namespace
