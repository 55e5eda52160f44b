/*
 * Tests of Dml::AsyncReport against DmlTesting's FakePostOffice. RunReport drives a report under
 * AsynchronizeSequentially and blocks on a WaitingHandler until it ends. ProcessingReader
 * completes each object on a completer thread and records what it saw, the unit pointers it got,
 * the most objects in progress at once, and the failures it was told to deliver. These checks
 * cover ordering, one-at-a-time processing, sharing rather than copying, and the first failure
 * ending the run. Direct calls to Read with a RefusingConsumer check the callback failure and the
 * lifetime of the delegate the report hands to the post office.
 */
#include "enterprise/common/dml/async_report.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enterprise/common/async/async_test_kit.h"
#include "enterprise/common/async/waiting_handler.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/test_support/fake_services.h"
#include "enterprise/common/por/test_support/budget_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/test_support/render.h"
#include "testing/error_matchers.h"

namespace {

using DmlTesting::FakePostOffice;
using DmlTesting::Snapshot;
using Testing::CausedBy;
using Testing::ChainContains;
using Testing::ErrorIs;
using Testing::HasText;
using Testing::RaisedAt;

// The source used for the entry point and for the errors the test doubles raise.
constexpr Common::SourceFile kTestSource("enterprise/common/dml/report_test");
const Core::EntryPoint kCaller(kTestSource.At("Caller", 1));

// Builds DWord units with the default factory, so RunReport's BudgetFactory counts only copies the
// report makes.
Snapshot Units(std::initializer_list<unsigned> values)
{
    const PorTesting::Make m(*Por::Construction::GetDefaultUnitFactory());
    Snapshot units;
    for (unsigned value : values)
        units.push_back(std::shared_ptr<const Por::View::Unit>(m.DWord(value)));
    return units;
}

// Processes each object on a completer thread; counts how many are in
// progress at once; fails the objects named in `failures`.
class ProcessingReader final : public Dml::AsyncReportReader
{
public:
    explicit ProcessingReader(AsyncTest::Completers& completers) : m_completers(completers) {}

    // Records the object, counts it as in progress, and posts its completion to a completer
    // thread. The returned ViewJob is only the job handle; the result travels through handler.
    std::shared_ptr<Async::Job> Read(const std::shared_ptr<const Por::View::Unit>& object,
                                     Async::ActionHandler& handler) override
    {
        const std::string text = PorTesting::Render(*object);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back(text);
            m_objects.push_back(object.get());
        }
        // The count is raised before the completion is posted and lowered just before
        // handler.Completed. A sequential asynchronizer therefore starts the next Read only after
        // the count is back to 0.
        const int running = ++m_inProgress;
        int highest = m_mostInProgress.load();
        // Raises the maximum without a lock. If highest is 1 and running is 2, the exchange stores
        // 2. If another thread already stored 3, the exchange fails, highest reloads as 3, and the
        // loop ends because 2 > 3 is false.
        while (running > highest && !m_mostInProgress.compare_exchange_weak(highest, running)) {}
        Common::Error result;
        // Looks up the object's rendered text, such as "DWord 2". A match turns the result into an
        // error with the mapped code.
        auto failure = failures.find(text);
        if (failure != failures.end())
            result = Common::Error(failure->second, kTestSource.At("Process", 2));
        // handler is captured by reference, so it must stay valid until this posted completion has
        // run.
        m_completers.Post([this, result, &handler] {
            --m_inProgress;
            handler.Completed(result);
        });
        return std::make_shared<DmlTesting::ViewJob>();
    }

    std::vector<std::string> Seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::vector<const Por::View::Unit*> Objects() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects;
    }
    int MostInProgress() const { return m_mostInProgress.load(); }

    // Rendered text to error code; the test sets it before the run.
    std::map<std::string, unsigned> failures;

private:
    AsyncTest::Completers& m_completers;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
    std::vector<const Por::View::Unit*> m_objects;
    std::atomic<int> m_inProgress{0};
    std::atomic<int> m_mostInProgress{0};
};

