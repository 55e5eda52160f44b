#include "platform/ipc/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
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

// An authority when `names` is empty, else a service's certificate naming `names` ("IP:127.0.0.1").
Party Make(const std::string& commonName, const Party* issuer, const std::string& names = {})
{
    Party party;
    party.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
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
    X509_sign(certificate, issuer ? issuer->key.get() : party.key.get(), EVP_sha256());
    return party;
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
    std::thread serving([&] {
        std::unique_ptr<Ipc::TlsStream> tls = Ipc::TlsStream::ForServer(identity, server.Get());
        const auto deadline = Ipc::Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const Ipc::TlsStream::Step step = tls->Accept();
            if (step == Ipc::TlsStream::Step::Done || step == Ipc::TlsStream::Step::Failed)
                return;
            if (Ipc::WaitUntil(server.Get(), step == Ipc::TlsStream::Step::WantRead ? POLLIN : POLLOUT, deadline) != 0)
                return;
        }
    });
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

} // namespace
