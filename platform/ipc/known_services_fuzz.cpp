// Reads arbitrary bytes as a known services file and checks what a read
// promises: each service read has a host of printable bytes without blanks, a
// port from 1 to 65535, a fingerprint of the right form and a line within the
// text, in the order of the lines; or an error of kConnectFailed whose text is
// printable ASCII of a bounded length whatever the bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/service_trust.h"
#include "core/common/message_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Ipc::KnownService> services;
    const Common::Error error = Ipc::ReadKnownServices(text, "known_services", services);
    if (error.IsSuccess()) {
        size_t lines = 1;
        for (const char c : text)
            lines += c == '\n' ? 1 : 0;
        size_t previous = 0;
        for (const Ipc::KnownService& service : services) {
            if (service.host.empty() || service.host.size() > Ipc::kMaxShownHostBytes || service.port == 0 ||
                !Ipc::IsFingerprint(service.fingerprint) || service.line <= previous || service.line > lines)
                std::abort();
            for (const char c : service.host)
                if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                    std::abort();
            previous = service.line;
        }
        return 0;
    }
    const std::u16string shown = error.GetText();
    const size_t limit = std::u16string(Common::GetMessageText(Ipc::kKnownServicesLineText)).size() + 200;
    if (error.GetCode() != Ipc::kConnectFailed || shown.empty() || shown.size() > limit)
        std::abort();
    for (const char16_t unit : shown)
        if (unit < 0x20 || unit >= 0x7F)
            std::abort();
    return 0;
}
