// Where connections come from, over real sockets of this host and addresses made up.

#include "platform/ipc/peer_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/transport_test_support.h"

namespace {

// The account the forked client switches to in the root-only tests; the expected keys spell it as
// "this host uid 65534", so the two must change together.
constexpr uid_t kOtherAccount = 65534;

sockaddr_storage Address(const std::string& text, uint16_t port = 0, uint32_t scope = 0)
{
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_scope_id = scope;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    }
    return storage;
}

// The length that bind and connect take for the family; every family but AF_INET is given the IPv6
// size.
socklen_t SizeOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// In host order, so it can be put straight into the expected report text, which prints the port
// that way.
uint16_t PortOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// A listener on an ephemeral port of `address` ("::" takes IPv4 peers too, as IPv4-mapped addresses).
class Listener
{
public:
    // Port 0 lets ListenTcp choose an ephemeral port and report it through `port`; when listening
    // fails the test records an error and Port stays 0.
    explicit Listener(const std::string& address = "127.0.0.1")
    {
        uint16_t port = 0;
        EXPECT_TRUE(Ipc::ListenTcp(address, 0, m_socket, port).IsSuccess()) << address;
        m_port = port;
    }

    uint16_t Port() const { return m_port; }

    // The next connection, and where it came from.
    Ipc::SocketHandle Accept(sockaddr_storage& peer)
    {
        socklen_t size = sizeof peer;
        // accept4 returns a negative descriptor on failure, which callers catch with ASSERT_GE on
        // Get.
        return Ipc::SocketHandle(accept4(m_socket.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    }

private:
    Ipc::SocketHandle m_socket;
    uint16_t m_port = 0;
};

// A connection from a socket of `family` bound to `from` (any address when empty) to `to`:`port`.
Ipc::SocketHandle Connect(int family, const std::string& from, const std::string& to, uint16_t port)
{
    // A failed socket call is returned as it is; after a failed bind or connect a default handle
    // is returned in its place, and callers check Get against 0.
    Ipc::SocketHandle socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return socket;
    if (!from.empty()) {
        const sockaddr_storage local = Address(from);
        if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), SizeOf(local)) != 0)
            return Ipc::SocketHandle();
    }
    const sockaddr_storage service = Address(to, port);
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&service), SizeOf(service)) != 0)
        return Ipc::SocketHandle();
    return socket;
}

// A client of 127.0.0.1:`port` from `from` in a child process of the account
// `uid`: it connects and sends a byte, then either closes its socket and ends
// at once, or keeps the connection until Finish.
class ClientOfAccount
{
public:
    ClientOfAccount(uid_t uid, uint16_t port, const std::string& from, bool closeAtOnce)
    {
        // The pipe tells the child when to end: it blocks reading done[0] until the parent closes
        // done[1], so the connection stays open and owned by `uid` until Finish.
        int done[2];
        if (pipe2(done, O_CLOEXEC) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            close(done[1]);
            // setgroups and setgid must come before setuid, because once the process is no longer
            // root it cannot change its groups; if any step fails the child does not connect and
            // exits 1.
            const bool dropped = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
            Ipc::SocketHandle client = dropped ? Connect(AF_INET, from, "127.0.0.1", port) : Ipc::SocketHandle();
            const char byte = 'x';
            const bool sent = client.Get() >= 0 && send(client.Get(), &byte, 1, MSG_NOSIGNAL) == 1;
            char end = 0;
            // read returns 0 once every write end is closed; the child closed its own copy at the
            // start, so only the parent's Finish releases it.
            if (!closeAtOnce)
                (void)read(done[0], &end, 1);
            // _exit skips the atexit handlers and static destructors the child inherited from the
            // test process; status 0 only when the connection and its byte went through.
            _exit(sent ? 0 : 1);
        }
        close(done[0]);
        m_done = done[1];
        // With closeAtOnce the constructor waits for the child's exit, so on return the child's
        // socket is closed and ownerless while the connection still waits in the listener's queue.
        if (closeAtOnce)
            (void)Finish();
    }

    // Closes the pipe and reaps the child even when an assertion ends the test early, so no child
    // is left blocked on its read.
    ~ClientOfAccount() { (void)Finish(); }

