// Where a connection comes from, as the server tells its sources apart, by
// what the peer cannot choose.
//
// - A peer on this very host — any address of 127.0.0.0/8, ::1, the address
//   the connection reached, any address of the host's interfaces, and each
//   of them IPv4-mapped over an IPv6 socket — is the local account that owns
//   the peer's socket, as the kernel's socket diagnostics report it, whatever
//   address of the host it chose: key and network "this host uid 1000". Two
//   accounts are two sources; one account over 20,000 loopback addresses is
//   one. A client through an SSH tunnel is the tunnel's account.
// - A peer on this host whose socket has no owner the kernel can tell — closed
//   before the look (an orphan), in TIME_WAIT or another state past the
//   connection, gone, or not found (a system without socket diagnostics) —
//   is no one's: "this host uid ?", one source of its own, never root's nor
//   any other account's.
// - A peer beyond this host is known by what its network gives it: an IPv4
//   address is the source ("192.0.2.1"), its /24 the network
//   ("192.0.2.0/24") and its /16 the allocation ("192.0.0.0/16"); an IPv6
//   peer's /64 is the source ("2001:db8:1:2::/64"), as one host commonly
//   holds a whole one, its /48 the network ("2001:db8:1::/48") and its /32
//   the allocation ("2001:db8::/32"), as one provider's customers commonly
//   share one. A link-local IPv6 peer is its address with the scope
//   ("fe80::1%2"), in the network and allocation of its link
//   ("fe80::/64%2"). An IPv4-mapped address is the IPv4 address. An account
//   of this host is its own network and allocation.
//
// The host's interface addresses are read at most once a second.
//
// Threading: reentrant; each lookup opens a netlink socket of its own, and the
// interface addresses are shared under a lock.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace Ipc {

struct PeerSource
{
    // The allocation the network belongs to, compared as bytes:
    // "192.0.0.0/16", "2001:db8::/32", "this host uid 0".
    std::string allocation;
    // The network the source belongs to, compared as bytes: "192.0.2.0/24",
    // "2001:db8:1::/48", "this host uid 0", "this host uid ?".
    std::string network;
    // The source, compared as bytes: "192.0.2.1", "2001:db8:1:2::/64",
    // "this host uid 0", "this host uid ?".
    std::string key;
    // The peer as the reports name it: "192.0.2.1:50000",
    // "[2001:db8::1]:50000", "127.0.0.1:50000 (uid 0)", "[::1]:50000 (uid ?)".
    std::string text;
    // An account of this host, known or not: no peer elsewhere can be one.
    bool thisHost = false;
};

// The source of the connection `fd`, accepted from `peer`.
PeerSource DescribePeer(int fd, const sockaddr_storage& peer);

// The account that owns the connected TCP socket at `peer` connected to
// `local`, both addresses of this host's network namespace (IPv4, IPv6 or
// IPv4-mapped; the peer's socket of either kind); none when the kernel knows
// no such socket, the socket has no owner any more (orphaned, TIME_WAIT), or
// the kernel cannot be asked.
std::optional<uid_t> LocalPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local);

} // namespace Ipc
