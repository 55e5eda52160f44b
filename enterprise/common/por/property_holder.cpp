/*
 * Both constructors pass the name, copied or moved, and the owned value to NamedUnitHolder with
 * one fixed source location, so either path reports the same place on failure.
 */
#include "enterprise/common/por/property_holder.h"

namespace Por {

namespace {
constexpr Common::SourceFile kSource("enterprise/common/por/property_holder", 0x8efe7e9c26b66d90);
}

PropertyHolder::PropertyHolder(const Name& name, std::unique_ptr<Construction::Unit>&& value)
    : NamedUnitHolder(name, std::move(value), kSource.At("PropertyHolder", 36))
{
}

PropertyHolder::PropertyHolder(Name&& name, std::unique_ptr<Construction::Unit>&& value)
    : NamedUnitHolder(std::move(name), std::move(value), kSource.At("PropertyHolder", 36))
{
}

} // namespace Por
