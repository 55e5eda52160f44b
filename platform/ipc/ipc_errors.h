// Error codes of the IPC stand-in (facility 0xAD) and the catalogue keys of
// their messages, with the makers of its errors: plain message errors
// (UTF-16 text record, catalogue text held by reference), errors that name a
// host and port as the parameters "host" and "port" (among them the login a
// service did not answer, whose text names them too), the error of a frame
// too large for its limit, whose text gives both sizes, the error of a
// login over the sessions one user may hold, whose text gives that number,
// the error of a host argument whose port is not one, whose text quotes the
// port and the argument, and the error of a host argument malformed
// otherwise, whose text quotes the argument and says what is wrong with it.
//
// Text from outside (a host argument, a host name) is put into the texts and
// parameters escaped: each byte outside printable ASCII, and the quote and
// the backslash, as "\xNN"; a long text is cut, "..." marking the cut.
//
// Threading: constant data; the makers may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/common/error.h"

namespace Ipc {

inline constexpr unsigned kConnectFailed = 0xAD0101;         // host lookup, socket or connect failed
inline constexpr unsigned kAuthenticationRefused = 0xAD0102; // the service refused user or password
inline constexpr unsigned kConnectionLost = 0xAD0103;        // the peer went away or the stream broke
inline constexpr unsigned kMalformedFrame = 0xAD0104;        // bad header, cut frame, bad handshake
inline constexpr unsigned kFrameTooLarge = 0xAD0105;         // payload over the limit of the reader
inline constexpr unsigned kCallCanceled = 0xAD0106;
inline constexpr unsigned kNotSupported = 0xAD0107;      // the service has no answer for the request
inline constexpr unsigned kHostLookupFailed = 0xAD0108;  // cause of kConnectFailed; text of getaddrinfo
inline constexpr unsigned kServiceBusy = 0xAD0109;       // the service refused the connection for load
inline constexpr unsigned kListenFailed = 0xAD010A;      // the server could not listen on its address and port
inline constexpr unsigned kSessionLimit = 0xAD010B;      // the user has as many sessions open as the service allows
inline constexpr unsigned kThreadStartFailed = 0xAD010C; // the server could not start a thread it needs
inline constexpr unsigned kBadPort = 0xAD010D;           // the port of a host argument is not one
inline constexpr unsigned kBadHostArgument = 0xAD010E;   // a host argument malformed other than in its port
inline constexpr unsigned kTlsFailed = 0xAD010F;         // a key, certificate or TLS session could not be made

inline constexpr unsigned kConnectFailedText = 662;         // "IPC: Failed to connect to the service host."
inline constexpr unsigned kAuthenticationRefusedText = 663; // "IPC: The service refused the user name or password."
inline constexpr unsigned kConnectionLostText = 664;        // "IPC: The connection to the service was lost."
inline constexpr unsigned kBadFrameText = 665;              // "IPC: The frame is malformed, cut short or larger ..."
inline constexpr unsigned kCallCanceledText = 666;          // "IPC: The call was canceled."
inline constexpr unsigned kNotSupportedText = 667;          // "IPC: The request is not supported by this service."
inline constexpr unsigned kServiceBusyText = 590;           // "IPC: The service is busy; try again later."
inline constexpr unsigned kListenFailedText = 591;          // "IPC: Failed to listen for connections."
inline constexpr unsigned kRequestTooLargeText = 592;       // "IPC: The request of {0} bytes is larger than ..."
inline constexpr unsigned kReplyTooLargeText = 593;         // "IPC: The reply of {0} bytes is larger than ..."
inline constexpr unsigned kFrameOverLimitText = 594;        // "IPC: A frame of {0} bytes is larger than ..."
inline constexpr unsigned kSessionLimitText = 595;          // "IPC: The user has as many sessions open as ..."
inline constexpr unsigned kLoginUnansweredText = 596;       // "IPC: The service at {0}:{1} did not answer ..."
inline constexpr unsigned kThreadStartFailedText = 599;     // "IPC: The server could not start a thread."
inline constexpr unsigned kTlsHandshakeFailedText = 560;    // "IPC: The TLS handshake with the service failed; ..."
inline constexpr unsigned kIdentityUnusableText = 561;      // "IPC: The service's key or certificate cannot be used."
inline constexpr unsigned kKnownKeyDiffersText = 562;       // "IPC: The service at {0}:{1} offers the key {2}, ..."
inline constexpr unsigned kPinnedKeyDiffersText = 563;      // "IPC: The service at {0}:{1} offers the key {2}, ..."
inline constexpr unsigned kAuthorityRefusedText = 564;      // "IPC: The certificate of the service at {0}:{1} ..."
inline constexpr unsigned kFirstContactText = 565;          // "trusting the service at {0}:{1} on first contact ..."
inline constexpr unsigned kKnownServicesLineText = 566;     // "IPC: The known services file {0}, line {1}: {2}. ..."
inline constexpr unsigned kKnownServicesFileText = 567;     // "IPC: The known services file {0} cannot be used: {1}."
inline constexpr unsigned kBadPinnedKeyText = 568;          // "IPC: The environment variable ... is not a fingerprint"
inline constexpr unsigned kBadPortText = 671;               // "IPC: The port \"{0}\" of \"{1}\" is not ..."
// The texts of kBadHostArgument, each quoting the argument as {0}.
inline constexpr unsigned kNoHostText = 598;           // "IPC: The host argument \"{0}\" names no host."
inline constexpr unsigned kUnclosedBracketText = 634;  // "... has a \"[\" that no \"]\" closes."
inline constexpr unsigned kAfterBracketText = 635;     // "... has something other than \":port\" after its \"]\"."
inline constexpr unsigned kMisplacedBracketText = 636; // "... has a \"[\" or \"]\" out of place: ..."
inline constexpr unsigned kNulInHostText = 637;        // "... holds a NUL byte in its host."

// A UTF-16 text error with the catalogue message `messageKey`, held by
// reference, and no cause.
Common::Error MakeIpcError(unsigned code, unsigned messageKey, Common::Location location) noexcept;

// The same, with the text parameters "host" (escaped, cut after
// kMaxShownHostBytes) and "port" (and "$module").
// The same with a text of its own (a formatted catalogue text).
Common::Error MakeIpcAddressTextError(unsigned code, const char16_t* text, const std::string& host, unsigned port,
                                      Common::Location location);
Common::Error MakeIpcAddressError(unsigned code, unsigned messageKey, const std::string& host, unsigned port,
                                  Common::Location location) noexcept;

// kConnectFailed for a service at `host` and `port` that took the connection
// but did not answer the Hello within `milliseconds`: the text names host,
// port and the seconds waited; "host" and "port" are parameters as above.
Common::Error MakeLoginUnansweredError(const std::string& host, unsigned port, int milliseconds,
                                       Common::Location location);

// kBadPort for the text `port` that a host `argument` gives as its port: the
// text (kBadPortText) quotes both, escaped, the port cut after
// kMaxShownPortBytes and the argument after kMaxShownArgumentBytes:
// IPC: The port "99999" of "127.0.0.1:99999" is not a number from 1 to 65535.
Common::Error MakeBadPortError(const std::string& port, const std::string& argument, Common::Location location);

// kBadHostArgument for the host `argument`, with the catalogue text
// `messageKey` (one of the five above) quoting the argument, escaped and cut
// after kMaxShownArgumentBytes:
// IPC: The host argument ":47806" names no host.
Common::Error MakeBadHostArgumentError(unsigned messageKey, const std::string& argument, Common::Location location);

// How much of an outside text an error shows, in bytes before escaping.
inline constexpr size_t kMaxShownHostBytes = 255;
inline constexpr size_t kMaxShownPortBytes = 32;
inline constexpr size_t kMaxShownArgumentBytes = 128;

// `text` escaped as above and cut after `maxBytes` bytes; "..." follows a cut.
std::string EscapeOutsideText(const std::string& text, size_t maxBytes);

// kFrameTooLarge whose text (`messageKey`, one of the three "too large"
// texts) gives the frame's `size` and the `limit` it broke.
Common::Error MakeFrameTooLargeError(unsigned messageKey, size_t size, size_t limit, Common::Location location);

// kSessionLimit whose text gives the `limit` of sessions one user may hold.
Common::Error MakeSessionLimitError(size_t limit, Common::Location location);

} // namespace Ipc
