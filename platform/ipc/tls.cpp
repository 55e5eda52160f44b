#include "platform/ipc/tls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/common/message_catalogue.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/socket_io.h"

namespace Ipc {

namespace {

// The TLS library is set up once, before any other use, without its exit
// handler: a process may end while threads of its own still read or write a
// session (a transport's reader not yet joined), and the library's handler
// would tear its locks and per-thread state down under them. Every entry
// that starts the library's work asks for it first: an initializer of
// another file (a test's key made before main) may come before this file's.
bool LibraryReady()
{
    static const bool ready = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    return ready;
}

[[maybe_unused]] const bool g_libraryReady = LibraryReady();

constexpr Common::SourceFile kSource("platform/ipc/tls");

// The TLS library's reason for the last failure of this thread, emptying its queue.
std::string TakeTlsReason(unsigned long known = 0)
{
    unsigned long code = known;
    for (unsigned long next = ERR_get_error(); next != 0; next = ERR_get_error())
        code = code == 0 ? next : code;
    if (code == 0)
        return "unknown TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

Common::Error TlsCause(const std::string& reason, const char* function, uint32_t line)
{
    return Common::Error(kConnectionLost, reason.c_str(), kSource.At(function, line));
}

Common::Error IdentityError(const std::string& what, const char* function, uint32_t line)
{
    Common::Error error(kTlsFailed, Common::GetMessageText(kIdentityUnusableText), kSource.At(function, line));
    error.AddCause(Common::Error(kTlsFailed, (what + ": " + TakeTlsReason()).c_str(), kSource.At(function, line)));
    return error;
}

// TLS 1.3 only, and no session resumption: no ticket is issued or taken. A
// stream that ends without TLS's closing alert ends as a socket's does: the
// frames carry their own lengths, so a frame cut short is still found so.
// AES-128-GCM with SHA-256 comes first: the strength of the P-256 and X25519
// keys beside it, and a key schedule that hashes with SHA-256, which the
// processor computes in its own instructions where SHA-384 has none; the two
// other suites of TLS 1.3 stay for a peer that prefers them.
bool RestrictContext(SSL_CTX* context)
{
    // The plaintext of a record (a Hello's password) is wiped from the library's buffers once delivered.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CLEANSE_PLAINTEXT);
    // A read takes whatever the socket holds, up to the buffer's size: the records of a flight (or a frame
    // of many records) come in one call, not in two per record. Nothing waits on the socket while whole
    // records lie in the library's buffer: every wait follows a step that asked the socket for more.
    SSL_CTX_set_read_ahead(context, 1);
    return SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 && SSL_CTX_set_num_tickets(context, 0) == 1 &&
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF) >= 0 &&
        SSL_CTX_set_ciphersuites(context,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
        SSL_CTX_set1_groups_list(context, "X25519:P-256") == 1;
}

std::string Base64Unpadded(const unsigned char* bytes, size_t size)
{
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<size_t>(std::max(written, 0)));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// A BIO over a socket that never raises SIGPIPE (send with MSG_NOSIGNAL): a
// peer gone while a record is written is an error of that stream only.
int SocketWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t sent = send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size),
                                  MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int SocketRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t got = recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), 0);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long SocketControl(BIO* bio, int command, long number, void* pointer)
{
    switch (command) {
    case BIO_C_SET_FD:
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
        BIO_set_init(bio, 1);
        (void)number;
        return 1;
    case BIO_C_GET_FD:
        if (pointer)
            *static_cast<int*>(pointer) = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

const BIO_METHOD* NoSignalSocketMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                        "socket without SIGPIPE");
        if (made) {
            BIO_meth_set_write(made, SocketWrite);
            BIO_meth_set_read(made, SocketRead);
            BIO_meth_set_ctrl(made, SocketControl);
        }
        return made;
    }();
    return method;
}

