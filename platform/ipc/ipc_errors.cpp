/*
 * Makes the IPC errors: plain catalogue errors, errors whose catalogue template is filled with
 * escaped and cut outside text, and errors of an address kind that carry "host" and "port" as text
 * parameters. AppendEscaped is the one escaping routine. EscapeOutsideText collects its pieces
 * into a std::string, while AddressError copies them into a stack buffer so that it allocates only
 * the record. The functions in kAddressErrorKind read such records through the AddressErrorRecord
 * layout, resolving its fields with ResolveTextReference.
 */
#include "platform/ipc/ipc_errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/text_conversion.h"

namespace Ipc {

namespace {

// Hands `text` to `append` escaped and cut after `maxBytes` bytes, piece by
// piece: a run of one byte, or "\xNN", or the "..." of a cut.
template <typename Append>
void AppendEscaped(const std::string& text, size_t maxBytes, Append append)
{
    // The limit counts bytes before escaping, so a cut never splits an escape: each shown byte
    // becomes a piece of one or four characters.
    const size_t shown = std::min(text.size(), maxBytes);
    for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The piece starts as the byte and a NUL. For an escaped byte, snprintf overwrites all
        // five chars with "\xNN" and its NUL; for example, 0x1B gives "\x1B".
        char piece[5] = {static_cast<char>(byte), 0};
        // The quote and the backslash are escaped as well, so the text placed between a message's
        // quotes holds neither.
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\')
            std::snprintf(piece, sizeof piece, "\\x%02X", byte);
        append(piece);
    }
    // "..." appears only when bytes were dropped; a text of exactly maxBytes bytes shows whole
    // with no mark.
    if (shown < text.size())
        append("...");
}

// Header of the address kind; the inline texts follow.
struct AddressErrorRecord
{
    Common::TextErrorRecord text;
    // Host and port are text references into the record, turned into pointers by
    // ResolveTextReference in AddressParameter.
    uint64_t host;
    uint64_t port;
};

// Every record passed to the kind's functions is built by AddressError with kAddressErrorKind, so
// it has this layout.
const AddressErrorRecord* AsAddressRecord(const Common::ErrorRecord* record)
{
    return reinterpret_cast<const AddressErrorRecord*>(record);
}

void FreeAddressRecord(Common::ErrorRecord* record)
{
    Common::Detail::FreeRecordBlock(record);
}

Common::ErrorRecord* CloneAddressRecord(const Common::ErrorRecord* record)
{
    // The clone copies the record's size in bytes in one piece: the header and the texts after it.
    return Common::Detail::CloneRecordBytes(record, record->size);
}

std::u16string AddressRecordText(const Common::ErrorRecord* record)
{
    auto text = static_cast<const char16_t*>(
        Common::Detail::ResolveTextReference(record, AsAddressRecord(record)->text.text));
    // A text that resolves to null gives an empty string.
    return text ? std::u16string(text) : std::u16string();
}

// This kind has no integer or wide-text parameters: any name gives 0 here and null in NoWideText.
uint64_t NoInteger(const Common::ErrorRecord*, const char*)
{
    return 0;
}

const char16_t* NoWideText(const Common::ErrorRecord*, const char*)
{
    return nullptr;
}

// Only "host" and "port" are read from the record; any other name goes to the module parameter
// lookup.
const char* AddressParameter(const Common::ErrorRecord* record, const char* name)
{
    const AddressErrorRecord* address = AsAddressRecord(record);
    if (std::strcmp(name, "host") == 0)
        return static_cast<const char*>(Common::Detail::ResolveTextReference(record, address->host));
    if (std::strcmp(name, "port") == 0)
        return static_cast<const char*>(Common::Detail::ResolveTextReference(record, address->port));
    return Common::Detail::GetModuleParameter(name);
}

const char* AddressNames(const Common::ErrorRecord*)
{
    // The list names what AddressParameter answers for.
    return "host,port,$module";
}

const Common::ErrorRecordKind kAddressErrorKind{FreeAddressRecord, CloneAddressRecord, AddressRecordText, NoInteger,
                                                AddressParameter,  NoWideText,         AddressNames};

// An error of the address kind with `text` (a catalogue text is held by reference, any other copied).
Common::Error AddressError(unsigned code, const char16_t* text, const std::string& host, unsigned port,
                           Common::Location location) noexcept
{
    // The assert fixes the layout: TextErrorRecord adds one 64-bit field to ErrorRecord, and host
    // and port add two more.
    static_assert(sizeof(AddressErrorRecord) == sizeof(Common::ErrorRecord) + 3 * sizeof(uint64_t));
    char portText[16];
    // The port written in decimal; for example, 4711 becomes "4711".
    std::snprintf(portText, sizeof portText, "%u", port);
    // Escaped on the stack: this maker allocates nothing but the record.
    char shownHost[kMaxShownHostBytes * 4 + sizeof "..."];
    // The buffer holds the worst case: each of the 255 shown bytes escaped to four characters,
    // plus "...", whose sizeof of 4 includes the NUL, for 1024 chars.
    size_t shownSize = 0;
    AppendEscaped(host, kMaxShownHostBytes, [&](const char* piece) {
        const size_t size = std::strlen(piece);
        std::memcpy(shownHost + shownSize, piece, size);
        shownSize += size;
    });
    // The NUL ends the host, which is handed on as a text of one-byte units.
    shownHost[shownSize] = 0;
    // Three texts: the message in two-byte units, and host and port in bytes.
    const Common::Detail::RecordText texts[] = {{text, sizeof(char16_t)}, {shownHost, 1}, {portText, 1}};
    return Common::Error(Common::Detail::BuildTextsRecord(code, &kAddressErrorKind, location, texts, 3));
}

// "30" for 30000, "0.25" for 250: whole seconds without a fraction, others with what they have.
std::string SecondsText(int milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%03d", milliseconds / 1000, milliseconds % 1000);
    std::string seconds(text);
    // Trailing zeros are erased, then a bare dot. For example, 30000 gives "30.000", then "30.",
    // then "30"; 250 gives "0.250", then "0.25"; 0 gives "0.000", then "0.", then "0".
    seconds.erase(seconds.find_last_not_of('0') + 1);
    if (seconds.back() == '.')
        seconds.pop_back();
    return seconds;
}

} // namespace

