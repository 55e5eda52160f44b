// Many writers at once on the service's store: every write the service
// answered survives a kill -9 of the service process, and the local road and
// a service process writing to one store at once both land everything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "enterprise/common/por/typed_access.h"
#include "enterprise/common/por/utils.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/socket_transport.h"
#include "service/request_packets_test_support.h"
#include "service/service_core.h"
#include "service/service_test_support.h"
#include "service/user_file.h"
#include "testing/error_matchers.h"

namespace {

using namespace ServiceTesting;
using Testing::ErrorIs;
using Testing::IsSuccessError;

// Eight client threads per test; the second test expects 8 * 50 = 400 stored objects.
constexpr int kClients = 8;

// SetUp adds alice, so every Connect logs in with the same name and password. TearDown kills
// whatever m_pid still names, so a test that reaps the service itself sets m_pid to 0.
class ServiceDurabilityThreads : public MemoryFolder
{
protected:
    void SetUp() override { ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "alice", "secret")); }
    void TearDown() override { KillService(m_pid); }

    void Start(const std::string& storePath)
    {
        // LaunchService reports the port through m_port; 0 is taken as a failed start.
        m_pid = LaunchService(PathOf("users"), storePath, m_port);
        ASSERT_NE(m_port, 0);
    }

    // Each call opens a new connection logged in as alice; serviceCode travels with the
    // credentials.
    Common::Error Connect(int32_t serviceCode, std::unique_ptr<Ipc::SocketTransport>& transport) const
    {
        return Ipc::SocketTransport::Connect("127.0.0.1:" + std::to_string(m_port), {"alice", "secret", serviceCode},
                                             transport);
    }

    // The IDs of every object the service holds under `serviceCode`.
    std::set<uint32_t> StoredIds(Ipc::PacketHandler* local, int32_t serviceCode)
    {
        // The same view request serves both roads, so the two id sets compare.
        const Ipc::Bytes request = ViewPacket(Factory().CreateNil(), LimitOptions(1000000));
        Ipc::Bytes packet;
        // With a handler the request runs in this process with an empty user name; otherwise it
        // goes over a new connection to the running service.
        if (local) {
            EXPECT_THAT(Ipc::InvokeHandler(*local, {"", serviceCode}, request, packet), IsSuccessError());
        } else {
            std::unique_ptr<Ipc::SocketTransport> transport;
            EXPECT_THAT(Connect(serviceCode, transport), IsSuccessError());
            if (transport) {
                EXPECT_THAT(transport->Exchange(request, packet), IsSuccessError());
            }
        }
        const Reply reply = ReadReply(packet, "ViewManager", "OpenStaticView");
        EXPECT_THAT(reply.result, IsSuccessError());
        std::set<uint32_t> ids;
        for (const UnitPtr& unit : reply.snapshot) {
            const Por::View::Property* id = Por::Util::FindConstProperty(*unit, Por::Name("ID"));
            // An object without an ID property counts as 0, so several such collapse into one
            // entry.
            ids.insert(id ? Por::Util::GetUnitValue<unsigned int>(id->GetValue(), 0u) : 0u);
        }
        return ids;
    }

    static Ipc::Bytes RegisterPacket(uint32_t id)
    {
        // The comparisons below treat the ID read back by StoredIds as this `id`.
        return RequestPacket("ObjectManager", "RegisterObject", {{"object", MakeObject(id, u"g", id)}});
    }

    pid_t m_pid = 0;
    int m_port = 0;
};

