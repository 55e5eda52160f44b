// The service process objpatcher-service on an ephemeral loopback port, driven
// through the socket road.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "enterprise/common/por/typed_access.h"
#include "enterprise/common/por/utils.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/request_packets_test_support.h"
#include "service/service_test_support.h"
#include "service/store_errors.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using ServiceTesting::B;
using ::testing::AllOf;
using ::testing::EndsWith;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::HasText;
using Testing::IsSuccessError;
using ::testing::Not;
using ::testing::StartsWith;

class ServiceProcess : public ServiceTesting::MemoryFolder
{
protected:
    void SetUp() override { ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "alice", "secret")); }

    void TearDown() override
    {
        m_others.push_back(m_pid);
        for (pid_t pid : m_others)
            ServiceTesting::KillService(pid);
    }

    // Starts the service, with the fixture's users file or `usersFile`; true
    // when it reported its port.
    bool Start(const std::string& usersFile = "")
    {
        m_pid = Launch(m_port, usersFile);
        return m_port != 0;
    }

    // Starts one more service on the same store; its port, or 0.
    int StartAnother()
    {
        int port = 0;
        m_others.push_back(Launch(port));
        return port;
    }

    pid_t Launch(int& port, const std::string& usersFile = "")
    {
        return ServiceTesting::LaunchService(usersFile.empty() ? PathOf("users") : usersFile, PathOf("objects.db"),
                                             port);
    }

    // The exit status, once the process ended.
    int WaitForExit()
    {
        int status = 0;
        EXPECT_EQ(waitpid(m_pid, &status, 0), m_pid);
        m_pid = 0;
        return status;
    }

    Common::Error Connect(const char* user, const char* password, std::unique_ptr<Ipc::SocketTransport>& transport,
                          int port = 0) const
    {
        return Ipc::SocketTransport::Connect("127.0.0.1:" + std::to_string(port ? port : m_port), {user, password, 46},
                                             transport);
    }

    // Sends one request packet and reads the reply of that method.
    static ServiceTesting::Reply Call(Ipc::SocketTransport& transport, const std::string& interfaceName,
                                      const std::string& method, const Ipc::Bytes& request)
    {
        Ipc::Bytes reply;
        EXPECT_THAT(transport.Exchange(request, reply), IsSuccessError());
        return ServiceTesting::ReadReply(reply, interfaceName, method);
    }

    static Common::Error Register(Ipc::SocketTransport& transport, uint32_t id)
    {
        return Call(transport, "ObjectManager", "RegisterObject",
                    ServiceTesting::RequestPacket("ObjectManager", "RegisterObject",
                                                  {{"object", ServiceTesting::MakeObject(id, u"g")}}))
            .result;
    }

    // The counter view's count of the group "g".
    static uint32_t CountGroup(Ipc::SocketTransport& transport)
    {
        const ServiceTesting::Reply reply = Call(
            transport, "ViewManager", "OpenStaticView",
            ServiceTesting::ViewPacket(ServiceTesting::GroupPattern(u"g"), ServiceTesting::LimitOptions(2, true)));
        EXPECT_THAT(reply.result, IsSuccessError());
        if (reply.snapshot.size() != 1 || !reply.snapshot[0])
            return UINT32_MAX;
        const Por::View::Property* value = Por::Util::FindConstProperty(*reply.snapshot[0], Por::Name("CounterValue"));
        return value ? Por::Util::GetUnitValue<unsigned int>(value->GetValue(), 0u) : UINT32_MAX;
    }

    pid_t m_pid = 0;
    int m_port = 0;
    std::vector<pid_t> m_others;
};

TEST_F(ServiceProcess, RightPasswordConnectsAndRequestsGetAClearAnswer)
{
    ASSERT_TRUE(Start());
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    Ipc::Bytes reply;
    ASSERT_THAT(transport->Exchange(ServiceTesting::RequestPacket("ViewManager", "Subscribe", {}), reply),
                IsSuccessError());
    EXPECT_THAT(ServiceTesting::ReadReply(reply, "ViewManager", "Subscribe").result,
                AllOf(ErrorIs(Ipc::kNotSupported), HasText(u"IPC: The request is not supported by this service.")));
}

