// objpatcher-service: the service process of the remote road. Serves the
// service core over its object store to authenticated users over TCP until
// SIGTERM or SIGINT, or adds a user to a users file (see
// service/service_options.h). Its diagnostics on standard error are bounded
// (service/process_log.h).

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/safe_close.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/server.h"
#include "service/process_log.h"
#include "service/service_core.h"
#include "service/service_identity.h"
#include "service/service_options.h"
#include "service/store_location.h"
#include "service/user_file.h"

namespace {

int Fail(const Common::Error& error, const std::string& what = {})
{
    std::cerr << "objpatcher-service: " << (what.empty() ? "" : what + ":\n") << Common::ErrorToUtf8Text(error)
              << std::endl;
    return 1;
}

// Writes the port and a line feed to `path` without following a link there:
// into a new file of a temporary name beside it, then renamed over it, so
// that the path never holds a part of the text. Empty on success; else what
// failed, with its reason. No temporary file is left behind.
std::string WritePortFile(const std::string& path, uint16_t port)
{
    std::string temporary = path + ".XXXXXX";
    // Made exclusively (O_CREAT | O_EXCL: never through a link), mode 0600.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot create a file beside it: ") + std::strerror(errno);
    const std::string text = std::to_string(port) + "\n";
    std::string failure;
    if (fchmod(fd, 0644) < 0) // it holds only a port
        failure = std::string("cannot set the mode of ") + temporary + ": " + std::strerror(errno);
    else if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        failure = std::string("cannot write ") + temporary + ": " + std::strerror(errno);
    if (Common::SafeClose(fd) < 0 && failure.empty())
        failure = std::string("cannot close ") + temporary + ": " + std::strerror(errno);
    if (failure.empty() && rename(temporary.c_str(), path.c_str()) < 0)
        failure = std::string("cannot rename ") + temporary + " to it: " + std::strerror(errno);
    if (!failure.empty())
        (void)unlink(temporary.c_str()); // what it fails with was said above
    return failure;
}

// "127.0.0.1:47806", "[::1]:47806".
std::string AddressText(const std::string& address, uint16_t port)
{
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The identity of the service serving `storePath` (service_identity.h), made
// at its first use and said so on standard error.
Common::Error LoadIdentity(const std::string& storePath, std::shared_ptr<const Ipc::ServiceIdentity>& identity)
{
    Service::IdentityFiles files;
    bool made = false;
    Common::Error error = Service::LocateIdentity(storePath, std::getenv(Service::kServiceKeyVariable),
                                                  std::getenv(Service::kServiceCertificateVariable), files);
    if (error.IsSuccess())
        error = Service::LoadOrMakeIdentity(files, identity, made);
    if (error.IsSuccess() && made)
        std::cerr << "objpatcher-service: made a new key " << files.key << " and its certificate " << files.certificate
                  << std::endl;
    return error;
}

int Serve(const Service::ServiceOptions& options)
{
    // Before any thread, and before anything could fail a check.
    static Service::AssertionDigest digest;
    Service::AssertionDigest::Install(digest);

    // Until the server's threads start, a stop request ends the process at
    // once (their default action), whatever it is doing: reading the users,
    // waiting for the store's lock file, opening the store. A parent may have
    // left them ignored or blocked; neither holds here.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

    // The numbers of the environment, before anything else: a value that is
    // not one stops the start, as a silent default would hide the mistake.
    size_t replyBudgetBytes = 0;
    std::chrono::milliseconds lockWait{};
    std::string problem;
    if (!Service::ResolveReplyBudget(std::getenv(Service::kReplyBudgetVariable), replyBudgetBytes, problem) ||
        !Service::LockWaitFromEnvironment(lockWait, problem)) {
        std::cerr << "objpatcher-service: " << problem << std::endl;
        return 1;
    }

    Service::UserTable users;
    std::vector<std::string> warnings;
    Common::Error error = Service::LoadUsers(options.usersFile, users, &warnings);
    if (!error.IsSuccess())
        return Fail(error);
    for (const std::string& warning : warnings)
        std::cerr << "objpatcher-service: warning: " << warning << std::endl;

    std::string storePath = options.storePath;
    if (storePath.empty()) {
        error = Service::GetLocalStorePath(storePath);
        if (!error.IsSuccess())
            return Fail(error);
    }
    Service::StoreOpenOptions storeOptions;
    storeOptions.lockWait = lockWait;
    storeOptions.notice = [](const std::string& line) { std::cerr << "objpatcher-service: " << line << std::endl; };
    std::unique_ptr<Service::Store> store;
    error = Service::Store::Open(storePath, storeOptions, store);
    if (!error.IsSuccess())
        return Fail(error, "cannot open the store " + storePath);
    Service::ServiceCore core(std::move(store));

    // The key the service proves itself with, beside the store (judged as its files are) or the site's own.
    std::shared_ptr<const Ipc::ServiceIdentity> identity;
    error = LoadIdentity(storePath, identity);
    if (!error.IsSuccess())
        return Fail(error);

    // From here stop requests are taken by sigwait below, so that the server
    // stops cleanly and the port file is written whole; every thread started
    // later inherits the mask. One that came meanwhile waits for sigwait.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    static Service::RefusedLoginLog refusedLogins;
    Ipc::ServerOptions serverOptions{options.address, options.port};
    serverOptions.replyBudgetBytes = replyBudgetBytes;
    serverOptions.identity = identity;
    serverOptions.loginRefused = [](const std::string& user, const std::string& peer) {
        refusedLogins.Report(user, peer);
    };
    serverOptions.loginBusy = [](const std::string& user, const std::string& peer) {
        refusedLogins.ReportBusy(user, peer);
    };
    serverOptions.loginOverSessionLimit = [limit = serverOptions.maxSessionsPerUser](const std::string& user,
                                                                                     const std::string& peer) {
        refusedLogins.ReportSessionLimit(user, peer, limit);
    };
    serverOptions.sessionNotStarted = [](const std::string& user, const std::string& peer, int reason) {
        refusedLogins.ReportSessionNotStarted(user, peer, reason);
    };
    serverOptions.descriptorsShort = [](size_t places, size_t wanted, uint64_t limit) {
        std::cerr << "objpatcher-service: warning: the limit of open files (" << limit << ") leaves room for " << places
                  << " connections still sending their login, not " << wanted
                  << "; the rest of the limit stays with the store and the sessions. Raise the limit (ulimit -n) "
                     "for the service to hold more of them."
                  << std::endl;
    };
    std::unique_ptr<Ipc::Server> server;
    error = Ipc::Server::Start(
        serverOptions,
        [&users](const Ipc::HelloRecord& hello) { return Service::CheckPassword(users, hello.user, hello.password); },
        core, server);
    if (!error.IsSuccess())
        return Fail(error,
                    error.GetCode() == Ipc::kThreadStartFailed
                        ? "cannot start the server"
                        : "cannot listen on " + AddressText(options.address, options.port));
    std::cerr << "objpatcher-service: listening on " << AddressText(options.address, server->GetPort())
              << ", serving the store " << storePath << ", key " << identity->Fingerprint() << std::endl;
    // Last: whoever waits for the port file finds the lines above written.
    if (!options.portFile.empty()) {
        const std::string failure = WritePortFile(options.portFile, server->GetPort());
        if (!failure.empty()) {
            std::cerr << "objpatcher-service: cannot write the port to " << options.portFile << ": " << failure
                      << std::endl;
            return 1;
        }
    }
    int received = 0;
    while (sigwait(&stops, &received) != 0) {}
    server->Stop();
    return 0;
}

// Prints the fingerprint of the service's key on standard output, the key
// made first as a first start would, and serves nothing.
int PrintFingerprint(const Service::ServiceOptions& options)
{
    std::string storePath = options.storePath;
    Common::Error error;
    if (storePath.empty()) {
        error = Service::GetLocalStorePath(storePath);
        if (!error.IsSuccess())
            return Fail(error);
    }
    std::shared_ptr<const Ipc::ServiceIdentity> identity;
    error = LoadIdentity(storePath, identity);
    if (!error.IsSuccess())
        return Fail(error);
    std::cout << identity->Fingerprint() << std::endl;
    return std::cout ? 0 : 1;
}

// The inherited disposition of SIGPIPE, which main ignores from its start:
// true when the parent left it ignored.
bool g_pipeLeftIgnored = false;

// The signals whose default action ends the process and that come from
// outside it. The faults of the process itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP) are not among them, nor the real-time signals, added
// apart.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

// The stop signals of a terminal's job control (SIGSTOP cannot be caught).
bool IsTerminalStop(int signalNumber)
{
    return signalNumber == SIGTSTP || signalNumber == SIGTTIN || signalNumber == SIGTTOU;
}

// Whether `signalNumber` has its default action, as the parent left it.
bool HasDefaultAction(int signalNumber)
{
    if (signalNumber == SIGPIPE)
        return !g_pipeLeftIgnored;
    struct sigaction action = {};
    return sigaction(signalNumber, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_DFL;
}

// The signals the read of the password waits for beside the terminal: those
// that end or stop the process, and SIGCONT, which says that it was stopped.
// One left ignored (trap '' HUP, a shell's background job) or to a handler
// is not among them; nor a stop that the caller holds blocked, as it could
// not be carried out.
sigset_t SignalsOfTheRead(const sigset_t& callerMask)
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int signalNumber : kEndingSignals) {
        if (HasDefaultAction(signalNumber))
            sigaddset(&watched, signalNumber);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        if (HasDefaultAction(signalNumber))
            sigaddset(&watched, signalNumber);
    }
    for (int signalNumber : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
        if (HasDefaultAction(signalNumber) && !sigismember(&callerMask, signalNumber))
            sigaddset(&watched, signalNumber);
    }
    return watched;
}

// Whether the process is in the background of its controlling terminal on
// standard input (a terminal that is not its controlling one has no
// foreground for it).
bool InTheBackground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

// Stops the process by `stopSignal`, blocked among `watched`, with the
// signal's default action, and returns once it continues: true when a SIGCONT
// came, which is taken here so that the continuation is not seen twice;
// false when it did not stop (the kernel drops the stop of an orphaned
// process group).
bool StopUntilContinued(int stopSignal, const sigset_t& watched)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, stopSignal);
    (void)raise(stopSignal); // pending until the line below
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    sigset_t continuation;
    sigemptyset(&continuation);
    sigaddset(&continuation, SIGCONT);
    const timespec now{};
    return sigismember(&watched, SIGCONT) && sigtimedwait(&continuation, nullptr, &now) == SIGCONT;
}