struct ReportRun
{
    Common::Error result;
    // Units the BudgetFactory created during the run, which are the copies the report made.
    int copies;
};

// Runs a report over `snapshot` (delivered on another thread) under the
// asynchronizer and waits for its end.
ReportRun RunReport(const Snapshot& snapshot, const Common::Error& viewResult, ProcessingReader& reader,
                    AsyncTest::Completers& completers)
{
    FakePostOffice postOffice(&completers);
    // The fake post office answers every view with the given snapshot and result. Both are
    // captured by reference and stay alive until RunReport returns.
    postOffice.answer = [&](const Dml::ViewSpec&) { return FakePostOffice::View{snapshot, viewResult}; };
    PorTesting::BudgetFactory factory;
    Async::WaitingHandler waiting(true);
    std::shared_ptr<Async::Job> job = Async::AsynchronizeSequentially(
        std::make_unique<Dml::AsyncReport>(kCaller, Dml::ViewSpec{}, &reader, &postOffice, &factory), waiting);
    ReportRun run{waiting.Wait(nullptr), 0};
    job.reset();
    // Read after the job is released, when the run has ended.
    run.copies = factory.created;
    return run;
}

TEST(AsyncReportThreads, ObjectsAreHandedOverOneAtATimeInSnapshotOrderAsTheDeliveredUnits)
{
    // Three completer threads are available, yet MostInProgress must stay 1, which shows the
    // objects are processed one after another.
    AsyncTest::Completers completers(3);
    ProcessingReader reader(completers);
    const Snapshot snapshot = Units({1, 2, 3});
    const ReportRun run = RunReport(snapshot, Common::Success, reader, completers);
    EXPECT_THAT(run.result, Testing::IsSuccessError());
    EXPECT_THAT(reader.Seen(), testing::ElementsAre("DWord 1", "DWord 2", "DWord 3"));
    EXPECT_EQ(reader.MostInProgress(), 1);
    EXPECT_EQ(run.copies, 0); // shared, not copied: nobody changes a snapshot's units
    // The reader gets the snapshot's own units, compared by address.
    EXPECT_THAT(reader.Objects(), testing::ElementsAre(snapshot[0].get(), snapshot[1].get(), snapshot[2].get()));
    for (const auto& delivered : snapshot)
        EXPECT_EQ(delivered.use_count(), 1); // neither the report nor its actions keep one
}

// DWord 2 fails, so DWord 3 is never handed over. Its own failure code, 0x40004, must not appear
// in the result chain.
TEST(AsyncReportThreads, TheFirstFailingObjectEndsTheReport)
{
    AsyncTest::Completers completers(3);
    ProcessingReader reader(completers);
    reader.failures = {{"DWord 2", 0x40003}, {"DWord 3", 0x40004}};
    const ReportRun run = RunReport(Units({1, 2, 3}), Common::Success, reader, completers);
    EXPECT_THAT(run.result, ChainContains(ErrorIs(0x40003)));
    EXPECT_THAT(run.result, testing::Not(ChainContains(ErrorIs(0x40004))));
    EXPECT_THAT(reader.Seen(), testing::ElementsAre("DWord 1", "DWord 2"));
}

// With no objects, the result is the view's own result, whether success or 0x40001. The same
// reader is used for both runs and sees nothing.
TEST(AsyncReportThreads, AnEmptySnapshotPassesTheViewsResultOn)
{
    AsyncTest::Completers completers(2);
    ProcessingReader reader(completers);
    EXPECT_THAT(RunReport({}, Common::Success, reader, completers).result, Testing::IsSuccessError());
    const Common::Error viewFailure(0x40001, kTestSource.At("View", 3));
    EXPECT_THAT(RunReport({}, viewFailure, reader, completers).result, ChainContains(ErrorIs(0x40001)));
    EXPECT_TRUE(reader.Seen().empty());
}

