// Test support of the service process's tests under load: the fixture that
// starts objpatcher-service on an ephemeral port with its own users file and
// store, logs in to it, and reads its memory from /proc (resident and peak
// bytes, and whether a text lies in its pages).
//
// Threading: the fixture is used on the test's thread; the free functions on any.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/request_packets_test_support.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"

namespace ServiceLoadTesting {

using Testing::IsSuccessError;
using namespace std::chrono_literals;

inline constexpr int32_t kDml = 46;
// A password no other code of the service holds, so that a scan cannot find it by chance.
inline constexpr const char* kScanPassword = "Kq3v-9Zx!unusual-secret-7741";
inline constexpr const char* kScanUser = "scan-user-5c1e";

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lets `duration` pass, so that the service's work on bytes already sent can
// show in what is measured; no other thread is waited for.
inline void LetTimePass(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// A memory figure of `pid` in bytes from /proc ("VmRSS:" its resident
// memory now, "VmHWM:" its peak); 0 when there is none.
inline size_t MemoryBytes(pid_t pid, const std::string& field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

inline size_t ResidentBytes(pid_t pid)
{
    return MemoryBytes(pid);
}

// Makes the peak of `pid` start again from its resident memory now.
inline bool ResetPeak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5" << std::flush;
    return static_cast<bool>(clear);
}

// A whole number from the test's environment, or `fallback`: the knobs that
// run a load test at another scale.
inline size_t Knob(const char* name, size_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

// Whether a page-map entry stands for a page in memory or in swap.
inline bool Held(uint64_t entry)
{
    return (entry >> 62) != 0;
}

// For each of `needles`, whether it lies in the memory of `pid`: the pages
// its readable mappings hold (reading the others would only give zeros).
inline std::vector<bool> FoundInMemory(pid_t pid, const std::vector<std::string>& needles)
{
    std::vector<bool> found(needles.size(), false);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    const int memory = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const int pageMap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::string line;
    std::vector<uint64_t> entries;
    std::vector<char> data;
    while (memory >= 0 && pageMap >= 0 && std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode >> name;
        const uintptr_t low = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t high = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // The huge reservations of a sanitizer's shadow are no memory the program wrote to.
        if (permissions[0] != 'r' || high - low > (size_t{1} << 30) || name == "[vvar]" || name == "[vsyscall]")
            continue;
        entries.assign((high - low) / page, 0);
        const off_t at = static_cast<off_t>(low / page * sizeof(uint64_t));
        if (pread(pageMap, entries.data(), entries.size() * sizeof(uint64_t), at) <= 0)
            continue;
        // Each run of held pages is read and searched as one piece.
        for (size_t first = 0; first < entries.size();) {
            if (!Held(entries[first])) {
                ++first;
                continue;
            }
            size_t end = first;
            while (end < entries.size() && Held(entries[end]))
                ++end;
            data.resize((end - first) * page);
            const ssize_t got = pread(memory, data.data(), data.size(), static_cast<off_t>(low + first * page));
            const std::string_view view(data.data(), got > 0 ? static_cast<size_t>(got) : 0);
            for (size_t i = 0; i < needles.size(); ++i)
                found[i] = found[i] || view.find(needles[i]) != std::string_view::npos;
            first = end;
        }
    }
    if (memory >= 0)
        close(memory);
    if (pageMap >= 0)
        close(pageMap);
    return found;
}

class ServiceLoad : public ServiceTesting::MemoryFolder
{
protected:
    void SetUp() override { ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "alice", "secret")); }

    void TearDown() override { ServiceTesting::KillService(m_pid); }

    // How Launch starts the service: always on an ephemeral port, its
    // standard error in the file "stderr".
    struct Launching
    {
        std::vector<std::string> arguments = {}; // before the users file
        std::string usersFile = {};              // empty: "users"
        std::string store = {};                  // empty: "objects.db"
        std::string portFile = {};               // empty: "port", removed first
        std::vector<std::string> environment = {};
    };

    // Starts the service; the end of the pipe that tells when it ended, or -1.
    int Launch(Launching how)
    {
        // What an earlier process wrote must not pass for this one's.
        (void)unlink(PathOf("stderr").c_str());
        if (how.portFile.empty()) {
            how.portFile = PathOf("port");
            (void)unlink(how.portFile.c_str());
        }
        std::vector<std::string> arguments = {"--port",      "0",
                                              "--port-file", how.portFile,
                                              "--store",     how.store.empty() ? PathOf("objects.db") : how.store};
        arguments.insert(arguments.end(), how.arguments.begin(), how.arguments.end());
        arguments.push_back(how.usersFile.empty() ? PathOf("users") : how.usersFile);
        int alive = -1;
        m_pid = ServiceTesting::StartServiceProcess({arguments, how.environment, PathOf("stderr")}, alive);
        return alive;
    }

    // Launches the service; its port, or 0 when it reported none within 30 s
    // (then it ended, or was ended).
    int StartWith(Launching how)
    {
        const std::string portFile = how.portFile.empty() ? PathOf("port") : how.portFile;
        const int alive = Launch(std::move(how));
        m_port = alive >= 0 ? ServiceTesting::WaitForPortFile(portFile, alive, 30s) : 0;
        return m_port;
    }

    // Starts the service with `arguments` before the users file (the
    // fixture's, or `usersFile`); its port, or 0 as Start.
    int Start(std::vector<std::string> arguments = {}, const std::string& usersFile = "")
    {
        return StartWith(Launching{std::move(arguments), usersFile, {}, {}, {}});
    }

    // Starts the service on the service address of `far` (IPv4), where its
    // far side reaches it as other hosts and Login as this host; its port, or
    // 0 as Start.
    int StartFacing(const IpcTesting::FarNetwork& far)
    {
        m_host = far.ServiceV4();
        return Start({"--listen", m_host});
    }

    // Whether standard error shows `part` within `limit`.
    bool StandardErrorShows(const std::string& part, std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (StandardError().find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pollfd none{-1, 0, 0};
            (void)poll(&none, 0, 5); // a short pause between looks at the file
        }
        return true;
    }

    // The exit status once the process ended, within `limit`; -1 (after killing it) when it did not.
    int ExitStatusWithin(std::chrono::milliseconds limit)
    {
        const int process = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        pollfd wait{process, POLLIN, 0};
        const bool ended = process >= 0 && poll(&wait, 1, static_cast<int>(limit.count())) == 1;
        if (process >= 0)
            close(process);
        int status = -1;
        if (!ended)
            ServiceTesting::KillService(m_pid);
        else
            (void)waitpid(m_pid, &status, 0);
        m_pid = 0;
        return status;
    }

    std::string StandardError() const { return ReadFile(PathOf("stderr")); }

    Common::Error Login(std::unique_ptr<Ipc::SocketTransport>& transport, const char* user = "alice",
                        const char* password = "secret") const
    {
        return Ipc::SocketTransport::Connect(m_host + ":" + std::to_string(m_port), {user, password, kDml}, transport);
    }

    Ipc::SocketHandle LoginRaw(const char* user = "alice", const char* password = "secret") const
    {
        Ipc::FrameKind answer{};
        Ipc::SocketHandle socket = IpcTesting::HandshakeRaw(static_cast<uint16_t>(m_port), {user, password, kDml},
                                                            answer);
        EXPECT_EQ(answer, Ipc::FrameKind::Welcome);
        return socket;
    }

    // A view request answered whole: the service still serves.
    void ExpectServing(Ipc::SocketTransport& transport)
    {
        Ipc::Bytes reply;
        ASSERT_THAT(transport.Exchange(ServiceTesting::ViewPacket(ServiceTesting::GroupPattern(u"g"),
                                                                  ServiceTesting::LimitOptions(2, true)),
                                       reply),
                    IsSuccessError());
        EXPECT_THAT(ServiceTesting::ReadReply(reply, "ViewManager", "OpenStaticView").result, IsSuccessError());
    }

    pid_t m_pid = 0;
    int m_port = 0;
    std::string m_host = "127.0.0.1"; // where Login reaches the service
};

// The tests that set several clients on the service at once: the service's
// threads meet there, so they run under TSan as well (a "*Clients" suite).
class ServiceLoadClients : public ServiceLoad
{
};

// Adds `count` users "PREFIX0", "PREFIX1", ... with the password "right",
// one hash made at adduser's cost for all of them.
inline void AddUsers(const std::string& usersFile, const std::string& prefix, size_t count)
{
    const std::string hash = ServiceTesting::HashWith("right", crypto_pwhash_ALG_ARGON2ID13,
                                                      Service::kHashOperationsLimit, Service::kHashMemoryLimit);
    ASSERT_FALSE(hash.empty());
    std::ofstream users(usersFile, std::ios::app);
    for (size_t i = 0; i < count; ++i)
        users << prefix << i << ":" << hash << "\n";
}

} // namespace ServiceLoadTesting