TEST_F(ServiceProcess, WrongPasswordOrUnknownUserIsRefused)
{
    ASSERT_TRUE(Start());
    std::unique_ptr<Ipc::SocketTransport> transport;
    EXPECT_THAT(Connect("alice", "wrong", transport), ErrorIs(Ipc::kAuthenticationRefused));
    EXPECT_THAT(Connect("bob", "secret", transport), ErrorIs(Ipc::kAuthenticationRefused));
}

TEST_F(ServiceProcess, ObjectsServedOverTheSocketRoadSurviveARestart)
{
    ASSERT_TRUE(Start());
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_THAT(Register(*transport, id), IsSuccessError());
    EXPECT_THAT(Register(*transport, 2), ErrorIs(Service::kObjectExists));
    EXPECT_EQ(CountGroup(*transport), 3u);
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    WaitForExit();
    transport.reset();

    ASSERT_TRUE(Start());
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    EXPECT_EQ(CountGroup(*transport), 3u);
}

TEST_F(ServiceProcess, StopsCleanlyOnSigterm)
{
    ASSERT_TRUE(Start());
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    Ipc::Bytes reply;
    EXPECT_THAT(transport->Exchange(B("after"), reply), ErrorIs(Ipc::kConnectionLost));
}

TEST_F(ServiceProcess, UsersFileReadableByOthersIsRefused)
{
    // A test of file modes: its users file lies on disk.
    const Testing::TemporaryFolder disk("service_process_test");
    const std::string users = disk.PathOf("users");
    ASSERT_THAT(Service::AddUser(users, "alice", "secret"), IsSuccessError());
    ASSERT_EQ(chmod(users.c_str(), 0644), 0);
    EXPECT_FALSE(Start(users));
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
}

// The password comes from standard input. A user already in the file gets
// the new password, and standard error says so; a new user is added without
// a word.
TEST_F(ServiceProcess, AddUserTakesThePasswordFromStandardInput)
{
    const auto addUser = [this](const std::string& user, const char* password) {
        const std::string command = std::string(OBJPATCHER_SERVICE_PROGRAM) + " adduser '" + PathOf("users") + "' " +
            user + " 2>'" + PathOf("stderr") + "'";
        FILE* input = popen(command.c_str(), "w");
        EXPECT_NE(input, nullptr);
        if (!input)
            return std::string();
        std::fputs(password, input);
        EXPECT_EQ(pclose(input), 0) << user;
        std::ifstream in(PathOf("stderr"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(addUser("bob", "pass word\n"), "");
    EXPECT_EQ(addUser("alice", "new secret\n"),
              "objpatcher-service: replaced the password of user alice in " + PathOf("users") + "\n");
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(PathOf("users"), users), IsSuccessError());
    EXPECT_TRUE(Service::CheckPassword(users, "bob", "pass word"));
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "new secret"));
    EXPECT_FALSE(Service::CheckPassword(users, "alice", "secret"));
}

