// The server's password checks under floods of failing logins, over real
// loopback sockets: their parallel bound and queue, the credential cache,
// penalties, the session limit told once a password passed, and the
// reports of refused and busy logins.

#include "platform/ipc/server_test_support.h"

namespace {

using namespace ServerTesting;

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

// A peer that sent more behind its Hello (a request ahead of the answer) reads the answer of its check: the
// server takes what it did not read before it closes, so that its close is no reset, which would make the
// peer's system drop the answer unread. The peer reads only once the server closed.
TEST_F(ServerStagesThreads, AnAnswerReachesAPeerThatSentMoreBehindItsHello)
{
    Start(Ipc::ServerOptions(), m_checks.Authenticator());
    Ipc::SocketHandle socket;
    std::unique_ptr<Ipc::TlsStream> tls;
    ASSERT_TRUE(IpcTesting::SendHelloInTls(Port(), {"alice", "wrong", kHub}, IpcTesting::Dial{}, socket, tls));
    ASSERT_TRUE(m_checks.WaitForInside(1)); // the Hello was read whole: the server reads no more of it
    const auto deadline = Ipc::Clock::now() + 10s;
    ASSERT_THAT(Ipc::WriteFrame(*tls, Ipc::FrameKind::Request, 1, Ipc::Bytes(2000, 0x5A), deadline), IsSuccessError());
    m_checks.Release();
    pollfd closed{socket.Get(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&closed, 1, 10000), 1);
    EXPECT_EQ(closed.revents & (POLLERR | POLLHUP), 0) << "the connection ended with a reset";
    Ipc::SocketSource source(*tls);
    source.SetDeadline(deadline);
    Ipc::FrameHeader header{};
    ASSERT_THAT(Ipc::ReadFrameHeader(source, 0, header), IsSuccessError());
    EXPECT_EQ(header.kind, Ipc::FrameKind::Refused);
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

} // namespace
