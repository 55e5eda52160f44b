// Test support: other hosts for a test, from a network namespace of their own.
//
// A FarNetwork makes a network namespace joined to the test's own by a veth
// pair. The test's side holds the service addresses 198.18.N.1/30 and
// fd4f:5047:N::1/64; the far side holds 198.18.N.2 and fd4f:5047:N::2 and,
// by local routes on its loopback, every address of 10.N.0.0/16 and of
// fd4f:5046:N::/48, of fd4f:N::/32 and of fdNN::/16 (NN: N in hex), which
// the test's namespace reaches through the veth. A socket made on the far
// side may so bind any of 65,024 IPv4 addresses (the i-th: FarV4), 65,536
// IPv6 /64s of one /48 (FarV6), 65,536 IPv6 /48s of one /32 (FarWideV6) or
// 65,536 IPv6 /32s (FarSpreadV6), and a service listening in the test's
// namespace sees each as another host — never as this one, whose interfaces
// hold none of them.
//
// N is one of 200..254 that no other FarNetwork on this machine holds at the
// time (a lock on /tmp/objpatcher-far-network-N.lock), so tests in parallel
// processes, and several in one process, do not meet. Whatever an earlier
// process left under that N is removed first. Making one takes root and
// iproute2's `ip`; Ready() is false otherwise and Why() says why. The
// destructor removes the veth pair with its addresses and routes; the
// namespace ends with the last socket made in it.
//
// Threading: the accessors may be called from any thread. Socket makes a
// socket on the far side from any thread of the test's namespace. Enter and
// Leave move the calling thread alone between the two namespaces: a thread
// that connects from the far side may Enter once and end there, or Leave
// before it does anything else.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace IpcTesting {

