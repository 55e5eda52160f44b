// Where a connection comes from, as the server tells its sources apart: the
// peer's address, and for a peer on this very host (a loopback address, or
// the address the connection reached) also the local account that owns the
// peer's socket, as the kernel's socket diagnostics report it. So two
// accounts of the service's host are two sources, however they reach it (a
// client through an SSH tunnel comes from 127.0.0.1), and so are two
// loopback addresses. An IPv6 peer beyond this host is known by its /64
// network, as one host commonly holds a whole one; an IPv4-mapped address is
// the IPv4 address. A peer on this host whose account cannot be found (its
// socket gone already, a system without socket diagnostics) is its address
// with an unknown account, a source of its own.
//
// Threading: reentrant; each lookup opens a netlink socket of its own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace Ipc {

struct PeerSource
{
    // The network the source belongs to.
    std::string network;
    // The source, a key compared as bytes: "192.0.2.1", "2001:db8:1:2::/64",
    // "127.0.0.1 uid 0", "::1 uid ?".
    std::string key;
    // The peer as the reports name it: "192.0.2.1:50000",
    // "[2001:db8::1]:50000", "127.0.0.1:50000 (uid 0)".
    std::string text;
};

// The source of the connection `fd`, accepted from `peer`.
PeerSource DescribePeer(int fd, const sockaddr_storage& peer);

// The account that owns the TCP socket at `peer` connected to `local`, both
// addresses of this host's network namespace; none when the kernel knows no
// such socket or cannot be asked.
std::optional<uid_t> LocalPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local);

} // namespace Ipc