// Gives `ssl` the socket `fd` through a BIO of NoSignalSocketMethod; false when none could be made.
bool UseSocket(SSL* ssl, int fd)
{
    const BIO_METHOD* method = NoSignalSocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return false;
    int descriptor = fd;
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &descriptor);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// The client's context without an authority's file, made once for the process (a context's settings
// are read, never changed, by the sessions made from it, on any thread); null when it cannot be made.
SSL_CTX* SharedClientContext()
{
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made && !RestrictContext(made)) {
            SSL_CTX_free(made);
            made = nullptr;
        }
        if (made)
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        ERR_clear_error();
        return made;
    }();
    return context;
}

std::shared_ptr<const ServiceIdentity>& ProcessIdentity()
{
    static std::shared_ptr<const ServiceIdentity> identity;
    return identity;
}

Common::NonRecursiveMutex& ProcessIdentityLock()
{
    static Common::NonRecursiveMutex lock;
    return lock;
}

} // namespace

std::string FingerprintOf(X509* certificate)
{
    // The SubjectPublicKeyInfo as the certificate carries it, the same bytes as the key's own DER: written
    // from the certificate's structure, without looking up an encoder for the key (the first such look-up
    // of a process costs milliseconds).
    X509_PUBKEY* key = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    if (!key)
        return {};
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(key, &der);
    if (size <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const bool hashed = EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return hashed ? "SHA256:" + Base64Unpadded(digest, digestSize) : std::string();
}

bool IsFingerprint(const std::string& text)
{
    constexpr std::string_view kPrefix = "SHA256:";
    if (text.size() != kPrefix.size() + 43 || !text.starts_with(kPrefix))
        return false;
    return std::all_of(text.begin() + kPrefix.size(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

ServiceIdentity::~ServiceIdentity()
{
    SSL_CTX_free(m_context);
    OPENSSL_cleanse(m_keyPem.data(), m_keyPem.size());
}

Common::Error ServiceIdentity::Make(const std::string& keyPem, const std::string& certificatePem,
                                    const std::string& keyName, const std::string& certificateName,
                                    std::shared_ptr<const ServiceIdentity>& identity)
{
    (void)LibraryReady();
    ERR_clear_error();
    if (keyPem.size() > kMaxIdentityFileBytes || certificatePem.size() > kMaxIdentityFileBytes)
        return IdentityError(keyPem.size() > kMaxIdentityFileBytes ? keyName : certificateName, "Make", __LINE__);
    std::shared_ptr<ServiceIdentity> made(new ServiceIdentity());
    made->m_keyPem = keyPem;
    made->m_certificatePem = certificatePem;
    made->m_context = SSL_CTX_new(TLS_server_method());
    if (!made->m_context || !RestrictContext(made->m_context))
        return IdentityError("TLS context", "Make", __LINE__);
    // The chain sent is the one given here (the leaf, then the rest of its file), as it is: no handshake
    // looks for more of it in a certificate store, a chain's verification per connection.
    SSL_CTX_set_mode(made->m_context, SSL_MODE_NO_AUTO_CHAIN);
    // The suite is the service's choice, in the order above, whatever order a client offers them in.
    SSL_CTX_set_options(made->m_context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    BIO* certificates = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* leaf = certificates ? PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr) : nullptr;
    bool loaded = leaf && SSL_CTX_use_certificate(made->m_context, leaf) == 1;
    made->m_fingerprint = FingerprintOf(leaf);
    X509_free(leaf);
    while (loaded) { // the rest of the chain, leaf first
        X509* more = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr);
        if (!more) {
            ERR_clear_error(); // the end of the text
            break;
        }
        loaded = SSL_CTX_add0_chain_cert(made->m_context, more) == 1;
        if (!loaded)
            X509_free(more);
    }
    BIO_free(certificates);
    if (!loaded || made->m_fingerprint.empty())
        return IdentityError(certificateName, "Make", __LINE__);
    BIO* keyText = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = keyText ? PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyText);
    loaded = key && SSL_CTX_use_PrivateKey(made->m_context, key) == 1;
    EVP_PKEY_free(key);
    if (!loaded)
        return IdentityError(keyName, "Make", __LINE__);
    if (SSL_CTX_check_private_key(made->m_context) != 1)
        return IdentityError(keyName + " (not the key of " + certificateName + ")", "Make", __LINE__);
    identity = std::move(made);
    return Common::Success;
}

Common::Error ServiceIdentity::FromPem(const std::string& keyPem, const std::string& certificatePem,
                                       const std::string& keyName, const std::string& certificateName,
                                       std::shared_ptr<const ServiceIdentity>& identity)
{
    return Make(keyPem, certificatePem, keyName, certificateName, identity);
}

Common::Error ServiceIdentity::Generate(const std::string& commonName, std::shared_ptr<const ServiceIdentity>& identity)
{
    (void)LibraryReady();
    ERR_clear_error();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    unsigned char serialBytes[16];
    bool made = key && certificate && name && serial && RAND_bytes(serialBytes, sizeof serialBytes) == 1;
    if (made) {
        serialBytes[0] &= 0x7F; // positive
        BIGNUM* number = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
        made = number && BN_to_ASN1_INTEGER(number, serial) && X509_set_version(certificate, 2) == 1 &&
            X509_set_serialNumber(certificate, serial) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_subject_name(certificate, name) == 1 && X509_set_issuer_name(certificate, name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600) &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), long{100} * 365 * 24 * 3600) &&
            X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0;
        BN_free(number);
    }
    std::string keyPem;
    std::string certificatePem;
    if (made) {
        BIO* keyOut = BIO_new(BIO_s_secmem());
        BIO* certificateOut = BIO_new(BIO_s_mem());
        made = keyOut && certificateOut &&
            PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_bio_X509(certificateOut, certificate) == 1;
        char* data = nullptr;
        if (made) {
            long size = BIO_get_mem_data(keyOut, &data);
            keyPem.assign(data, static_cast<size_t>(size));
            size = BIO_get_mem_data(certificateOut, &data);
            certificatePem.assign(data, static_cast<size_t>(size));
        }
        BIO_free(keyOut);
        BIO_free(certificateOut);
    }
    ASN1_INTEGER_free(serial);
    X509_NAME_free(name);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!made)
        return IdentityError("a new key", "Generate", __LINE__);
    Common::Error error = Make(keyPem, certificatePem, "the new key", "the new certificate", identity);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    return error;
}

