// What the network between the tool and the service process sees and can do:
// a TCP relay on loopback between them records both directions, flips a
// byte, plays a service of its own key, or sends a recorded stream again. The
// client is the system's own (Binding over the socket road), trusting the
// test's service key as the tool does (OBJPATCHER_SERVICE_FINGERPRINT, set by
// tls_test_support.h), or by the trust settings a test gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/ipc/connection.h"
#include "enterprise/common/ipc/execute_request.h"
#include "enterprise/common/por/unit_diff.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/tls_test_support.h"
#include "service/request_packets_test_support.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"
#include "xidl/object_manager.h"
#include "xidl/view_manager.h"

namespace {

using namespace ServiceTesting;
using ::testing::AllOf;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::HasTextThat;
using Testing::IsSuccessError;

const std::string kUser = "wire-alice";
const std::string kPassword = "wire-password-4711";
const std::u16string kFirstGroup = u"wire-group-first";
const std::u16string kSecondGroup = u"wire-group-second";

// A relay on loopback to `servicePort`: each connection accepted is carried
// to the service, both directions recorded. As a man in the middle
// (OwnKey) it instead answers the TLS handshake itself with a key of its own
// and records the plain bytes the client then sends it.
class Relay
{
public:
    enum class Mode
    {
        Forward,
        OwnKey,
    };

    Relay(uint16_t servicePort, Mode mode) : m_servicePort(servicePort), m_mode(mode)
    {
        EXPECT_THAT(Ipc::ListenTcp("127.0.0.1", 0, m_listener, m_port), IsSuccessError());
        if (mode == Mode::OwnKey) {
            EXPECT_THAT(Ipc::ServiceIdentity::Generate("relay", m_ownKey), IsSuccessError());
        }
        m_accepting = std::thread([this] { Accept(); });
    }

    ~Relay()
    {
        (void)shutdown(m_listener.Get(), SHUT_RDWR);
        m_accepting.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const int fd : m_open)
                (void)shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& carrier : m_carriers)
            carrier.join();
    }

    uint16_t Port() const { return m_port; }
    // Flips one byte in the middle of the next piece the client sends.
    void FlipNextClientByte() { m_flip = true; }
    bool Flipped() const { return m_flipped; }

    std::string FromClient()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fromClient;
    }
    std::string FromService()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fromService;
    }
    // As OwnKey: the plain bytes the client sent inside the relay's own session.
    std::string PlainFromClient()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_plainFromClient;
    }
    // Waits until the plain bytes hold one of `forms`, 20 s at most: false when they never did.
    bool WaitForPlain(const std::vector<std::string>& forms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto holds = [this, &forms] {
            const std::string plain = PlainFromClient();
            return std::any_of(forms.begin(), forms.end(),
                               [&plain](const std::string& form) { return plain.find(form) != std::string::npos; });
        };
        while (!holds()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polls the relay's record; not a verdict
        }
        return true;
    }

