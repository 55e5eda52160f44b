/*
 * Tests of Async::LazyBarrier built on the test kit's TestAction and RecordingHandler. Perform
 * runs an action and keeps it pending until its handler completes. The first failure is kept and
 * cancels what is still pending. WaitAll or CancelAndWait hands the kept result to a handler once
 * nothing is pending. A TestAction's mode decides whether it completes inside Perform, inside
 * Cancel or when the test calls Complete, so the tests set the order of completions by hand or
 * from other threads. A last group makes Perform throw something other than a Common::Error and
 * checks that the exception passes through while the barrier keeps a description of it as its
 * failure.
 */
#include "enterprise/common/async/lazy_barrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/async/async_errors.h"
#include "enterprise/common/async/async_test_kit.h"
#include "enterprise/common/async/error.h"
#include "testing/error_matchers.h"

namespace {

using AsyncTest::RecordingHandler;
using AsyncTest::TestAction;
using Mode = AsyncTest::TestAction::Mode;
using ::testing::AllOf;
using Testing::CausedBy;
using Testing::ErrorIs;
using Testing::HasText;
using Testing::IsSuccessError;
using Testing::RaisedAt;

// The one failure the tests inject. Matchers tell it apart by its code alone, so an empty location
// is enough.
const Common::Error kFailure(0x40001, Common::Location{});

// The result a cancelled TestAction delivers. It is made afresh at each call rather than shared as
// a constant.
Common::Error Canceled()
{
    return Async::MakeCanceledError(Common::Location{});
}

// With nothing ever performed, both calls return a null job and complete their handler at once,
// one call each, with success.
TEST(LazyBarrier, WaitingOnABarrierThatNeverPerformedSucceedsAtOnceWithoutAJob)
{
    Async::LazyBarrier barrier;
    RecordingHandler waiter, canceller;
    EXPECT_EQ(barrier.WaitAll(waiter), nullptr);
    EXPECT_EQ(barrier.CancelAndWait(canceller), nullptr);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), IsSuccessError());
    EXPECT_EQ(canceller.calls.load(), 1);
    EXPECT_THAT(canceller.Last(), IsSuccessError());
}

// Once something was performed, WaitAll returns a job even though nothing is pending. The waiter
// still hears the stored kFailure synchronously, one call, before WaitAll returns.
TEST(LazyBarrier, WaitingAfterEveryActionCompletedDeliversTheStoredResultAtOnce)
{
    Async::LazyBarrier barrier;
    TestAction first(Mode::CompleteInPerform), second(Mode::CompleteLater);
    EXPECT_THAT(barrier.Perform(first), IsSuccessError());
    EXPECT_THAT(barrier.Perform(second), IsSuccessError());
    second.Complete(kFailure); // after its Perform returned, no cancel: as delivered
    RecordingHandler waiter;
    EXPECT_NE(barrier.WaitAll(waiter), nullptr);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), ErrorIs(0x40001));
}

// first completes inside Perform, second stays pending and third completes only when cancelled.
// Only second's failure decides the result; third's canceled completion arrives after it and does
// not replace it.
TEST(LazyBarrier, TheFirstFailureWinsAndCancelsTheRest)
{
    Async::LazyBarrier barrier;
    TestAction first(Mode::CompleteInPerform), second(Mode::CompleteLater), third(Mode::CompleteInCancel, Canceled());
    for (TestAction* action : {&first, &second, &third})
        EXPECT_THAT(barrier.Perform(*action), IsSuccessError());
    RecordingHandler waiter;
    const std::shared_ptr<Async::Job> job = barrier.WaitAll(waiter);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(waiter.calls.load(), 0);

    // The failure is delivered from another thread and joined, so the cancel of third and the
    // waiter's call are visible once join returns.
    std::thread([&] { second.Complete(kFailure); }).join();
    // Only the still-pending third is cancelled; first had already completed and gets no cancel.
    EXPECT_EQ(third.cancels.load(), 1);
    EXPECT_EQ(first.cancels.load(), 0);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), ErrorIs(0x40001)); // not the third's canceled error
}