// objpatcher-service run at a new pseudo-terminal as the foreground job of a
// stand-in interactive shell. The shell leads a session of its own whose
// controlling terminal is the pseudo-terminal; the program runs in a process
// group of its own, in the terminal's foreground, with the terminal as its
// standard input, output and error, every signal at its default action but
// those `ignored` (as nohup leaves SIGHUP) and none blocked. As a shell does,
// the stand-in takes the terminal back when the program stops and says so
// (WaitForStop); Continue gives the program the terminal again and continues
// it (fg), or continues it in the background (bg). The test keeps a
// descriptor of the terminal's side, so that the terminal's settings can be
// read while the program runs and after it ended.
class Terminal
{
public:
    explicit Terminal(const std::vector<std::string>& arguments, const std::vector<int>& ignored = {})
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        int aliveEnds[2];
        int eventEnds[2];
        int commandEnds[2];
        if (m_terminal < 0 || pipe2(aliveEnds, O_CLOEXEC) != 0 || pipe2(eventEnds, O_CLOEXEC) != 0 ||
            pipe2(commandEnds, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv{const_cast<char*>(OBJPATCHER_SERVICE_PROGRAM)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_shell = fork();
        if (m_shell == 0)
            RunShell(name, aliveEnds[1], eventEnds[1], commandEnds[0], ignored, argv.data()); // never returns
        close(aliveEnds[1]);
        close(eventEnds[1]);
        close(commandEnds[0]);
        m_alive = aliveEnds[0];
        m_events = eventEnds[0];
        m_commands = commandEnds[1];
        Event started{};
        if (m_shell > 0 && NextEvent(started) && started.kind == Event::kStarted)
            m_program = started.value;
    }

    ~Terminal()
    {
        EndProgram();
        for (int fd : {m_master, m_terminal, m_alive, m_events, m_commands}) {
            if (fd >= 0)
                close(fd);
        }
        if (m_shell > 0) {
            if (m_program <= 0)
                kill(m_shell, SIGKILL);
            waitpid(m_shell, nullptr, 0);
        }
    }

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Started() const { return m_program > 0; }

    // Reads what the terminal shows until `text` appeared in all of it; false
    // when the program ended before that, or did not show it within a minute.
    bool ShowsBeforeItEnds(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_shown.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd waits[] = {{m_master, POLLIN, 0}, {m_alive, POLLIN, 0}};
            if (left.count() <= 0 || (poll(waits, 2, static_cast<int>(left.count())) < 0 && errno != EINTR))
                return false;
            if (waits[0].revents & POLLIN) {
                char buffer[256];
                const ssize_t got = read(m_master, buffer, sizeof buffer);
                if (got > 0)
                    m_shown.append(buffer, static_cast<size_t>(got));
            } else if (waits[1].revents != 0) {
                return false; // ended, and nothing more to read
            }
        }
        return true;
    }

    // Types `text` at the terminal.
    void Type(const std::string& text) { EXPECT_EQ(write(m_master, text.data(), text.size()), ssize_t(text.size())); }

    void Signal(int signalNumber) { EXPECT_EQ(kill(m_program, signalNumber), 0); }

    // The signal that stopped the program, once the shell has the terminal
    // back; 0 when the program ended, or did not stop within a minute.
    int WaitForStop()
    {
        Event event{};
        if (!NextEvent(event))
            return 0;
        if (event.kind == Event::kEnded) {
            m_ended = true;
            m_status = event.value;
        }
        return event.kind == Event::kStopped ? event.value : 0;
    }

    // Continues the stopped program in the foreground (fg) or in the background (bg).
    void Continue(bool inTheForeground)
    {
        const char command = inTheForeground ? 'f' : 'b';
        EXPECT_EQ(write(m_commands, &command, 1), 1);
    }

    bool EchoIsOn() const
    {
        termios settings{};
        EXPECT_EQ(tcgetattr(m_terminal, &settings), 0);
        return (settings.c_lflag & ECHO) != 0;
    }

    // Waits for the program's end: its wait status (-1 when it did not end
    // within a minute). What it wrote is then all in Shown().
    int Wait()
    {
        Event event{};
        while (!m_ended && NextEvent(event)) {
            m_ended = event.kind == Event::kEnded;
            m_status = event.value;
        }
        EXPECT_TRUE(m_ended);
        return m_ended ? m_status : -1;
    }

    // Everything the terminal showed, once the program ended; the terminal's
    // settings cannot be read afterwards.
    const std::string& Shown()
    {
        if (m_terminal >= 0 && m_shell > 0) {
            EndProgram(); // still there after a failure
            // Once the shell is gone too, no terminal side is open: a read gives what is left, then fails (EIO).
            EXPECT_EQ(waitpid(m_shell, nullptr, 0), m_shell);
            m_shell = 0;
            close(m_terminal);
            m_terminal = -1;
            char buffer[256];
            ssize_t got = 0;
            while ((got = read(m_master, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
                m_shown.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
        }
        return m_shown;
    }

private:
    // What the shell tells the test, one record at a time.
    struct Event
    {
        enum Kind : int
        {
            kStarted,
            kStopped,
            kEnded
        };
        Kind kind;
        int value; // the program's process ID, the signal that stopped it, its wait status
    };

    static constexpr int kAliveDescriptor = 9;

    // The stand-in shell, in the child of the test process: only calls that
    // are safe after a fork, and no return.
    [[noreturn]] static void RunShell(const char* name, int alive, int events, int commands,
                                      const std::vector<int>& ignored, char* const* argv)
    {
        setsid();
        const int terminal = open(name, O_RDWR); // its controlling terminal, as the session's first
        // A shell takes the terminal back from the background.
        sigset_t terminalOutput;
        sigemptyset(&terminalOutput);
        sigaddset(&terminalOutput, SIGTTOU);
        sigprocmask(SIG_BLOCK, &terminalOutput, nullptr);
        const pid_t program = fork();
        if (program == 0) {
            setpgid(0, 0);
            tcsetpgrp(terminal, getpid());
            dup2(terminal, STDIN_FILENO);
            dup2(terminal, STDOUT_FILENO);
            dup2(terminal, STDERR_FILENO);
            // Open until the program ends (dup2 onto itself would keep its close-on-exec).
            if (alive == kAliveDescriptor)
                fcntl(alive, F_SETFD, 0);
            else
                dup2(alive, kAliveDescriptor);
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore); // SIGQUIT
            for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
                if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
                    signal(signalNumber, SIG_DFL);
            }
            for (int signalNumber : ignored)
                signal(signalNumber, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(OBJPATCHER_SERVICE_PROGRAM, argv);
            _exit(127);
        }
        setpgid(program, program);
        close(alive);
        const auto tell = [events](Event::Kind kind, int value) {
            const Event event{kind, value};
            (void)!write(events, &event, sizeof event);
        };
        tell(Event::kStarted, program);
        for (;;) {
            int status = 0;
            const pid_t waited = waitpid(program, &status, WUNTRACED);
            if (waited < 0 && errno == EINTR)
                continue;
            if (waited != program || !WIFSTOPPED(status)) {
                tell(Event::kEnded, status);
                _exit(0);
            }
            tcsetpgrp(terminal, getpgrp());
            tell(Event::kStopped, WSTOPSIG(status));
            char command = 0;
            if (read(commands, &command, 1) != 1)
                kill(program, SIGKILL); // the test is done with it
            else if (command == 'f')
                tcsetpgrp(terminal, program);
            kill(-program, SIGCONT);
        }
    }

    // The shell's next record; false when none came within `milliseconds`.
    bool NextEvent(Event& event, int milliseconds = 60'000)
    {
        pollfd wait{m_events, POLLIN, 0};
        int ready = 0;
        while ((ready = poll(&wait, 1, milliseconds)) < 0 && errno == EINTR) {}
        return ready == 1 && read(m_events, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    // Kills the program unless it ended; the shell ends with it.
    void EndProgram()
    {
        Event event{};
        while (!m_ended && m_program > 0 && NextEvent(event, 0))
            m_ended = event.kind == Event::kEnded;
        if (m_program > 0 && !m_ended)
            kill(m_program, SIGKILL);
        m_ended = true;
    }

    int m_master = -1;
    int m_terminal = -1;
    int m_alive = -1;
    int m_events = -1;
    int m_commands = -1;
    pid_t m_shell = 0;
    pid_t m_program = 0;
    bool m_ended = false;
    int m_status = 0;
    std::string m_shown;
};

// At a terminal, adduser asks for the password on standard error and reads
// it with the echo off: the terminal never shows it, and has its echo back
// afterwards.
TEST_F(ServiceProcess, AddUserAtATerminalAsksForThePasswordWithoutEchoingIt)
{
    const std::string password = "typed-7c1e0b-secret";
    Terminal terminal({"adduser", PathOf("users"), "bob"});
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.ShowsBeforeItEnds("Password for bob: "));
    EXPECT_FALSE(terminal.EchoIsOn()) << "while it waits for the password";
    terminal.Type(password + "\n");
    const int status = terminal.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(terminal.EchoIsOn());
    EXPECT_EQ(terminal.Shown(), "Password for bob: \r\n");
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(PathOf("users"), users), IsSuccessError());
    EXPECT_TRUE(Service::CheckPassword(users, "bob", password));
    EXPECT_TRUE(Service::CheckPassword(users, "alice", "secret"));
}

// However the read ends, the terminal gets its echo back: at the end of the
// input, and at each signal that ends the program, which it then ends as it
// would have, the password typed in part neither shown nor stored.
TEST_F(ServiceProcess, AddUserAtATerminalGivesTheEchoBackHoweverTheReadEnds)
{
    {
        Terminal terminal({"adduser", PathOf("users"), "bob"});
        ASSERT_TRUE(terminal.ShowsBeforeItEnds("Password for bob: "));
        terminal.Type("\x04"); // the end of the input (VEOF) at the start of a line
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_TRUE(terminal.EchoIsOn());
        EXPECT_EQ(terminal.Shown(), "Password for bob: \r\nobjpatcher-service: no password on standard input\r\n");
    }
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE}) {
        Terminal terminal({"adduser", PathOf("users"), "bob"});
        ASSERT_TRUE(terminal.ShowsBeforeItEnds("Password for bob: ")) << strsignal(signalNumber);
        ASSERT_FALSE(terminal.EchoIsOn()) << strsignal(signalNumber);
        terminal.Type("half-typed");
        terminal.Signal(signalNumber);
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
            << strsignal(signalNumber) << ": status " << status;
        EXPECT_TRUE(terminal.EchoIsOn()) << strsignal(signalNumber);
        EXPECT_EQ(terminal.Shown().find("half-typed"), std::string::npos) << strsignal(signalNumber);
    }
    Service::UserTable users;
    ASSERT_THAT(Service::LoadUsers(PathOf("users"), users), IsSuccessError());
    EXPECT_EQ(users.GetHashes().count("bob"), 0u);
}

// A stop of the job during the read (Ctrl-Z, or a stop signal sent) gives
// the terminal its echo back while the program is stopped; once continued in
// the foreground, the echo is off again and the prompt shown anew, and the
// password is only what was typed after it: neither what was typed before
// the stop nor meanwhile. Continued in the background, the program stops
// again (SIGTTOU) before it touches the terminal, until it is in the
// foreground, with the echo given back before that stop. A signal that ends
// the program while it is stopped ends it once continued, the echo given
// back. Nothing typed for the program is ever shown.
TEST_F(ServiceProcess, AddUserAtATerminalStoppedAsksAgainOnceContinued)
{
    const std::string prompt = "Password for bob: ";
    const std::string askedAgain = "objpatcher-service: continued; anything typed before the stop was dropped\r\n" +
        prompt;
    struct Case
    {
        const char* stop;
        int signalNumber;
        bool typed; // Ctrl-Z at the terminal, else the signal sent
        bool inTheBackgroundFirst;
        bool echoBackWhileStopped; // false: a stop the program cannot see coming
        int endedWhileStopped = 0; // sent while stopped in the background, before fg
    };
    const Case cases[] = {
        {"Ctrl-Z", SIGTSTP, true, false, true},
        {"SIGTSTP", SIGTSTP, false, false, true},
        {"SIGTTIN", SIGTTIN, false, false, true},
        {"SIGTTOU", SIGTTOU, false, false, true},
        {"SIGSTOP", SIGSTOP, false, false, false},
        {"Ctrl-Z, bg, fg", SIGTSTP, true, true, true},
        {"SIGSTOP, bg, SIGTERM, fg", SIGSTOP, false, true, false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        (void)unlink(PathOf("users").c_str());
        Terminal terminal({"adduser", PathOf("users"), "bob"});
        ASSERT_TRUE(terminal.ShowsBeforeItEnds(prompt));
        terminal.Type("before-the-stop");
        if (c.typed)
            terminal.Type("\x1a"); // VSUSP
        else
            terminal.Signal(c.signalNumber);
        ASSERT_EQ(terminal.WaitForStop(), c.signalNumber);
        if (c.echoBackWhileStopped) {
            EXPECT_TRUE(terminal.EchoIsOn()) << "while stopped";
        }
        terminal.Type("while-stopped");
        if (c.inTheBackgroundFirst) {
            terminal.Continue(false);
            ASSERT_EQ(terminal.WaitForStop(), SIGTTOU);
            EXPECT_TRUE(terminal.EchoIsOn()) << "while stopped in the background";
        }
        if (c.endedWhileStopped != 0) {
            terminal.Signal(c.endedWhileStopped);
            terminal.Continue(true);
            const int status = terminal.Wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedWhileStopped) << "status " << status;
            EXPECT_TRUE(terminal.EchoIsOn());
            EXPECT_THAT(terminal.Shown(), AllOf(StartsWith(prompt), Not(HasSubstr("-the-stop"))));
            EXPECT_NE(access(PathOf("users").c_str(), F_OK), 0) << "no users file made";
            continue;
        }
        terminal.Continue(true);
        ASSERT_TRUE(terminal.ShowsBeforeItEnds(askedAgain));
        EXPECT_FALSE(terminal.EchoIsOn()) << "asked again";
        terminal.Type("after-the-stop\n");
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(terminal.EchoIsOn());
        EXPECT_THAT(terminal.Shown(),
                    AllOf(StartsWith(prompt), EndsWith(askedAgain + "\r\n"), Not(HasSubstr("-the-stop"))));
        Service::UserTable users;
        ASSERT_THAT(Service::LoadUsers(PathOf("users"), users), IsSuccessError());
        EXPECT_TRUE(Service::CheckPassword(users, "bob", "after-the-stop"));
    }
}

// adduser looks whether the users file can be made in its folder before it
// asks for the password: when not, it fails at once, naming the path and
// why, so nobody types a password for nothing. The look leaves nothing
// behind in a folder that takes the file.
TEST_F(ServiceProcess, AddUserAtATerminalRefusesAFolderThatTakesNoFileBeforeAskingForThePassword)
{
    struct Case
    {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {PathOf("missing/users"), "No such file or directory"},
        {PathOf("users/users"), "Not a directory"}, // the fixture's users file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Terminal terminal({"adduser", c.path, "bob"});
        ASSERT_TRUE(terminal.Started());
        ASSERT_FALSE(terminal.ShowsBeforeItEnds("Password")) << terminal.Shown();
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_THAT(terminal.Shown(),
                    AllOf(StartsWith("objpatcher-service: "),
                          HasSubstr("users file " + c.path + ": no file can be made in its folder\r\n"),
                          HasSubstr(c.reason), Not(HasSubstr("Password"))));
    }
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    Terminal terminal({"adduser", PathOf("folder/users"), "bob"});
    ASSERT_TRUE(terminal.ShowsBeforeItEnds("Password for bob: "));
    terminal.Type("typed-secret\n");
    const int status = terminal.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf("folder")))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("users"));
}

