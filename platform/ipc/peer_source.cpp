#include "platform/ipc/peer_source.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/common/immortal.h"
#include "core/common/mutex.h"
#include "core/common/safe_close.h"

namespace Ipc {

namespace {

// How long the kernel's answer about a socket is waited for; it comes at once.
constexpr int kDiagnosticsWaitMilliseconds = 100;

// `address` with an IPv4-mapped IPv6 address as the IPv4 address itself.
sockaddr_storage Unmapped(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET6)
        return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return address;
    sockaddr_storage unmapped{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(unmapped);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    return unmapped;
}

const in_addr& V4(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr;
}

const in6_addr& V6(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
}

uint16_t PortOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

std::string AddressText(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    (void)inet_ntop(family, address, text, sizeof text);
    return text;
}

// The addresses of this host's interfaces, read again once a second.
class HostAddresses
{
public:
    // True when `address` (IPv4 or IPv6, not mapped) is one of them.
    bool Holds(const sockaddr_storage& address)
    {
        Common::LockGuard guard(m_lock);
        const auto now = std::chrono::steady_clock::now();
        if (!m_read || now - m_readAt >= kRefresh) {
            Read();
            m_read = true;
            m_readAt = now;
        }
        if (address.ss_family == AF_INET)
            return std::any_of(m_v4.begin(), m_v4.end(),
                               [&](const in_addr& own) { return own.s_addr == V4(address).s_addr; });
        return std::any_of(m_v6.begin(), m_v6.end(),
                           [&](const in6_addr& own) { return IN6_ARE_ADDR_EQUAL(&own, &V6(address)); });
    }

private:
    static constexpr std::chrono::seconds kRefresh{1};

    void Read() COMMON_REQUIRES(m_lock)
    {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return; // the addresses read before stay
        m_v4.clear();
        m_v6.clear();
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr)
                continue;
            if (entry->ifa_addr->sa_family == AF_INET)
                m_v4.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
            else if (entry->ifa_addr->sa_family == AF_INET6)
                m_v6.push_back(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        }
        freeifaddrs(list);
    }

    Common::Mutex m_lock;
    bool m_read COMMON_GUARDED_BY(m_lock) = false;
    std::chrono::steady_clock::time_point m_readAt COMMON_GUARDED_BY(m_lock);
    std::vector<in_addr> m_v4 COMMON_GUARDED_BY(m_lock);
    std::vector<in6_addr> m_v6 COMMON_GUARDED_BY(m_lock);
};

HostAddresses& TheHostAddresses()
{
    static Common::Immortal<HostAddresses> addresses{std::in_place}; // used by servers' threads up to the exit
    return *addresses;
}

// True when `peer` (not mapped) is this host: a loopback address, the address
// its connection reached, or an address of one of the host's interfaces.
bool IsThisHost(const sockaddr_storage& peer, const sockaddr_storage& local)
{
    if (peer.ss_family == AF_INET) {
        if ((ntohl(V4(peer).s_addr) >> 24) == 127 ||
            (local.ss_family == AF_INET && V4(peer).s_addr == V4(local).s_addr))
            return true;
    } else if (peer.ss_family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&V6(peer)) ||
            (local.ss_family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&V6(peer), &V6(local))))
            return true;
    } else {
        return false;
    }
    return TheHostAddresses().Holds(peer);
}

// `address` (not mapped) as the 16 bytes of an IPv6 address: IPv4 mapped.
in6_addr AsV6(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
        return V6(address);
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &V4(address), 4);
    return mapped;
}

// True when the address of a diagnostics message (`bytes` of a socket of
// `family`) is `address` (not mapped).
bool SameAddress(uint8_t family, const uint32_t* bytes, const sockaddr_storage& address)
{
    if (family == AF_INET)
        return address.ss_family == AF_INET && std::memcmp(bytes, &V4(address), 4) == 0;
    const in6_addr wide = AsV6(address);
    return family == AF_INET6 && std::memcmp(bytes, &wide, sizeof wide) == 0;
}

// The states of a socket still connected, or closing while still its owner's.
bool IsConnectedState(uint8_t state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false; // TIME_WAIT, closed, listening, a request not yet accepted
    }
}

