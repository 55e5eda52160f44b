// The DML service interfaces keep their binary table order.
#include <gtest/gtest.h>

#include "enterprise/common/dml/async_report.h"
#include "enterprise/common/dml/object_processor.h"
#include "enterprise/common/dml/service_interfaces.h"
#include "enterprise/common/por/unit_accessor.h"
#include "testing/vtable_slot.h"

namespace {

using Testing::VirtualSlot;
using Testing::VirtualSlotOf;

using Job = std::shared_ptr<Async::Job>;

// Slots 0 and 1 precede the operations, which the test names call the destructors. Each overload
// pair takes the next two slots in declared order, picked out by its signature.
TEST(DmlInterfaces, ObjectRegistryOperationsFollowTheDestructors)
{
    using R = Dml::ObjectRegistry;
    // VirtualSlotOf takes the exact function type, so overloads of one name are told apart.
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::View::Unit&, Async::ActionHandler&)>(&R::RegisterObject)), 2u);
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::UnitAccessor&, Async::ActionHandler&)>(&R::RegisterObject)), 3u);
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::View::Unit&, const Por::View::Unit&, Async::ActionHandler&)>(
                  &R::UpdateObject)),
              4u);
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::ConstUnitAccessor&, const Por::UnitAccessor&, Async::ActionHandler&)>(
                  &R::UpdateObject)),
              5u);
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::View::Unit&, Async::ActionHandler&)>(&R::UnregisterObject)), 6u);
    EXPECT_EQ((VirtualSlotOf<R, Job(const Por::ConstUnitAccessor&, Async::ActionHandler&)>(&R::UnregisterObject)), 7u);
}

// Each interface's first operation is expected at slot 2, and later ones follow in order.
TEST(DmlInterfaces, ViewAndReaderOperationsFollowTheDestructors)
{
    EXPECT_EQ(VirtualSlot(&Dml::PostOffice::OpenDynamicView), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::PostOffice::OpenStaticView), 3u);
    EXPECT_EQ(VirtualSlot(&Dml::Subscription::Read), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::UpdateReader::ReadType0), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::UpdateReader::ReadType1), 3u);
    EXPECT_EQ(VirtualSlot(&Dml::UpdateReader::ReadType2), 4u);
    // ReportReader's two Read overloads, the unit one and then the accessor one.
    EXPECT_EQ((VirtualSlotOf<Dml::ReportReader, void(const Por::View::Unit&)>(&Dml::ReportReader::Read)), 2u);
    EXPECT_EQ((VirtualSlotOf<Dml::ReportReader, void(const Por::UnitAccessor&)>(&Dml::ReportReader::Read)), 3u);
    EXPECT_EQ(VirtualSlot(&Dml::AsyncReportReader::Read), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::ObjectProcessor::Process), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::ObjectProcessor::ProcessMissing), 3u);
}

// The report's own table: the asynchronizer's Read, then the per-object Read,
// then the end of the view.
TEST(DmlInterfaces, TheReportsOperationsFollowItsBasesInOrder)
{
    using A = Dml::AsyncReport;
    // AsyncReport's slots: the asynchronizer's Read at 2, the per-unit Read at 3, Completed at 4
    // and ReadShared at 5.
    EXPECT_EQ((VirtualSlotOf<A, Job(Async::ActionConsumer&, Async::ActionHandler&)>(&A::Read)), 2u);
    EXPECT_EQ((VirtualSlotOf<A, void(const Por::View::Unit&)>(&A::Read)), 3u);
    EXPECT_EQ(VirtualSlot(&A::Completed), 4u);
    EXPECT_EQ(VirtualSlot(&A::ReadShared), 5u);
    // The delegate's per-unit Read keeps ReportReader's slot 2.
    EXPECT_EQ(
        (VirtualSlotOf<Dml::ReportReaderDelegate, void(const Por::View::Unit&)>(&Dml::ReportReaderDelegate::Read)), 2u);
}

// The object-processing job: its description, the job's id and cancel, then
// the reader's Read.
TEST(DmlInterfaces, TheObjectProcessingJobReadsAfterItsJobOperations)
{
    using J = Dml::ObjectProcessingImpl::ObjectProcessingJob;
    // The object-processing job puts Describe, GetId and Cancel before Read, at slots 2 to 5.
    EXPECT_EQ(VirtualSlot(&J::Describe), 2u);
    EXPECT_EQ(VirtualSlot(&J::GetId), 3u);
    EXPECT_EQ(VirtualSlot(&J::Cancel), 4u);
    EXPECT_EQ(VirtualSlot(&J::Read), 5u);
    // WriteObject keeps ObjectProcessor's order: Process at 2, ProcessMissing at 3.
    EXPECT_EQ(VirtualSlot(&Dml::Detail::WriteObject::Process), 2u);
    EXPECT_EQ(VirtualSlot(&Dml::Detail::WriteObject::ProcessMissing), 3u);
}

TEST(DmlInterfaces, ProgressCallbackStartsWithItsOperation)
{
    // Slot 0: unlike the interfaces above, nothing precedes OnProgress in ProgressCallback's
    // table.
    EXPECT_EQ(VirtualSlot(&Dml::ProgressCallback::OnProgress), 0u);
}

} // namespace
