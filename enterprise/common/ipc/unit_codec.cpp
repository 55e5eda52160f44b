/*
 * Bridges the IPC unit codecs to the object model's unit serialization: units and binary unit
 * forms go through Por::Serialization, a unit form optionally inside its own element, and a read
 * unit replaces the caller's pointer.
 */
#include "enterprise/common/ipc/unit_codec.h"

#include "enterprise/common/por/unit_serialization.h"

namespace Binding::Detail {

void WriteUnit(Serialization::Serializer& serializer, const UnitPointer& unit)
{
    Por::Serialization::SerializeUnit(serializer, unit.get());
}

void WriteUnitForm(Serialization::Serializer& serializer, const Serialization::MetaInfo& element,
                   std::span<const uint8_t> form)
{
    Serialization::WriteScope scope(serializer, element);
    Por::Serialization::SerializeUnitForm(serializer, form);
}

void SerializeValue(Serialization::Serializer& serializer, const UnitForm& form)
{
    Por::Serialization::SerializeUnitForm(serializer, form.bytes);
}

void ReadUnit(Serialization::Deserializer& deserializer, UnitPointer& unit)
{
    // The unit is read into a local first, so a throwing DeserializeUnit leaves `unit` as it was.
    std::unique_ptr<Por::Construction::Unit> read = Por::Serialization::DeserializeUnit(deserializer);
    unit = std::move(read);
}

} // namespace Binding::Detail