std::shared_ptr<const ServiceIdentity> ServiceIdentity::ProcessDefault()
{
    Common::LockGuard guard(ProcessIdentityLock());
    if (!ProcessIdentity())
        (void)Generate("objpatcher-service", ProcessIdentity()); // empty on failure: its servers do not start
    return ProcessIdentity();
}

void ServiceIdentity::SetProcessDefault(std::shared_ptr<const ServiceIdentity> identity)
{
    Common::LockGuard guard(ProcessIdentityLock());
    ProcessIdentity() = std::move(identity);
}

TlsStream::~TlsStream()
{
    SSL_free(m_ssl);
}

std::unique_ptr<TlsStream> TlsStream::ForServer(const ServiceIdentity& identity, int fd)
{
    SSL* ssl = SSL_new(identity.ServerContext());
    if (!ssl)
        return nullptr;
    if (!UseSocket(ssl, fd)) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    // Its buffers are let go between records: thousands of connections wait at the gate.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // No plaintext of ours passes before the handshake ends, so a buffer let go during the handshake is not
    // wiped whole (18 KB a time, three times a handshake); Accept wipes them from its end on.
    SSL_clear_options(ssl, SSL_OP_CLEANSE_PLAINTEXT);
    return std::unique_ptr<TlsStream>(new TlsStream(ssl, fd));
}

TlsStream::Step TlsStream::Outcome(int result)
{
    if (result > 0)
        return Step::Done;
    const int kind = SSL_get_error(m_ssl, result);
    if (kind == SSL_ERROR_WANT_READ)
        return Step::WantRead;
    if (kind == SSL_ERROR_WANT_WRITE)
        return Step::WantWrite;
    m_failure = ERR_peek_last_error();
    if (m_failure == 0 && kind == SSL_ERROR_SYSCALL)
        m_failure = ERR_PACK(ERR_LIB_SYS, 0, errno == 0 ? ECONNRESET : errno);
    ERR_clear_error();
    return Step::Failed;
}