// A failure delivered inside Perform is wrapped in ASYNC_ERROR_JOB_CONTEXT with the barrier's text
// and the action's error as cause. Perform returns it, and the barrier keeps it.
TEST(LazyBarrier, AFailureInsidePerformCarriesTheBarriersContextAndIsKept)
{
    Async::LazyBarrier barrier;
    TestAction failing(Mode::CompleteInPerform, kFailure), later(Mode::CompleteInPerform);
    const auto expected = AllOf(ErrorIs(Async::ASYNC_ERROR_JOB_CONTEXT), HasText(u"ASYNC: Lazy barrier action job."),
                                CausedBy(ErrorIs(0x40001)));
    EXPECT_THAT(barrier.Perform(failing), expected);
    // Nothing pending any more: the stored failure, without running the action.
    EXPECT_THAT(barrier.Perform(later), expected);
    // The stored failure is returned without calling the later action's Perform.
    EXPECT_EQ(later.performs.load(), 0);
    RecordingHandler waiter;
    (void)barrier.WaitAll(waiter);
    EXPECT_THAT(waiter.Last(), expected);
}

// The cancel that follows a failure unlists the pending actions, so a later
// Perform hears of the failure even while they are still running.
TEST(LazyBarrier, AFailedBarrierWithPendingActionsAcceptsNothingMore)
{
    // pending stays open, failing completes with kFailure inside its own Perform, and refused
    // comes after the failure.
    Async::LazyBarrier barrier;
    TestAction pending(Mode::CompleteLater), failing(Mode::CompleteInPerform, kFailure),
        refused(Mode::CompleteInPerform);
    EXPECT_THAT(barrier.Perform(pending), IsSuccessError());
    EXPECT_THAT(barrier.Perform(failing), ErrorIs(Async::ASYNC_ERROR_JOB_CONTEXT));
    // The failure cancels the action still pending, exactly once.
    EXPECT_EQ(pending.cancels.load(), 1);
    EXPECT_THAT(barrier.Perform(refused), CausedBy(ErrorIs(0x40001)));
    EXPECT_EQ(refused.performs.load(), 0);

    RecordingHandler waiter;
    (void)barrier.WaitAll(waiter);
    // The waiter is released only by this completion, and it still hears the first failure, not
    // this canceled result.
    pending.Complete(Canceled());
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), CausedBy(ErrorIs(0x40001)));
}

// CancelAndWait cancels both pending actions and waits for both. Its handler reports success even
// though first completed with a canceled error, so cancellation results do not count as failures
// here.
TEST(LazyBarrier, CancelAndWaitSucceedsOnceEveryCancelledActionCompleted)
{
    Async::LazyBarrier barrier;
    TestAction first(Mode::CompleteLater), second(Mode::CompleteLater);
    (void)barrier.Perform(first);
    (void)barrier.Perform(second);
    RecordingHandler waiter;
    const std::shared_ptr<Async::Job> job = barrier.CancelAndWait(waiter);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(first.cancels.load(), 1);
    EXPECT_EQ(second.cancels.load(), 1);
    first.Complete(Canceled());
    // After one of two completions the handler has still not been called.
    EXPECT_EQ(waiter.calls.load(), 0);
    second.Complete(Common::Success);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), IsSuccessError());
}

// Cancelling the job returned by WaitAll cancels the pending action. Because that action completes
// inside Cancel, the waiter hears ASYNC_ERROR_CANCELED before Cancel returns.
TEST(LazyBarrier, CancellingTheWaitJobCancelsTheActions)
{
    Async::LazyBarrier barrier;
    TestAction action(Mode::CompleteInCancel, Canceled());
    (void)barrier.Perform(action);
    RecordingHandler waiter;
    const std::shared_ptr<Async::Job> job = barrier.WaitAll(waiter);
    job->Cancel();
    EXPECT_EQ(action.cancels.load(), 1);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), ErrorIs(Async::ASYNC_ERROR_CANCELED));
}

