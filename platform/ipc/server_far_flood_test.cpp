// A flood of failing logins from more addresses of one far network than the
// server remembers sources, over real sockets from a network namespace: a user
// of another network and one of this host still get in, each behind at most
// one of the flood's checks.

#include "platform/ipc/server_test_support.h"

namespace {

using namespace ServerTesting;

// How many addresses of one far network the flood below comes from: OBJPATCHER_FAR_FLOOD_ADDRESSES, unless
// set 20,000, more than the sources the service remembers. Under TSan 1,000: there the flood's TLS handshakes
// come at a few dozen a second, and what TSan looks for is the threads meeting during a flood, not the
// records' bounds, which the build without a sanitizer reaches with the 20,000.
size_t FarFloodAddresses()
{
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kAddresses = 1000;
#else
    constexpr size_t kAddresses = 20000;
#endif
    const char* value = std::getenv("OBJPATCHER_FAR_FLOOD_ADDRESSES");
    return value && std::atoi(value) > 0 ? static_cast<size_t>(std::atoi(value)) : kAddresses;
}

TEST_F(ServerLoginsThreads, AFloodFromManyAddressesOfOneFarNetworkKeepsOutNoUserOfAnotherNetworkNorOfThisHost)
{
#if defined(__SANITIZE_ADDRESS__)
    // 40,000 TLS handshakes, whose allocations the sanitizer's allocator serves: minutes of the suite for
    // code that the records' own tests reach under ASan (CheckQueueRecords, GatePlaces), and the server's
    // memory during a flood that ServiceLoadClients' flood of 256 addresses reaches. The build without a
    // sanitizer runs it for the bound, TSan for the threads.
    GTEST_SKIP() << "run without a sanitizer and under TSan";
#endif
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
        // Every address of the flood has come at least once (each a TLS handshake of its own; the bound only
        // ends the test should the flood stall, whatever the machine's speed).
        const auto until = std::chrono::steady_clock::now() + 600s;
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

} // namespace