// A signal that the parent left ignored (SIGHUP after trap '' HUP, a
// background job's SIGINT, a stop signal) stays ignored: the read goes on as
// if it never came.
TEST_F(ServiceProcess, AddUserAtATerminalLeavesASignalIgnoredByItsParentIgnored)
{
    for (int signalNumber : {SIGHUP, SIGINT, SIGTSTP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        (void)unlink(PathOf("users").c_str());
        Terminal terminal({"adduser", PathOf("users"), "bob"}, {signalNumber});
        ASSERT_TRUE(terminal.ShowsBeforeItEnds("Password for bob: "));
        terminal.Type("typed-before-");
        terminal.Signal(signalNumber); // dropped at once, before the rest is typed
        terminal.Type("and-after\n");
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(terminal.EchoIsOn());
        EXPECT_EQ(terminal.Shown(), "Password for bob: \r\n");
        Service::UserTable users;
        ASSERT_THAT(Service::LoadUsers(PathOf("users"), users), IsSuccessError());
        EXPECT_TRUE(Service::CheckPassword(users, "bob", "typed-before-and-after"));
    }
}

// A number of the environment that is not one stops the start with one line
// naming the variable, the value and what it takes, before the service
// listens; an empty one is as unset.
TEST_F(ServiceProcess, AnEnvironmentNumberThatIsNotOneStopsTheStart)
{
    const std::string budget = std::string(Service::kReplyBudgetVariable) + "=";
    const std::string wait = std::string(Service::kLockWaitVariable) + "=";
    const std::string megabytes = ": it takes whole MiB from 1 to 65536 (unset: 256)\n";
    const std::string milliseconds = ": it takes whole milliseconds from 0 to 3600000 (unset: 30000)\n";
    struct Case
    {
        std::vector<std::string> environment;
        std::string error;
    };
    const Case cases[] = {
        {{budget + "abc"}, "OBJPATCHER_REPLY_BUDGET_MB is \"abc\"" + megabytes},
        {{budget + "0"}, "OBJPATCHER_REPLY_BUDGET_MB is \"0\"" + megabytes},
        {{budget + "65537"}, "OBJPATCHER_REPLY_BUDGET_MB is \"65537\"" + megabytes},
        {{budget + "12x", wait + "-5"}, "OBJPATCHER_REPLY_BUDGET_MB is \"12x\"" + megabytes},
        {{wait + "-5"}, "OBJPATCHER_STORE_LOCK_WAIT_MS is \"-5\"" + milliseconds},
        {{wait + " 12"}, "OBJPATCHER_STORE_LOCK_WAIT_MS is \" 12\"" + milliseconds},
        {{wait + "1.5"}, "OBJPATCHER_STORE_LOCK_WAIT_MS is \"1.5\"" + milliseconds},
        {{wait + "3600001"}, "OBJPATCHER_STORE_LOCK_WAIT_MS is \"3600001\"" + milliseconds},
        {{wait + "\x1B]0;x\x07"}, "OBJPATCHER_STORE_LOCK_WAIT_MS is \"\\x1B]0;x\\x07\"" + milliseconds},
    };
    const auto start = [this](const std::vector<std::string>& environment, int& alive) {
        (void)unlink(PathOf("port").c_str());
        return ServiceTesting::StartServiceProcess(
            {{"--port", "0", "--port-file", PathOf("port"), "--store", PathOf("objects.db"), PathOf("users")},
             environment,
             PathOf("stderr")},
            alive);
    };
    for (const Case& c : cases) {
        int alive = -1;
        m_pid = start(c.environment, alive);
        ASSERT_GT(m_pid, 0);
        if (ServiceTesting::WaitForPortFile(PathOf("port"), alive, std::chrono::minutes(1)) != 0) {
            ADD_FAILURE() << c.error << "it listens";
            ServiceTesting::KillService(std::exchange(m_pid, 0));
            continue;
        }
        const int status = WaitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.error << "status " << status;
        std::ifstream in(PathOf("stderr"));
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  "objpatcher-service: environment variable " + c.error);
    }
    int alive = -1;
    m_pid = start({budget, wait}, alive);
    EXPECT_NE(ServiceTesting::WaitForPortFile(PathOf("port"), alive, std::chrono::minutes(1)), 0)
        << "empty values are as unset";
}