// Takes actions without running them; refuses the call numbered `refuseAt`.
class RefusingConsumer final : public Async::ActionConsumer
{
public:
    // Keeps no action. A refuseAt of 0 never matches, because calls is at least 1 once
    // incremented.
    Common::Error Consume(std::unique_ptr<Async::Action>) override
    {
        ++calls;
        if (calls == refuseAt)
            return Common::Error(0xF90005, kTestSource.At("Consume", 4));
        return Common::Success;
    }
    int calls = 0;
    int refuseAt = 0;
};

class NeverCalledReader final : public Dml::AsyncReportReader
{
public:
    // Any call fails the test, since RefusingConsumer runs none of the actions it is given.
    std::shared_ptr<Async::Job> Read(const std::shared_ptr<const Por::View::Unit>&, Async::ActionHandler&) override
    {
        ADD_FAILURE() << "the consumer runs nothing";
        return {};
    }
};

// The consumer refuses the second of three units. The third is dropped without a call, and the
// handler must already have been called once when Read returns.
TEST(AsyncReport, ARefusedObjectStopsTheConsumerAndTurnsTheResultIntoACallbackFailure)
{
    FakePostOffice postOffice;
    postOffice.answer = [](const Dml::ViewSpec&) { return FakePostOffice::View{Units({1, 2, 3}), Common::Success}; };
    NeverCalledReader reader;
    Dml::AsyncReport report(kCaller, Dml::ViewSpec{}, &reader, &postOffice, Por::Construction::GetDefaultUnitFactory());
    RefusingConsumer consumer;
    consumer.refuseAt = 2;
    AsyncTest::RecordingHandler handler;
    std::shared_ptr<Async::Job> job = report.Read(consumer, handler);
    EXPECT_TRUE(job);
    EXPECT_EQ(consumer.calls, 2);
    ASSERT_EQ(handler.calls.load(), 1);
    const Common::Error result = handler.Last();
    EXPECT_THAT(result, ErrorIs(Dml::DML_ERROR_CALLBACK));
    EXPECT_THAT(result, HasText(u"Async action consumer failed to handle action."));
    EXPECT_THAT(result, RaisedAt("enterprise/common/dml/async_report", "Completed", 78));
    EXPECT_EQ(result.GetLocation().LineTag, 0x88c55307d6ee82d1ull);
    // MakeTraceLevelError in the report records trace level 1 under this parameter name.
    EXPECT_EQ(result.GetIntegerParameter("TraceLevel"), 1u);
    // The refusal 0xF90005 is kept as the cause.
    EXPECT_THAT(result, CausedBy(ErrorIs(0xF90005)));
}

// Only the returned job keeps the delegate alive: the post office's weak pointer lives while the
// job is held and expires when it is released.
TEST(AsyncReport, TheDelegateLivesAsLongAsTheViewJob)
{
    // A post office that keeps only a weak look at the reader it was given.
    class WatchingPostOffice final : public Dml::PostOffice
    {
    public:
        std::shared_ptr<Async::Job> OpenStaticView(const Core::EntryPoint&, const Dml::ViewSpec&,
                                                   const std::shared_ptr<Dml::ReportReader>& reader,
                                                   Async::ActionHandler&) override
        {
            watched = reader;
            return std::make_shared<DmlTesting::ViewJob>();
        }
        std::shared_ptr<Async::Job> OpenDynamicView(const Core::EntryPoint&, const Dml::ViewSpec&,
                                                    const std::shared_ptr<Dml::ReportReader>&,
                                                    std::unique_ptr<Dml::Subscription>&, Async::ActionHandler&) override
        {
            // Not reached in this test; only the static view is opened.
            return {};
        }
        std::weak_ptr<Dml::ReportReader> watched;
    } postOffice;
    NeverCalledReader reader;
    Dml::AsyncReport report(kCaller, Dml::ViewSpec{}, &reader, &postOffice, Por::Construction::GetDefaultUnitFactory());
    RefusingConsumer consumer;
    AsyncTest::RecordingHandler handler;
    std::shared_ptr<Async::Job> job = report.Read(consumer, handler);
    EXPECT_FALSE(postOffice.watched.expired());
    job.reset();
    EXPECT_TRUE(postOffice.watched.expired());
}

} // namespace