    // Ends the child; true when it connected and sent its byte.
    bool Finish()
    {
        // The write end is closed before waitpid; waiting first would leave a child that keeps its
        // connection blocked on the pipe for good.
        if (m_done >= 0)
            close(m_done);
        m_done = -1;
        // m_child is -1 after a failed fork or an earlier Finish, so later calls just repeat the
        // stored result.
        if (m_child <= 0)
            return m_succeeded;
        int status = 0;
        m_succeeded = waitpid(m_child, &status, 0) == m_child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_child = -1;
        return m_succeeded;
    }

private:
    pid_t m_child = -1;
    int m_done = -1;
    bool m_succeeded = false;
};

// The addresses of this host's interfaces but loopback, link-local ones and
// those of the far networks of tests, which other test processes make and
// remove while this one runs (the server learns of a new address within a
// second, and one removed cannot be bound).
std::vector<std::string> InterfaceAddresses()
{
    // Loopback interfaces are skipped by flag and link-local IPv6 addresses by prefix, the latter
    // because Address builds them with scope 0, which such an address cannot be bound with.
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
            std::string_view(entry->ifa_name).starts_with(IpcTesting::FarNetwork::kInterfacePrefix))
            continue;
        // `text` stays empty for other families and for link-local IPv6, so the test below drops
        // them.
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        else if (entry->ifa_addr->sa_family == AF_INET6 &&
                 !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr))
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        if (*text)
            found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

std::string Account(uid_t uid)
{
    return std::to_string(uid);
}

TEST(PeerSource, OneAccountOfThisHostIsOneSourceWhicheverLoopbackAddressItComesFrom)
{
    const std::string account = Account(geteuid());
    for (const char* from : {"", "127.0.2.7", "127.1.2.3", "127.255.255.254"}) {
        SCOPED_TRACE(from);
        Listener listener;
        Ipc::SocketHandle client = Connect(AF_INET, from, "127.0.0.1", listener.Port());
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
        const std::string address = *from ? from : "127.0.0.1";
        EXPECT_EQ(source.key, "this host uid " + account);
        EXPECT_EQ(source.network, "this host uid " + account);
        EXPECT_EQ(source.allocation, source.network);
        EXPECT_TRUE(source.thisHost);
        // The report still names the address the peer chose.
        EXPECT_EQ(source.text, address + ":" + std::to_string(PortOf(peer)) + " (uid " + account + ")");
    }
}

TEST(PeerSource, AnotherAccountOfThisHostIsAnotherSourceWhicheverLoopbackAddressItComesFrom)
{
    // Only root can setuid the child to another account.
    if (geteuid() != 0)
        GTEST_SKIP() << "another account takes root";
    for (const char* from : {"", "127.1.2.3"}) {
        SCOPED_TRACE(from);
        Listener listener;
        ClientOfAccount client(kOtherAccount, listener.Port(), from, false);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        // Described before Finish, while the child still holds its connection, so the kernel
        // reports an established socket owned by that account; Finish then ends and reaps the
        // child.
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
        EXPECT_TRUE(client.Finish());
        const std::string address = *from ? from : "127.0.0.1";
        EXPECT_EQ(source.key, "this host uid 65534");
        EXPECT_EQ(source.network, "this host uid 65534");
        EXPECT_EQ(source.allocation, source.network);
        EXPECT_TRUE(source.thisHost);
        EXPECT_EQ(source.text, address + ":" + std::to_string(PortOf(peer)) + " (uid 65534)");
    }
}

TEST(PeerSource, AClientThatClosedBeforeTheAcceptIsNoAccountsNotRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account takes root";
    // The child sent its byte and closed before the accept: its socket lingers without an owner.
    Listener listener;
    ClientOfAccount client(kOtherAccount, listener.Port(), "127.0.3.9", true);
    // The constructor already waited for the child; this only returns whether it connected and
    // sent its byte.
    ASSERT_TRUE(client.Finish());
    sockaddr_storage peer{};
    Ipc::SocketHandle accepted = listener.Accept(peer);
    ASSERT_GE(accepted.Get(), 0);
    // The kernel reports the orphaned socket with no inode, so LocalPeerAccount gives none and the
    // key is "this host uid ?", not root's uid 0.
    const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
    EXPECT_EQ(source.key, "this host uid ?");
    EXPECT_EQ(source.network, "this host uid ?");
    EXPECT_EQ(source.allocation, source.network);
    EXPECT_TRUE(source.thisHost);
    EXPECT_EQ(source.text, "127.0.3.9:" + std::to_string(PortOf(peer)) + " (uid ?)");
}