class FarNetwork
{
public:
    FarNetwork()
    {
        if (geteuid() != 0) {
            m_why = "a network namespace takes root";
            return;
        }
        if (!TakeNumber())
            return;
        m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0) {
            m_why = "cannot open this thread's network namespace";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            m_why = "cannot make a network namespace";
            return;
        }
        m_far = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (setns(m_home, CLONE_NEWNET) != 0) {
            // This thread cannot go home: nothing of the test may run on.
            std::perror("FarNetwork: back to the test's network namespace");
            std::abort();
        }
        if (m_far < 0) {
            m_why = "cannot open the new network namespace";
            return;
        }
        m_ready = Build();
    }

    ~FarNetwork()
    {
        if (m_number > 0 && m_home >= 0)
            (void)Ip({"link", "del", Near()}, false, true);
        if (m_far >= 0)
            close(m_far);
        if (m_home >= 0)
            close(m_home);
        if (m_lock >= 0)
            close(m_lock); // the lock goes with it
    }

    FarNetwork(const FarNetwork&) = delete;
    FarNetwork& operator=(const FarNetwork&) = delete;

    bool Ready() const { return m_ready; }
    // Why it is not ready.
    const std::string& Why() const { return m_why; }

    // N.
    int Number() const { return m_number; }

    // How the names of the veth pairs begin (N and the end follow), on this
    // host while any test process holds one.
    static constexpr const char* kInterfacePrefix = "opfar";

    // The addresses of the test's side, where a service listens for far peers.
    std::string ServiceV4() const { return "198.18." + std::to_string(m_number) + ".1"; }
    std::string ServiceV6() const { return "fd4f:5047:" + std::to_string(m_number) + "::1"; }

    // The far range of IPv4 addresses, 10.N.0.0/16, and its `i`-th address
    // (0 <= i < 65,024): 254 of each /24, 10.N.0.1 to 10.N.0.254, then 10.N.1.1, ...
    std::string FarV4Range() const { return "10." + std::to_string(m_number) + ".0.0/16"; }
    std::string FarV4(size_t i) const
    {
        return "10." + std::to_string(m_number) + "." + std::to_string(i / 254) + "." + std::to_string(1 + i % 254);
    }
    // The `i`-th /24 of the far range, as a peer's network is written: "10.N.i.0/24".
    std::string FarV4Network(size_t i) const
    {
        return "10." + std::to_string(m_number) + "." + std::to_string(i) + ".0/24";
    }

    // The far range of IPv6 addresses, fd4f:5046:N::/48, its `i`-th /64
    // (0 <= i < 65,536), and the address `host` of that /64.
    std::string FarV6Range() const { return "fd4f:5046:" + std::to_string(m_number) + "::/48"; }
    std::string FarV6Network(size_t i) const { return Canonical(FarV6Prefix(i) + "::") + "/64"; }
    std::string FarV6(size_t i, unsigned host = 1) const { return Canonical(FarV6Prefix(i) + "::" + Hex(host)); }

    // The wide far range of IPv6 addresses, fd4f:N::/32, its `i`-th /48
    // (0 <= i < 65,536), and the address `host` of that /48's first /64.
    std::string FarWideV6Range() const { return "fd4f:" + std::to_string(m_number) + "::/32"; }
    std::string FarWideV6Network(size_t i) const { return Canonical(FarWideV6Prefix(i) + "::") + "/48"; }
    std::string FarWideV6(size_t i, unsigned host = 1) const
    {
        return Canonical(FarWideV6Prefix(i) + "::" + Hex(host));
    }

    // The widest far range of IPv6 addresses, fdNN::/16 (NN: N in hex), its
    // `i`-th /32 (0 <= i < 65,536), and the address `host` of that /32's first /64.
    std::string FarSpreadV6Range() const { return "fd" + Hex(static_cast<size_t>(m_number)) + "::/16"; }
    std::string FarSpreadV6Network(size_t i) const { return Canonical(FarSpreadV6Prefix(i) + "::") + "/32"; }
    std::string FarSpreadV6(size_t i, unsigned host = 1) const
    {
        return Canonical(FarSpreadV6Prefix(i) + "::" + Hex(host));
    }

    // A TCP socket of `family` (AF_INET, AF_INET6) made on the far side, by
    // a thread of the test's namespace, which stays there; it may bind any
    // far address (IP_FREEBIND). -1 when it cannot be made.
    int Socket(int family) const
    {
        if (!m_ready || setns(m_far, CLONE_NEWNET) != 0)
            return -1;
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on) != 0) {
            close(fd);
            fd = -1;
        }
        if (setns(m_home, CLONE_NEWNET) != 0) {
            std::perror("FarNetwork: back to the test's network namespace");
            std::abort();
        }
        return fd;
    }

    // Moves the calling thread to the far side; false when it cannot.
    bool Enter() const { return m_ready && setns(m_far, CLONE_NEWNET) == 0; }
    // Moves the calling thread back to the test's namespace.
    bool Leave() const { return m_home >= 0 && setns(m_home, CLONE_NEWNET) == 0; }

