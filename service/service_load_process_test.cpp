// The service process objpatcher-service under hostile and heavy load, and
// what it says on standard error: driven over real sockets, its memory read
// from /proc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "platform/ipc/echo_road.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/server.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/request_packets_test_support.h"
#include "service/service_load_test_support.h"
#include "service/service_options.h"
#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_location.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using namespace ServiceLoadTesting;

using ::testing::AllOf;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::IsSuccessError;
using ::testing::Not;
using namespace std::chrono_literals;

TEST_F(ServiceLoad, ThePasswordIsNotInTheServicesMemoryWhileItsSessionIsOpen)
{
    ASSERT_THAT(Service::AddUser(PathOf("users"), kScanUser, kScanPassword), IsSuccessError());
    ASSERT_NE(Start(), 0);
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Login(transport, kScanUser, kScanPassword), IsSuccessError());
    ExpectServing(*transport);
    // The scan sees what the service holds: the user name of the open session.
    const std::vector<bool> found = FoundInMemory(m_pid, {kScanUser, kScanPassword});
    EXPECT_TRUE(found[0]);
    EXPECT_FALSE(found[1]) << "the password lies in the service's memory";
}

TEST_F(ServiceLoad, TwoHundredBadFramesWriteABoundedAmountOfStandardError)
{
    ASSERT_NE(Start(), 0);
    Ipc::SocketHandle peer = LoginRaw();
    Ipc::SocketSource source(peer.Get());
    source.SetDeadline(Ipc::Clock::now() + 60s);
    const size_t before = StandardError().size();
    for (uint64_t call = 1; call <= 200; ++call) {
        const Ipc::Bytes garbage = ServiceTesting::B(call % 2 ? "not a packet at all" : "<a><b></a>");
        ASSERT_THAT(Ipc::WriteFrame(peer.Get(), Ipc::FrameKind::Request, call, garbage), IsSuccessError());
        Ipc::FrameHeader header{};
        Ipc::Bytes answer;
        ASSERT_THAT(Ipc::ReadFrame(source, Ipc::kMaxFramePayload, header, answer), IsSuccessError());
        ASSERT_EQ(header.callId, call);
    }
    const std::string written = StandardError().substr(before);
    EXPECT_LT(written.size(), 16384u) << written;
    EXPECT_THAT(written, HasSubstr("times so far"));
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Login(transport), IsSuccessError());
    ExpectServing(*transport);
}

