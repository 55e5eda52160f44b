// The service process's key: made beside the store at the first start,
// reused later, printed by its start line and by the fingerprint command, and
// refused when another account could read or change it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "service/service_identity.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"

namespace {

using namespace ServiceTesting;
using ::testing::HasSubstr;
using Testing::IsSuccessError;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServiceIdentityProcess : public MemoryFolder
{
protected:
    // The variables of the test's own key unset: the service keeps its pair beside the store.
    const std::vector<std::string> m_ownPair = {std::string(Service::kServiceKeyVariable) + "=",
                                                std::string(Service::kServiceCertificateVariable) + "="};

    void SetUp() override { ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "alice", "secret")); }

    // Starts the service on the store of this test; the port (0 when it ended first) and its exit status then.
    int Start(const std::string& errors, pid_t& pid)
    {
        const std::string portFile = PathOf("port");
        (void)unlink(portFile.c_str());
        int alive = -1;
        pid = StartServiceProcess(
            {{"--port", "0", "--port-file", portFile, "--store", PathOf("objects.db"), PathOf("users")},
             m_ownPair,
             errors},
            alive);
        return pid > 0 ? WaitForPortFile(portFile, alive, std::chrono::minutes(1)) : 0;
    }

    // The output of `objpatcher-service fingerprint --store` for this test's store, and its status.
    std::string Fingerprint(int& status)
    {
        std::string command;
        for (const std::string& variable : m_ownPair)
            command += variable + " ";
        command += std::string(OBJPATCHER_SERVICE_PROGRAM) + " fingerprint --store " + PathOf("objects.db") + " 2>" +
            PathOf("fingerprint-errors");
        FILE* out = popen(command.c_str(), "r");
        std::string text;
        char buffer[256];
        while (out && fgets(buffer, sizeof buffer, out))
            text += buffer;
        status = out ? pclose(out) : -1;
        return text;
    }
};

TEST_F(ServiceIdentityProcess, TheFirstStartMakesAKeyOnlyThisUserCanReadAndLaterStartsReuseIt)
{
    pid_t pid = 0;
    ASSERT_NE(Start(PathOf("first-errors"), pid), 0);
    KillService(pid);
    const std::string first = ReadAll(PathOf("first-errors"));
    EXPECT_THAT(first, HasSubstr("objpatcher-service: made a new key " + PathOf("service-key.pem")));
    for (const char* name : {"service-key.pem", "service-certificate.pem"}) {
        struct stat status
        {
        };
        ASSERT_EQ(lstat(PathOf(name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }
    int status = -1;
    const std::string fingerprint = Fingerprint(status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(fingerprint.size(), 51u) << fingerprint; // "SHA256:", 43 characters, the line feed
    EXPECT_THAT(first, HasSubstr(", key " + fingerprint));

    ASSERT_NE(Start(PathOf("second-errors"), pid), 0);
    KillService(pid);
    const std::string second = ReadAll(PathOf("second-errors"));
    EXPECT_THAT(second, HasSubstr(", key " + fingerprint));
    EXPECT_THAT(second, ::testing::Not(HasSubstr("made a new key")));
}

// A key file another account could read or change, or a pair that lost its
// certificate, stops the start with the reason and what to do.
TEST_F(ServiceIdentityProcess, AKeyAnotherAccountCouldReadOrChangeStartsNothing)
{
    int status = -1;
    ASSERT_EQ(Fingerprint(status).size(), 51u); // makes the pair without serving
    ASSERT_EQ(status, 0);
    struct Case
    {
        mode_t keyMode;
        std::string says;
    };
    const Case cases[] = {
        {0640,
         "The key file " + PathOf("service-key.pem") +
             " is of mode 0640, not 0600, so another account could "
             "read or change the service's key; nothing was started."},
        {0604, "of mode 0604, not 0600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyMode);
        ASSERT_EQ(chmod(PathOf("service-key.pem").c_str(), c.keyMode), 0);
        pid_t pid = 0;
        EXPECT_EQ(Start(PathOf("errors"), pid), 0);
        int exit = -1;
        ASSERT_EQ(waitpid(pid, &exit, 0), pid);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1);
        EXPECT_THAT(ReadAll(PathOf("errors")), HasSubstr(c.says));
    }
    ASSERT_EQ(chmod(PathOf("service-key.pem").c_str(), 0600), 0);
    ASSERT_EQ(rename(PathOf("service-certificate.pem").c_str(), PathOf("moved.pem").c_str()), 0);
    pid_t pid = 0;
    EXPECT_EQ(Start(PathOf("errors"), pid), 0);
    int exit = -1;
    ASSERT_EQ(waitpid(pid, &exit, 0), pid);
    EXPECT_THAT(ReadAll(PathOf("errors")),
                HasSubstr("but " + PathOf("service-key.pem") + " exists and " + PathOf("service-certificate.pem") +
                          " does not; nothing was started"));
}

} // namespace