// What the kernel tells of the TCP socket at `peer` connected to `local`
// (neither mapped), asked as a socket of `family`: the message, or none.
std::optional<inet_diag_msg> AskKernel(int family, const sockaddr_storage& peer, const sockaddr_storage& local)
{
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The kernel does not apply the states to the lookup of one connection; the answer's state is checked.
    message.request.idiag_states = ~0u;
    // Seen from the peer's socket: its own end first.
    message.request.id.idiag_sport = PortOf(peer);
    message.request.id.idiag_dport = PortOf(local);
    if (family == AF_INET) {
        std::memcpy(message.request.id.idiag_src, &V4(peer), sizeof(in_addr));
        std::memcpy(message.request.id.idiag_dst, &V4(local), sizeof(in_addr));
    } else {
        const in6_addr src = AsV6(peer);
        const in6_addr dst = AsV6(local);
        std::memcpy(message.request.id.idiag_src, &src, sizeof src);
        std::memcpy(message.request.id.idiag_dst, &dst, sizeof dst);
    }
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    std::optional<inet_diag_msg> found;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    pollfd wait{fd, POLLIN, 0};
    alignas(nlmsghdr) unsigned char answer[8192];
    ssize_t got = -1;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message) &&
        poll(&wait, 1, kDiagnosticsWaitMilliseconds) == 1)
        got = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (got > 0) {
        size_t left = static_cast<size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break; // an error (no such socket) or the end
            inet_diag_msg reply{};
            std::memcpy(&reply, NLMSG_DATA(header), sizeof reply);
            // The very connection asked for, never a listener that shares the peer's port.
            if (reply.id.idiag_sport == message.request.id.idiag_sport &&
                reply.id.idiag_dport == message.request.id.idiag_dport &&
                SameAddress(reply.idiag_family, reply.id.idiag_src, peer) &&
                SameAddress(reply.idiag_family, reply.id.idiag_dst, local)) {
                found = reply;
                break;
            }
        }
    }
    (void)Common::SafeClose(fd);
    return found;
}

std::string V4Network(in_addr address, int bits)
{
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    address.s_addr = htonl(ntohl(address.s_addr) & mask);
    return AddressText(AF_INET, &address) + "/" + std::to_string(bits);
}

std::string V6Network(in6_addr address, int bytes)
{
    std::memset(&address.s6_addr[bytes], 0, sizeof address.s6_addr - static_cast<size_t>(bytes));
    return AddressText(AF_INET6, &address) + "/" + std::to_string(bytes * 8);
}

} // namespace

std::optional<uid_t> LocalPeerAccount(const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress)
{
    const sockaddr_storage peer = Unmapped(peerAddress);
    const sockaddr_storage local = Unmapped(localAddress);
    if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return std::nullopt;
    // An IPv4 connection's peer may hold a socket of either kind: an IPv6 one
    // that connected to an IPv4-mapped address.
    std::optional<inet_diag_msg> found = AskKernel(peer.ss_family, peer, local);
    if (!found && peer.ss_family == AF_INET)
        found = AskKernel(AF_INET6, peer, local);
    // An orphan (closed before the look) and a socket in TIME_WAIT read as
    // root's, with no inode: they have no owner.
    if (!found || found->idiag_inode == 0 || !IsConnectedState(found->idiag_state))
        return std::nullopt;
    return found->idiag_uid;
}

PeerSource DescribePeer(int fd, const sockaddr_storage& peerAddress)
{
    const sockaddr_storage peer = Unmapped(peerAddress);
    sockaddr_storage localAddress{};
    socklen_t localSize = sizeof localAddress;
    const bool localKnown = getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localSize) == 0;
    const sockaddr_storage local = Unmapped(localAddress);
    PeerSource source;
    const std::string port = std::to_string(ntohs(PortOf(peer)));
    if (peer.ss_family == AF_INET) {
        source.text = AddressText(AF_INET, &V4(peer)) + ":" + port;
    } else if (peer.ss_family == AF_INET6) {
        source.text = "[" + AddressText(AF_INET6, &V6(peer)) + "]:" + port;
    } else {
        source.allocation = source.network = source.key = source.text = "?";
        return source;
    }
    if (IsThisHost(peer, localKnown ? local : sockaddr_storage{})) {
        const std::optional<uid_t> account = localKnown ? LocalPeerAccount(peer, local) : std::nullopt;
        const std::string uid = account ? std::to_string(*account) : std::string("?");
        source.allocation = source.network = source.key = "this host uid " + uid;
        source.text += " (uid " + uid + ")";
        source.thisHost = true;
        return source;
    }
    if (peer.ss_family == AF_INET) {
        source.key = AddressText(AF_INET, &V4(peer));
        source.network = V4Network(V4(peer), 24);
        source.allocation = V4Network(V4(peer), 16);
    } else if (IN6_IS_ADDR_LINKLOCAL(&V6(peer))) {
        // Only its link tells one such peer from another.
        const std::string scope = "%" + std::to_string(reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id);
        source.key = AddressText(AF_INET6, &V6(peer)) + scope;
        source.allocation = source.network = V6Network(V6(peer), 8) + scope;
    } else {
        source.key = V6Network(V6(peer), 8);
        source.network = V6Network(V6(peer), 6);
        source.allocation = V6Network(V6(peer), 4);
    }
    return source;
}

} // namespace Ipc
