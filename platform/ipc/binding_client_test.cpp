// The client side of the IPC stand-in over both roads: calls waited for and
// started, their completions, cancellation, and the access point's answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ipc/binding.h"
#include "platform/ipc/binding_errors.h"
#include "platform/ipc/binding_stand_in.h"
#include "platform/ipc/binding_test_support.h"
#include "platform/ipc/ipc_errors.h"
#include "testing/error_matchers.h"

namespace {

using IpcTesting::MakeNumberRequest;
using IpcTesting::NumberPeer;
using IpcTesting::NumberRequest;
using IpcTesting::RecordingHandler;
using Testing::ErrorIs;
using Testing::IsSuccessError;

// The two ways a test reaches its peer: the handler registered in this process, found through the
// local browser, or a server on a loopback socket, reached through a binder.
enum class Road
{
    Local,
    Socket,
};

// An access point to a NumberPeer over one road.
class Connected
{
public:
    // Either road should leave m_browser set, and the access point of service 33 is then opened
    // through it. When no browser came back, accessPoint stays empty and the failed expectation
    // above reports the reason.
    explicit Connected(Road road)
    {
        if (road == Road::Local) {
            // The registration is process-wide, and the destructor clears it again, so each test
            // reaches only its own peer.
            Ipc::RegisterLocalHandler(&peer);
            Common::Error error;
            Binding::ServiceBrowser* browser = nullptr;
            IPCClient_GetLocalBrowser(&browser, &error);
            m_browser.reset(browser);
        } else {
            // Port 0 lets the system pick a free port, which GetPort reads back below. The hello
            // check admits only user "u" with password "p", which are the values the settings
            // send.
            EXPECT_THAT(Ipc::Server::Start(
                            Ipc::ServerOptions{"127.0.0.1", 0},
                            [](const Ipc::HelloRecord& hello) { return hello.user == "u" && hello.password == "p"; },
                            peer, m_server),
                        IsSuccessError());
            Binding::Binder* binder = nullptr;
            (void)IPCClient_CreateBinder(&binder);
            m_binder.reset(binder);
            Binding::ConnectionSettings settings;
            settings.host = "127.0.0.1:" + std::to_string(m_server->GetPort());
            settings.user = u"u";
            settings.password = u"p";
            // The code the binder connects with matches the 33 that OpenAccessPoint asks for
            // below.
            settings.serviceCode = 33;
            EXPECT_THAT(m_binder->Connect(settings, m_browser), IsSuccessError());
        }
        Binding::AccessPointOptions options{};
        if (m_browser) {
            EXPECT_THAT(m_browser->OpenAccessPoint(33, 0, accessPoint, &options), IsSuccessError());
        }
    }
    // The explicit resets fix an order that member destruction alone would not give, because that
    // would drop the browser before the access point. Release comes first: a stalled 1001 call
    // would otherwise keep the peer in its 30 s wait, and WaitUntilIdle would time out. The peer
    // must also be idle before the connections go, since a canceled call's handler may still be
    // running.
    ~Connected()
    {
        peer.release.Set();
        EXPECT_TRUE(peer.WaitUntilIdle());
        accessPoint.reset();
        m_browser.reset();
        m_binder.reset();
        m_server.reset();
        Ipc::RegisterLocalHandler(nullptr);
    }

    // Public so that tests can reach the peer's events and counters directly.
    NumberPeer peer;
    std::unique_ptr<Binding::AccessPoint> accessPoint;

private:
    std::unique_ptr<Ipc::Server> m_server;
    std::unique_ptr<Binding::Binder> m_binder;
    std::unique_ptr<Binding::ServiceBrowser> m_browser;
};

class BindingClient : public ::testing::TestWithParam<Road>
{
protected:
    Connected connected{GetParam()};
    // Bound to the access point that connected opened; this works only because connected is
    // declared, and so built, above it.
    Binding::AccessPoint& accessPoint = *connected.accessPoint;

