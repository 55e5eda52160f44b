/*
 * Implements the report. Read(consumer, handler) records both and opens the static view through
 * the post office, with a delegate as the view's reader and the report itself as the view's
 * handler. Each delivered unit becomes one ReadObject action handed to the consumer, and the
 * view's end arrives at Completed. Completed passes the view's result to the recorded handler, or
 * passes a callback failure if the consumer refused an action.
 */
#include "enterprise/common/dml/async_report.h"

#include <utility>

#include "core/common/error.h"
#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/por/unit_copier.h"

namespace Dml {
namespace {

constexpr Common::SourceFile kSource("enterprise/common/dml/async_report", 0x88c55307d6ee82d1ull - 78);

// The per-object call, performed once: the reader's Read with the report's
// share of the object, which it gives up then (a reader that needs the object
// for its job keeps a share of its own).
struct ReadObject
{
    AsyncReportReader* reader;
    std::shared_ptr<const Por::View::Unit> object;

    std::shared_ptr<Async::Job> operator()(Async::ActionHandler& handler)
    {
        // Moving the pointer out leaves the action without a share. The report test checks that
        // delivered units end with a use count of 1.
        const std::shared_ptr<const Por::View::Unit> given = std::move(object);
        return reader->Read(given, handler);
    }
};

} // namespace

AsyncReport::AsyncReport(const Core::EntryPoint& caller, const ViewSpec& specification, AsyncReportReader* reader,
                         PostOffice* postOffice, const Por::Construction::UnitFactory* unitFactory)
    : m_caller(caller), m_specification(specification), m_reader(reader), m_postOffice(postOffice),
      m_unitFactory(unitFactory)
{
}

AsyncReport::~AsyncReport() = default;

std::shared_ptr<Async::Job> AsyncReport::Read(Async::ActionConsumer& consumer, Async::ActionHandler& handler)
{
    m_consumer = &consumer;
    m_handler = &handler;
    // The delegate holds a raw pointer to this report, so the post office gets a std::shared_ptr
    // reader without owning the report.
    const std::shared_ptr<ReportReader> delegate = std::make_shared<ReportReaderDelegate>(
        static_cast<ReportReader*>(this));
    // The report is also passed as the view's handler, so the view's end comes to Completed and
    // not straight to the caller's handler.
    std::shared_ptr<Async::Job> job = m_postOffice->OpenStaticView(m_caller, m_specification, delegate,
                                                                   static_cast<Async::ActionHandler&>(*this));
    // Ties the delegate's lifetime to the returned job. In the report test, the post office's weak
    // pointer to the reader expires once the job is released.
    return Async::Detail::AttachLifeCycleData(std::move(job), delegate);
}

void AsyncReport::Read(const Por::View::Unit& unit)
{
    // Drops units that arrive after a refusal or before Read(consumer, handler) has recorded a
    // consumer.
    if (!m_consumerFailure.IsSuccess() || !m_consumer)
        return;
    Consume(std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(unit, *m_unitFactory)));
}

void AsyncReport::ReadShared(const std::shared_ptr<const Por::View::Unit>& unit)
{
    if (!m_consumerFailure.IsSuccess() || !m_consumer)
        return;
    Consume(unit);
}

void AsyncReport::Consume(const std::shared_ptr<const Por::View::Unit>& unit)
{
    std::unique_ptr<Async::Action> action = Async::Detail::MakeActionAdaptor(ReadObject{m_reader, unit});
    // A refusal stored here makes the checks in both Read overloads drop every later unit. With
    // three units and a refusal at the second call, the consumer is called twice.
    m_consumerFailure = m_consumer->Consume(std::move(action));
}

void AsyncReport::Completed(const Common::Error& result)
{
    Async::ActionHandler* handler = m_handler;
    // No refusal: the view's result passes on unchanged, whether success or failure.
    if (m_consumerFailure.IsSuccess()) {
        handler->Completed(result);
        return;
    }
    Common::Error refused = Common::MakeTraceLevelError(
        DML_ERROR_CALLBACK, u"Async action consumer failed to handle action.", kSource.At("Completed", 78));
    // The refusal becomes the cause, and the view's own result is not passed on.
    refused.AddCause(m_consumerFailure);
    handler->Completed(refused);
}

void ReportReaderDelegate::Read(const Por::View::Unit& unit)
{
    m_target->Read(unit);
}

void ReportReaderDelegate::ReadShared(const std::shared_ptr<const Por::View::Unit>& unit)
{
    m_target->ReadShared(unit);
}

} // namespace Dml