private:
    static constexpr int kFirst = 200;
    static constexpr int kLast = 254;

    static std::string Hex(size_t value)
    {
        char text[17];
        std::snprintf(text, sizeof text, "%zx", value);
        return text;
    }

    // The IPv6 address `text` as inet_ntop writes it.
    static std::string Canonical(const std::string& text)
    {
        in6_addr address{};
        char canonical[INET6_ADDRSTRLEN] = "?";
        if (inet_pton(AF_INET6, text.c_str(), &address) == 1)
            inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
        return canonical;
    }

    std::string FarV6Prefix(size_t i) const { return "fd4f:5046:" + std::to_string(m_number) + ":" + Hex(i); }
    std::string FarWideV6Prefix(size_t i) const { return "fd4f:" + std::to_string(m_number) + ":" + Hex(i); }
    std::string FarSpreadV6Prefix(size_t i) const { return "fd" + Hex(static_cast<size_t>(m_number)) + ":" + Hex(i); }

    std::string Near() const { return kInterfacePrefix + std::to_string(m_number) + "a"; }
    std::string Far() const { return kInterfacePrefix + std::to_string(m_number) + "b"; }

    // Takes the first N no one holds.
    bool TakeNumber()
    {
        for (int number = kFirst; number <= kLast; ++number) {
            const std::string path = "/tmp/objpatcher-far-network-" + std::to_string(number) + ".lock";
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_lock = fd;
                m_number = number;
                return true;
            }
            close(fd);
        }
        m_why = "every far network number is in use";
        return false;
    }

    bool Build()
    {
        const std::string n = std::to_string(m_number);
        // What an earlier process of this N left behind (its far end goes with it).
        (void)Ip({"link", "del", Near()}, false, true);
        const std::vector<std::vector<std::string>> near = {
            {"link", "add", Near(), "type", "veth", "peer", "name", Far()},
            // The namespace's handle as the child sees it (see Ip).
            {"link", "set", Far(), "netns", "/proc/self/fd/3"},
            {"addr", "add", "198.18." + n + ".1/30", "dev", Near()},
            {"-6", "addr", "add", "fd4f:5047:" + n + "::1/64", "dev", Near(), "nodad"},
            {"link", "set", Near(), "up"},
            {"route", "add", FarV4Range(), "via", "198.18." + n + ".2"},
            {"-6", "route", "add", FarV6Range(), "via", "fd4f:5047:" + n + "::2"},
            {"-6", "route", "add", FarWideV6Range(), "via", "fd4f:5047:" + n + "::2"},
            {"-6", "route", "add", FarSpreadV6Range(), "via", "fd4f:5047:" + n + "::2"},
        };
        const std::vector<std::vector<std::string>> far = {
            {"link", "set", "lo", "up"},
            {"addr", "add", "198.18." + n + ".2/30", "dev", Far()},
            {"-6", "addr", "add", "fd4f:5047:" + n + "::2/64", "dev", Far(), "nodad"},
            {"link", "set", Far(), "up"},
            {"route", "add", "local", FarV4Range(), "dev", "lo"},
            {"-6", "route", "add", "local", FarV6Range(), "dev", "lo"},
            {"-6", "route", "add", "local", FarWideV6Range(), "dev", "lo"},
            {"-6", "route", "add", "local", FarSpreadV6Range(), "dev", "lo"},
        };
        for (const auto& command : near) {
            // Its link-local address is usable at once, and so is neighbour discovery.
            if (command[1] == "set" && command.back() == "up" && !WriteSetting(Near(), false))
                return false;
            if (!Ip(command, false, false))
                return false;
        }
        for (const auto& command : far) {
            if (command[1] == "set" && command[2] == Far() && command.back() == "up" && !WriteSetting(Far(), true))
                return false;
            if (!Ip(command, true, false))
                return false;
        }
        return true;
    }

    // Turns duplicate address detection off for `device`, on the far side or not.
    bool WriteSetting(const std::string& device, bool far)
    {
        if (far && setns(m_far, CLONE_NEWNET) != 0) {
            m_why = "cannot enter the far network namespace";
            return false;
        }
        const std::string path = "/proc/sys/net/ipv6/conf/" + device + "/accept_dad";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, "0\n", 2) == 2;
        if (fd >= 0)
            close(fd);
        if (far && setns(m_home, CLONE_NEWNET) != 0) {
            std::perror("FarNetwork: back to the test's network namespace");
            std::abort();
        }
        if (!written)
            m_why = "cannot write " + path + (far ? " on the far side" : "");
        return written;
    }

    // Runs `ip` with `arguments` in the test's namespace or on the far side;
    // the far side's handle is its descriptor 3. On failure Why() names the
    // command, unless `quiet`.
    bool Ip(const std::vector<std::string>& arguments, bool far, bool quiet)
    {
        std::vector<std::string> words = {"ip"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (quiet)
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, m_far, 3);
        if (far && setns(m_far, CLONE_NEWNET) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            m_why = "cannot enter the far network namespace";
            return false;
        }
        pid_t child = -1;
        const int spawned = posix_spawnp(&child, "ip", &actions, nullptr, argv.data(), environ);
        if (far && setns(m_home, CLONE_NEWNET) != 0) {
            std::perror("FarNetwork: back to the test's network namespace");
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = -1;
        const bool ran = spawned == 0 && waitpid(child, &status, 0) == child;
        if (ran && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        if (!quiet) {
            std::string command;
            for (const std::string& word : words)
                command += (command.empty() ? "" : " ") + word;
            m_why = spawned != 0 ? "cannot run iproute2's ip (not installed?)"
                                 : "'" + command + "' failed" + (far ? " on the far side" : "");
        }
        return false;
    }

    bool m_ready = false;
    std::string m_why;
    int m_number = 0;
    int m_lock = -1;
    int m_home = -1;
    int m_far = -1;
};

} // namespace IpcTesting
