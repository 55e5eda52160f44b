/*
 * Exercises parsing of known services text, the three trust tiers of JudgeServiceKey against a
 * temporary folder, the file's ownership, mode and content checks, and how FromEnvironment picks
 * its values. The fixture points the file tier at a nested path that does not exist yet and builds
 * peers that carry only a fingerprint.
 */
#include "platform/ipc/service_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/ipc/ipc_errors.h"
#include "testing/error_matchers.h"
#include "testing/scoped_environment.h"
#include "testing/temporary_folder.h"

namespace {

using ::testing::AllOf;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::HasTextParameter;
using Testing::HasTextThat;
using Testing::IsSuccessError;

// Two distinct, well-formed fingerprints, used throughout as "the remembered key" and "another
// key".
const std::string kKeyA = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
const std::string kKeyB = "SHA256:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg";

// Returns the file's whole content, or an empty string if it cannot be opened.
std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KnownServicesFile, ReadsItsLinesAndRefusesEachMalformedOneByFileAndLine)
{
    std::vector<Ipc::KnownService> services;
    ASSERT_THAT(
        Ipc::ReadKnownServices("# pinned by hand\n\nhost.example 47806 " + kKeyA + "\n::1 1 " + kKeyB, "f", services),
        IsSuccessError());
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].host, "host.example");
    EXPECT_EQ(services[0].port, 47806);
    EXPECT_EQ(services[0].fingerprint, kKeyA);
    EXPECT_EQ(services[0].line, 3u);
    EXPECT_EQ(services[1].host, "::1");
    EXPECT_EQ(services[1].line, 4u);

    struct Case
    {
        std::string text;
        std::string complaint;
    };
    const Case cases[] = {
        {"h 0 " + kKeyA, "the port is not a number from 1 to 65535"},
        {"h 65536 " + kKeyA, "the port is not a number from 1 to 65535"},
        {"h +1 " + kKeyA, "the port is not a number from 1 to 65535"},
        {"h  1 " + kKeyA, "three fields"},
        {"h 1 " + kKeyA + " extra", "three fields"},
        {"h 1", "three fields"},
        {"h\x01 1 " + kKeyA, "control byte"},
        {"h 1 SHA256:short", "the key is not"},
        {"h 1 MD5:" + kKeyA.substr(7), "the key is not"},
        {std::string(Ipc::kMaxKnownServiceLine + 1, 'h'), "longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(Ipc::ReadKnownServices("# first\n" + c.text + "\n", "/home/a/known", services),
                    AllOf(ErrorIs(Ipc::kConnectFailed), HasTextThat(HasSubstr("/home/a/known, line 2: ")),
                          HasTextThat(HasSubstr(c.complaint))));
    }
    // Every byte is '#', so only the size check, one byte over the limit, can refuse it.
    EXPECT_THAT(Ipc::ReadKnownServices(std::string(Ipc::kMaxKnownServicesBytes + 1, '#'), "f", services),
                HasTextThat(HasSubstr("larger than")));
}

class ServiceKeyJudge : public ::testing::Test
{
protected:
    Testing::TemporaryFolder m_folder{"service_trust_test"};

    // Leaves the pin and authority empty, so only the file tier applies, and the path's folders
    // must be created on first use.
    Ipc::TrustSettings Remembering() const
    {
        Ipc::TrustSettings settings;
        settings.knownServicesFile = m_folder.PathOf("config/objpatcher/known_services");
        return settings;
    }

    // `verified` stays false and `verifyProblem` empty, which matters only for the authority tier.
    static Ipc::PeerCertificate Offering(const std::string& fingerprint)
    {
        Ipc::PeerCertificate peer;
        peer.fingerprint = fingerprint;
        return peer;
    }
};

