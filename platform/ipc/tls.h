// The socket road's TLS layer: every remote connection speaks TLS 1.3 (no
// older version, no cleartext, no session resumption) from its first byte,
// and the frames of frame.h travel inside it unchanged.
//
// ServiceIdentity is what a service proves itself with: a private key and the
// certificate that carries its public key (made here, P-256 and self-signed,
// or a site's own, signed by its authority). Its fingerprint, "SHA256:" and the
// unpadded Base64 of the SHA-256 of the public key (its DER
// SubjectPublicKeyInfo), names the key whatever certificate carries it.
//
// TlsStream is one TLS session over a non-blocking stream socket: the
// server's side steps through its handshake without ever waiting (the gate
// runs many at once), and both sides read and write with deadlines, waiting
// on the socket (poll) only outside the stream's lock. A deadline that
// passes gives kConnectionLost (cause ETIMEDOUT), as a socket's does; a
// record that fails its check (changed on the way, cut, replayed) ends the
// stream with kConnectionLost whose cause names the TLS failure.
//
// Threading: an identity is immutable once made; use it from any thread.
// One TlsStream may be read by one thread while others write to it (the
// client's reader and its callers): every call into the TLS library is made
// under the stream's lock. Closing the socket's descriptor (shutdown) from
// another thread wakes a waiting read or write, which then fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "platform/ipc/bytes.h"
#include "platform/ipc/clock.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace Ipc {

// The most bytes a PEM file of a key or certificate chain may hold.
inline constexpr size_t kMaxIdentityFileBytes = 64 * 1024;

class ServiceIdentity
{
public:
    // A new P-256 key and a self-signed certificate for it (valid 100 years,
    // named `commonName`).
    static Common::Error Generate(const std::string& commonName, std::shared_ptr<const ServiceIdentity>& identity);
    // A key and its certificate chain (leaf first) from PEM text; the key must
    // belong to the leaf certificate. `keyName` and `certificateName` name the
    // texts in the errors (their files).
    static Common::Error FromPem(const std::string& keyPem, const std::string& certificatePem,
                                 const std::string& keyName, const std::string& certificateName,
                                 std::shared_ptr<const ServiceIdentity>& identity);
    // The identity of servers whose options name none: made at its first use,
    // one for the process (a test may set its own first).
    static std::shared_ptr<const ServiceIdentity> ProcessDefault();
    static void SetProcessDefault(std::shared_ptr<const ServiceIdentity> identity);

    ~ServiceIdentity();
    ServiceIdentity(const ServiceIdentity&) = delete;
    ServiceIdentity& operator=(const ServiceIdentity&) = delete;

    // The key and the certificate as PEM text, as FromPem reads them.
    const std::string& KeyPem() const { return m_keyPem; }
    const std::string& CertificatePem() const { return m_certificatePem; }
    const std::string& Fingerprint() const { return m_fingerprint; }
    // The server context: TLS 1.3 only, this key and chain, no tickets.
    SSL_CTX* ServerContext() const { return m_context; }

private:
    ServiceIdentity() = default;
    static Common::Error Make(const std::string& keyPem, const std::string& certificatePem, const std::string& keyName,
                              const std::string& certificateName, std::shared_ptr<const ServiceIdentity>& identity);

    SSL_CTX* m_context = nullptr;
    std::string m_keyPem;
    std::string m_certificatePem;
    std::string m_fingerprint;
};

// "SHA256:<unpadded Base64>" of the public key of `certificate`; empty when it has none.
std::string FingerprintOf(X509* certificate);
// True when `text` has the form of a fingerprint (FingerprintOf's).
bool IsFingerprint(const std::string& text);

// What a client learned of the service's certificate in its handshake.
struct PeerCertificate
{
    std::string fingerprint;
    // With an authority's file given: whether the chain leads to it and names
    // the host; the reason when not (the TLS library's text).
    bool verified = false;
    std::string verifyProblem;
};

class TlsStream
{
public:
    enum class Step
    {
        Done,      // the operation completed (for a read: `got` bytes, 0 when the peer ended the stream)
        WantRead,  // nothing more until the socket is readable
        WantWrite, // nothing more until the socket is writable
        Failed,    // the stream is broken (or its handshake failed): close it
    };

    // The server's side of a new connection on the non-blocking `fd`.
    static std::unique_ptr<TlsStream> ForServer(const ServiceIdentity& identity, int fd);
    // The client's side: makes the handshake on `fd` (made non-blocking here)
    // by `deadline` and reports the service's certificate. `caFile` (PEM) given:
    // the chain is checked against it and must name `host`. Failures are
    // kConnectFailed naming host and port, with the TLS library's reason.
    static Common::Error Connect(int fd, const std::string& host, uint16_t port, const std::string& caFile,
                                 Clock::time_point deadline, std::unique_ptr<TlsStream>& stream, PeerCertificate& peer);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    int Socket() const { return m_fd; }
    // Keeps its record buffers between records (a session's stream; the gate's let them go).
    void KeepBuffers() COMMON_EXCLUDES(m_lock);
    bool Established() const { return m_established; }

    // Non-blocking steps. Accept: one step of the server's handshake.
    Step Accept() COMMON_EXCLUDES(m_lock);
    // For a server's stream about to be let go: Done when its handshake has
    // ended, after one more Accept step when ours went out whole (our
    // Finished sent) and only the peer's Finished is awaited, so that a peer
    // whose Finished is in the socket, and whose handshake ended with ours,
    // may still be answered. WantRead: only the peer's Finished is awaited,
    // and it has not come whole yet. Failed: at any earlier point (it takes
    // no step: a connection let go costs no handshake work), or the stream
    // broke.
    Step FinishAccept() COMMON_EXCLUDES(m_lock);
    Step ReadSome(void* into, size_t size, size_t& got) COMMON_EXCLUDES(m_lock);
    Step WriteSome(const void* from, size_t size) COMMON_EXCLUDES(m_lock);

    // Reads at least one byte (got 0: the stream ended) by `deadline`.
    Common::Error Read(void* into, size_t size, size_t& got, Clock::time_point deadline) COMMON_EXCLUDES(m_lock);
    // Writes all of `parts` by `deadline`.
    Common::Error Write(ByteView first, ByteView second, Clock::time_point deadline) COMMON_EXCLUDES(m_lock);

private:
    TlsStream(SSL* ssl, int fd) : m_ssl(ssl), m_fd(fd) {}
    Step Outcome(int result) COMMON_REQUIRES(m_lock);
    // The TLS library's error of the last step that failed (a reader's and a writer's steps may fail at once).
    unsigned long Failure() COMMON_EXCLUDES(m_lock);

    Common::NonRecursiveMutex m_lock;
    SSL* m_ssl;
    int m_fd;
    bool m_established = false;
    unsigned long m_failure COMMON_GUARDED_BY(m_lock) = 0; // the TLS library's error of the step that failed
};

} // namespace Ipc
