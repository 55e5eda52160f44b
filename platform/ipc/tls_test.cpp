#include "platform/ipc/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/ipc/socket_io.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using Testing::IsSuccessError;

// A key and its certificate, signed by `issuer` (itself when null).
struct Party
{
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
};

std::string Pem(X509* certificate)
{
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(out);
    return text;
}

std::string Pem(EVP_PKEY* key)
{
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(out);
    return text;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// An authority when `names` is empty, else a service's certificate naming `names` ("IP:127.0.0.1"); its
// key is `key` or a new P-256 one.
Party Make(const std::string& commonName, const Party* issuer, const std::string& names = {}, EVP_PKEY* key = nullptr)
{
    Party party;
    party.key.reset(key ? key : EVP_EC_gen("P-256"), EVP_PKEY_free);
    party.certificate.reset(X509_new(), X509_free);
    X509* certificate = party.certificate.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::hash<std::string>{}(commonName) >> 2));
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, party.key.get());
    if (names.empty()) {
        AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate, issuerCertificate, NID_subject_alt_name, names.c_str());
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : party.key.get();
    X509_sign(certificate, signer, EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256()); // Ed25519 hashes itself
    return party;
}

// The server's side of a handshake on `fd`, as the gate takes its steps; null when it failed.
std::unique_ptr<Ipc::TlsStream> Serve(const Ipc::ServiceIdentity& identity, int fd)
{
    std::unique_ptr<Ipc::TlsStream> tls = Ipc::TlsStream::ForServer(identity, fd);
    const auto deadline = Ipc::Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const Ipc::TlsStream::Step step = tls->Accept();
        if (step == Ipc::TlsStream::Step::Done)
            return tls;
        if (step == Ipc::TlsStream::Step::Failed ||
            Ipc::WaitUntil(fd, step == Ipc::TlsStream::Step::WantRead ? POLLIN : POLLOUT, deadline) != 0)
            return nullptr;
    }
}

// The client's handshake over a socket pair with a server of `identity` on another thread; the client
// dials `host` and checks against `caFile`.
Common::Error ConnectTo(const Ipc::ServiceIdentity& identity, const std::string& host, const std::string& caFile,
                        Ipc::PeerCertificate& peer)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Ipc::SocketHandle client(ends[0]);
    const Ipc::SocketHandle server(ends[1]);
    std::thread serving([&] { (void)Serve(identity, server.Get()); });
    std::unique_ptr<Ipc::TlsStream> tls;
    Common::Error error = Ipc::TlsStream::Connect(client.Get(), host, 47806, caFile,
                                                  Ipc::Clock::now() + std::chrono::seconds(30), tls, peer);
    tls.reset();
    shutdown(client.Get(), SHUT_RDWR);
    serving.join();
    return error;
}

class TlsAuthority : public ::testing::Test
{
protected:
    TlsAuthority()
        : m_root(Make("site root", nullptr)), m_intermediate(Make("site issuing", &m_root)),
          m_caFile(m_folder.Write("ca.pem", Pem(m_root.certificate.get())))
    {
    }

    // The service's identity: a key for `names`, signed by the intermediate, sent with it or alone.
    std::shared_ptr<const Ipc::ServiceIdentity> Service(const std::string& names, bool withIntermediate)
    {
        const Party leaf = Make("service", &m_intermediate, names);
        std::string chain = Pem(leaf.certificate.get());
        if (withIntermediate)
            chain += Pem(m_intermediate.certificate.get());
        std::shared_ptr<const Ipc::ServiceIdentity> identity;
        EXPECT_THAT(Ipc::ServiceIdentity::FromPem(Pem(leaf.key.get()), chain, "key.pem", "chain.pem", identity),
                    IsSuccessError());
        return identity;
    }

    Testing::TemporaryFolder m_folder{"tls_test"};
    Party m_root;
    Party m_intermediate;
    std::string m_caFile;
};