unsigned long TlsStream::Failure()
{
    Common::LockGuard guard(m_lock);
    return m_failure;
}

void TlsStream::KeepBuffers()
{
    Common::LockGuard guard(m_lock);
    SSL_clear_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::Step TlsStream::Accept()
{
    Common::LockGuard guard(m_lock);
    ERR_clear_error();
    const Step step = Outcome(SSL_do_handshake(m_ssl));
    m_established = step == Step::Done;
    if (m_established) // before the first record of the peer's data is opened (its Hello, with the password)
        SSL_set_options(m_ssl, SSL_OP_CLEANSE_PLAINTEXT);
    return step;
}

TlsStream::Step TlsStream::FinishAccept()
{
    if (m_established)
        return Step::Done;
    {
        Common::LockGuard guard(m_lock);
        // Our Finished made (not a HelloRetryRequest, after which the same state awaits a new ClientHello),
        // and the state that follows its flight's last byte written: only the peer's Finished is awaited.
        unsigned char finished[EVP_MAX_MD_SIZE];
        if (SSL_get_finished(m_ssl, finished, sizeof finished) == 0 || SSL_get_state(m_ssl) != TLS_ST_EARLY_DATA)
            return Step::Failed;
    }
    const Step step = Accept();
    return step == Step::WantWrite ? Step::Failed : step;
}

TlsStream::Step TlsStream::ReadSome(void* into, size_t size, size_t& got)
{
    Common::LockGuard guard(m_lock);
    ERR_clear_error();
    errno = 0;
    got = 0;
    const int result = SSL_read_ex(m_ssl, into, size, &got);
    if (result == 1)
        return Step::Done;
    const int kind = SSL_get_error(m_ssl, 0);
    // The peer ended the stream, in order or without TLS's closing alert (the frames find a cut one).
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        ERR_clear_error();
        got = 0;
        return Step::Done;
    }
    return Outcome(0);
}

TlsStream::Step TlsStream::WriteSome(const void* from, size_t size)
{
    Common::LockGuard guard(m_lock);
    ERR_clear_error();
    size_t written = 0;
    return SSL_write_ex(m_ssl, from, size, &written) == 1 ? Step::Done : Outcome(0);
}

Common::Error TlsStream::Read(void* into, size_t size, size_t& got, Clock::time_point deadline)
{
    for (;;) {
        const Step step = ReadSome(into, size, got);
        if (step == Step::Done)
            return Common::Success;
        if (step == Step::Failed) {
            Common::Error error = MakeIpcError(kConnectionLost, kConnectionLostText, kSource.At("Read", __LINE__));
            error.AddCause(TlsCause(TakeTlsReason(Failure()), "Read", __LINE__));
            return error;
        }
        const int waited = WaitUntil(m_fd, step == Step::WantRead ? POLLIN : POLLOUT, deadline);
        if (waited != 0) {
            Common::Error error = MakeIpcError(kConnectionLost, kConnectionLostText, kSource.At("Read", __LINE__));
            error.AddPosixError(waited);
            return error;
        }
    }
}

Common::Error TlsStream::Write(ByteView first, ByteView second, Clock::time_point deadline)
{
    // A small frame goes as one record; a large payload after its header.
    Bytes joined;
    if (!second.empty() && first.size() + second.size() <= 16384) {
        joined.reserve(first.size() + second.size());
        joined.insert(joined.end(), first.begin(), first.end());
        joined.insert(joined.end(), second.begin(), second.end());
        first = joined;
        second = {};
    }
    for (ByteView part : {first, second}) {
        if (part.empty())
            continue;
        for (;;) {
            const Step step = WriteSome(part.data(), part.size());
            if (step == Step::Done)
                break;
            if (step == Step::Failed) {
                Common::Error error = MakeIpcError(kConnectionLost, kConnectionLostText, kSource.At("Write", __LINE__));
                error.AddCause(TlsCause(TakeTlsReason(Failure()), "Write", __LINE__));
                return error;
            }
            const int waited = WaitUntil(m_fd, step == Step::WantRead ? POLLIN : POLLOUT, deadline);
            if (waited != 0) {
                Common::Error error = MakeIpcError(kConnectionLost, kConnectionLostText, kSource.At("Write", __LINE__));
                error.AddPosixError(waited);
                return error;
            }
        }
    }
    OPENSSL_cleanse(joined.data(), joined.size());
    return Common::Success;
}

