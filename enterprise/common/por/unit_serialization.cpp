/*
 * Writes a unit at the serializer's current element and reads it back, choosing among three paths
 * in the same order on both sides. A unit-aware facet takes the whole unit. An XML packet streams
 * the binary form through a callback. Any other (de)serializer handles the form as one byte
 * vector. Without a facet, the Boolean comes first and "value" follows only for a unit, which is
 * what lets the reader stop early. SerializeUnitForm writes a form that is already encoded, and
 * only the facet path parses it.
 */
#include "enterprise/common/por/unit_serialization.h"

#include <vector>

#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/serialize/dynamic_caster.h"
#include "enterprise/serialize/xml_packet_deserializer.h"
#include "enterprise/serialize/xml_packet_serializer.h"

namespace Por::Serialization {

using ::Serialization::Deserializer;
using ::Serialization::MetaInfo;
using ::Serialization::Serializer;

// The reader looks these elements up by name, so renaming either one means packets written with
// the old names are no longer found.
const MetaInfo kIsEmptyMetaInfo("is_empty");
const MetaInfo kValueMetaInfo("value");

Serializer& SerializeUnit(Serializer& serializer, const View::Unit* unit)
{
    // The facet is tried first, so a unit-aware serializer never receives "is_empty" or "value".
    // The empty MetaInfo writes into the enclosing element.
    if (auto* facet = Common::DynamicCast<PorAwareSerializer>(serializer))
        return facet->WriteUnit(MetaInfo(), unit);
    // This is written even for null, because it is all the reader sees to decide whether "value"
    // follows.
    serializer.Write(kIsEmptyMetaInfo, unit == nullptr);
    if (!unit)
        return serializer;
    // The XML packet takes the form piece by piece as its Base64 text: the
    // form itself is never held.
    if (auto* packet = dynamic_cast<::Serialization::XMLPacketSerializer*>(&serializer)) {
        // The form is measured first because WriteBytes takes the byte count before the callback
        // has written anything. Measuring and writing must agree for the same unit.
        const uint64_t size = Util::MeasureBinaryUnit(*unit);
        packet->WriteBytes(kValueMetaInfo, size, [unit](::Serialization::XMLPacketSerializer::ByteSink& sink) {
            // This adapter lets WriteBinaryUnit, which writes to a BinaryDataConsumer, forward
            // each chunk straight into the packet's sink.
            struct ToSink final : Util::BinaryDataConsumer
            {
                explicit ToSink(::Serialization::XMLPacketSerializer::ByteSink& sink) : sink(sink) {}
                void Write(const void* bytes, uint32_t length) override { sink.Write(bytes, length); }
                ::Serialization::XMLPacketSerializer::ByteSink& sink;
            } consumer(sink);
            Util::WriteBinaryUnit(*unit, consumer);
        });
        return serializer;
    }
    // Other serializers take the form whole, built in memory first.
    std::vector<unsigned char> bytes;
    Util::WriteBinaryUnit(*unit, bytes);
    serializer.Write(kValueMetaInfo, bytes);
    return serializer;
}

Serializer& SerializeUnitForm(Serializer& serializer, std::span<const uint8_t> form)
{
    if (auto* facet = Common::DynamicCast<PorAwareSerializer>(serializer)) {
        // The facet accepts units, not forms, so only this path parses the form, copying the span
        // into a vector first.
        const std::unique_ptr<Construction::Unit> unit = Util::ReadBinaryUnit(
            std::vector<unsigned char>(form.begin(), form.end()), *Construction::GetDefaultUnitFactory());
        return facet->WriteUnit(MetaInfo(), unit.get());
    }
    // A form always stands for a unit, so the flag is never true here.
    serializer.Write(kIsEmptyMetaInfo, false);
    if (auto* packet = dynamic_cast<::Serialization::XMLPacketSerializer*>(&serializer)) {
        packet->WriteBytes(kValueMetaInfo, form.size(), [form](::Serialization::XMLPacketSerializer::ByteSink& sink) {
            sink.Write(form.data(), form.size());
        });
        return serializer;
    }
    serializer.Write(kValueMetaInfo, std::vector<unsigned char>(form.begin(), form.end()));
    return serializer;
}

Serializer& SerializeUnit(Serializer& serializer, const std::shared_ptr<const View::Unit>& unit)
{
    return SerializeUnit(serializer, unit.get());
}

std::unique_ptr<Construction::Unit> DeserializeUnit(Deserializer& deserializer)
{
    std::unique_ptr<Construction::Unit> unit;
    if (auto* facet = Common::DynamicCast<PorAwareDeserializer>(deserializer)) {
        facet->ReadUnit(MetaInfo(), unit);
        return unit;
    }
    // Starting at true means a unit is built only when the element reads false.
    bool isEmpty = true;
    deserializer.Read(kIsEmptyMetaInfo, isEmpty);
    if (isEmpty)
        return unit;
    // The XML packet hands the form over as it decodes the Base64 text: the
    // form itself is never held.
    if (auto* packet = dynamic_cast<::Serialization::XMLPacketDeserializer*>(&deserializer)) {
        // The callback runs inside ReadBytes, after the whole text has been checked, so `unit` is
        // set by the time ReadBytes returns.
        packet->ReadBytes(kValueMetaInfo, [&unit](::Serialization::ByteSource& source) {
            unit = Util::ReadBinaryUnit(source, *Construction::GetDefaultUnitFactory());
        });
        return unit;
    }
    std::vector<unsigned char> bytes;
    deserializer.Read(kValueMetaInfo, bytes);
    return Util::ReadBinaryUnit(bytes, *Construction::GetDefaultUnitFactory());
}

Deserializer& DeserializeUnit(Deserializer& deserializer, std::shared_ptr<Construction::Unit>& unit)
{
    unit = DeserializeUnit(deserializer); // assigned only once the unit is read
    return deserializer;
}

} // namespace Por::Serialization