private:
    void Accept()
    {
        for (;;) {
            Ipc::SocketHandle client(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() < 0)
                return;
            std::lock_guard<std::mutex> guard(m_lock);
            m_open.push_back(client.Get());
            m_carriers.emplace_back([this, socket = std::make_shared<Ipc::SocketHandle>(std::move(client))] {
                if (m_mode == Mode::OwnKey)
                    PlayService(std::move(*socket));
                else
                    Carry(std::move(*socket));
            });
        }
    }

    void Carry(Ipc::SocketHandle client)
    {
        Ipc::SocketHandle service;
        if (!Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", m_servicePort}, 5000, service).IsSuccess())
            return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_open.push_back(service.Get());
        }
        char buffer[65536];
        for (;;) {
            pollfd waits[2] = {{client.Get(), POLLIN, 0}, {service.Get(), POLLIN, 0}};
            if (poll(waits, 2, 30000) <= 0)
                break;
            const bool fromClient = waits[0].revents != 0;
            const int from = fromClient ? client.Get() : service.Get();
            const int to = fromClient ? service.Get() : client.Get();
            const ssize_t got = recv(from, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (fromClient && m_flip.exchange(false)) {
                buffer[got / 2] ^= 0x01;
                m_flipped = true;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                (fromClient ? m_fromClient : m_fromService).append(buffer, static_cast<size_t>(got));
            }
            if (send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                break;
        }
        (void)shutdown(client.Get(), SHUT_RDWR);
        (void)shutdown(service.Get(), SHUT_RDWR);
    }

    void PlayService(Ipc::SocketHandle client)
    {
        const int flags = fcntl(client.Get(), F_GETFL);
        (void)fcntl(client.Get(), F_SETFL, flags | O_NONBLOCK);
        std::unique_ptr<Ipc::TlsStream> tls = Ipc::TlsStream::ForServer(*m_ownKey, client.Get());
        const auto deadline = Ipc::Clock::now() + std::chrono::seconds(20);
        char buffer[4096];
        while (Ipc::Clock::now() < deadline) {
            size_t got = 0;
            const bool established = tls->Established();
            const Ipc::TlsStream::Step step = established ? tls->ReadSome(buffer, sizeof buffer, got) : tls->Accept();
            if (step == Ipc::TlsStream::Step::Failed)
                return; // the client ended it, or refused the key
            const bool reading = established && step == Ipc::TlsStream::Step::Done;
            if (reading && got == 0)
                return; // the client ended it
            if (step == Ipc::TlsStream::Step::Done && got > 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_plainFromClient.append(buffer, got);
                continue;
            }
            if (step == Ipc::TlsStream::Step::Done)
                continue;
            pollfd wait{client.Get(), static_cast<short>(step == Ipc::TlsStream::Step::WantWrite ? POLLOUT : POLLIN),
                        0};
            (void)poll(&wait, 1, 100);
        }
    }

    const uint16_t m_servicePort;
    const Mode m_mode;
    std::shared_ptr<const Ipc::ServiceIdentity> m_ownKey;
    Ipc::SocketHandle m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_flip{false};
    std::atomic<bool> m_flipped{false};
    std::mutex m_lock;
    std::vector<int> m_open;
    std::list<std::thread> m_carriers;
    std::string m_fromClient;
    std::string m_fromService;
    std::string m_plainFromClient;
    std::thread m_accepting;
};

// The forms a string of the tool's can take on the wire: as it is, in
// UTF-16 either way round, and in Base64 at each of the three alignments
// (without the characters at its ends, which depend on its neighbours).
std::vector<std::string> WireForms(const std::string& text)
{
    std::vector<std::string> forms{text};
    std::string little;
    std::string big;
    for (const char c : text) {
        little += c;
        little += '\0';
        big += '\0';
        big += c;
    }
    forms.push_back(little);
    forms.push_back(big);
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const std::string& bytes : {text, little}) {
        for (size_t shift = 0; shift < 3; ++shift) {
            const std::string padded = std::string(shift, '\0') + bytes;
            std::string encoded;
            for (size_t i = 0; i + 2 < padded.size(); i += 3) {
                const uint32_t word = (uint32_t(uint8_t(padded[i])) << 16) | (uint32_t(uint8_t(padded[i + 1])) << 8) |
                    uint8_t(padded[i + 2]);
                for (int k = 3; k >= 0; --k)
                    encoded += kAlphabet[(word >> (6 * k)) & 63];
            }
            if (encoded.size() > 8)
                forms.push_back(encoded.substr(4, encoded.size() - 8));
        }
    }
    return forms;
}

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