// First contact remembers the key, for this user only; the same key passes
// later, another one is refused naming both keys, the file and its line, and
// what to do, and the file stays as it was.
TEST_F(ServiceKeyJudge, FirstContactRemembersTheKeyAndALaterOtherKeyIsRefused)
{
    const Ipc::TrustSettings settings = Remembering();
    ASSERT_THAT(Ipc::JudgeServiceKey(settings, "other.example", 1, Offering(kKeyB)), IsSuccessError());
    ASSERT_THAT(Ipc::JudgeServiceKey(settings, "db.example", 47806, Offering(kKeyA)), IsSuccessError());
    const std::string path = settings.knownServicesFile;
    // Two first contacts append in call order, each on its own line.
    EXPECT_EQ(Read(path), "other.example 1 " + kKeyB + "\ndb.example 47806 " + kKeyA + "\n");
    struct stat status
    {
    };
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(m_folder.PathOf("config/objpatcher").c_str(), &status), 0);
    // Folders are made with mode 0700 and the file with 0600.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    EXPECT_THAT(Ipc::JudgeServiceKey(settings, "db.example", 47806, Offering(kKeyA)), IsSuccessError());
    // The same host on another port is another service.
    EXPECT_THAT(Ipc::JudgeServiceKey(settings, "db.example", 47807, Offering(kKeyB)), IsSuccessError());
    const std::string before = Read(path);
    const Common::Error refused = Ipc::JudgeServiceKey(settings, "db.example", 47806, Offering(kKeyB));
    EXPECT_THAT(
        refused,
        AllOf(ErrorIs(Ipc::kConnectFailed), HasTextParameter("host", "db.example"), HasTextParameter("port", "47806"),
              HasTextThat(HasSubstr("The service at db.example:47806 offers the key " + kKeyB + ", but line 2 of " +
                                    path + " remembers the key " + kKeyA)),
              HasTextThat(HasSubstr("no password was sent")), HasTextThat(HasSubstr("delete line 2 of " + path))));
    // A refusal leaves the file byte for byte as it was.
    EXPECT_EQ(Read(path), before);
}

TEST_F(ServiceKeyJudge, APinnedKeyOrAnAuthorityDecidesAloneAndNothingIsRemembered)
{
    Ipc::TrustSettings pinned = Remembering();
    pinned.pinned = kKeyA;
    EXPECT_THAT(Ipc::JudgeServiceKey(pinned, "h", 2, Offering(kKeyA)), IsSuccessError());
    EXPECT_THAT(Ipc::JudgeServiceKey(pinned, "h", 2, Offering(kKeyB)),
                AllOf(ErrorIs(Ipc::kConnectFailed),
                      HasTextThat(HasSubstr("offers the key " + kKeyB +
                                            ", but the environment variable "
                                            "OBJPATCHER_SERVICE_FINGERPRINT pins the key " +
                                            kKeyA))));
    // With no key offered, the message says "(none)". The bracketed host is passed as given.
    EXPECT_THAT(Ipc::JudgeServiceKey(pinned, "[::1]", 2, Offering("")),
                HasTextThat(HasSubstr("offers the key (none)")));

    Ipc::TrustSettings authority = Remembering();
    authority.authorityFile = "/etc/site-ca.pem";
    Ipc::PeerCertificate vouched = Offering(kKeyB);
    vouched.verified = true;
    // Once `verified` is true, any fingerprint passes.
    EXPECT_THAT(Ipc::JudgeServiceKey(authority, "h", 2, vouched), IsSuccessError());
    Ipc::PeerCertificate unsigned_ = Offering(kKeyB);
    unsigned_.verifyProblem = "self-signed certificate";
    EXPECT_THAT(Ipc::JudgeServiceKey(authority, "h", 2, unsigned_),
                AllOf(ErrorIs(Ipc::kConnectFailed),
                      HasTextThat(HasSubstr("is not signed by the authority of /etc/site-ca.pem or does not name "
                                            "this host (self-signed certificate)"))));
    struct stat status
    {
    };
    // Neither the pin nor the authority tier created the known services file.
    EXPECT_NE(stat(pinned.knownServicesFile.c_str(), &status), 0);
}

