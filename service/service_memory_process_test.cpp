// The service process's memory under load, which a sanitizer's own memory and
// slowness change: bounds checked only without one, a flood of fewer
// addresses under one.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/far_network_test_support.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_transport.h"
#include "platform/ipc/transport_test_support.h"
#include "service/request_packets_test_support.h"
#include "service/service_load_test_support.h"
#include "service/service_options.h"
#include "testing/error_matchers.h"

namespace {

using namespace ServiceLoadTesting;
using Testing::IsSuccessError;

TEST_F(ServiceLoadClients, EightLoginsAnnouncingTheLargestRequestKeepTheMemoryLow)
{
    ASSERT_NE(Start(), 0);
    std::vector<Ipc::SocketHandle> peers;
    for (int i = 0; i < 8; ++i)
        peers.push_back(LoginRaw());
    uint8_t header[Ipc::kFrameHeaderSize];
    Ipc::EncodeFrameHeader(Ipc::FrameHeader{Ipc::FrameKind::Request, 1, Ipc::kMaxFramePayload}, header);
    for (const Ipc::SocketHandle& peer : peers) {
        ASSERT_EQ(send(peer.Get(), header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(send(peer.Get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    }
    std::unique_ptr<Ipc::SocketTransport> transport;
    ASSERT_THAT(Login(transport), IsSuccessError());
    ExpectServing(*transport);
    size_t most = 0;
    for (int sample = 0; sample < 10; ++sample) {
        most = std::max(most, ResidentBytes(m_pid));
        LetTimePass(50ms);
    }
    EXPECT_GT(most, 0u);
    // Room for the eight announced requests would be 512 MiB; a sanitizer's own memory (its shadow beside
    // the TLS library's) takes the service past 64 MiB without any of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kMost = size_t{128} << 20;
#else
    constexpr size_t kMost = size_t{64} << 20;
#endif
    EXPECT_LT(most, kMost) << "the service holds memory for what was only announced";
}

// A flood of made-up names, each connection's next Hello from the next of
// many addresses of other hosts. The service keeps a bounded record per source:
// it lives, its memory falls back once the flood is over, and a user with
// no entry in its credential cache logs in during the flood and after it.
// The knobs run it at full scale, e.g. 2048 addresses for 60 s.
// Under a sanitizer the flood comes from 256 addresses: each is a TLS
// handshake and a check, a few times slower there, and what the sanitizers
// look for is the service's threads and memory during a flood; the memory's
// bound, checked only without a sanitizer, is measured with the 2,048.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kManySources = 256;
#else
constexpr size_t kManySources = 2048;
#endif

TEST_F(ServiceLoadClients, AFloodFromThousandsOfAddressesLeavesTheServiceSmallAndLetsUsersIn)
{
    const size_t addresses = Knob("SERVICE_LOAD_MANY_SOURCES", kManySources);
    const auto lasting = std::chrono::seconds(Knob("SERVICE_LOAD_MANY_SOURCES_SECONDS", 1));
    AddUsers(PathOf("users"), "fresh-", 2);
    const IpcTesting::FarNetwork far;
    if (!far.Ready())
        GTEST_SKIP() << "no far network: " << far.Why();
    ASSERT_NE(StartFacing(far), 0);
    const auto started = std::chrono::steady_clock::now();
    IpcTesting::FloodPlan plan{static_cast<uint16_t>(m_port), 128, [](size_t, uint64_t count) {
                                   return Ipc::HelloRecord{"made-up-" + std::to_string(count), "guess", kDml};
                               }};
    plan.from = [&far, addresses](uint64_t count) { return far.FarV4(count % addresses); };
    plan.to = far.ServiceV4();
    plan.far = &far;
    IpcTesting::Flood flood(plan);
    // Every address has sent a Hello (each over a TLS handshake of its own; the bound ends the test should the
    // flood stall, whatever the machine's speed or its sanitizer).
    while (flood.Answers() < addresses && std::chrono::steady_clock::now() - started < 600s)
        LetTimePass(10ms);
    ASSERT_GE(flood.Answers(), addresses);
    // How long their logins wait is measured in bench/.
    const auto login = [this](const char* user) {
        std::unique_ptr<Ipc::SocketTransport> transport;
        EXPECT_THAT(Login(transport, user, "right"), IsSuccessError()) << user;
    };
    login("fresh-0");
    while (std::chrono::steady_clock::now() - started < lasting)
        LetTimePass(10ms);
    flood.Stop();
    const uint64_t answered = flood.Answers();
    login("fresh-1");
    // The flood's last checks may still be under way, each with its hash's memory: the service falls back
    // once they end. Under a sanitizer, whose own memory keeps the service above the bound, neither the wait
    // nor the bound.
    size_t resident = ResidentBytes(m_pid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    for (const auto waited = std::chrono::steady_clock::now();
         resident > (size_t{64} << 20) && std::chrono::steady_clock::now() - waited < 30s;
         resident = ResidentBytes(m_pid))
        LetTimePass(10ms);
    EXPECT_LE(resident, size_t{64} << 20) << (resident >> 20) << " MiB after the flood";
#endif
    std::cerr << "a flood from " << addresses << " addresses, " << answered << " Hellos answered in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s: a fresh user in during it and after it; the service's memory "
              << (MemoryBytes(m_pid, "VmHWM:") >> 20) << " MiB at its peak, " << (resident >> 20) << " MiB after\n";
}

// The views of eight sessions at once, each of the same large objects: every
// one is answered whole, while their replies take turns within the service's
// reply budget, and the service gives their memory back once they are done.
// The knobs run it at full scale, e.g. 20 objects of 2048 KiB with the
// default budget of 256 MiB. Under TSan at an eighth of the bytes, in the
// same proportions (one view still larger than the budget, so that the
// views take their turns as at full size): there the bytes are what makes
// it slow, every one of them copied and encoded by instrumented code, and
// what TSan looks for is the sessions' threads meeting at the budget; the
// memory's bounds are checked in the build without a sanitizer.
TEST_F(ServiceLoadClients, EightLargeViewsAtOnceStayWithinTheReplyBudgetAndTheirMemoryComesBack)
{
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kObjectKib = 128;
    constexpr size_t kBudgetMegabytes = 2;
#else
    constexpr size_t kObjectKib = 1024;
    constexpr size_t kBudgetMegabytes = 16;
#endif
    const size_t objectBytes = Knob("SERVICE_LOAD_VIEW_OBJECT_KIB", kObjectKib) << 10;
    const uint32_t objects = static_cast<uint32_t>(Knob("SERVICE_LOAD_VIEW_OBJECTS", 8));
    const size_t budgetMegabytes = Knob("SERVICE_LOAD_REPLY_BUDGET_MB", kBudgetMegabytes);
    const int kViews = static_cast<int>(Knob("SERVICE_LOAD_VIEWS", 8));
    Launching how;
    how.environment = {std::string(Service::kReplyBudgetVariable) + "=" + std::to_string(budgetMegabytes)};
    ASSERT_NE(StartWith(how), 0);
    {
        std::unique_ptr<Ipc::SocketTransport> transport;
        ASSERT_THAT(Login(transport), IsSuccessError());
        for (uint32_t i = 0; i < objects; ++i) {
            Ipc::Bytes reply;
            ASSERT_THAT(
                transport->Exchange(ServiceTesting::RequestPacket(
                                        "ObjectManager", "RegisterObject",
                                        {{"object", ServiceTesting::MakeLargeObject(i, u"large", objectBytes)}}),
                                    reply),
                IsSuccessError());
            ASSERT_THAT(ServiceTesting::ReadReply(reply, "ObjectManager", "RegisterObject").result, IsSuccessError());
        }
    }
    // Logged in first: a password check takes memory of its own, as much as
    // the hash's parameters ask.
    std::vector<std::unique_ptr<Ipc::SocketTransport>> sessions(kViews);
    for (std::unique_ptr<Ipc::SocketTransport>& session : sessions)
        ASSERT_THAT(Login(session), IsSuccessError());
    [[maybe_unused]] const size_t before = ResidentBytes(m_pid); // read where no sanitizer holds memory back
    ASSERT_TRUE(ResetPeak(m_pid));
    std::atomic<int> whole{0};
    std::vector<std::thread> views;
    for (std::unique_ptr<Ipc::SocketTransport>& session : sessions) {
        views.emplace_back([&] {
            Ipc::Bytes reply;
            if (session->Exchange(ServiceTesting::ViewPacket(ServiceTesting::GroupPattern(u"large"), nullptr), reply)
                    .IsSuccess()) {
                const ServiceTesting::Reply read = ServiceTesting::ReadReply(reply, "ViewManager", "OpenStaticView");
                if (read.result.IsSuccess() && read.snapshot.size() == objects)
                    ++whole;
            }
        });
    }
    for (std::thread& view : views)
        view.join();
    EXPECT_EQ(whole.load(), kViews);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A view holds its objects and their Base64 text, 4/3 of them; the
    // views beside each other hold the budget at most, or one view when it
    // is larger; the rest are the caches of the store's read connections.
    const size_t oneView = objects * objectBytes * 7 / 3;
    const size_t peak = MemoryBytes(m_pid, "VmHWM:");
    EXPECT_LT(peak, before + std::max(budgetMegabytes << 20, oneView) + (size_t{40} << 20))
        << "peak " << (peak >> 20) << " MiB, " << (before >> 20) << " MiB before the views";
    const auto done = std::chrono::steady_clock::now();
    size_t now = ResidentBytes(m_pid);
    while (now > before + (size_t{32} << 20) && std::chrono::steady_clock::now() - done < 30s) {
        LetTimePass(50ms);
        now = ResidentBytes(m_pid);
    }
    EXPECT_LT(now, before + (size_t{32} << 20))
        << (now >> 20) << " MiB 30 s after the views, " << (before >> 20) << " MiB before them";
    std::cerr << "views: " << (before >> 20) << " MiB before, peak " << (peak >> 20) << " MiB, then " << (now >> 20)
              << " MiB within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - done).count()
              << " ms\n";
#endif
}

} // namespace