std::string EscapeOutsideText(const std::string& text, size_t maxBytes)
{
    std::string escaped;
    AppendEscaped(text, maxBytes, [&escaped](const char* piece) { escaped += piece; });
    return escaped;
}

Common::Error MakeIpcError(unsigned code, unsigned messageKey, Common::Location location) noexcept
{
    return Common::Error(code, Common::GetMessageText(messageKey), location);
}

Common::Error MakeIpcAddressTextError(unsigned code, const char16_t* text, const std::string& host, unsigned port,
                                      Common::Location location)
{
    return AddressError(code, text, host, port, location);
}

Common::Error MakeIpcAddressError(unsigned code, unsigned messageKey, const std::string& host, unsigned port,
                                  Common::Location location) noexcept
{
    return AddressError(code, Common::GetMessageText(messageKey), host, port, location);
}

Common::Error MakeLoginUnansweredError(const std::string& host, unsigned port, int milliseconds,
                                       Common::Location location)
{
    // An IPv6 address in brackets, as the host argument writes it before a port.
    const std::string escapedHost = EscapeOutsideText(host, kMaxShownHostBytes);
    // A host holding a colon is taken as an IPv6 address and bracketed: "::1" and 7 show as
    // "[::1]:7". Escaping never adds a colon, so testing the raw host gives the same result.
    const std::string shownHost = host.find(':') == std::string::npos ? escapedHost : "[" + escapedHost + "]";
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(kLoginUnansweredText),
                                                      {Common::FromUtf8(shownHost.c_str()),
                                                       Common::FromUtf8(std::to_string(port).c_str()),
                                                       Common::FromUtf8(SecondsText(milliseconds).c_str())});
    // The raw host is passed on and escaped again by AddressError for the "host" parameter, apart
    // from the text formatted here.
    return AddressError(kConnectFailed, text.c_str(), host, port, location);
}

Common::Error MakeBadPortError(const std::string& port, const std::string& argument, Common::Location location)
{
    // The port and the argument are escaped and cut separately, the port after 32 bytes and the
    // argument after 128.
    const std::u16string text = Common::FormatMessage(
        Common::GetMessageText(kBadPortText),
        {Common::FromUtf8(EscapeOutsideText(port, kMaxShownPortBytes).c_str()),
         Common::FromUtf8(EscapeOutsideText(argument, kMaxShownArgumentBytes).c_str())});
    return Common::Error(kBadPort, text.c_str(), location);
}

Common::Error MakeBadHostArgumentError(unsigned messageKey, const std::string& argument, Common::Location location)
{
    const std::u16string text = Common::FormatMessage(
        Common::GetMessageText(messageKey),
        {Common::FromUtf8(EscapeOutsideText(argument, kMaxShownArgumentBytes).c_str())});
    return Common::Error(kBadHostArgument, text.c_str(), location);
}

Common::Error MakeFrameTooLargeError(unsigned messageKey, size_t size, size_t limit, Common::Location location)
{
    const std::u16string text = Common::FormatMessage(
        Common::GetMessageText(messageKey),
        {Common::FromUtf8(std::to_string(size).c_str()), Common::FromUtf8(std::to_string(limit).c_str())});
    return Common::Error(kFrameTooLarge, text.c_str(), location);
}

Common::Error MakeSessionLimitError(size_t limit, Common::Location location)
{
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(kSessionLimitText),
                                                      {Common::FromUtf8(std::to_string(limit).c_str())});
    return Common::Error(kSessionLimit, text.c_str(), location);
}

} // namespace Ipc
