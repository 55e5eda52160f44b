// Where connections come from, over real loopback sockets and addresses made up.

#include "platform/ipc/peer_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/ipc/socket_io.h"
#include "platform/ipc/transport_test_support.h"

namespace {

// A listener on an ephemeral port of 127.0.0.1.
class Listener
{
public:
    Listener()
    {
        uint16_t port = 0;
        EXPECT_TRUE(Ipc::ListenTcp("127.0.0.1", 0, m_socket, port).IsSuccess());
        m_port = port;
    }

    uint16_t Port() const { return m_port; }

    // The next connection, and where it came from.
    Ipc::SocketHandle Accept(sockaddr_storage& peer)
    {
        socklen_t size = sizeof peer;
        return Ipc::SocketHandle(accept4(m_socket.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    }

private:
    Ipc::SocketHandle m_socket;
    uint16_t m_port = 0;
};

std::string Port(const sockaddr_storage& peer)
{
    return std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port));
}

sockaddr_storage V6(const char* address, uint16_t port)
{
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    return storage;
}

TEST(PeerSource, APeerOnThisHostIsItsAddressAndTheAccountOfItsSocket)
{
    const std::string account = std::to_string(geteuid());
    for (const char* from : {"", "127.0.2.7"}) {
        SCOPED_TRACE(from);
        Listener listener;
        Ipc::SocketHandle client = IpcTesting::ConnectRaw(listener.Port(), from);
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
        const std::string address = *from ? from : "127.0.0.1";
        EXPECT_EQ(source.key, address + " uid " + account);
        EXPECT_EQ(source.text, address + ":" + Port(peer) + " (uid " + account + ")");
    }
}

TEST(PeerSource, TwoAccountsOfThisHostAreTwoSources)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account takes root";
    Listener listener;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Connects as the account 65534 and keeps the connection until the test is done.
        close(done[1]);
        char byte = 0;
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        Ipc::SocketHandle client = dropped ? IpcTesting::ConnectRaw(listener.Port()) : Ipc::SocketHandle();
        (void)read(done[0], &byte, 1);
        _exit(client.Get() >= 0 ? 0 : 1);
    }
    close(done[0]);
    sockaddr_storage peer{};
    Ipc::SocketHandle accepted = listener.Accept(peer);
    ASSERT_GE(accepted.Get(), 0);
    const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(source.key, "127.0.0.1 uid 65534");
    EXPECT_EQ(source.text, "127.0.0.1:" + Port(peer) + " (uid 65534)");
}

TEST(PeerSource, APeerWhoseSocketIsGoneIsItsAddressWithAnUnknownAccount)
{
    Listener listener;
    Ipc::SocketHandle client = IpcTesting::ConnectRaw(listener.Port());
    ASSERT_GE(client.Get(), 0);
    sockaddr_storage peer{};
    Ipc::SocketHandle accepted = listener.Accept(peer);
    ASSERT_GE(accepted.Get(), 0);
    // Reset at once: the peer's socket ends without lingering.
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    client.Reset();
    const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
    EXPECT_EQ(source.key, "127.0.0.1 uid ?");
    EXPECT_EQ(source.text, "127.0.0.1:" + Port(peer));
}

TEST(PeerSource, APeerBeyondThisHostIsItsAddressOrItsIpv6Network)
{
    struct Case
    {
        const char* peer;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "[2001:db8:1:2:3:4:5:6]:50000"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64", "[2001:db8:1:2:ffff::1]:50000"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64", "[2001:db8:1:3::1]:50000"},
        // An IPv4 peer of a listener on both kinds of addresses is its IPv4 address.
        {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.1:50000"},
    };
    // The peers are made up; the connection gives only the address it reached, which is none of theirs.
    Listener listener;
    Ipc::SocketHandle client = IpcTesting::ConnectRaw(listener.Port());
    sockaddr_storage real{};
    Ipc::SocketHandle accepted = listener.Accept(real);
    ASSERT_GE(accepted.Get(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), V6(c.peer, 50000));
        EXPECT_EQ(source.key, c.key);
        EXPECT_EQ(source.text, c.text);
    }
}

TEST(PeerSource, NoSocketOfThatPeerHasNoAccount)
{
    sockaddr_storage peer{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(1);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage local = peer;
    reinterpret_cast<sockaddr_in&>(local).sin_port = htons(2);
    EXPECT_FALSE(Ipc::LocalPeerAccount(peer, local).has_value());
    // Addresses of two kinds are no connection.
    EXPECT_FALSE(Ipc::LocalPeerAccount(peer, V6("::1", 2)).has_value());
}

} // namespace