// The TCP state of the socket `fd`.
int StateOf(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    // -1 when the option cannot be read, which never equals TCP_CLOSE, so the loop below then runs
    // to its deadline.
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
}

TEST(PeerSource, APeerSocketInTimeWaitOrGoneHasNoAccount)
{
    enum class End
    {
        TimeWait, // closed first, then the service's end closed: the peer's socket waits out its time
        Reset,    // reset at once: the peer's socket is gone
    };
    for (const End end : {End::TimeWait, End::Reset}) {
        SCOPED_TRACE(end == End::TimeWait ? "TIME_WAIT" : "reset");
        Listener listener;
        Ipc::SocketHandle client = Connect(AF_INET, "", "127.0.0.1", listener.Port());
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        ASSERT_EQ(getsockname(accepted.Get(), reinterpret_cast<sockaddr*>(&local), &localSize), 0);
        if (end == End::Reset) {
            // A linger of on with zero seconds makes close send a reset and discard the socket at
            // once, leaving the kernel no socket of the peer to report.
            const linger abort{1, 0};
            ASSERT_EQ(setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            client.Reset();
            const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
            EXPECT_EQ(source.key, "this host uid ?");
            EXPECT_EQ(source.text, "127.0.0.1:" + std::to_string(PortOf(peer)) + " (uid ?)");
        } else {
            client.Reset();
            char byte = 0;
            // recv returning 0 means the client's end arrived; the shutdown then sends the
            // service's end, which the client's socket acknowledges before it enters TIME_WAIT.
            ASSERT_EQ(recv(accepted.Get(), &byte, 1, 0), 0); // the peer's end came
            ASSERT_EQ(shutdown(accepted.Get(), SHUT_WR), 0);
            // Once the peer acknowledged the service's end, its socket is in TIME_WAIT.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The service's socket reaching TCP_CLOSE shows the peer acknowledged; yielding for up
            // to 10 seconds keeps a slow host from failing the test.
            while (StateOf(accepted.Get()) != TCP_CLOSE && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ASSERT_EQ(StateOf(accepted.Get()), TCP_CLOSE);
        }
        // Both cases use the local address from getsockname: in TIME_WAIT the kernel may still
        // report a socket, but its state is not a connected one; after the reset it reports none.
        EXPECT_FALSE(Ipc::LocalPeerAccount(peer, local).has_value());
    }
}

TEST(PeerSource, APeerOverAnIpv6ListenerIsTheAccountOfItsSocketWhateverKindOfSocketItHolds)
{
    struct Case
    {
        const char* name;
        int family;
        const char* to;
        const char* text; // before the port
    };
    // A listener on "::" sees IPv4 peers as IPv4-mapped. In the second case the peer holds an IPv4
    // socket, found by the first lookup once unmapped; in the third it holds an IPv6 socket, found
    // only by LocalPeerAccount's second lookup as AF_INET6.
    const Case cases[] = {
        {"IPv6 loopback", AF_INET6, "::1", "[::1]"},
        {"an IPv4 socket, seen IPv4-mapped", AF_INET, "127.0.0.1", "127.0.0.1"},
        {"an IPv6 socket to an IPv4-mapped address", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
    };
    const std::string account = Account(geteuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener("::");
        Ipc::SocketHandle client = Connect(c.family, "", c.to, listener.Port());
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
        EXPECT_EQ(source.key, "this host uid " + account);
        EXPECT_EQ(source.network, "this host uid " + account);
        EXPECT_EQ(source.allocation, source.network);
        EXPECT_EQ(source.text, std::string(c.text) + ":" + std::to_string(PortOf(peer)) + " (uid " + account + ")");
    }
}

TEST(PeerSource, APeerFromAnInterfaceAddressOfThisHostIsTheAccountOfItsSocket)
{
    const std::vector<std::string> addresses = InterfaceAddresses();
    if (addresses.empty())
        GTEST_SKIP() << "this host has no address but loopback and link-local ones";
    const std::string account = Account(geteuid());
    for (const std::string& from : addresses) {
        SCOPED_TRACE(from);
        // The service listens on loopback; the peer comes from another address of the host.
        const bool v6 = from.find(':') != std::string::npos;
        // The service listens on loopback, so the peer's address is neither loopback nor the
        // address reached; only the interface list of DescribePeer marks it as this host.
        Listener listener(v6 ? "::1" : "127.0.0.1");
        Ipc::SocketHandle client = Connect(v6 ? AF_INET6 : AF_INET, from, v6 ? "::1" : "127.0.0.1", listener.Port());
        ASSERT_GE(client.Get(), 0);
        sockaddr_storage peer{};
        Ipc::SocketHandle accepted = listener.Accept(peer);
        ASSERT_GE(accepted.Get(), 0);
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), peer);
        EXPECT_EQ(source.key, "this host uid " + account);
        EXPECT_EQ(source.network, "this host uid " + account);
        EXPECT_EQ(source.allocation, source.network);
    }
}

TEST(PeerSource, APeerBeyondThisHostIsItsAddressOrIpv6SixtyFourInANetworkAndAnAllocationOfItsPrefix)
{
    struct Case
    {
        const char* peer;
        uint32_t scope;
        const char* key;
        const char* network;
        const char* allocation;
        const char* text;
    };
    const Case cases[] = {
        {"198.51.100.7", 0, "198.51.100.7", "198.51.100.0/24", "198.51.0.0/16", "198.51.100.7:50000"},
        {"198.51.100.255", 0, "198.51.100.255", "198.51.100.0/24", "198.51.0.0/16", "198.51.100.255:50000"},
        {"203.0.113.1", 0, "203.0.113.1", "203.0.113.0/24", "203.0.0.0/16", "203.0.113.1:50000"},
        // An IPv4 peer of a listener on both kinds of addresses is its IPv4 address.
        {"::ffff:198.51.100.7", 0, "198.51.100.7", "198.51.100.0/24", "198.51.0.0/16", "198.51.100.7:50000"},
        {"2001:db8:1:2:3:4:5:6", 0, "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32",
         "[2001:db8:1:2:3:4:5:6]:50000"},
        {"2001:db8:1:2:ffff::1", 0, "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32",
         "[2001:db8:1:2:ffff::1]:50000"},
        {"2001:db8:1:3::1", 0, "2001:db8:1:3::/64", "2001:db8:1::/48", "2001:db8::/32", "[2001:db8:1:3::1]:50000"},
        {"2001:db8:2:ffff::1", 0, "2001:db8:2:ffff::/64", "2001:db8:2::/48", "2001:db8::/32",
         "[2001:db8:2:ffff::1]:50000"},
        // A link-local peer: only its link tells it from another one of that address.
        {"fe80::1:2", 2, "fe80::1:2%2", "fe80::/64%2", "fe80::/64%2", "[fe80::1:2]:50000"},
        {"fe80::1:2", 3, "fe80::1:2%3", "fe80::/64%3", "fe80::/64%3", "[fe80::1:2]:50000"},
    };
    // The peers are made up; the connection gives only the address it reached, which is none of theirs.
    Listener listener;
    Ipc::SocketHandle client = Connect(AF_INET, "", "127.0.0.1", listener.Port());
    sockaddr_storage real{};
    Ipc::SocketHandle accepted = listener.Accept(real);
    ASSERT_GE(accepted.Get(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer + std::string("%") + std::to_string(c.scope));
        const Ipc::PeerSource source = Ipc::DescribePeer(accepted.Get(), Address(c.peer, 50000, c.scope));
        EXPECT_EQ(source.key, c.key);
        EXPECT_EQ(source.network, c.network);
        EXPECT_EQ(source.allocation, c.allocation);
        EXPECT_EQ(source.text, c.text);
    }
}

TEST(PeerSource, NoSocketOfThatPeerHasNoAccount)
{
    // A peer at port 1 connected to port 2 is not expected to exist, so the kernel has nothing to
    // report; the mixed IPv4 and IPv6 pair is turned down before the kernel is asked, as the
    // families differ after unmapping.
    EXPECT_FALSE(Ipc::LocalPeerAccount(Address("127.0.0.1", 1), Address("127.0.0.1", 2)).has_value());
    // Addresses of two kinds are no connection.
    EXPECT_FALSE(Ipc::LocalPeerAccount(Address("127.0.0.1", 1), Address("::1", 2)).has_value());
}

} // namespace