TEST_F(ServiceLoad, ARefusedLoginIsOneLineWithTheUserAndPeerAndNeverThePassword)
{
    ASSERT_NE(Start(), 0);
    const size_t before = StandardError().size();
    std::unique_ptr<Ipc::SocketTransport> transport;
    EXPECT_THAT(Login(transport, "mallory\x1B[2J", "guessed-pw-1234"), ErrorIs(Ipc::kAuthenticationRefused));
    const std::string written = StandardError().substr(before);
    // The peer with the account of its socket, as it comes from this host.
    EXPECT_THAT(
        written,
        AllOf(HasSubstr("refused the login of user \"mallory\\x1B[2J\" from 127.0.0.1:"),
              ::testing::ContainsRegex("from 127\\.0\\.0\\.1:[0-9]+ \\(uid " + std::to_string(geteuid()) + "\\)\n"),
              Not(HasSubstr("guessed-pw-1234")), Not(HasSubstr("\x1B"))));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST_F(ServiceLoad, TheStartLineNamesAddressPortAndStore)
{
    ASSERT_NE(Start(), 0);
    EXPECT_EQ(StandardError(),
              "objpatcher-service: listening on 127.0.0.1:" + std::to_string(m_port) + ", serving the store " +
                  PathOf("objects.db") + ", key " + IpcTesting::InstallTestIdentity()->Fingerprint() + "\n");
}

// Every connection is TLS: an address beyond loopback is served as loopback is, without a warning.
TEST_F(ServiceLoad, AnAddressBeyondLoopbackIsServedWithoutAWarning)
{
    ASSERT_NE(Start({"--listen", "0.0.0.0"}), 0);
    EXPECT_THAT(StandardError(), AllOf(HasSubstr("listening on 0.0.0.0:"), Not(HasSubstr("warning"))));
    ServiceTesting::KillService(m_pid);
    ASSERT_NE(Start({"--listen", "::1"}), 0);
    EXPECT_THAT(StandardError(), AllOf(HasSubstr("listening on [::1]:"), Not(HasSubstr("warning"))));
}

TEST_F(ServiceLoad, WhatKeepsTheServiceFromStartingIsNamed)
{
    // The users files in the way lie on disk.
    const Testing::TemporaryFolder disk("service_load_process_test");
    ASSERT_EQ(mkfifo(disk.PathOf("fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod(disk.PathOf("fifo").c_str(), 0600), 0);
    struct Case
    {
        std::string usersFile;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {disk.PathOf("fifo"), {disk.PathOf("fifo"), "not a regular file"}},
        {disk.PathOf("missing"), {disk.PathOf("missing"), "cannot be opened", "No such file or directory"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Start({}, c.usersFile), 0);
        const int status = ExitStatusWithin(30s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.usersFile << ": status " << status;
        for (const std::string& part : c.says)
            EXPECT_THAT(StandardError(), HasSubstr(part));
    }
}

TEST_F(ServiceLoad, APortInUseIsAListenFailureNamingAddressAndPort)
{
    ASSERT_NE(Start(), 0);
    const pid_t first = m_pid;
    const std::string port = std::to_string(m_port);
    m_pid = fork();
    if (m_pid == 0) {
        const int error = open(PathOf("stderr2").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(error, STDERR_FILENO);
        execl(OBJPATCHER_SERVICE_PROGRAM, OBJPATCHER_SERVICE_PROGRAM, "--port", port.c_str(), "--store",
              PathOf("other.db").c_str(), PathOf("users").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int status = ExitStatusWithin(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_THAT(ReadFile(PathOf("stderr2")),
                AllOf(HasSubstr("cannot listen on 127.0.0.1:" + port), HasSubstr("Failed to listen"),
                      HasSubstr("Address already in use"), Not(HasSubstr("Failed to connect"))));
    m_pid = first;
}

TEST_F(ServiceLoad, HelpPrintsTheUsageOnStandardOutput)
{
    for (const char* asked : {"--help", "-h"}) {
        const std::string command = std::string(OBJPATCHER_SERVICE_PROGRAM) + " " + asked;
        FILE* output = popen(command.c_str(), "r");
        ASSERT_NE(output, nullptr);
        std::string text;
        char buffer[256];
        while (size_t got = fread(buffer, 1, sizeof buffer, output))
            text.append(buffer, got);
        EXPECT_EQ(pclose(output), 0) << asked;
        EXPECT_EQ(text, Service::kServiceUsage) << asked;
    }
}

// The start of the service: what holds it up, what it trusts, what it writes.

class ServiceStart : public ServiceLoad
{
protected:
    // No users: these tests log in only where they say so, and a hash of
    // adduser's costs far more than their starts.
    void SetUp() override
    {
        const int fd = open(PathOf("users").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0600), 0);
        close(fd);
    }

    static size_t Occurrences(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    // The names in `folder` that start with `prefix`.
    static std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    static std::string LockWait(int milliseconds)
    {
        return std::string(Service::kLockWaitVariable) + "=" + std::to_string(milliseconds);
    }
};

TEST_F(ServiceStart, AHeldStoreLockIsNamedOnceAndEndsTheStartWhenTheWaitIsOver)
{
    ServiceTesting::HeldStoreLock held(PathOf("objects.db"));
    const int alive = Launch({.environment = {LockWait(300)}});
    ASSERT_GE(alive, 0);
    close(alive);
    const int status = ExitStatusWithin(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    const std::string lock = PathOf("objects.db.lock");
    const std::string written = StandardError();
    EXPECT_THAT(written,
                HasSubstr("objpatcher-service: waiting for the lock file " + lock +
                          ", which another process holds (at most 300 ms)\n"));
    EXPECT_EQ(Occurrences(written, "waiting for the lock file"), 1u) << written;
    EXPECT_THAT(written,
                AllOf(HasSubstr("cannot open the store " + PathOf("objects.db")),
                      HasSubstr(lock +
                                ": another process holds this lock file; gave up waiting for it "
                                "after 300 ms")));
    EXPECT_THAT(NamesStartingWith(m_dir, "port"), ::testing::IsEmpty());
}

TEST_F(ServiceStart, AStopRequestEndsTheStartWhileItWaitsForTheStoreLock)
{
    ServiceTesting::HeldStoreLock held(PathOf("objects.db"));
    for (int stop : {SIGTERM, SIGINT}) {
        const int alive = Launch({.environment = {LockWait(60000)}});
        ASSERT_GE(alive, 0);
        close(alive);
        ASSERT_TRUE(StandardErrorShows("waiting for the lock file", 20s)) << StandardError();
        ASSERT_EQ(kill(m_pid, stop), 0);
        const int status = ExitStatusWithin(30s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << strsignal(stop) << ": status " << status;
        EXPECT_THAT(NamesStartingWith(m_dir, "port"), ::testing::IsEmpty());
    }
}

TEST_F(ServiceStart, AStoreFileThatCannotBeTrustedIsRefusedByName)
{
    // Tests of file owners and modes make their stores on disk.
    const Testing::TemporaryFolder disk("service_load_process_test");
    const std::string store = disk.PathOf("objects.db");
    {
        std::unique_ptr<Service::Store> made;
        ASSERT_THAT(Service::Store::Open(disk.PathOf("elsewhere.db"), made), IsSuccessError());
    }
    ASSERT_EQ(symlink(disk.PathOf("elsewhere.db").c_str(), store.c_str()), 0);
    EXPECT_EQ(StartWith({.store = store}), 0);
    int status = ExitStatusWithin(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_THAT(StandardError(), HasSubstr(store + ": a symbolic link, not a regular file"));

    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user can only be made as root";
    ASSERT_EQ(unlink(store.c_str()), 0);
    ASSERT_EQ(rename(disk.PathOf("elsewhere.db").c_str(), store.c_str()), 0);
    ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(store.c_str(), 0666), 0);
    EXPECT_EQ(StartWith({.store = store}), 0);
    status = ExitStatusWithin(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_THAT(StandardError(), HasSubstr(store + ": not owned by this user"));
    EXPECT_THAT(NamesStartingWith(disk.Path(), "objects.db-"), ::testing::IsEmpty());
}

TEST_F(ServiceStart, AFileThatIsNoStoreIsRefusedByNameAndLeftAsItWas)
{
    // Tests of file modes make their files on disk.
    const Testing::TemporaryFolder disk("service_load_process_test");
    const std::string readme = disk.PathOf("README.md");
    const std::string text = "# objpatcher\n\nA text file given as the store by mistake.\n";
    {
        std::ofstream(readme) << text;
    }
    ASSERT_EQ(chmod(readme.c_str(), 0644), 0);
    EXPECT_EQ(StartWith({.store = readme}), 0);
    const int status = ExitStatusWithin(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_THAT(
        StandardError(),
        AllOf(HasSubstr("objpatcher-service: cannot open the store " + readme + ":\n"),
              HasSubstr("DML store: " + readme + ": not an object store (its first bytes are not those of one)"),
              Not(HasSubstr("was open to group or others"))));
    struct stat after
    {
    };
    ASSERT_EQ(stat(readme.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(readme), text);
    EXPECT_THAT(NamesStartingWith(disk.Path(), "README.md"), ::testing::ElementsAre("README.md"));
}

TEST_F(ServiceStart, AStoreOpenToOthersIsServedAndMadePrivateWithALine)
{
    // As an earlier version left it.
    const Testing::TemporaryFolder disk("service_load_process_test");
    const std::string store = disk.PathOf("objects.db");
    {
        std::unique_ptr<Service::Store> made;
        ASSERT_THAT(Service::Store::Open(store, made), IsSuccessError());
    }
    ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    ASSERT_NE(StartWith({.store = store}), 0);
    EXPECT_THAT(
        StandardError(),
        HasSubstr("objpatcher-service: " + store + " was open to group or others (mode 0644); its mode is now 0600\n"));
    // The companions SQLite made since take the store's mode.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status
        {
        };
        ASSERT_EQ(stat((store + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << store << suffix;
    }
}

TEST_F(ServiceStart, ThePortFileReplacesALinkInsteadOfWritingThroughIt)
{
    {
        std::ofstream(PathOf("target")) << "the test's own file\n";
    }
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("port-link").c_str()), 0);
    ASSERT_NE(StartWith({.portFile = PathOf("port-link")}), 0);
    EXPECT_EQ(ReadFile(PathOf("target")), "the test's own file\n");
    struct stat status
    {
    };
    ASSERT_EQ(lstat(PathOf("port-link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadFile(PathOf("port-link")), std::to_string(m_port) + "\n");
    EXPECT_THAT(NamesStartingWith(m_dir, "port"), ::testing::ElementsAre("port-link"));
}

TEST_F(ServiceStart, APortFileThatCannotBeWrittenIsNamedAndLeavesNoTemporaryFile)
{
    ASSERT_EQ(mkdir(PathOf("port-folder").c_str(), 0700), 0);
    EXPECT_EQ(StartWith({.portFile = PathOf("port-folder")}), 0);
    const int status = ExitStatusWithin(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_THAT(StandardError(),
                AllOf(HasSubstr("cannot write the port to " + PathOf("port-folder") + ": cannot rename "),
                      HasSubstr("Is a directory")));
    EXPECT_THAT(NamesStartingWith(m_dir, "port"), ::testing::ElementsAre("port-folder"));
}

TEST_F(ServiceStart, WeakHashesOfTheUsersFileAreWarnedOfByLineAndStillLogIn)
{
    const std::string strong = ServiceTesting::HashWith("strong password", crypto_pwhash_ALG_ARGON2ID13,
                                                        Service::kHashOperationsLimit, Service::kHashMemoryLimit);
    const std::string weak = ServiceTesting::HashWith("weak password", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(strong.empty() || weak.empty());
    {
        std::ofstream(PathOf("users"), std::ios::app) << "strong:" << strong << "\nweak:" << weak << "\n";
    }
    ASSERT_NE(Start(), 0);
    const std::string written = StandardError();
    EXPECT_THAT(written,
                HasSubstr("objpatcher-service: warning: users file " + PathOf("users") +
                          ": line 2: its hash is weaker than those adduser makes (argon2id, m=8, t=1; "));
    EXPECT_EQ(Occurrences(written, "warning: users file"), 1u) << written;
    std::unique_ptr<Ipc::SocketTransport> transport;
    EXPECT_THAT(Login(transport, "weak", "weak password"), IsSuccessError());
}

TEST_F(ServiceLoadClients, AnotherUserGetsInWhileAFloodOfFailingLoginsIsLoggedWithinBounds)
{
    ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "bob", "bobs-right-password"));
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    ASSERT_NE(StartFacing(far), 0);
    const size_t before = StandardError().size();
    // Wrong passwords for bob and for made-up names new with each Hello, from one other host, each Hello
    // sent again as soon as it is answered: more than one source's places, so that the flood pushes out
    // Hellos of its own.
    // The knobs run it at full scale, e.g. 128 connections and 20 logins.
    const size_t connections = Knob("SERVICE_LOAD_FLOOD_CONNECTIONS", 32);
    const int logins = static_cast<int>(Knob("SERVICE_LOAD_FLOOD_LOGINS", 3));
    const std::string flooder = far.FarV4(0);
    IpcTesting::FloodPlan plan{static_cast<uint16_t>(m_port), connections, [](size_t connection, uint64_t count) {
                                   return connection % 2 == 0
                                       ? Ipc::HelloRecord{"bob", "flood-guess-" + std::to_string(count), kDml}
                                       : Ipc::HelloRecord{"made-up-" + std::to_string(count),
                                                          "flood-guess-" + std::to_string(count), kDml};
                               }};
    plan.from = [&flooder](uint64_t) { return flooder; };
    plan.to = far.ServiceV4();
    plan.far = &far;
    IpcTesting::Flood flood(plan);
    const auto floodStarted = std::chrono::steady_clock::now();
    while (flood.Answers() < 64 && std::chrono::steady_clock::now() - floodStarted < 60s)
        LetTimePass(10ms);
    ASSERT_GE(flood.Answers(), 64u);
    // Each login costs a real password check, and gets in while the flood goes on (how long it waits is
    // measured in bench/); the server's own tests count twenty under a larger flood.
    for (int login = 0; login < logins; ++login) {
        std::unique_ptr<Ipc::SocketTransport> transport;
        EXPECT_THAT(Login(transport), IsSuccessError()) << "login " << login;
    }
    // Bob's Hellos take their turns beside those of the made-up names: on a loaded core his first check
    // may come only after the logins above.
    EXPECT_TRUE(StandardErrorShows("refused the login of user \"bob\" from " + flooder + ":", 20s));
    flood.Stop();
    const std::string written = StandardError().substr(before);
    EXPECT_THAT(written,
                AllOf(HasSubstr("refused the login of user \"bob\" from " + flooder + ":"),
                      ::testing::ContainsRegex("answered busy to the login of user \"(bob|made-up-[0-9]+)\" from " +
                                               std::regex_replace(flooder, std::regex("\\."), "\\.") + ":"),
                      Not(HasSubstr("flood-guess"))));
    EXPECT_LT(std::count(written.begin(), written.end(), '\n'), 100) << written;
}

// A prober's burst around each candidate name: Hellos of made-up names, the
// candidate, then more of them than one name may have waiting, all with
// wrong passwords, from one address or spread over two. Half the candidates
// are users of the service: their answers come as a made-up name's do. (What
// the service's checks run for each, and the order it serves them in, are
// ServiceLoginsThreads' below; what a prober learns from the answers' times
// is measured in bench/.) The knobs run it at full scale, e.g. 200
// candidates, from 1 or 2 sources. Under TSan with half the candidates: each
// Hello is a password check at full cost, about all of the test's time, and
// what TSan looks for is the checks and the burst's sessions meeting in the
// service, which every candidate's burst brings alike; the answers' likeness
// is judged on all sixteen under ASan.
TEST_F(ServiceLoadClients, AProbersBurstTellsNothingOfWhetherANameIsAUser)
{
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kCandidates = 8;
#else
    constexpr size_t kCandidates = 16;
#endif
    const size_t candidates = Knob("SERVICE_LOAD_PROBE_CANDIDATES", kCandidates) / 2 * 2;
    const size_t sources = std::clamp<size_t>(Knob("SERVICE_LOAD_PROBE_SOURCES", 1), 1, 2);
    constexpr int kBefore = 4;
    constexpr int kAfter = 8;
    // The prober is another host, or two of one network.
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    const IpcTesting::Dial prober[] = {{far.ServiceV4(), far.FarV4(0), &far}, {far.ServiceV4(), far.FarV4(1), &far}};
    AddUsers(PathOf("users"), "known-", candidates / 2);
    ASSERT_NE(StartFacing(far), 0);
    const uint16_t port = static_cast<uint16_t>(m_port);
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("names in the order drawn with seed " + std::to_string(seed));
    const std::vector<bool> order = IpcTesting::KnownInDrawnOrder(candidates, seed);
    size_t usersAsked = 0;
    std::map<Ipc::FrameKind, int> difference; // users minus made-up names, per kind
    for (size_t i = 0; i < candidates; ++i) {
        const bool known = order[i];
        const std::string candidate = known ? "known-" + std::to_string(usersAsked++) : "made-up-" + std::to_string(i);
        const auto filler = [i](int n) {
            return Ipc::HelloRecord{"filler-" + std::to_string(i) + "-" + std::to_string(n), "guess", kDml};
        };
        const auto from = [&](int n) { return prober[static_cast<size_t>(n) % sources]; };
        std::vector<Ipc::SocketHandle> fillers;
        for (int n = 0; n < kBefore; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n), from(n)));
        Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {candidate, "guess", kDml}, prober[0]);
        for (int n = kBefore; n < kBefore + kAfter; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n), from(n)));
        Ipc::SocketSource source(socket.Get());
        source.SetDeadline(Ipc::Clock::now() + 30s);
        Ipc::FrameHeader header{};
        const Ipc::FrameKind answer = Ipc::ReadFrameHeader(source, 0, header).IsSuccess() ? header.kind
                                                                                          : Ipc::FrameKind::Hello;
        difference[answer] += known ? 1 : -1;
        EXPECT_TRUE(answer == Ipc::FrameKind::Refused || answer == Ipc::FrameKind::Busy) << candidate;
    }
    // The answers' kinds come alike for users and made-up names.
    for (const auto& [kind, count] : difference)
        EXPECT_LE(std::abs(count), static_cast<int>(candidates / 4)) << "answers of kind " << static_cast<int>(kind);
}

// The service's check of a login (CheckPassword over its users, as
// objpatcher-service gives its server) behind a server of the test's own,
// noting for each Hello checked, in the order the checks ran, its user and
// the hashes its check ran, on the checker's own thread. While held, a check
// waits before it runs, so that the Hellos behind it queue whole.
class ServedChecks
{
public:
    struct Served
    {
        std::string user;
        std::vector<std::string> hashes; // "argon2id m=65536 t=2", ...
    };

    explicit ServedChecks(const Service::UserTable& users) : m_users(users) {}

    Ipc::Authenticator Authenticator()
    {
        return [this](const Ipc::HelloRecord& hello) {
            {
                Common::UniqueLock guard(m_lock);
                ++m_held;
                m_changed.notify_all();
                m_changed.wait_for(guard.Waitable(), 60s, [this]() COMMON_REQUIRES(m_lock) { return !m_holding; });
                --m_held;
            }
            bool passed = false;
            Served served{hello.user, ServiceTesting::ChecksDuring([&] {
                              passed = Service::CheckPassword(m_users, hello.user, hello.password);
                          })};
            Common::UniqueLock guard(m_lock);
            m_served.push_back(std::move(served));
            m_changed.notify_all();
            return passed;
        };
    }

    void Hold()
    {
        Common::UniqueLock guard(m_lock);
        m_holding = true;
    }

    void Release()
    {
        Common::UniqueLock guard(m_lock);
        m_holding = false;
        m_changed.notify_all();
    }

    // True once a check waits while held (within 60 s).
    bool WaitForHeld()
    {
        Common::UniqueLock guard(m_lock);
        return m_changed.wait_for(guard.Waitable(), 60s, [this]() COMMON_REQUIRES(m_lock) { return m_held > 0; });
    }

    // The checks run so far, once there are `count` of them (within 60 s).
    std::vector<Served> WaitForServed(size_t count)
    {
        Common::UniqueLock guard(m_lock);
        (void)m_changed.wait_for(guard.Waitable(), 60s,
                                 [this, count]() COMMON_REQUIRES(m_lock) { return m_served.size() >= count; });
        return m_served;
    }

private:
    const Service::UserTable& m_users;
    Common::NonRecursiveMutex m_lock;
    std::condition_variable m_changed;
    bool m_holding COMMON_GUARDED_BY(m_lock) = false;
    int m_held COMMON_GUARDED_BY(m_lock) = 0;
    std::vector<Served> m_served COMMON_GUARDED_BY(m_lock);
};

// The kind of the first answer on `socket` (Hello when none came within 30 s).
Ipc::FrameKind AnswerOn(const Ipc::SocketHandle& socket)
{
    Ipc::SocketSource source(socket.Get());
    source.SetDeadline(Ipc::Clock::now() + 30s);
    Ipc::FrameHeader header{};
    return Ipc::ReadFrameHeader(source, 0, header).IsSuccess() ? header.kind : Ipc::FrameKind::Hello;
}

// What a prober could learn from the time of a refusal is what the service
// does for it: for a user at adduser's cost, a user with a weak hash and a
// made-up name, in a drawn order, each inside a prober's burst (Hellos of
// made-up names before and after it, all with wrong passwords, from one
// source) after the users logged in right, then each alone, every Hello is
// refused after the same checks (one at adduser's cost, one at the weak
// hashes'), and the queue serves each burst in the same order whatever its
// candidate is. One checker, held until a burst is queued whole, so that
// the order is the queue's alone.
TEST(ServiceLoginsThreads, EveryHelloOfAProbersBurstIsCheckedAlikeAndServedInTheSameOrderWhateverItsName)
{
    const std::string strong = ServiceTesting::HashWith("right", crypto_pwhash_ALG_ARGON2ID13,
                                                        Service::kHashOperationsLimit, Service::kHashMemoryLimit);
    const std::string weak = ServiceTesting::HashWith("right", crypto_pwhash_ALG_ARGON2ID13, 1, 8192);
    ASSERT_FALSE(strong.empty() || weak.empty());
    const Service::UserTable users{{"known", strong}, {"weak", weak}};
    const std::vector<std::string> expected{"argon2id m=65536 t=2", "argon2id m=8 t=1"};
    std::vector<std::string> candidates{"known", "weak", "made-up"};
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("names in the order drawn with seed " + std::to_string(seed));
    std::shuffle(candidates.begin(), candidates.end(), std::mt19937(seed));

    ServedChecks checks(users);
    Ipc::EchoHandler handler;
    Ipc::ServerOptions options{"127.0.0.1", 0};
    options.maxParallelChecks = 1;
    std::unique_ptr<Ipc::Server> server;
    ASSERT_THAT(Ipc::Server::Start(options, checks.Authenticator(), handler, server), IsSuccessError());
    const uint16_t port = server->GetPort();
    // The users log in right: the server has all it could know of their names, a passed check and an entry
    // of its credential cache.
    size_t served = 0;
    for (const char* user : {"known", "weak"}) {
        Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {user, "right", kDml});
        EXPECT_EQ(AnswerOn(socket), Ipc::FrameKind::Welcome) << user;
        ++served;
    }
    std::vector<ServedChecks::Served> all;

    constexpr int kBefore = 2;
    constexpr int kAfter = 4;
    std::vector<std::string> firstOrder; // of the first burst, its candidate as "candidate"
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& candidate = candidates[i];
        const auto filler = [i](int n) {
            return Ipc::HelloRecord{"filler-" + std::to_string(n) + "-of-" + std::to_string(i), "guess", kDml};
        };
        checks.Hold();
        std::vector<Ipc::SocketHandle> fillers;
        fillers.push_back(IpcTesting::TrySendHello(port, filler(0)));
        ASSERT_TRUE(checks.WaitForHeld()) << candidate;
        for (int n = 1; n < kBefore; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n)));
        Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {candidate, "guess", kDml});
        for (int n = kBefore; n < kBefore + kAfter; ++n)
            fillers.push_back(IpcTesting::TrySendHello(port, filler(n)));
        const size_t queued = kBefore + kAfter; // all but the held one
        for (int look = 0; server->GetQueuedChecks() < queued && look < 60000; ++look) {
            pollfd none{-1, 0, 0};
            (void)poll(&none, 0, 1); // a short pause between looks
        }
        ASSERT_EQ(server->GetQueuedChecks(), queued) << candidate;
        checks.Release();
        EXPECT_EQ(AnswerOn(socket), Ipc::FrameKind::Refused) << candidate;
        for (const Ipc::SocketHandle& other : fillers)
            EXPECT_EQ(AnswerOn(other), Ipc::FrameKind::Refused) << candidate;
        served += 1 + kBefore + kAfter;
        all = checks.WaitForServed(served);
        ASSERT_EQ(all.size(), served);
        std::vector<std::string> order;
        for (size_t at = served - 1 - kBefore - kAfter; at < served; ++at) {
            EXPECT_EQ(all[at].hashes, expected) << all[at].user << " in the burst around " << candidate;
            const std::string& user = all[at].user;
            order.push_back(user == candidate ? "candidate" : user.substr(0, user.find("-of-")));
        }
        EXPECT_EQ(std::count(order.begin(), order.end(), "candidate"), 1) << candidate;
        if (firstOrder.empty())
            firstOrder = order;
        EXPECT_EQ(order, firstOrder) << "the order of the burst around " << candidate << " against that around "
                                     << candidates[0];
    }
    // Then each alone, its name refused once before as every other's: one check each, refused.
    for (const std::string& candidate : candidates) {
        Ipc::SocketHandle socket = IpcTesting::TrySendHello(port, {candidate, "guess", kDml});
        EXPECT_EQ(AnswerOn(socket), Ipc::FrameKind::Refused) << candidate;
    }
    all = checks.WaitForServed(served + candidates.size());
    ASSERT_EQ(all.size(), served + candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(all[served + i].user, candidates[i]);
        EXPECT_EQ(all[served + i].hashes, expected) << candidates[i] << ", asked alone";
    }
    server.reset(); // before `checks`
}

// Guesses at a user's password, one after the other, while the guesser keeps
// other names failing and sends a Hello of a new name after each guess: the
// guesses checked follow the penalty's schedule, 0.1 s doubling to 3 s after
// each check. The knobs run it at full scale, e.g. 1,023 other names for 60 s.
TEST_F(ServiceLoad, GuessesAtAUsersPasswordStaySlowWhileOtherNamesFailAndNewOnesCome)
{
    ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "bob", "bobs-right-password"));
    ASSERT_NE(Start(), 0);
    const uint16_t port = static_cast<uint16_t>(m_port);
    const size_t others = Knob("SERVICE_LOAD_GUESS_OTHER_NAMES", 4);
    const auto lasting = std::chrono::seconds(Knob("SERVICE_LOAD_GUESS_SECONDS", 6));
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < others; ++i) {
            Ipc::FrameKind answer{};
            (void)IpcTesting::HandshakeRaw(port, {"other-" + std::to_string(i), "guess", kDml}, answer);
            ASSERT_EQ(answer, Ipc::FrameKind::Refused) << "other-" << i;
        }
    std::vector<std::chrono::steady_clock::time_point> checked;
    const auto begin = std::chrono::steady_clock::now();
    for (int guess = 0; std::chrono::steady_clock::now() - begin < lasting; ++guess) {
        Ipc::FrameKind answer{};
        (void)IpcTesting::HandshakeRaw(port, {"bob", "guess-" + std::to_string(guess), kDml}, answer);
        ASSERT_EQ(answer, Ipc::FrameKind::Refused) << "guess " << guess;
        checked.push_back(std::chrono::steady_clock::now());
        (void)IpcTesting::HandshakeRaw(port, {"new-" + std::to_string(guess), "guess", kDml}, answer);
        ASSERT_EQ(answer, Ipc::FrameKind::Refused) << "new name " << guess;
    }
    // The schedule lets a guess be checked at 0, 0.1, 0.3, 0.7, 1.5, 3.1 s and every 3 s after, each
    // check's own time added.
    const auto allowed = [](std::chrono::steady_clock::duration within) {
        std::chrono::milliseconds at{0}, penalty{100};
        size_t count = 0;
        for (; at < within; at += penalty, penalty = std::min(penalty * 2, std::chrono::milliseconds(3000)))
            ++count;
        return count;
    };
    const auto answeredWithin = std::count_if(checked.begin(), checked.end(),
                                              [&](const auto& at) { return at - begin < lasting; });
    EXPECT_LE(static_cast<size_t>(answeredWithin), allowed(lasting) + 1);
    const auto inHalfAMinute = std::count_if(checked.begin(), checked.end(),
                                             [&](const auto& at) { return at - begin < std::chrono::seconds(30); });
    std::cerr << "guesses checked in " << lasting.count() << " s beside " << others
              << " other names: " << answeredWithin << " (in the first 30 s: " << inHalfAMinute << ")\n";
}

} // namespace