// WaitAll takes the current job. The next Perform starts a new one, so the failure recorded after
// the wait neither cancels old nor reaches oldWaiter.
TEST(LazyBarrier, AWaitTakesTheJobAndTheNextPerformStartsANewOne)
{
    Async::LazyBarrier barrier;
    TestAction old(Mode::CompleteLater), failing(Mode::CompleteInPerform, kFailure);
    (void)barrier.Perform(old);
    RecordingHandler oldWaiter;
    (void)barrier.WaitAll(oldWaiter);
    EXPECT_THAT(barrier.Perform(failing), ErrorIs(Async::ASYNC_ERROR_JOB_CONTEXT));
    EXPECT_EQ(old.cancels.load(), 0);
    old.Complete(Common::Success);
    EXPECT_THAT(oldWaiter.Last(), IsSuccessError());
    RecordingHandler newWaiter;
    (void)barrier.WaitAll(newWaiter);
    // The new job holds only the later failure, which newWaiter receives at once.
    EXPECT_THAT(newWaiter.Last(), ErrorIs(Async::ASYNC_ERROR_JOB_CONTEXT));
}

// The destructor runs on its own thread. It must cancel the pending action and then block until
// that action completes.
TEST(LazyBarrierThreads, TheDestructorCancelsAndWaitsForALateCompleter)
{
    auto barrier = std::make_unique<Async::LazyBarrier>();
    TestAction action(Mode::CompleteLater);
    (void)barrier->Perform(action);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        barrier.reset();
        destroyed = true;
    });
    // Spins until the destructor has issued its cancel. This gives the moment at which reset must
    // still be blocked.
    while (action.cancels.load() == 0)
        std::this_thread::yield();
    // The cancel has been seen but the action has not completed, so reset has not returned yet.
    EXPECT_FALSE(destroyed.load());
    action.Complete(Canceled());
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// After WaitAll took the job, destroying the barrier neither cancels the pending action nor waits
// for it. The later completion still reaches the waiter through the job.
TEST(LazyBarrier, ABarrierWhoseJobWasTakenIsDestroyedWithoutWaiting)
{
    TestAction action(Mode::CompleteLater);
    RecordingHandler waiter;
    std::shared_ptr<Async::Job> job;
    {
        Async::LazyBarrier barrier;
        (void)barrier.Perform(action);
        job = barrier.WaitAll(waiter);
    }
    EXPECT_EQ(action.cancels.load(), 0);
    action.Complete(Common::Success);
    EXPECT_EQ(waiter.calls.load(), 1);
}

// Dropping the job handle does not lose the wait. The waiter is called once, with second's
// failure, after first succeeded.
TEST(LazyBarrier, AWaitJobDroppedEarlyLivesUntilTheLastActionCompleted)
{
    Async::LazyBarrier barrier;
    TestAction first(Mode::CompleteLater), second(Mode::CompleteLater);
    (void)barrier.Perform(first);
    (void)barrier.Perform(second);
    RecordingHandler waiter;
    (void)barrier.WaitAll(waiter); // nobody keeps the job handle
    first.Complete(Common::Success);
    second.Complete(kFailure);
    EXPECT_EQ(waiter.calls.load(), 1);
    EXPECT_THAT(waiter.Last(), ErrorIs(0x40001));
}

// Many actions completing on several threads: the waiter is completed once,
// with the one failure among them.
TEST(LazyBarrierThreads, CompletionsOnManyThreadsCompleteTheWaiterOnce)
{
    // Runs the scene twice, without and with one failing action.
    for (const bool withFailure : {false, true}) {
        // Each of the 4 threads completes every fourth action starting at its own index: thread 0
        // takes 0, 4, 8…, and thread 3 takes 3, 7, 11…. Index 123 is 30·4+3, so thread 3 delivers
        // the failure.
        constexpr int kActions = 400;
        std::vector<std::unique_ptr<TestAction>> actions;
        Async::LazyBarrier barrier;
        for (int i = 0; i < kActions; ++i) {
            actions.push_back(std::make_unique<TestAction>(Mode::CompleteLater));
            ASSERT_THAT(barrier.Perform(*actions.back()), IsSuccessError());
        }
        RecordingHandler waiter;
        const std::shared_ptr<Async::Job> job = barrier.WaitAll(waiter);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kActions; i += 4)
                    actions[i]->Complete(withFailure && i == 123 ? kFailure : Common::Success);
            });
        for (std::thread& thread : threads)
            thread.join();
        // Exactly one call, whichever thread delivered the last completion.
        EXPECT_EQ(waiter.calls.load(), 1);
        if (withFailure)
            EXPECT_THAT(waiter.Last(), ErrorIs(0x40001));
        else
            EXPECT_THAT(waiter.Last(), IsSuccessError());
    }
}

