/*
 * Traces errors raised when a ReadScope destructor leaves its element.
 */
#include "core/common/trace.h"
#include "enterprise/serialize/deserializer.h"

namespace Serialization {

void ReadScope::TraceLeaveError(const Common::Error& error) noexcept
{
    Common::TraceError(Common::TRACE_ERROR, error);
}

} // namespace Serialization
