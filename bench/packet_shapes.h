// Packets of other shapes than the sample's, written by the packet writer
// from records made from a fixed seed, so that every build writes the same
// bytes:
//
//   long texts   300 records, each an 8-bit text of 1,000-6,000 characters
//                (words and punctuation; every fifth holds line breaks and
//                so is written as CDATA) and a UTF-16 title of 200-1,000
//                characters in Latin-1, Cyrillic or CJK, by turns
//   numbers      8,000 records of eight numbers each (uint32, int64, double,
//                uint64, int32, uint16, double, bool)
//   deep nesting 250 chains of 60 nested elements, each with a depth
//                number and a short label
//
// Each shape has the same outer frame as the sample packet: "records" then
// "vector" then one "item" per record. The peers' side of each (the tree a
// well-known library builds and walks) lives in the bench that uses it.
//
// Threading: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enterprise/serialize/deserializer.h"
#include "enterprise/serialize/serializer.h"

namespace Bench {

struct LongTextRecord
{
    std::string text;
    std::u16string title;
};

struct NumbersRecord
{
    uint32_t a;
    int64_t b;
    double c;
    uint64_t d;
    int32_t e;
    uint16_t f;
    double g;
    bool h;
};

// One chain: `labels.size()` nested "node" elements, node i holding its
// depth i and labels[i].
struct ChainRecord
{
    std::vector<std::string> labels;
};

inline constexpr size_t kLongTextRecordCount = 300;
inline constexpr size_t kNumbersRecordCount = 8000;
inline constexpr size_t kChainCount = 250;
inline constexpr size_t kChainDepth = 60;

std::vector<LongTextRecord> MakeLongTextRecords();
std::vector<NumbersRecord> MakeNumbersRecords();
std::vector<ChainRecord> MakeChainRecords();

void WriteLongTextPacket(Serialization::Serializer& serializer, const std::vector<LongTextRecord>& records);
void ReadLongTextPacket(Serialization::Deserializer& deserializer, std::vector<LongTextRecord>& records);
void WriteNumbersPacket(Serialization::Serializer& serializer, const std::vector<NumbersRecord>& records);
void ReadNumbersPacket(Serialization::Deserializer& deserializer, std::vector<NumbersRecord>& records);
void WriteChainPacket(Serialization::Serializer& serializer, const std::vector<ChainRecord>& records);
void ReadChainPacket(Serialization::Deserializer& deserializer, std::vector<ChainRecord>& records);

// The finished packet bytes of each shape.
std::vector<unsigned char> BuildLongTextPacket();
std::vector<unsigned char> BuildNumbersPacket();
std::vector<unsigned char> BuildChainPacket();

} // namespace Bench
