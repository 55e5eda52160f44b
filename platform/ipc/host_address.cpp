#include "platform/ipc/host_address.h"

#include <cerrno>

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

// EINVAL, raised at `line`.
Common::Error Malformed(uint32_t line)
{
    Common::Error error;
    error.AddPosixErrorAt(EINVAL, kSource.At("ReadHostArgument", line));
    return error;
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
            return Malformed(__LINE__);
        parsed.host = argument.substr(1, close - 1);
        if (close + 1 < argument.size()) {
            if (argument[close + 1] != ':')
                return Malformed(__LINE__);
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
        return Malformed(__LINE__);
    address = std::move(parsed);
    return Common::Success;
}

} // namespace Ipc
