// The identity the service proves itself with in every TLS handshake
// (Ipc::ServiceIdentity): its key and certificate files.
//
// A site's own pair is named by kServiceKeyVariable and
// kServiceCertificateVariable (both or neither); it is never made or changed
// here. Without them the pair lies beside the store, kKeyFileName and
// kCertificateFileName in the store's folder (made 0700 like the store's),
// and is made at the first start: a new P-256 key and a self-signed
// certificate, each written to a new file of mode 0600 (never through a
// link, never over a file), the certificate first so that a key file
// always has its certificate. Later starts read them.
//
// The key file is judged as the users file is: a regular file of this user
// (service/file_trust.h), mode 0600, one name only; the certificate a
// regular file of this user that group and others cannot change. Anything
// else is refused with an error naming the file and what to do, and the
// service does not start. Each file is read whole, at most
// Ipc::kMaxIdentityFileBytes.
//
// Threading: pure functions over the file system.
#pragma once

#include <memory>
#include <string>

#include "core/common/error.h"
#include "platform/ipc/tls.h"

namespace Service {

inline constexpr const char* kServiceKeyVariable = "OBJPATCHER_SERVICE_KEY";
inline constexpr const char* kServiceCertificateVariable = "OBJPATCHER_SERVICE_CERTIFICATE";
inline constexpr const char* kKeyFileName = "service-key.pem";
inline constexpr const char* kCertificateFileName = "service-certificate.pem";

struct IdentityFiles
{
    std::string key;
    std::string certificate;
    bool site = false; // named by the variables: never made here
};

// Where the identity of the service serving `storePath` lies, by the variables
// `keyVariable` and `certificateVariable` (their values; null: unset).
Common::Error LocateIdentity(const std::string& storePath, const char* keyVariable, const char* certificateVariable,
                             IdentityFiles& files);

// Reads the identity of `files`, making it first when both files of the
// store's folder are missing (`made` tells).
Common::Error LoadOrMakeIdentity(const IdentityFiles& files, std::shared_ptr<const Ipc::ServiceIdentity>& identity,
                                 bool& made);

} // namespace Service