Common::Error TlsStream::Connect(int fd, const std::string& host, uint16_t port, const std::string& caFile,
                                 Clock::time_point deadline, std::unique_ptr<TlsStream>& stream, PeerCertificate& peer)
{
    (void)LibraryReady();
    ERR_clear_error();
    // What answered is no TLS session of ours: another program may be listening on the port.
    const auto failed = [&](const std::string& reason, uint32_t line) {
        Common::Error error = MakeIpcAddressError(kConnectFailed, kConnectFailedText, host, port,
                                                  kSource.At("Connect", line));
        Common::Error notOurs = MakeIpcError(kMalformedFrame, kBadFrameText, kSource.At("Connect", line));
        Common::Error handshake(kTlsFailed, Common::GetMessageText(kTlsHandshakeFailedText),
                                kSource.At("Connect", line));
        handshake.AddCause(Common::Error(kTlsFailed, reason.c_str(), kSource.At("Connect", line)));
        notOurs.AddCause(handshake);
        error.AddCause(notOurs);
        return error;
    };
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return failed(std::strerror(errno), __LINE__);
    // The key is judged below, after the handshake and before any byte of ours: by the authority when one
    // is given, else by its fingerprint. The handshake itself never stops for it. Without an authority
    // every connection shares one context; with one, the file is read anew for each.
    SSL_CTX* context = caFile.empty() ? SharedClientContext() : SSL_CTX_new(TLS_client_method());
    if (caFile.empty()) {
        if (!context)
            return failed("no TLS context could be made", __LINE__);
        SSL_CTX_up_ref(context);
    } else if (!context || !RestrictContext(context)) {
        SSL_CTX_free(context);
        return failed(TakeTlsReason(), __LINE__);
    }
    if (!caFile.empty())
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        const std::string reason = "the authority file " + caFile + " cannot be read: " + TakeTlsReason();
        SSL_CTX_free(context);
        return failed(reason, __LINE__);
    }
    SSL* ssl = SSL_new(context);
    SSL_CTX_free(context); // the session holds its own reference
    if (!ssl || !UseSocket(ssl, fd)) {
        SSL_free(ssl);
        return failed(TakeTlsReason(), __LINE__);
    }
    SSL_set_connect_state(ssl);
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!caFile.empty()) {
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
        const bool address = X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1;
        if (!address) {
            ERR_clear_error();
            (void)SSL_set_tlsext_host_name(ssl, host.c_str());
            (void)SSL_set1_host(ssl, host.c_str());
        }
    }
    std::unique_ptr<TlsStream> made(new TlsStream(ssl, fd));
    for (;;) {
        Step step;
        {
            Common::LockGuard guard(made->m_lock);
            step = made->Outcome(SSL_do_handshake(ssl));
        }
        if (step == Step::Done)
            break;
        if (step == Step::Failed)
            return failed(TakeTlsReason(made->Failure()), __LINE__);
        const int waited = WaitUntil(fd, step == Step::WantRead ? POLLIN : POLLOUT, deadline);
        if (waited != 0) {
            Common::Error error = failed(std::strerror(waited), __LINE__);
            return error;
        }
    }
    made->m_established = true;
    X509* certificate = SSL_get0_peer_certificate(ssl);
    peer.fingerprint = FingerprintOf(certificate);
    if (!caFile.empty()) {
        const long verdict = SSL_get_verify_result(ssl);
        peer.verified = certificate && verdict == X509_V_OK;
        peer.verifyProblem = certificate ? X509_verify_cert_error_string(verdict) : "no certificate";
    }
    stream = std::move(made);
    return Common::Success;
}

} // namespace Ipc