class ServiceWire : public MemoryFolder
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), kUser, kPassword));
        m_pid = LaunchService(PathOf("users"), PathOf("objects.db"), m_port);
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override
    {
        m_accessPoint.reset();
        m_connection.reset();
        KillService(m_pid);
    }

    Common::Error Connect(uint16_t port)
    {
        m_accessPoint.reset();
        m_connection = std::make_unique<Binding::RemoteConnection>();
        Binding::CreateBinder(m_connection->binder);
        m_connection->settings = Binding::MakeConnectionSettings("127.0.0.1:" + std::to_string(port), kUser, kPassword,
                                                                 kServiceCode);
        return Binding::ConnectRemote(*m_connection, kServiceCode, m_accessPoint);
    }

    Common::Error Execute(std::unique_ptr<Binding::Request> request)
    {
        return Binding::ExecuteRequest(*m_accessPoint, request);
    }

    // The objects of `group` stored, seen on a connection straight to the service.
    size_t Stored(const std::u16string& group)
    {
        EXPECT_THAT(Connect(static_cast<uint16_t>(m_port)), IsSuccessError());
        if (!m_accessPoint)
            return SIZE_MAX;
        Dml::ViewSpec specification;
        specification.Pattern = GroupPattern(group);
        specification.Options = LimitOptions(100);
        Dml::ViewManagement::UnitVector snapshot;
        EXPECT_THAT(Execute(Dml::ViewManagement::MakeOpenStaticViewRequest(specification, snapshot)), IsSuccessError());
        return snapshot.size();
    }

    static constexpr int32_t kServiceCode = 33;
    pid_t m_pid = 0;
    int m_port = 0;
    std::unique_ptr<Binding::RemoteConnection> m_connection;
    std::shared_ptr<Binding::AccessPoint> m_accessPoint;
};

// Both directions of a login, a create and an update hold none of the
// user's name, the password or the objects' strings, in any form.
TEST_F(ServiceWire, ARelayRecordingACreateAndAnUpdateReadsNoSecret)
{
    Relay relay(static_cast<uint16_t>(m_port), Relay::Mode::Forward);
    ASSERT_THAT(Connect(relay.Port()), IsSuccessError());
    const UnitPtr first = MakeObject(1, kFirstGroup, 7);
    ASSERT_THAT(Execute(Dml::MakeRegisterObjectRequest(first)), IsSuccessError());
    const UnitPtr second = MakeObject(1, kSecondGroup, 8);
    const UnitPtr key(first, &Dml::GetObjectKey(*first));
    ASSERT_THAT(Execute(Dml::MakeUpdateObjectRequest(key, Por::Util::MakeDiff(*first, *second, Factory()))),
                IsSuccessError());
    m_accessPoint.reset();
    m_connection.reset();

    const std::string wire = relay.FromClient() + "\n" + relay.FromService();
    ASSERT_GT(relay.FromClient().size(), 1000u); // the relay carried the session
    ASSERT_GT(relay.FromService().size(), 100u);
    for (const std::string& secret : {kUser, kPassword, Narrow(kFirstGroup), Narrow(kSecondGroup)}) {
        for (const std::string& form : WireForms(secret)) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(wire.find(form), std::string::npos);
        }
    }
    EXPECT_EQ(Stored(kSecondGroup), 1u);
}