TEST_F(ServiceDurabilityThreads, EveryAnsweredWriteSurvivesAKillWhileEightClientsWrite)
{
    Start(PathOf("objects.db"));
    // `lock` guards connections, acknowledged and refusals; `progress` signals both the login
    // barrier and the growing count of answers.
    std::mutex lock;
    std::condition_variable progress;
    int connections = 0;
    std::set<uint32_t> acknowledged;
    std::vector<Common::Error> refusals; // answers other than success: none expected
    std::vector<std::thread> clients;
    for (uint32_t client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            std::unique_ptr<Ipc::SocketTransport> transport;
            // The connection is tried before the barrier, so a failed login is still counted and
            // the other threads are not left waiting forever.
            const Common::Error connected = Connect(46, transport);
            {
                // All start writing together, once every login is through.
                std::unique_lock<std::mutex> guard(lock);
                ++connections;
                progress.notify_all();
                // Barrier: no thread writes until all eight are through their logins.
                progress.wait(guard, [&] { return connections == kClients; });
            }
            ASSERT_THAT(connected, IsSuccessError());
            // Disjoint ranges: client 3 writes 300000, 300001 and so on. The loop ends only when
            // the connection is lost or a write is refused.
            for (uint32_t id = client * 100000;; ++id) {
                Ipc::Bytes packet;
                const Common::Error sent = transport->Exchange(RegisterPacket(id), packet);
                if (!sent.IsSuccess()) {
                    EXPECT_THAT(sent, ErrorIs(Ipc::kConnectionLost));
                    return; // killed
                }
                const Common::Error result = ReadReply(packet, "ObjectManager", "RegisterObject").result;
                std::lock_guard<std::mutex> guard(lock);
                if (!result.IsSuccess()) {
                    refusals.push_back(result);
                    return;
                }
                // Only writes the service answered with success are recorded; these are the ones
                // that must survive.
                acknowledged.insert(id);
                progress.notify_all();
            }
        });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits for an average of 50 answers per client; as an EXPECT, the kill below happens even
        // on timeout.
        EXPECT_TRUE(progress.wait_for(guard, std::chrono::seconds(60), [&] { return acknowledged.size() >= 400; }))
            << acknowledged.size() << " writes answered";
    }
    // SIGKILL gives the service no chance to flush, so answered writes must already be durable.
    ASSERT_EQ(kill(m_pid, SIGKILL), 0); // while the clients are still writing
    // The process is reaped before the restart, and m_pid is cleared so TearDown does not kill it
    // again.
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
    // Each client ends on its lost connection.
    for (std::thread& client : clients)
        client.join();
    EXPECT_THAT(refusals, ::testing::IsEmpty());

    Start(PathOf("objects.db"));
    const std::set<uint32_t> stored = StoredIds(nullptr, 46);
    std::vector<uint32_t> lost;
    // std::set iterates in sorted order, as set_difference needs; `lost` holds answered ids that
    // are missing after the restart.
    std::set_difference(acknowledged.begin(), acknowledged.end(), stored.begin(), stored.end(),
                        std::back_inserter(lost));
    EXPECT_THAT(lost, ::testing::IsEmpty()) << "of " << acknowledged.size() << " answered writes";
    // `stored` can exceed `acknowledged`: writes the service applied before the kill but whose
    // answers never arrived.
    EXPECT_GE(stored.size(), acknowledged.size());
}

TEST_F(ServiceDurabilityThreads, TheLocalRoadAndAServiceProcessWriteToOneStoreAtOnce)
{
    // Each run of this test in one process gets a new code (4711, then 4712), because the local
    // store outlives a single test.
    static int32_t s_nextCode = 4711; // no other test of the program uses these on the local road's store
    const int32_t code = s_nextCode++;
    constexpr uint32_t kEach = 50;
    // The service process opens the very file the in-process handler stores into.
    Start(LocalStoreFolder() + "/" + Service::kStoreFileName);
    Ipc::PacketHandler& local = Service::GetServiceHandler();
    std::vector<std::thread> clients;
    for (uint32_t client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            // Odd clients go through the service process, even ones through the local handler:
            // four each.
            const bool remote = client % 2 == 1;
            std::unique_ptr<Ipc::SocketTransport> transport;
            if (remote) {
                ASSERT_THAT(Connect(code, transport), IsSuccessError());
            }
            // Client c writes ids c * 1000 to c * 1000 + 49, so no two clients collide.
            for (uint32_t id = client * 1000; id < client * 1000 + kEach; ++id) {
                Ipc::Bytes packet;
                const Common::Error sent = remote ? transport->Exchange(RegisterPacket(id), packet)
                                                  : Ipc::InvokeHandler(local, {"", code}, RegisterPacket(id), packet);
                ASSERT_THAT(sent, IsSuccessError());
                EXPECT_THAT(ReadReply(packet, "ObjectManager", "RegisterObject").result, IsSuccessError()) << id;
            }
        });
    for (std::thread& client : clients)
        client.join();
    // Both roads must see all 400 objects.
    EXPECT_EQ(StoredIds(&local, code).size(), kClients * kEach);
    EXPECT_EQ(StoredIds(nullptr, code).size(), kClients * kEach);
}

} // namespace