// ---- actions whose Perform throws something other than a Common::Error ----

// Runs `work` on a thread of its own and tells whether it ended within
// `limit`. A thread that does not end is left behind; `work` must own what it
// uses.
bool EndsWithin(std::chrono::milliseconds limit, std::function<void()> work)
{
    // The promise is shared with the thread so that a thread left running can still set it after
    // this function has returned.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread thread([ended, work = std::move(work)] {
        work();
        ended->set_value();
    });
    // On timeout the thread is detached rather than joined, since joining a hung thread would hang
    // the test too.
    if (done.wait_for(limit) != std::future_status::ready) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// 30 seconds; the destructor test treats running past this as not returning.
constexpr std::chrono::milliseconds kDeadline(30000); // only a hang takes that long

// Throws from Perform, after completing its handler first when asked to.
class ThrowingAction : public Async::Action
{
public:
    // thrower supplies the exception; completeFirst decides whether the handler hears success
    // before the throw.
    ThrowingAction(std::function<void()> thrower, bool completeFirst)
        : m_thrower(std::move(thrower)), m_completeFirst(completeFirst)
    {
    }

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override
    {
        // Completing first checks that a handler completion followed by a throw still leaves the
        // action counted as completed just once.
        if (m_completeFirst)
            handler.Completed(Common::Success);
        m_thrower();
        // Reached only if thrower returns without throwing.
        return {};
    }

private:
    std::function<void()> m_thrower;
    bool m_completeFirst;
};

// One foreign exception case: a label for traces, the thrower, and the code, text, function and
// line the barrier's description must carry.
struct ForeignException
{
    const char* what;
    std::function<void()> thrower;
    unsigned code;
    const char16_t* text;
    const char* function;
    uint32_t line;
};

// Two cases: a std::runtime_error and a plain int.
const ForeignException kForeignExceptions[] = {
    {"a std::exception", [] { throw std::runtime_error("disk on fire"); }, Async::ASYNC_ERROR_OPERATION_STD_EXCEPTION,
     u"ASYNC: STD exception 'disk on fire' has occurred during operation 'Perform'.", "DescribeStdException", 55},
    {"an int", [] { throw 7; }, Async::ASYNC_ERROR_OPERATION_UNKNOWN_EXCEPTION,
     u"ASYNC: Unknown exception has occurred during operation 'Perform'.", "DescribeUnknownException", 60},
};

// Performs `action` on `barrier` and tells whether the exception of `thrown`
// came out of it unchanged.
bool PassesTheExceptionOn(Async::LazyBarrier& barrier, Async::Action& action, const ForeignException& thrown)
{
    // True only when the caught exception is the one the case throws, with its message or value
    // unchanged. A Perform that returns normally gives false.
    try {
        (void)barrier.Perform(action);
    } catch (const std::runtime_error& error) {
        return thrown.code == Async::ASYNC_ERROR_OPERATION_STD_EXCEPTION && std::string(error.what()) == "disk on fire";
    } catch (int value) {
        return thrown.code == Async::ASYNC_ERROR_OPERATION_UNKNOWN_EXCEPTION && value == 7;
    }
    return false;
}

// Matches the barrier's description: code, text, and a location in job_control at the case's
// function and line.
auto DescribedAs(const ForeignException& thrown)
{
    return AllOf(ErrorIs(thrown.code), HasText(thrown.text),
                 RaisedAt("enterprise/common/async/job_control", thrown.function, thrown.line));
}