// A relay that answers with a key of its own gets no byte inside its
// session: the tool refuses it, pinned or remembered, before the Hello. At
// a first contact (nothing pinned, nothing remembered) it is trusted, as the
// README says: that is what pinning before the first contact is for.
TEST_F(ServiceWire, ARelayWithItsOwnKeyGetsNoByteOfTheHello)
{
    Relay relay(static_cast<uint16_t>(m_port), Relay::Mode::OwnKey);
    const std::string host = "127.0.0.1:" + std::to_string(relay.Port());
    const std::string serviceKey = IpcTesting::InstallTestIdentity()->Fingerprint();
    // The tool's own environment: the test's service key pinned.
    EXPECT_THAT(Connect(relay.Port()),
                AllOf(ErrorIs(Ipc::kConnectFailed), HasTextThat(HasSubstr("pins the key " + serviceKey))));

    Ipc::TrustSettings remembered;
    remembered.knownServicesFile = PathOf("known_services");
    std::ofstream(remembered.knownServicesFile)
        << "# the service\n127.0.0.1 " << relay.Port() << " " << serviceKey << "\n";
    std::unique_ptr<Ipc::SocketTransport> transport;
    Ipc::ConnectOptions options;
    options.trust = remembered;
    EXPECT_THAT(Ipc::SocketTransport::Connect(host, {kUser, kPassword, kServiceCode}, options, transport),
                AllOf(ErrorIs(Ipc::kConnectFailed),
                      HasTextThat(HasSubstr("The service at 127.0.0.1:" + std::to_string(relay.Port()) +
                                            " offers the key SHA256:")),
                      HasTextThat(HasSubstr("but line 2 of " + remembered.knownServicesFile + " remembers the key " +
                                            serviceKey))));
    EXPECT_EQ(relay.PlainFromClient(), "");

    Ipc::TrustSettings firstContact;
    firstContact.knownServicesFile = PathOf("fresh_known_services");
    options.trust = firstContact;
    options.handshakeMilliseconds = 1000; // the relay never answers the Hello
    (void)Ipc::SocketTransport::Connect(host, {kUser, kPassword, kServiceCode}, options, transport);
    transport.reset();
    EXPECT_TRUE(relay.WaitForPlain(WireForms(kPassword))) << relay.PlainFromClient().size() << " plain bytes";
}

// A byte changed on the way ends the connection with an error, and the
// create it carried is not stored.
TEST_F(ServiceWire, AFlippedByteEndsTheConnectionAndNothingIsStored)
{
    Relay relay(static_cast<uint16_t>(m_port), Relay::Mode::Forward);
    ASSERT_THAT(Connect(relay.Port()), IsSuccessError());
    relay.FlipNextClientByte();
    EXPECT_THAT(Execute(Dml::MakeRegisterObjectRequest(MakeObject(1, kFirstGroup, 7))), ErrorIs(Ipc::kConnectionLost));
    EXPECT_TRUE(relay.Flipped());
    EXPECT_EQ(Stored(kFirstGroup), 0u);
}

// The recorded stream of a login and a create, sent again to a service of the
// same key on a fresh store, logs in nothing and stores nothing.
TEST_F(ServiceWire, TheRecordedClientStreamSentAgainLogsInNothingAndStoresNothing)
{
    std::string recorded;
    {
        Relay relay(static_cast<uint16_t>(m_port), Relay::Mode::Forward);
        ASSERT_THAT(Connect(relay.Port()), IsSuccessError());
        ASSERT_THAT(Execute(Dml::MakeRegisterObjectRequest(MakeObject(1, kFirstGroup, 7))), IsSuccessError());
        m_accessPoint.reset();
        m_connection.reset();
        recorded = relay.FromClient();
    }
    KillService(m_pid);
    m_pid = LaunchService(PathOf("users"), PathOf("fresh.db"), m_port);
    ASSERT_NE(m_port, 0);

    Ipc::SocketHandle replay;
    ASSERT_THAT(Ipc::ConnectTcp(Ipc::HostAddress{"127.0.0.1", static_cast<uint16_t>(m_port)}, 5000, replay),
                IsSuccessError());
    (void)send(replay.Get(), recorded.data(), recorded.size(), MSG_NOSIGNAL); // the service may end it half way
    // The service ends the connection (within the gate's deadline at most).
    char scratch[4096];
    for (;;) {
        pollfd wait{replay.Get(), POLLIN, 0};
        ASSERT_GT(poll(&wait, 1, 30000), 0) << "the service kept the replayed connection";
        if (recv(replay.Get(), scratch, sizeof scratch, 0) <= 0)
            break;
    }
    EXPECT_EQ(Stored(kFirstGroup), 0u);
}

} // namespace