TEST_F(TlsAuthority, AChainOfTheAuthorityNamingTheHostDialledIsVerified)
{
    struct Case
    {
        const char* what;
        const char* names;
        const char* host;
        bool withIntermediate;
        bool verified;
    };
    const Case cases[] = {
        {"an address, the chain sent whole", "IP:127.0.0.1", "127.0.0.1", true, true},
        {"a name, the chain sent whole", "DNS:db.example", "db.example", true, true},
        {"another address than the one dialled", "IP:127.0.0.2", "127.0.0.1", true, false},
        {"another name than the one dialled", "DNS:other.example", "db.example", true, false},
        {"the leaf alone: no path to the authority", "IP:127.0.0.1", "127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto identity = Service(c.names, c.withIntermediate);
        ASSERT_TRUE(identity);
        Ipc::PeerCertificate peer;
        // The handshake itself completes: the verdict is the caller's, before any byte of its own is sent.
        ASSERT_THAT(ConnectTo(*identity, c.host, m_caFile, peer), IsSuccessError());
        EXPECT_EQ(peer.fingerprint, identity->Fingerprint());
        EXPECT_EQ(peer.verified, c.verified) << peer.verifyProblem;
        if (!c.verified) {
            EXPECT_FALSE(peer.verifyProblem.empty());
        }
    }
}

TEST_F(TlsAuthority, ASelfSignedKeyIsNotVerifiedByAnAuthorityWhateverWasDialledBefore)
{
    std::shared_ptr<const Ipc::ServiceIdentity> own;
    ASSERT_THAT(Ipc::ServiceIdentity::Generate("objpatcher-service", own), IsSuccessError());
    const auto vouched = Service("IP:127.0.0.1", true);
    // Connections without an authority share one context: one with an authority before or after them
    // judges by its own file alone.
    for (const bool withAuthority : {false, true, false, true}) {
        SCOPED_TRACE(withAuthority ? "with the authority's file" : "without one");
        Ipc::PeerCertificate self;
        ASSERT_THAT(ConnectTo(*own, "127.0.0.1", withAuthority ? m_caFile : std::string(), self), IsSuccessError());
        EXPECT_FALSE(self.verified);
        EXPECT_EQ(self.fingerprint, own->Fingerprint());
        Ipc::PeerCertificate signed_;
        ASSERT_THAT(ConnectTo(*vouched, "127.0.0.1", withAuthority ? m_caFile : std::string(), signed_),
                    IsSuccessError());
        EXPECT_EQ(signed_.verified, withAuthority);
    }
}

TEST_F(TlsAuthority, AnAuthorityFileThatCannotBeReadFailsTheConnection)
{
    const auto vouched = Service("IP:127.0.0.1", true);
    Ipc::PeerCertificate peer;
    const std::string missing = m_folder.PathOf("missing-ca.pem");
    EXPECT_THAT(ConnectTo(*vouched, "127.0.0.1", missing, peer), ::testing::Not(IsSuccessError()));
}

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's own DER SubjectPublicKeyInfo, as
// `openssl pkey -pubout -outform DER | sha256sum` hashes it.
std::string FingerprintOfKey(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    unsigned char digest[32];
    unsigned int digestSize = 0;
    EXPECT_EQ(EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr), 1);
    OPENSSL_free(der);
    unsigned char text[64] = {};
    const int written = EVP_EncodeBlock(text, digest, static_cast<int>(digestSize));
    std::string fingerprint(reinterpret_cast<char*>(text), static_cast<size_t>(written));
    while (!fingerprint.empty() && fingerprint.back() == '=')
        fingerprint.pop_back();
    return "SHA256:" + fingerprint;
}

