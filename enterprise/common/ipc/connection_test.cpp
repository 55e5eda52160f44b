// Connections: the local road through the local service browser, the remote
// road through the binder, and the records of a remote connection.

#include "enterprise/common/ipc/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/text_conversion.h"
#include "platform/ipc/binding_errors.h"
#include "platform/ipc/binding_stand_in.h"
#include "platform/ipc/echo_road.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/server.h"
#include "platform/ipc/tls_test_support.h"
#include "testing/error_matchers.h"

namespace {

using Testing::ErrorIs;
using Testing::IsSuccessError;

// Compares the options byte for byte with a value-initialized AccessPointOptions built once, so a
// test can check that every byte the connection code passed was zero without naming each field.
bool IsZero(const Binding::AccessPointOptions& options)
{
    static const Binding::AccessPointOptions kZero{};
    return std::memcmp(&options, &kZero, sizeof options) == 0;
}

// Forces the local browser lookup to fail, then checks that the connection code wraps that failure
// in its own error and stops before any access point is opened.
TEST(ConnectLocal, AFailingLocalBrowserGivesItsOwnErrorWithTheLibrarysAsCause)
{
    const Common::Error failure(0xAD0042, u"browser daemon is down", Common::SourceFile("ipc/lib").At("Browse", 12));
    // The failure setting is process-wide, so it is reset to success right after the call;
    // otherwise later tests would also find no browser.
    IpcStandIn::SetLocalBrowserFailureForTesting(failure);
    // The open counter also counts calls made by other tests, so each test compares against the
    // count taken just before its own call.
    const int opened = IpcStandIn::GetOpenAccessPointCallsForTesting();
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error = Binding::OpenLocalAccessPoint(46, accessPoint);
    IpcStandIn::SetLocalBrowserFailureForTesting(Common::Success);

    // CausedBy requires the library's own code, 0xAD0042, to stay inside the outer error as its
    // cause rather than being replaced.
    EXPECT_THAT(
        error,
        ::testing::AllOf(ErrorIs(0xAD001F),
                         Testing::HasText(u"Failed to obtain the local service browser during local connection."),
                         Testing::RaisedAt("enterprise/common/ipc/client/lib/client", "ConnectLocalImpl", 38),
                         Testing::HasLineTag(0x71a433fed4308882ull), Testing::CausedBy(ErrorIs(0xAD0042))));
    // The rendered text holds both the outer message and the cause's message, so the whole chain
    // is rendered and not only the outer error.
    const std::string text = Common::ErrorToUtf8Text(error);
    EXPECT_THAT(text, ::testing::HasSubstr("Failed to obtain the local service browser during local connection."));
    EXPECT_THAT(text, ::testing::HasSubstr("browser daemon is down"));
    EXPECT_EQ(accessPoint, nullptr);
    // An unchanged count proves that the failure happens before any access point is opened.
    EXPECT_EQ(IpcStandIn::GetOpenAccessPointCallsForTesting(), opened);
}

TEST(ConnectLocal, OpensTheAccessPointWithZeroedOptions)
{
    Ipc::EchoHandler service;
    // The handler registration is global; clearing it with nullptr after the call leaves the next
    // test without a local service, which that test relies on.
    Ipc::RegisterLocalHandler(&service);
    const int opened = IpcStandIn::GetOpenAccessPointCallsForTesting();
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::OpenLocalAccessPoint(46, accessPoint), IsSuccessError());
    Ipc::RegisterLocalHandler(nullptr);
    EXPECT_NE(accessPoint, nullptr);
    EXPECT_EQ(IpcStandIn::GetOpenAccessPointCallsForTesting(), opened + 1);
    // The options recorded for the last open call must have every byte zero.
    EXPECT_TRUE(IsZero(IpcStandIn::GetLastOpenOptionsForTesting()));
}

// No handler is registered here, so the library's kNoLocalService error comes back as it is,
// without a wrapper, and the out pointer stays null.
TEST(ConnectLocal, WithoutALocalServiceTheLibrarysErrorComesBack)
{
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::OpenLocalAccessPoint(46, accessPoint), ErrorIs(BindingErrors::kNoLocalService));
    EXPECT_EQ(accessPoint, nullptr);
}

// User and password arrive as UTF-8 bytes and come back as UTF-16 strings, so each two-byte
// sequence becomes one code unit; the host stays a narrow string. Every reserved field keeps its
// empty, zero or false default.
TEST(RemoteConnection, SettingsCarryHostUserPasswordAndServiceCodeOnly)
{
    const Binding::ConnectionSettings settings = Binding::MakeConnectionSettings("host.example:1", "us\xC3\xA9r",
                                                                                 "p\xC3\xA4ss", 34);
    EXPECT_EQ(settings.host, "host.example:1");
    EXPECT_EQ(settings.user, u"us\u00E9r");
    EXPECT_EQ(settings.password, u"p\u00E4ss");
    EXPECT_EQ(settings.serviceCode, 34);
    EXPECT_TRUE(settings.reserved4.empty());
    EXPECT_TRUE(settings.reserved6.empty());
    EXPECT_EQ(settings.reserved5 + settings.reserved9, 0);
    EXPECT_EQ(settings.reserved7 + settings.reserved10 + settings.reserved11, 0u);
    EXPECT_FALSE(settings.reserved8);
}

