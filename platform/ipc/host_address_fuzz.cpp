// Reads arbitrary bytes as a host argument and checks what a read promises: a
// host that is not empty and holds neither a bracket nor a NUL, and a port
// from 1 to 65535, the default one when the argument gives none; or an error
// that is kBadPort or kBadHostArgument, whose text is printable ASCII of a
// bounded length whatever the bytes, and that leaves the address as it was.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/message_catalogue.h"
#include "platform/ipc/host_address.h"
#include "platform/ipc/ipc_errors.h"

namespace {

// The longest text a bad port can have: the template with both quoted texts
// at their longest (four characters for each byte shown, and the cut's "...").
size_t LongestBadPortText()
{
    const size_t templateSize = std::u16string(Common::GetMessageText(Ipc::kBadPortText)).size();
    return templateSize + (Ipc::kMaxShownPortBytes + Ipc::kMaxShownArgumentBytes) * 4 + 2 * 3;
}

// The same for a malformed argument, the longest of its texts quoting it.
size_t LongestBadHostText()
{
    size_t templateSize = 0;
    for (unsigned key : {Ipc::kNoHostText, Ipc::kUnclosedBracketText, Ipc::kAfterBracketText,
                         Ipc::kMisplacedBracketText, Ipc::kNulInHostText})
        templateSize = std::max(templateSize, std::u16string(Common::GetMessageText(key)).size());
    return templateSize + Ipc::kMaxShownArgumentBytes * 4 + 3;
}

// An error text that is not empty, printable ASCII only, and at most `limit` long.
bool IsShownSafely(const std::u16string& text, size_t limit)
{
    if (text.empty() || text.size() > limit)
        return false;
    for (const char16_t unit : text)
        if (unit < 0x20 || unit >= 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string argument(reinterpret_cast<const char*>(data), size);
    Ipc::HostAddress address{"untouched", 1};
    const Common::Error error = Ipc::ReadHostArgument(argument, address);
    if (error.IsSuccess()) {
        // The host is the argument's start, or what its first bracket holds.
        const bool bracketed = argument[0] == '[';
        const size_t hostStart = bracketed ? 1 : 0;
        if (address.host.empty() || address.port == 0 ||
            address.host.find_first_of(std::string("[]\0", 3)) != std::string::npos ||
            argument.compare(hostStart, address.host.size(), address.host) != 0)
            std::abort();
        // Without a ":port" after the host (or after its bracket) the port is the default one; with
        // one, the port is the value of its digits.
        const size_t hostEnd = hostStart + address.host.size() + (bracketed ? 1 : 0);
        if (argument.size() == hostEnd) {
            if (address.port != Ipc::kDefaultServicePort)
                std::abort();
            return 0;
        }
        const std::string port = argument.substr(hostEnd + 1);
        if (argument[hostEnd] != ':' || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
            std::strtoul(port.c_str(), nullptr, 10) != address.port)
            std::abort();
        return 0;
    }
    if (address.host != "untouched" || address.port != 1)
        std::abort();
    if (error.GetCode() == Ipc::kBadPort) {
        if (!IsShownSafely(error.GetText(), LongestBadPortText()))
            std::abort();
        return 0;
    }
    if (error.GetCode() != Ipc::kBadHostArgument || !IsShownSafely(error.GetText(), LongestBadHostText()))
        std::abort();
    return 0;
}
