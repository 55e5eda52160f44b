#include "platform/ipc/host_address.h"

#include "platform/ipc/ipc_errors.h"

namespace Ipc {

namespace {

constexpr Common::SourceFile kSource("platform/ipc/host_address");

// Digits only, any number of them, with a value from 1 to 65535.
bool ParsePort(const std::string& text, uint16_t& port)
{
    if (text.empty())
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// kBadHostArgument with the text `messageKey`, raised at `line`.
Common::Error Malformed(unsigned messageKey, const std::string& argument, uint32_t line)
{
    return MakeBadHostArgumentError(messageKey, argument, kSource.At("ReadHostArgument", line));
}

} // namespace

Common::Error ReadHostArgument(const std::string& argument, HostAddress& address)
{
    HostAddress parsed;
    std::string portText;
    bool hasPort = false;
    if (!argument.empty() && argument[0] == '[') {
        const size_t close = argument.find(']');
        if (close == std::string::npos)
            return Malformed(kUnclosedBracketText, argument, __LINE__);
        parsed.host = argument.substr(1, close - 1);
        if (close + 1 < argument.size()) {
            if (argument[close + 1] != ':')
                return Malformed(kAfterBracketText, argument, __LINE__);
            portText = argument.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t colon = argument.find(':');
        if (colon != std::string::npos && argument.find(':', colon + 1) == std::string::npos) {
            parsed.host = argument.substr(0, colon);
            portText = argument.substr(colon + 1);
            hasPort = true;
        } else {
            parsed.host = argument;
        }
    }
    if (hasPort && !ParsePort(portText, parsed.port))
        return MakeBadPortError(portText, argument, kSource.At("ReadHostArgument", __LINE__));
    if (parsed.host.empty())
        return Malformed(kNoHostText, argument, __LINE__);
    // No host name or address holds a bracket; a second "[" inside the brackets, or one that does not open
    // the argument, or a "]" that closes none, is a typing error the lookup would only report as a name
    // not found.
    if (parsed.host.find_first_of("[]") != std::string::npos)
        return Malformed(kMisplacedBracketText, argument, __LINE__);
    // The lookup reads the host up to its first NUL: it would reach another host than the argument names.
    if (parsed.host.find('\0') != std::string::npos)
        return Malformed(kNulInHostText, argument, __LINE__);
    address = std::move(parsed);
    return Common::Success;
}

} // namespace Ipc