// The fingerprint pinned and remembered is the key's, whatever certificate carries it and whatever its kind:
// the one the service prints, the one a tool computes of the certificate it was sent, and the key's own
// DER hashed by any other program are the same.
TEST(TlsFingerprint, IsTheHashOfTheKeysOwnDerForEveryKindOfKey)
{
    struct Case
    {
        const char* what;
        EVP_PKEY* key;
    };
    const Case cases[] = {
        {"P-256, as the service makes", EVP_EC_gen("P-256")},
        {"P-384", EVP_EC_gen("P-384")},
        {"RSA, as a site's authority may sign", EVP_RSA_gen(2048)},
        {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.key, nullptr);
        const Party party = Make("service", nullptr, "IP:127.0.0.1", c.key);
        const std::string expected = FingerprintOfKey(party.key.get());
        EXPECT_TRUE(Ipc::IsFingerprint(expected)) << expected;
        EXPECT_EQ(Ipc::FingerprintOf(party.certificate.get()), expected);
        // Through a certificate read back from its text, as a tool meets it.
        const std::string pem = Pem(party.certificate.get());
        BIO* text = BIO_new_mem_buf(pem.c_str(), -1);
        X509* read = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
        BIO_free(text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Ipc::FingerprintOf(read), expected);
        X509_free(read);
    }
    std::shared_ptr<const Ipc::ServiceIdentity> made;
    ASSERT_THAT(Ipc::ServiceIdentity::Generate("objpatcher-service", made), IsSuccessError());
    BIO* keyText = BIO_new_mem_buf(made->KeyPem().c_str(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(made->Fingerprint(), FingerprintOfKey(key));
    EVP_PKEY_free(key);
}

// Records that came together are taken from the socket by one read; the ones still in the library's
// buffer are read from it, with no wait on a socket that has nothing more to give (which would wait
// out the deadline).
TEST(TlsRecords, RecordsThatCameTogetherAreReadWithoutWaitingOnTheSocket)
{
    std::shared_ptr<const Ipc::ServiceIdentity> identity;
    ASSERT_THAT(Ipc::ServiceIdentity::Generate("objpatcher-service", identity), IsSuccessError());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    const Ipc::SocketHandle client(ends[0]);
    const Ipc::SocketHandle server(ends[1]);
    const std::string records[] = {"first record", "the second, a little longer", "third"};
    std::unique_ptr<Ipc::TlsStream> served;
    std::thread serving([&] {
        served = Serve(*identity, server.Get());
        for (const std::string& record : records) {
            if (!served ||
                !served
                     ->Write(Ipc::ByteView(reinterpret_cast<const uint8_t*>(record.data()), record.size()), {},
                             Ipc::Clock::now() + std::chrono::seconds(30))
                     .IsSuccess())
                return;
        }
    });
    std::unique_ptr<Ipc::TlsStream> tls;
    Ipc::PeerCertificate peer;
    const Common::Error connected = Ipc::TlsStream::Connect(client.Get(), "127.0.0.1", 47806, {},
                                                            Ipc::Clock::now() + std::chrono::seconds(30), tls, peer);
    serving.join(); // every record is in the socket now, and nothing more comes
    ASSERT_THAT(connected, IsSuccessError());
    ASSERT_TRUE(served);
    const auto deadline = Ipc::Clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; i < std::size(records); ++i) {
        SCOPED_TRACE(records[i]);
        std::string got(records[i].size(), '\0');
        size_t size = 0;
        ASSERT_THAT(tls->Read(got.data(), got.size(), size, deadline), IsSuccessError());
        EXPECT_EQ(got.substr(0, size), records[i]);
        if (i == 0) {
            // The first read took them all: the others lie in the library's buffer, none in the socket.
            char byte = 0;
            EXPECT_EQ(recv(client.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
            EXPECT_EQ(errno, EAGAIN);
        }
    }
    EXPECT_LT(Ipc::Clock::now(), deadline);
}

// The service chooses AES-128-GCM whatever order a client offers the suites in.
TEST(TlsSuites, TheServiceChoosesAes128GcmWhateverTheClientPrefers)
{
    std::shared_ptr<const Ipc::ServiceIdentity> identity;
    ASSERT_THAT(Ipc::ServiceIdentity::Generate("objpatcher-service", identity), IsSuccessError());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Ipc::SocketHandle client(ends[0]);
    const Ipc::SocketHandle server(ends[1]);
    ASSERT_EQ(fcntl(server.Get(), F_SETFL, O_NONBLOCK), 0);
    std::unique_ptr<Ipc::TlsStream> served;
    std::thread serving([&] { served = Serve(*identity, server.Get()); });
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_set_ciphersuites(context,
                                       "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:"
                                       "TLS_AES_128_GCM_SHA256"),
              1);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client.Get());
    const int connected = SSL_connect(ssl);
    serving.join();
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(served);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), "TLS_AES_128_GCM_SHA256");
    SSL_free(ssl);
    SSL_CTX_free(context);
}

} // namespace
