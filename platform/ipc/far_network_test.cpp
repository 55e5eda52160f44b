// Other hosts from a network namespace: a service of the test's namespace
// sees each far address as a host of its own, in the network of its prefix.

#include "platform/ipc/far_network_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/ipc/peer_source.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/transport_test_support.h"

namespace {

// What the service tells of a connection from the far side.
struct Seen
{
    Ipc::PeerSource source;
    std::string address; // the peer's address as accepted, without its port
};

// Connects from the far side of `far` (bound to `from`) to a listener on `service`, and describes the peer.
Seen ConnectFrom(const IpcTesting::FarNetwork& far, const std::string& service, const std::string& from)
{
    Ipc::SocketHandle listener;
    uint16_t port = 0;
    EXPECT_TRUE(Ipc::ListenTcp(service, 0, listener, port).IsSuccess()) << service;
    Ipc::SocketHandle client = IpcTesting::ConnectTcpRaw(port, IpcTesting::Dial{service, from, &far});
    EXPECT_GE(client.Get(), 0) << "from " << from;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    Ipc::SocketHandle accepted(accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    EXPECT_GE(accepted.Get(), 0);
    Seen seen;
    if (accepted.Get() < 0)
        return seen;
    seen.source = Ipc::DescribePeer(accepted.Get(), peer);
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    seen.address = text;
    return seen;
}

TEST(FarNetwork, AServiceSeesEachFarIpv4AddressAsAHostOfItsOwnInItsSlashTwentyFour)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    // The first and last of the first /24, the first of the next, and far into the /16.
    for (const size_t i : {size_t{0}, size_t{253}, size_t{254}, size_t{19999}, size_t{65023}}) {
        SCOPED_TRACE(far.FarV4(i));
        const Seen seen = ConnectFrom(far, far.ServiceV4(), far.FarV4(i));
        EXPECT_EQ(seen.address, far.FarV4(i));
        EXPECT_EQ(seen.source.key, far.FarV4(i));
        EXPECT_EQ(seen.source.network, far.FarV4Network(i / 254));
        EXPECT_FALSE(seen.source.thisHost);
        EXPECT_THAT(seen.source.text, ::testing::StartsWith(far.FarV4(i) + ":"));
    }
    const std::string n = std::to_string(far.Number());
    EXPECT_EQ(far.FarV4(255), "10." + n + ".1.2");
    EXPECT_EQ(far.FarV4Network(1), "10." + n + ".1.0/24");
}

TEST(FarNetwork, AServiceSeesEachFarIpv6SixtyFourAsAHostOfItsOwnInTheFarSlashFortyEight)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    struct Case
    {
        size_t network;
        unsigned host;
    };
    // Two hosts of one /64 are one source.
    for (const Case c : {Case{0, 1}, Case{0, 0xabcd}, Case{1, 1}, Case{0xffff, 7}}) {
        SCOPED_TRACE(far.FarV6(c.network, c.host));
        const Seen seen = ConnectFrom(far, far.ServiceV6(), far.FarV6(c.network, c.host));
        EXPECT_EQ(seen.address, far.FarV6(c.network, c.host));
        EXPECT_EQ(seen.source.key, far.FarV6Network(c.network));
        EXPECT_EQ(seen.source.network, far.FarV6Range());
    }
    const std::string n = std::to_string(far.Number());
    EXPECT_EQ(far.FarV6Network(0xffff), "fd4f:5046:" + n + ":ffff::/64");
}

TEST(FarNetwork, AServiceSeesEachWideFarIpv6FortyEightAsANetworkOfItsOwn)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    // The first and last of the /32, and hosts of one /48 beside another /48.
    for (const size_t network : {size_t{0}, size_t{1}, size_t{0xffff}}) {
        for (const unsigned host : {1u, 0xabcdu}) {
            SCOPED_TRACE(far.FarWideV6(network, host));
            const Seen seen = ConnectFrom(far, far.ServiceV6(), far.FarWideV6(network, host));
            EXPECT_EQ(seen.address, far.FarWideV6(network, host));
            EXPECT_EQ(seen.source.network, far.FarWideV6Network(network));
        }
    }
    // The narrow range is still there beside it.
    EXPECT_EQ(ConnectFrom(far, far.ServiceV6(), far.FarV6(3)).source.network, far.FarV6Range());
    const std::string n = std::to_string(far.Number());
    EXPECT_EQ(far.FarWideV6Network(0xffff), "fd4f:" + n + ":ffff::/48");
    EXPECT_EQ(far.FarWideV6(1, 7), "fd4f:" + n + ":1::7");
}

TEST(FarNetwork, AServiceSeesEachSpreadFarIpv6ThirtyTwoAsAnAllocationOfItsOwn)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    // The first and last of the /16, and hosts of one /32 beside another /32.
    for (const size_t network : {size_t{0}, size_t{1}, size_t{0xffff}}) {
        for (const unsigned host : {1u, 0xabcdu}) {
            SCOPED_TRACE(far.FarSpreadV6(network, host));
            const Seen seen = ConnectFrom(far, far.ServiceV6(), far.FarSpreadV6(network, host));
            EXPECT_EQ(seen.address, far.FarSpreadV6(network, host));
            EXPECT_EQ(seen.source.allocation, far.FarSpreadV6Network(network));
        }
    }
    // Never the wide range's /32.
    EXPECT_NE(ConnectFrom(far, far.ServiceV6(), far.FarWideV6(3)).source.allocation, far.FarSpreadV6Network(3));
    char nn[3];
    std::snprintf(nn, sizeof nn, "%x", static_cast<unsigned>(far.Number()));
    EXPECT_EQ(far.FarSpreadV6Network(0xffff), std::string("fd") + nn + ":ffff::/32");
    EXPECT_EQ(far.FarSpreadV6(1, 7), std::string("fd") + nn + ":1::7");
}

TEST(FarNetwork, TheTestsNamespaceReachingItsOwnServiceAddressIsThisHost)
{
    IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    for (const std::string& service : {far.ServiceV4(), far.ServiceV6()}) {
        SCOPED_TRACE(service);
        Ipc::SocketHandle listener;
        uint16_t port = 0;
        ASSERT_TRUE(Ipc::ListenTcp(service, 0, listener, port).IsSuccess());
        // The test's own namespace comes from the service address itself: an address of this host.
        Ipc::SocketHandle client = IpcTesting::ConnectTcpRaw(port, IpcTesting::Dial{service});
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        Ipc::SocketHandle accepted(accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
        ASSERT_GE(accepted.Get(), 0);
        EXPECT_EQ(Ipc::DescribePeer(accepted.Get(), peer).key, "this host uid " + std::to_string(geteuid()));
    }
}

TEST(FarNetwork, TwoFarNetworksInOneProcessAreTwoNetworks)
{
    IpcTesting::FarNetwork one;
    IpcTesting::FarNetwork two;
    if (!one.Ready() || !two.Ready())
        GTEST_SKIP() << "no far network: " << (one.Ready() ? two.Why() : one.Why());
    EXPECT_NE(one.Number(), two.Number());
    for (const IpcTesting::FarNetwork* far : {&one, &two}) {
        const Seen seen = ConnectFrom(*far, far->ServiceV4(), far->FarV4(5));
        EXPECT_EQ(seen.source.key, far->FarV4(5));
    }
}

} // namespace