// A known services file another account could change (or that is no regular
// file, or broken) is refused before any key is trusted from it.
TEST_F(ServiceKeyJudge, AFileOthersCouldChangeOrThatIsBrokenTrustsNothing)
{
    const Ipc::TrustSettings settings = Remembering();
    ASSERT_THAT(Ipc::JudgeServiceKey(settings, "h", 2, Offering(kKeyA)), IsSuccessError());
    // 0662 gives group and others write access, so the file is refused before it is read.
    ASSERT_EQ(chmod(settings.knownServicesFile.c_str(), 0662), 0);
    EXPECT_THAT(Ipc::JudgeServiceKey(settings, "h", 2, Offering(kKeyA)),
                HasTextThat(HasSubstr("others may change it")));
    ASSERT_EQ(chmod(settings.knownServicesFile.c_str(), 0600), 0);
    std::ofstream(settings.knownServicesFile, std::ios::app) << "h 3 garbage\n";
    // Even a host not in the file is refused, because the whole file is parsed before any lookup.
    EXPECT_THAT(Ipc::JudgeServiceKey(settings, "new", 9, Offering(kKeyA)),
                HasTextThat(HasSubstr(settings.knownServicesFile + ", line 2: the key is not")));
    Ipc::TrustSettings folder;
    folder.knownServicesFile = m_folder.PathOf("config");
    // The path names a folder, which fails either at open or at the regular file check.
    EXPECT_THAT(Ipc::JudgeServiceKey(folder, "h", 2, Offering(kKeyA)), ErrorIs(Ipc::kConnectFailed));
}

TEST(TrustSettingsFromEnvironment, ReadsTheVariablesAndRefusesAPinThatIsNoFingerprint)
{
    // Each variable is set or unset for this scope and restored when the object goes away.
    const Testing::ScopedEnvironmentVariable known(Ipc::kKnownServicesVariable, Testing::kUnset);
    const Testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", Testing::kUnset);
    const Testing::ScopedEnvironmentVariable home("HOME", "/home/alice");
    const Testing::ScopedEnvironmentVariable authority(Ipc::kAuthorityFileVariable, "/etc/ca.pem");
    {
        const Testing::ScopedEnvironmentVariable pin(Ipc::kPinnedKeyVariable, kKeyA.c_str());
        Ipc::TrustSettings settings;
        ASSERT_THAT(Ipc::TrustSettings::FromEnvironment(settings), IsSuccessError());
        EXPECT_EQ(settings.pinned, kKeyA);
        EXPECT_EQ(settings.authorityFile, "/etc/ca.pem");
        // XDG_CONFIG_HOME is unset, so HOME supplies the default path.
        EXPECT_EQ(settings.knownServicesFile, "/home/alice/.config/objpatcher/known_services");
    }
    {
        // "SHA256:abc" is too short to be a fingerprint, so FromEnvironment refuses it.
        const Testing::ScopedEnvironmentVariable pin(Ipc::kPinnedKeyVariable, "SHA256:abc");
        const Testing::ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", "/cfg");
        Ipc::TrustSettings settings;
        EXPECT_THAT(Ipc::TrustSettings::FromEnvironment(settings),
                    AllOf(ErrorIs(Ipc::kConnectFailed),
                          HasTextThat(HasSubstr("OBJPATCHER_SERVICE_FINGERPRINT is \"SHA256:abc\", which is no key"))));
        const Testing::ScopedEnvironmentVariable noPin(Ipc::kPinnedKeyVariable, Testing::kUnset);
        // The same settings object is reused, and FromEnvironment resets it. With XDG_CONFIG_HOME
        // set, it takes precedence over HOME.
        ASSERT_THAT(Ipc::TrustSettings::FromEnvironment(settings), IsSuccessError());
        EXPECT_EQ(settings.knownServicesFile, "/cfg/objpatcher/known_services");
    }
}

} // namespace