// The exception passes on, and the waiter learns of it at once: the throwing
// action counts as completed, also when it completed its handler before it
// threw, and the control it ran under is left quiet.
TEST(LazyBarrierForeignExceptionThreads, TheExceptionPassesOnAndTheWaiterHearsItsDescription)
{
    // Four scenes: two exception kinds, each thrown with and without completing the handler first.
    for (const ForeignException& thrown : kForeignExceptions) {
        for (const bool completeFirst : {false, true}) {
            SCOPED_TRACE(std::string(thrown.what) + (completeFirst ? ", completed first" : ""));
            // Collects assertion reports made while the scene runs; the scene must end with none.
            AsyncTest::AssertionCapture assertions;
            Async::LazyBarrier barrier;
            TestAction earlier(Mode::CompleteInPerform);
            // An action completed before the throw, so the barrier has already recorded a success.
            ASSERT_THAT(barrier.Perform(earlier), IsSuccessError());
            ThrowingAction throwing(thrown.thrower, completeFirst);
            EXPECT_TRUE(PassesTheExceptionOn(barrier, throwing, thrown));
            TestAction refused(Mode::CompleteInPerform);
            // After the throw, Perform returns the description instead of running the action.
            EXPECT_THAT(barrier.Perform(refused), DescribedAs(thrown));
            EXPECT_EQ(refused.performs.load(), 0);
            RecordingHandler waiter;
            (void)barrier.WaitAll(waiter);
            EXPECT_EQ(waiter.calls.load(), 1);
            EXPECT_THAT(waiter.Last(), DescribedAs(thrown));
            // The text after << is built only when the expectation fails, so front() is read only
            // when a report exists.
            EXPECT_TRUE(assertions.Reports().empty()) << assertions.Reports().front();
        }
    }
}

// The description is the first failure: pending actions are cancelled, and a
// waiter registered before it completes once the last of them has.
TEST(LazyBarrierForeignExceptionThreads, PendingActionsAreCancelledAndTheWaiterCompletesAfterThem)
{
    // The throw counts as the first failure, so it cancels the action left pending.
    for (const ForeignException& thrown : kForeignExceptions) {
        SCOPED_TRACE(thrown.what);
        Async::LazyBarrier barrier;
        TestAction pending(Mode::CompleteLater);
        ASSERT_THAT(barrier.Perform(pending), IsSuccessError());
        ThrowingAction throwing(thrown.thrower, false);
        EXPECT_TRUE(PassesTheExceptionOn(barrier, throwing, thrown));
        EXPECT_EQ(pending.cancels.load(), 1);
        RecordingHandler waiter;
        const std::shared_ptr<Async::Job> job = barrier.WaitAll(waiter);
        // The waiter does not complete while pending is still open.
        EXPECT_EQ(waiter.calls.load(), 0);
        // Completing pending from another thread releases the waiter, which hears the exception's
        // description rather than the canceled result.
        std::thread([&] { pending.Complete(Canceled()); }).join();
        EXPECT_EQ(waiter.calls.load(), 1);
        EXPECT_THAT(waiter.Last(), DescribedAs(thrown));
    }
}

// A barrier never waited for is destroyed after the exception: its destructor
// cancels what is pending and returns once that has completed.
TEST(LazyBarrierForeignExceptionThreads, TheDestructorReturns)
{
    // Four scenes: two exception kinds, each with and without an action pending when the barrier
    // is destroyed.
    for (const ForeignException& thrown : kForeignExceptions) {
        for (const bool withPending : {false, true}) {
            SCOPED_TRACE(std::string(thrown.what) + (withPending ? ", with a pending action" : ""));
            // The scene is shared with the destroying thread, so a destructor that hangs past
            // kDeadline still finds the barrier and actions alive.
            struct Scene
            {
                std::unique_ptr<Async::LazyBarrier> barrier = std::make_unique<Async::LazyBarrier>();
                // Completes inside its cancel, so a destructor that cancels and waits can return
                // at once.
                TestAction pending{Mode::CompleteInCancel, Canceled()};
                std::unique_ptr<ThrowingAction> throwing;
            };
            auto scene = std::make_shared<Scene>();
            scene->throwing = std::make_unique<ThrowingAction>(thrown.thrower, false);
            if (withPending) {
                ASSERT_THAT(scene->barrier->Perform(scene->pending), IsSuccessError());
            }
            EXPECT_TRUE(PassesTheExceptionOn(*scene->barrier, *scene->throwing, thrown));
            EXPECT_TRUE(EndsWithin(kDeadline, [scene] { scene->barrier.reset(); }));
            // A cancel is expected only when the pending action was performed.
            EXPECT_EQ(scene->pending.cancels.load(), withPending ? 1 : 0);
        }
    }
}

} // namespace
