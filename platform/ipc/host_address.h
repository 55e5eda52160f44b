// The host argument of the remote road: "host", "host:port", "[v6-address]"
// or "[v6-address]:port". A bare IPv6 address ("::1") has more than one colon
// and is taken whole, with the default port.
//
// The argument comes from the command line and may hold any bytes; where an
// error quotes it, its text is escaped and cut (MakeBadPortError and
// MakeBadHostArgumentError of ipc_errors.h).
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace Ipc {

// The port of a service process when the host argument names none.
inline constexpr uint16_t kDefaultServicePort = 47806;

struct HostAddress
{
    std::string host;
    uint16_t port = kDefaultServicePort;
};

// Splits `argument` into `address` (left as it was on failure). A port given
// must be a decimal number from 1 to 65535, its digits alone (leading zeros
// allowed; no sign, blank or other byte): any other gives kBadPort, whose
// text quotes the port and the argument; a bad port is named before a bad
// host. Any other malformed argument gives kBadHostArgument, whose text
// quotes the argument and says what is wrong: a "[" that no "]" closes
// (kUnclosedBracketText), text after the "]" other than ":port"
// (kAfterBracketText), an empty host (kNoHostText), a "[" or "]" anywhere but
// around an IPv6 address at the start (kMisplacedBracketText), or a NUL byte
// in the host, which the lookup would cut (kNulInHostText).
Common::Error ReadHostArgument(const std::string& argument, HostAddress& address);

} // namespace Ipc
