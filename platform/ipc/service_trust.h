// Which service key the tool trusts before its Hello (and the password in it)
// leaves: the client's side of the TLS road (tls.h).
//
// In this order:
// 1. a pinned fingerprint (kPinnedKeyVariable): the key must be that one;
// 2. an authority's file (kAuthorityFileVariable, PEM): the certificate must
//    be signed by it and name the host the tool was given;
// 3. else the known services file (kKnownServicesVariable, default
//    $XDG_CONFIG_HOME/objpatcher/known_services, else
//    ~/.config/objpatcher/known_services): a key remembered for the host
//    and port must be the one offered; a host and port met for the first time
//    is trusted, remembered (the file and its folder made only for this
//    user), and said once on standard error. A line added by hand pins a
//    key before the first contact.
// Each refusal is kConnectFailed naming host and port (parameters "host" and
// "port"), with a text that gives the key offered, the key expected and
// where it is kept (the variable, or the file and its line), and what to do.
//
// The known services file is read as outside bytes: at most
// kMaxKnownServicesBytes, lines of at most kMaxKnownServiceLine bytes, each
// "HOST PORT SHA256:KEY" (blank lines and lines starting with '#' skipped);
// any other line is refused naming the file and the line. The host is kept
// as the tool's host argument names it (a name, or an address; IPv6 without
// brackets), compared byte for byte.
//
// Threading: reentrant; the file is read and added to under an exclusive
// lock (flock), so tools run at once do not lose each other's lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "platform/ipc/tls.h"

namespace Ipc {

inline constexpr const char* kPinnedKeyVariable = "OBJPATCHER_SERVICE_FINGERPRINT";
inline constexpr const char* kAuthorityFileVariable = "OBJPATCHER_CA_FILE";
inline constexpr const char* kKnownServicesVariable = "OBJPATCHER_KNOWN_SERVICES";
inline constexpr size_t kMaxKnownServicesBytes = 1 << 20;
inline constexpr size_t kMaxKnownServiceLine = 1024;

struct TrustSettings
{
    std::string pinned;            // a fingerprint; empty: none
    std::string authorityFile;     // empty: none
    std::string knownServicesFile; // empty: no home known, nothing remembered
    // Reads the variables above (and XDG_CONFIG_HOME, HOME); a pinned value
    // that is no fingerprint is refused (kConnectFailed, kBadPinnedKeyText).
    static Common::Error FromEnvironment(TrustSettings& settings);
};

struct KnownService
{
    std::string host;
    uint16_t port = 0;
    std::string fingerprint;
    size_t line = 0; // its line in the file, from 1
};

// Reads the text of a known services file named `path` (for the errors).
Common::Error ReadKnownServices(const std::string& text, const std::string& path, std::vector<KnownService>& services);

// Judges the key `peer` offered by the service at `host` and `port` by
// `settings`, remembering it at a first contact.
Common::Error JudgeServiceKey(const TrustSettings& settings, const std::string& host, uint16_t port,
                              const PeerCertificate& peer);

} // namespace Ipc