    // On success Call consumes the request, leaving it null as checked below, and hands back a job
    // that has not started. The caller then either Waits or Starts it. value picks the peer's
    // answer: below 1000 the peer replies value + 100.
    std::unique_ptr<JobManagement::Job> Call(uint32_t value, uint32_t* target = nullptr)
    {
        std::unique_ptr<Binding::Request> request = MakeNumberRequest(value, target);
        std::unique_ptr<JobManagement::Job> job;
        EXPECT_THAT(accessPoint.Call(request, job), IsSuccessError());
        EXPECT_EQ(request, nullptr);
        return job;
    }
};

INSTANTIATE_TEST_SUITE_P(BothRoads, BindingClient, ::testing::Values(Road::Local, Road::Socket));

// An empty request is refused before anything is sent: it gets its own error and text, and no job
// comes back.
TEST_P(BindingClient, CallRefusesAnEmptyRequest)
{
    std::unique_ptr<Binding::Request> request;
    std::unique_ptr<JobManagement::Job> job;
    EXPECT_THAT(accessPoint.Call(request, job),
                ::testing::AllOf(ErrorIs(BindingErrors::kEmptyRequest),
                                 Testing::HasText(u"IPC: The call carries no request.")));
    EXPECT_EQ(job, nullptr);
}

// The peer adds 100, so 7 comes back as 107, which NumberRequest::Read writes into target.
TEST_P(BindingClient, WaitReadsTheReplyIntoTheRequest)
{
    uint32_t target = 0;
    EXPECT_THAT(Call(7, &target)->Wait(0), IsSuccessError());
    EXPECT_EQ(target, 107u);
}

// For 1000 the peer replies with error 0xFC0017. Wait returns that error with its text and place,
// and Read skips "v" because the result failed, so target keeps its 5.
TEST_P(BindingClient, WaitReturnsTheReplysFailedResultAndReadsNothing)
{
    uint32_t target = 5;
    EXPECT_THAT(Call(1000, &target)->Wait(0),
                ::testing::AllOf(ErrorIs(0xFC0017), Testing::HasText(u"refused by peer"),
                                 Testing::RaisedAt("peer", "Echo", 3)));
    EXPECT_EQ(target, 5u);
}

// For 1002 the reply bytes are not XML. The call fails, and Read writes nothing into target.
TEST_P(BindingClient, AReplyThatIsNoPacketFailsTheCall)
{
    uint32_t target = 5;
    EXPECT_FALSE(Call(1002, &target)->Wait(0).IsSuccess());
    EXPECT_EQ(target, 5u);
}

// Interface 271 follows the view manager version that the switch sets: 2 at first, then 1 once
// switched. The switch is set back to 2 before 274 is asked, and 274 reports 1. An unknown
// interface such as 5 is not supported.
TEST_P(BindingClient, InterfaceVersionsOfBothInterfaces)
{
    uint32_t version = 0;
    uint32_t reserved = 9;
    EXPECT_THAT(accessPoint.GetInterfaceVersion(271, &version, &reserved), IsSuccessError());
    EXPECT_EQ(version, 2u);
    IpcStandIn::SetViewManagerVersionForTesting(1);
    EXPECT_THAT(accessPoint.GetInterfaceVersion(271, &version, &reserved), IsSuccessError());
    EXPECT_EQ(version, 1u);
    IpcStandIn::SetViewManagerVersionForTesting(2);
    EXPECT_THAT(accessPoint.GetInterfaceVersion(274, &version, &reserved), IsSuccessError());
    EXPECT_EQ(version, 1u);
    EXPECT_THAT(accessPoint.GetInterfaceVersion(5, &version, &reserved), ErrorIs(Ipc::kNotSupported));
}

// This test takes the local browser with no handler registered. A failure that is switched in
// comes back with a null browser, and it must be switched off for the tests that follow. Without
// that failure a browser is returned, but service 46 finds no local service.
TEST(BindingBrowsers, TheLocalBrowserFailsAsSwitchedAndWithoutALocalService)
{
    const Common::Error failure(0xAD0001, u"browser unavailable", Common::SourceFile("test").At("Browser", 1));
    IpcStandIn::SetLocalBrowserFailureForTesting(failure);
    Common::Error error;
    Binding::ServiceBrowser* browser = nullptr;
    IPCClient_GetLocalBrowser(&browser, &error);
    EXPECT_EQ(browser, nullptr);
    EXPECT_THAT(error, ErrorIs(0xAD0001));
    IpcStandIn::SetLocalBrowserFailureForTesting(Common::Success);

    error = Common::Success;
    IPCClient_GetLocalBrowser(&browser, &error);
    ASSERT_NE(browser, nullptr);
    std::unique_ptr<Binding::ServiceBrowser> owned(browser);
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    Binding::AccessPointOptions options{};
    EXPECT_THAT(owned->OpenAccessPoint(46, 0, accessPoint, &options), ErrorIs(BindingErrors::kNoLocalService));
    EXPECT_EQ(accessPoint, nullptr);
}

// This server checks only the password, so "wrong" is refused at Connect and no browser is handed
// out.
TEST(BindingBrowsers, TheBinderIsRefusedWithAWrongPassword)
{
    NumberPeer peer;
    std::unique_ptr<Ipc::Server> server;
    ASSERT_THAT(Ipc::Server::Start(
                    Ipc::ServerOptions{"127.0.0.1", 0},
                    [](const Ipc::HelloRecord& hello) { return hello.password == "p"; }, peer, server),
                IsSuccessError());
    Binding::Binder* binder = nullptr;
    (void)IPCClient_CreateBinder(&binder);
    std::unique_ptr<Binding::Binder> owned(binder);
    Binding::ConnectionSettings settings;
    settings.host = "127.0.0.1:" + std::to_string(server->GetPort());
    settings.password = u"wrong";
    std::unique_ptr<Binding::ServiceBrowser> browser;
    EXPECT_THAT(owned->Connect(settings, browser), ErrorIs(Ipc::kAuthenticationRefused));
    EXPECT_EQ(browser, nullptr);
}

// Started calls: completions on the library's threads.
class BindingClientThreads : public BindingClient
{
protected:
    // All handlers of a test share one record, so totals and thread ids are counted across all
    // calls.
    std::shared_ptr<RecordingHandler::Shared> shared = std::make_shared<RecordingHandler::Shared>();
    std::vector<std::unique_ptr<RecordingHandler>> handlers;