// Whether the terminal's modes are those of `settings`: its input, output
// and local modes, which a program sets, not the line's.
bool HoldsModes(const termios& settings)
{
    termios now{};
    return tcgetattr(STDIN_FILENO, &now) == 0 && now.c_iflag == settings.c_iflag && now.c_oflag == settings.c_oflag &&
        now.c_lflag == settings.c_lflag;
}

void Wipe(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

// Reads a line from the terminal on standard input with its echo off, after
// the prompt on standard error. Meanwhile the signals that end or stop the
// process wait, blocked, and are read beside the terminal (a signalfd), so
// that the terminal gets its settings back, its unread input dropped, before
// any of them takes effect:
// - one that ends the process (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...) then
//   ends it as it would have;
// - a stop of the terminal (SIGTSTP, SIGTTIN, SIGTTOU) then stops it. Once
//   continued in the foreground, the echo is turned off again, what was
//   typed before the stop and meanwhile is dropped, and the prompt is shown
//   anew. A SIGCONT after a stop that cannot be caught (SIGSTOP) does the
//   same, the terminal's settings kept as the stop left them until then.
// The echo is never turned off from the background: the process stops there
// by SIGTTOU, as the terminal's job control would stop it, the terminal
// given back first. From the background, the terminal is the foreground
// job's: its settings are put back only while they are still those this
// process set (as a SIGSTOP leaves them), and its input is left alone. A
// signal left ignored (trap '' HUP) stays ignored. False, with `problem`
// set, when the echo cannot be turned off, the input ends before a line or
// a signal that the caller holds blocked ended the read.
bool ReadPasswordFromTerminal(const std::string& user, std::string& password, std::string& problem)
{
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        problem = std::string("cannot read the settings of the terminal: ") + std::strerror(errno);
        return false;
    }
    sigset_t previousMask;
    sigprocmask(SIG_SETMASK, nullptr, &previousMask);
    const sigset_t watched = SignalsOfTheRead(previousMask);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    silent.c_lflag |= ICANON;
    if (signals < 0)
        problem = std::string("cannot wait for the stop signals: ") + std::strerror(errno);
    password.reserve(Service::kMaxPasswordSize + 1); // no copy left behind by a reallocation
    char buffer[256];
    bool ready = false;       // the echo is off and the prompt shown since the last stop
    bool mayBeSilent = false; // the terminal may hold `silent`
    bool silenced = false;    // `silent` was set at least once
    bool prompted = false;    // a prompt was shown
    bool afterStop = false;   // the process stopped or continued after the last prompt
    bool gotLine = false;
    int endSignal = 0;
    // Gives the terminal its settings back without what it holds unread,
    // dropped first so that none of it is echoed. tcflush also drops what
    // the terminal has received but not yet taken in, which the flush of
    // TCSAFLUSH leaves there, to be taken in (and echoed) afterwards. A
    // terminal that holds `silent` again (a shell gives a job continued in
    // the foreground the settings it had when it stopped) is given back too.
    // In the background, only settings still those of this process are put
    // back, and nothing is dropped: the input is the foreground job's.
    // SIGTTOU is blocked or ignored meanwhile, so tcsetattr from the
    // background does not stop the process.
    const auto giveBack = [&] {
        const bool holdsSilent = silenced && HoldsModes(silent);
        if (InTheBackground()) {
            if (holdsSilent)
                (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        } else if (mayBeSilent || holdsSilent) {
            (void)tcflush(STDIN_FILENO, TCIFLUSH);
            (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        }
        mayBeSilent = false;
        ready = false;
    };
    while (!gotLine && endSignal == 0 && problem.empty()) {
        // The signals first, before the terminal is touched again: one that
        // came while the process was stopped may end it.
        signalfd_siginfo received{};
        if (::read(signals, &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
            const int signalNumber = static_cast<int>(received.ssi_signo);
            if (signalNumber == SIGPIPE && received.ssi_code == SI_USER &&
                received.ssi_pid == static_cast<uint32_t>(getpid()))
                continue; // a write of this process to a closed pipe, which fails as a write
            if (signalNumber != SIGCONT && !IsTerminalStop(signalNumber)) {
                endSignal = signalNumber;
                continue;
            }
            if (signalNumber == SIGCONT) {
                // After a stop that could not be caught (SIGSTOP): the
                // terminal may still hold `silent`, whatever the process
                // does next (giveBack).
                ready = false;
            } else {
                giveBack();
                (void)StopUntilContinued(signalNumber, watched);
            }
            Wipe(password);
            afterStop = prompted;
            continue;
        }
        if (!ready) {
            if (sigismember(&watched, SIGTTOU) && sigismember(&watched, SIGCONT) && InTheBackground()) {
                giveBack(); // what a SIGSTOP left silent
                if (!StopUntilContinued(SIGTTOU, watched))
                    problem = "cannot turn off the echo of the terminal: the process is in the background";
                continue; // in the foreground now, or stopped again
            }
            if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
                problem = std::string("cannot turn off the echo of the terminal: ") + std::strerror(errno);
                continue;
            }
            (void)tcflush(STDIN_FILENO, TCIFLUSH); // all typed before the prompt (see giveBack)
            mayBeSilent = true;
            silenced = true;
            ready = true;
            if (afterStop)
                std::cerr << "objpatcher-service: continued; anything typed before the stop was dropped\n";
            std::cerr << "Password for " + user + ": " << std::flush;
            prompted = true;
            afterStop = false;
            continue;
        }
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno != EINTR)
                problem = std::string("cannot read the password: ") + std::strerror(errno);
            continue;
        }
        if (waits[1].revents != 0)
            continue; // read at the top
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0 && errno == EIO && sigismember(&watched, SIGTTIN) && InTheBackground()) {
            // Left in the background while silent: stop as the terminal's job control would.
            giveBack();
            (void)StopUntilContinued(SIGTTIN, watched);
            Wipe(password);
            afterStop = true;
        } else if (got < 0) {
            problem = std::string("cannot read the password: ") + std::strerror(errno);
        } else if (got == 0) {
            problem = "no password on standard input";
        } else {
            const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
            // One byte over the limit is enough for AddUser to refuse the password as too long.
            const size_t length = static_cast<size_t>((end ? end : buffer + got) - buffer);
            password.append(buffer, std::min(length, Service::kMaxPasswordSize + 1 - password.size()));
            gotLine = end != nullptr;
        }
    }
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    if (prompted && endSignal == 0)
        std::cerr << std::endl; // the line feed typed was not echoed
    giveBack();
    if (signals >= 0)
        (void)Common::SafeClose(signals);
    if (endSignal == SIGPIPE)
        signal(SIGPIPE, SIG_DFL);
    if (endSignal != 0)
        (void)raise(endSignal); // pending until the mask is put back, then as it would have been
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    if (endSignal != 0) { // still here: the caller had the signal blocked
        if (endSignal == SIGPIPE)
            signal(SIGPIPE, SIG_IGN);
        problem = std::string("stopped by ") + strsignal(endSignal);
    }
    return gotLine;
}