// The settings are filled, but connection.binder is never set, so ConnectRemote fails with
// kNoBinder and its own text, and no access point is produced.
TEST(RemoteConnection, WithoutABinderTheRemoteRoadFailsWithANamedError)
{
    Binding::RemoteConnection connection;
    connection.settings = Binding::MakeConnectionSettings("127.0.0.1:1", "u", "p", 33);
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::ConnectRemote(connection, 33, accessPoint),
                ::testing::AllOf(
                    ErrorIs(BindingErrors::kNoBinder),
                    Testing::HasText(u"IPC: No binder or service browser is available for the remote connection.")));
    EXPECT_EQ(accessPoint, nullptr);
}

// Starts a real IPC server on the loopback address with port 0 so that a free port is picked, and
// accepts only user "u" with password "p". It also creates a binder inside the connection.
class RemoteRoad : public ::testing::Test
{
protected:
    RemoteRoad()
    {
        EXPECT_THAT(Ipc::Server::Start(
                        Ipc::ServerOptions{"127.0.0.1", 0},
                        [](const Ipc::HelloRecord& hello) { return hello.user == "u" && hello.password == "p"; },
                        m_service, m_server),
                    IsSuccessError());
        // The first remote test asserts that this call filled connection.binder before it relies
        // on it.
        Binding::CreateBinder(connection.binder);
    }

    // Uses the port the server actually bound, because port 0 was requested.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_server->GetPort()); }

    // Members are destroyed in reverse order of declaration, so the server stops before the
    // handler it was given is destroyed.
    Ipc::EchoHandler m_service;
    std::unique_ptr<Ipc::Server> m_server;
    Binding::RemoteConnection connection; // destroyed before the server
};

// A successful remote connect keeps the browser in connection.browser and opens exactly one access
// point, with the same all-zero options as the local road.
TEST_F(RemoteRoad, ConnectsAndOpensTheAccessPointWithZeroedOptions)
{
    ASSERT_NE(connection.binder, nullptr);
    connection.settings = Binding::MakeConnectionSettings(Host(), "u", "p", 33);
    const int opened = IpcStandIn::GetOpenAccessPointCallsForTesting();
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::ConnectRemote(connection, 33, accessPoint), IsSuccessError());
    EXPECT_NE(accessPoint, nullptr);
    EXPECT_NE(connection.browser, nullptr);
    EXPECT_EQ(IpcStandIn::GetOpenAccessPointCallsForTesting(), opened + 1);
    EXPECT_TRUE(IsZero(IpcStandIn::GetLastOpenOptionsForTesting()));
}

// The server's hello check rejects the password, and its kAuthenticationRefused code reaches the
// caller without a wrapper.
TEST_F(RemoteRoad, ARefusedPasswordComesBackUnchanged)
{
    connection.settings = Binding::MakeConnectionSettings(Host(), "u", "wrong", 33);
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::ConnectRemote(connection, 33, accessPoint), ErrorIs(Ipc::kAuthenticationRefused));
    EXPECT_EQ(accessPoint, nullptr);
}

// Records the order in which the parts of a remote connection are deleted.
std::vector<std::string> g_deleted;

// OpenAccessPoint reports success without producing an access point; the destructor logs "browser"
// into g_deleted.
struct LoggedBrowser : Binding::ServiceBrowser
{
    ~LoggedBrowser() override { g_deleted.push_back("browser"); }
    Common::Error OpenAccessPoint(int, int, std::unique_ptr<Binding::AccessPoint>&,
                                  Binding::AccessPointOptions*) override
    {
        return Common::Success;
    }
};

struct LoggedBinder : Binding::Binder
{
    ~LoggedBinder() override { g_deleted.push_back("binder"); }
    // Reports success but leaves the browser out-parameter empty, which is the case the last test
    // checks.
    Common::Error Connect(const Binding::ConnectionSettings&, std::unique_ptr<Binding::ServiceBrowser>&) override
    {
        return Common::Success;
    }
};

TEST(RemoteConnection, DeletesTheBrowserBeforeTheBinder)
{
    // g_deleted is global, so clearing it keeps entries from earlier runs out of the comparison.
    g_deleted.clear();
    {
        Binding::RemoteConnection connection;
        connection.binder = std::make_unique<LoggedBinder>();
        connection.browser = std::make_unique<LoggedBrowser>();
    }
    EXPECT_THAT(g_deleted, ::testing::ElementsAre("browser", "binder"));
}

// Connect succeeds yet gives no browser, and ConnectRemote reports this with kNoBinder, the same
// code it uses when there is no binder at all.
TEST(RemoteConnection, ABinderThatGivesNoBrowserIsANamedFailure)
{
    Binding::RemoteConnection connection;
    connection.binder = std::make_unique<LoggedBinder>();
    std::shared_ptr<Binding::AccessPoint> accessPoint;
    EXPECT_THAT(Binding::ConnectRemote(connection, 33, accessPoint), ErrorIs(BindingErrors::kNoBinder));
}

} // namespace