    // Each handler lives in its own unique_ptr, so the reference returned here stays valid when
    // the vector grows.
    RecordingHandler& NewHandler()
    {
        handlers.push_back(std::make_unique<RecordingHandler>(shared));
        return *handlers.back();
    }
};

INSTANTIATE_TEST_SUITE_P(BothRoads, BindingClientThreads, ::testing::Values(Road::Local, Road::Socket));

// All 100 calls are started before any is waited for, so their completions overlap. Call i must
// yield i + 100, none of the completions may run on the test thread, and there must be no missing
// or doubled outcome.
TEST_P(BindingClientThreads, HundredStartedCallsCompleteOnceEachOffTheCallersThread)
{
    constexpr int kCalls = 100;
    std::vector<uint32_t> targets(kCalls, 0);
    std::vector<std::unique_ptr<JobManagement::Job>> jobs;
    for (int i = 0; i < kCalls; ++i) {
        jobs.push_back(Call(static_cast<uint32_t>(i), &targets[i]));
        ASSERT_THAT(jobs.back()->Start(NewHandler()), IsSuccessError());
    }
    ASSERT_TRUE(shared->WaitForCompletions(kCalls));
    // Taken because completions write to the record from library threads.
    std::lock_guard<std::mutex> guard(shared->lock);
    EXPECT_EQ(shared->completions, kCalls);
    EXPECT_EQ(shared->successes, kCalls);
    EXPECT_EQ(shared->errors, 0);
    EXPECT_EQ(shared->outOfOrder, 0);
    for (std::thread::id thread : shared->threads)
        EXPECT_NE(thread, std::this_thread::get_id());
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(targets[i], static_cast<uint32_t>(i) + 100);
}

TEST_P(BindingClientThreads, CancelOfAStalledCallCompletesItOncePromptlyAndDropsTheLateReply)
{
    // Reads is counted for the whole process, so only its growth during this test is compared.
    const int readsBefore = NumberRequest::Reads().load();
    uint32_t target = 5;
    std::unique_ptr<JobManagement::Job> job = Call(1001, &target);
    ASSERT_THAT(job->Start(NewHandler()), IsSuccessError());
    // The peer is now held inside its 1001 stall, so the cancel hits a call that is in flight.
    ASSERT_TRUE(connected.peer.entered.TimedWait(10000));
    (void)job->Cancel(); // the result of Cancel is not read by callers
    ASSERT_TRUE(shared->WaitForCompletions(1, std::chrono::seconds(10)));
    // Completed while the peer still holds the reply: the cancel waits for nothing of the peer's.
    EXPECT_FALSE(connected.peer.left.TimedWait(0));
    connected.peer.release.Set();
    ASSERT_TRUE(connected.peer.left.TimedWait(10000));
    // A completion that the late reply would start runs after the reader or
    // the handler is done with it; a second call through the same road is
    // answered after it, so it has happened by then.
    uint32_t later = 0;
    EXPECT_THAT(Call(1, &later)->Wait(0), IsSuccessError());
    std::lock_guard<std::mutex> guard(shared->lock);
    EXPECT_EQ(shared->completions, 1);
    EXPECT_EQ(shared->errors, 1);
    EXPECT_EQ(shared->outOfOrder, 0);
    ASSERT_EQ(shared->failures.size(), 1u);
    EXPECT_THAT(shared->failures[0], ErrorIs(Ipc::kCallCanceled));
    EXPECT_EQ(target, 5u);
    EXPECT_EQ(NumberRequest::Reads().load() - readsBefore, 1); // only the later call's reply was read
}

// A cancel before Start does not make Start fail. The completion reports kCallCanceled instead,
// and the peer never receives the request, so answered stays 0.
TEST_P(BindingClientThreads, CancelBeforeStartCompletesAtStart)
{
    std::unique_ptr<JobManagement::Job> job = Call(1);
    (void)job->Cancel();
    ASSERT_THAT(job->Start(NewHandler()), IsSuccessError());
    ASSERT_TRUE(shared->WaitForCompletions(1));
    std::lock_guard<std::mutex> guard(shared->lock);
    ASSERT_EQ(shared->failures.size(), 1u);
    EXPECT_THAT(shared->failures[0], ErrorIs(Ipc::kCallCanceled));
    EXPECT_EQ(connected.peer.answered.load(), 0);
}

TEST_P(BindingClientThreads, AWaitInsideACompletionDoesNotDeadlock)
{
    uint32_t inner = 0;
    Common::Error innerResult = Common::Error(0xAD0999, Common::NoLocation);
    RecordingHandler& handler = NewHandler();
    // The completion starts a second call and waits for it on the library's thread: 2 comes back
    // as 102. innerResult starts as a non-success error so that the check proves the inner Wait
    // ran.
    handler.onCompleted = [&] { innerResult = Call(2, &inner)->Wait(0); };
    std::unique_ptr<JobManagement::Job> job = Call(1);
    ASSERT_THAT(job->Start(handler), IsSuccessError());
    ASSERT_TRUE(shared->WaitForCompletions(1));
    EXPECT_THAT(innerResult, IsSuccessError());
    EXPECT_EQ(inner, 102u);
}

TEST_P(BindingClientThreads, JobsDeletedInsideTheirCompletion)
{
    // Every fifth call stalls at the peer and is canceled while it does (the
    // job is alive until its completion); the others succeed or fail.
    constexpr int kCalls = 50;
    for (int i = 0; i < kCalls; ++i) {
        const bool cancel = i % 5 == 0;
        RecordingHandler& handler = NewHandler();
        // The handler owns its job, so OnCompleted deletes it. Of 50 calls, i % 5 == 0 gives 10
        // canceled calls. Of the other 40, the 20 even ones send 1 and succeed, and the 20 odd
        // ones send 1000 and fail, so errors are 10 + 20.
        handler.ownedJob = Call(cancel ? 1001 : (i % 2 == 0 ? 1 : 1000));
        JobManagement::Job& job = *handler.ownedJob;
        ASSERT_THAT(job.Start(handler), IsSuccessError());
        if (cancel)
            (void)job.Cancel(); // deletes the job through its completion, soon after
    }
    // Lets the peer's stalled handlers for the canceled calls finish now instead of after 30 s
    // each.
    connected.peer.release.Set();
    ASSERT_TRUE(shared->WaitForCompletions(kCalls));
    std::lock_guard<std::mutex> guard(shared->lock);
    EXPECT_EQ(shared->completions, kCalls);
    EXPECT_EQ(shared->successes + shared->errors, kCalls);
    EXPECT_EQ(shared->errors, 10 + 20);
    EXPECT_EQ(shared->outOfOrder, 0);
}

} // namespace