// The password from a terminal with its echo off, or from the first line of
// a pipe or file; false, with `problem` set, when there is none.
bool ReadPassword(const std::string& user, std::string& password, std::string& problem)
{
    if (isatty(STDIN_FILENO))
        return ReadPasswordFromTerminal(user, password, problem);
    if (std::getline(std::cin, password))
        return true;
    problem = "no password on standard input";
    return false;
}

int AddUser(const Service::ServiceOptions& options)
{
    // Before the password is asked for, so that nobody types one for nothing.
    if (const Common::Error error = Service::CheckUsersFileCanBeMade(options.usersFile); !error.IsSuccess())
        return Fail(error);
    std::string password;
    std::string problem;
    if (!ReadPassword(options.user, password, problem)) {
        password.assign(password.size(), '\0');
        std::cerr << "objpatcher-service: " << problem << std::endl;
        return 1;
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    bool replaced = false;
    const Common::Error error = Service::AddUser(options.usersFile, options.user, password, &replaced);
    password.assign(password.size(), '\0');
    if (!error.IsSuccess())
        return Fail(error);
    if (replaced)
        std::cerr << "objpatcher-service: replaced the password of user " << options.user << " in " << options.usersFile
                  << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that went away shows as a write error instead.
    g_pipeLeftIgnored = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    // Requests, replies and large values come and go in blocks of megabytes,
    // on many threads. Blocks from 1 MiB on get pages of their own, given back
    // to the system as soon as they are freed; left to itself, the allocator
    // raises that bound to the largest block freed so far, and blocks below
    // it stay in the heaps of the threads that used them after the burst is
    // over.
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Service::ServiceOptions options;
    std::string problem;
    if (!Service::ParseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), options, problem)) {
        std::cerr << "objpatcher-service: " << problem << "\n" << Service::kServiceUsage;
        return 2;
    }
    switch (options.command) {
    case Service::ServiceOptions::Command::Help:
        std::cout << Service::kServiceUsage << std::flush;
        return 0;
    case Service::ServiceOptions::Command::AddUser:
        return AddUser(options);
    case Service::ServiceOptions::Command::Fingerprint:
        return PrintFingerprint(options);
    case Service::ServiceOptions::Command::Serve:
        break;
    }
    return Serve(options);
}
