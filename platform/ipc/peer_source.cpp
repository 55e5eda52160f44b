#include "platform/ipc/peer_source.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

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

// True when `peer` is this host: a loopback address, or the address its connection reached.
bool IsThisHost(const sockaddr_storage& peer, const sockaddr_storage& local)
{
    if (peer.ss_family == AF_INET)
        return (ntohl(V4(peer).s_addr) >> 24) == 127 ||
            (local.ss_family == AF_INET && V4(peer).s_addr == V4(local).s_addr);
    if (peer.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&V6(peer)) ||
            (local.ss_family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&V6(peer), &V6(local)));
    return false;
}

} // namespace

std::optional<uid_t> LocalPeerAccount(const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress)
{
    const sockaddr_storage peer = Unmapped(peerAddress);
    const sockaddr_storage local = Unmapped(localAddress);
    if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return std::nullopt;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A connected socket with an owner: not one in TIME_WAIT, which the
    // kernel reports as root's, nor a listener.
    message.request.idiag_states = ((1u << (TCP_CLOSING + 1)) - 1) & ~((1u << TCP_TIME_WAIT) | (1u << TCP_LISTEN) | 1u);
    // Seen from the peer's socket: its own end first.
    message.request.id.idiag_sport = PortOf(peer);
    message.request.id.idiag_dport = PortOf(local);
    const size_t size = peer.ss_family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    std::memcpy(message.request.id.idiag_src,
                peer.ss_family == AF_INET ? static_cast<const void*>(&V4(peer)) : &V6(peer), size);
    std::memcpy(message.request.id.idiag_dst,
                local.ss_family == AF_INET ? static_cast<const void*>(&V4(local)) : &V6(local), size);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    std::optional<uid_t> account;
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
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The very connection asked for, never a listener that shares the peer's port.
            if (found->id.idiag_sport == message.request.id.idiag_sport &&
                found->id.idiag_dport == message.request.id.idiag_dport &&
                std::memcmp(found->id.idiag_src, message.request.id.idiag_src, size) == 0 &&
                std::memcmp(found->id.idiag_dst, message.request.id.idiag_dst, size) == 0) {
                account = found->idiag_uid;
                break;
            }
        }
    }
    (void)Common::SafeClose(fd);
    return account;
}

static PeerSource DescribeSource(int fd, const sockaddr_storage& peerAddress)
{
    const sockaddr_storage peer = Unmapped(peerAddress);
    sockaddr_storage localAddress{};
    socklen_t localSize = sizeof localAddress;
    const bool localKnown = getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localSize) == 0;
    const sockaddr_storage local = Unmapped(localAddress);
    PeerSource source;
    const std::string port = std::to_string(ntohs(PortOf(peer)));
    if (peer.ss_family == AF_INET) {
        source.key = AddressText(AF_INET, &V4(peer));
        source.text = source.key + ":" + port;
    } else if (peer.ss_family == AF_INET6) {
        source.key = AddressText(AF_INET6, &V6(peer));
        source.text = "[" + source.key + "]:" + port;
    } else {
        source.key = source.text = "?";
        return source;
    }
    if (!localKnown || !IsThisHost(peer, local)) {
        if (peer.ss_family == AF_INET6) {
            in6_addr network = V6(peer);
            std::memset(&network.s6_addr[8], 0, 8);
            source.key = AddressText(AF_INET6, &network) + "/64";
        }
        return source;
    }
    const std::optional<uid_t> account = LocalPeerAccount(peer, local);
    if (account) {
        source.key += " uid " + std::to_string(*account);
        source.text += " (uid " + std::to_string(*account) + ")";
    } else {
        source.key += " uid ?";
    }
    return source;
}

PeerSource DescribePeer(int fd, const sockaddr_storage& peerAddress)
{
    PeerSource source = DescribeSource(fd, peerAddress);
    source.network = source.key;
    return source;
}

} // namespace Ipc
