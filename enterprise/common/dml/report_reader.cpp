/*
 * Default bodies for ReportReader's accessor and shared reads, both ending in the abstract Read of
 * a view unit.
 */
#include "enterprise/common/dml/service_interfaces.h"
#include "enterprise/common/por/unit_accessor.h"

namespace Dml {

void ReportReader::Read(const Por::UnitAccessor& accessor)
{
    const std::shared_ptr<Por::Construction::Unit> unit = accessor.GetShared();
    // An accessor whose path holds nothing gives an empty pointer, so nothing is read.
    if (unit)
        Read(static_cast<const Por::View::Unit&>(*unit));
}

void ReportReader::ReadShared(const std::shared_ptr<const Por::View::Unit>& unit)
{
    Read(*unit);
}

} // namespace Dml