class ServiceProcessThreads : public ServiceProcess
{
};

TEST_F(ServiceProcessThreads, TwoServicesOnOneStoreRegisteringAtOnceEndWithAllObjects)
{
    ASSERT_TRUE(Start());
    const int otherPort = StartAnother();
    ASSERT_NE(otherPort, 0);
    std::vector<std::thread> clients;
    for (int port : {m_port, otherPort})
        clients.emplace_back([this, port, first = static_cast<uint32_t>(port == m_port ? 0 : 200)] {
            std::unique_ptr<Ipc::SocketTransport> transport;
            ASSERT_THAT(Connect("alice", "secret", transport, port), IsSuccessError());
            for (uint32_t i = 0; i < 200; ++i)
                EXPECT_THAT(Register(*transport, first + i), IsSuccessError());
        });
    for (std::thread& client : clients)
        client.join();
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    EXPECT_EQ(CountGroup(*transport), 400u);
}

TEST_F(ServiceProcessThreads, KilledServiceFailsEveryPendingCallOnce)
{
    ASSERT_TRUE(Start());
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Connect("alice", "secret", transport), IsSuccessError());
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0); // the calls below stay pending
    int status = 0;
    ASSERT_EQ(waitpid(m_pid, &status, WUNTRACED), m_pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    IpcTesting::Completions completions;
    std::vector<std::shared_ptr<Ipc::CallHandle>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(transport->Start(B("request " + std::to_string(i)), completions.For(i)));
    ASSERT_EQ(kill(m_pid, SIGKILL), 0);
    ASSERT_TRUE(completions.WaitFor(10));
    for (const auto& record : completions.Records())
        EXPECT_THAT(record.result, ErrorIs(Ipc::kConnectionLost));
    for (auto& call : calls)
        call->Cancel();
    Ipc::Bytes reply;
    EXPECT_THAT(transport->Exchange(B("after"), reply), ErrorIs(Ipc::kConnectionLost));
    transport.reset();
    EXPECT_EQ(completions.Records().size(), 10u);
}

} // namespace
