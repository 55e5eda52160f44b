#include "bench/packet_shapes.h"

#include <memory>

#include "bench/sample_packet.h"
#include "enterprise/serialize/xml_packet_serializer.h"

namespace Bench {

namespace {

using Serialization::MetaInfo;

size_t Between(uint64_t& state, size_t low, size_t high)
{
    return low + static_cast<size_t>(Mix(state) % (high - low + 1));
}

// Words and punctuation, the markup characters among them now and then.
std::string MakeText(uint64_t& state, size_t length, bool lines)
{
    static const char* const kWords[] = {"the",    "packet", "of",   "records", "value",   "and",   "a",
                                         "long",   "text",   "with", "words",   "written", "by",    "its",
                                         "writer", "read",   "back", "again",   "order",   "state", "item"};
    static const char* const kMarks[] = {", ", ". ", " & ", " <x> ", " \"q\" ", "; ", " - "};
    std::string text;
    while (text.size() < length) {
        text += kWords[Mix(state) % std::size(kWords)];
        const uint64_t r = Mix(state) % 16;
        if (r < 2)
            text += kMarks[Mix(state) % std::size(kMarks)];
        else if (lines && r == 2)
            text += '\n';
        else
            text += ' ';
    }
    text.resize(length);
    return text;
}

// Words of `length` units in one script: 0 Latin-1, 1 Cyrillic, 2 CJK.
std::u16string MakeTitle(uint64_t& state, size_t length, int script)
{
    static const char16_t kLatin1[] = u"abcdefghijklmnopqrstuvwxyz\u00E0\u00E1\u00E2\u00E4\u00E7\u00E8\u00E9\u00EA"
                                      u"\u00EE\u00EF\u00F1\u00F3\u00F6\u00F9\u00FC\u00DF";
    std::u16string title;
    while (title.size() < length) {
        const size_t word = Between(state, 2, 9);
        for (size_t i = 0; i < word; ++i) {
            const uint64_t r = Mix(state);
            switch (script) {
            case 0:
                title += kLatin1[r % (std::size(kLatin1) - 1)];
                break;
            case 1:
                title += static_cast<char16_t>(0x0410 + r % 64);
                break;
            default:
                title += static_cast<char16_t>(0x4E00 + r % 0x5000);
                break;
            }
        }
        title += script == 2 && Mix(state) % 4 != 0 ? u'\u3001' : u' ';
    }
    title.resize(length);
    return title;
}

template <typename Record, typename WriteRecord>
void WriteFrame(Serialization::Serializer& serializer, const std::vector<Record>& records, WriteRecord writeRecord)
{
    Serialization::WriteScope recordsScope(serializer, MetaInfo("records"));
    Serialization::WriteScope vectorScope(serializer, MetaInfo(Serialization::kVectorTag));
    for (const Record& record : records) {
        Serialization::WriteScope item(serializer, MetaInfo(Serialization::kItemTag));
        writeRecord(record);
    }
}

template <typename Record, typename ReadRecord>
void ReadFrame(Serialization::Deserializer& deserializer, std::vector<Record>& records, ReadRecord readRecord)
{
    Serialization::ReadScope recordsScope(deserializer, MetaInfo("records"));
    Serialization::ReadScope vectorScope(deserializer, MetaInfo(Serialization::kVectorTag));
    records.clear();
    while (deserializer.GetCurrentMetaInfo().name == Serialization::kItemTag) {
        records.emplace_back();
        Serialization::ReadScope item(deserializer, MetaInfo(Serialization::kItemTag));
        readRecord(records.back());
    }
}

template <typename Write>
std::vector<unsigned char> Build(Write write)
{
    Serialization::XMLPacketSerializer serializer(2, 0);
    write(serializer);
    std::vector<unsigned char> packet;
    serializer.GetData(packet);
    return packet;
}

void WriteNode(Serialization::Serializer& serializer, const ChainRecord& chain, size_t depth)
{
    Serialization::WriteScope node(serializer, MetaInfo("node"));
    serializer.Write(MetaInfo("depth"), static_cast<uint32_t>(depth));
    serializer.Write(MetaInfo("label"), chain.labels[depth]);
    if (depth + 1 < chain.labels.size())
        WriteNode(serializer, chain, depth + 1);
}

void ReadNode(Serialization::Deserializer& deserializer, ChainRecord& chain)
{
    Serialization::ReadScope node(deserializer, MetaInfo("node"));
    uint32_t depth = 0;
    deserializer.Read(MetaInfo("depth"), depth);
    chain.labels.emplace_back();
    deserializer.Read(MetaInfo("label"), chain.labels.back());
    if (deserializer.GetCurrentMetaInfo().name == "node")
        ReadNode(deserializer, chain);
}

} // namespace

std::vector<LongTextRecord> MakeLongTextRecords()
{
    std::vector<LongTextRecord> records(kLongTextRecordCount);
    uint64_t state = 2;
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].text = MakeText(state, Between(state, 1000, 6000), i % 5 == 0);
        records[i].title = MakeTitle(state, Between(state, 200, 1000), static_cast<int>(i % 3));
    }
    return records;
}

std::vector<NumbersRecord> MakeNumbersRecords()
{
    std::vector<NumbersRecord> records(kNumbersRecordCount);
    uint64_t state = 3;
    for (NumbersRecord& r : records) {
        r.a = static_cast<uint32_t>(Mix(state) >> (Mix(state) % 32));
        r.b = static_cast<int64_t>(Mix(state)) >> (Mix(state) % 64);
        r.c = static_cast<double>(static_cast<int64_t>(Mix(state) % 2000000001) - 1000000000) / 1024.0;
        r.d = Mix(state) >> (Mix(state) % 64);
        r.e = static_cast<int32_t>(Mix(state) % 200001) - 100000;
        r.f = static_cast<uint16_t>(Mix(state));
        r.g = static_cast<double>(Mix(state) % 1000000) / 7.0;
        r.h = (Mix(state) & 1) != 0;
    }
    return records;
}

std::vector<ChainRecord> MakeChainRecords()
{
    std::vector<ChainRecord> records(kChainCount);
    uint64_t state = 4;
    for (ChainRecord& chain : records) {
        for (size_t depth = 0; depth < kChainDepth; ++depth)
            chain.labels.push_back("level-" + std::to_string(depth) + "-" + std::to_string(Mix(state) % 1000));
    }
    return records;
}

void WriteLongTextPacket(Serialization::Serializer& serializer, const std::vector<LongTextRecord>& records)
{
    WriteFrame(serializer, records, [&](const LongTextRecord& r) {
        serializer.Write(MetaInfo("text"), r.text);
        serializer.Write(MetaInfo("title"), r.title);
    });
}

void ReadLongTextPacket(Serialization::Deserializer& deserializer, std::vector<LongTextRecord>& records)
{
    ReadFrame(deserializer, records, [&](LongTextRecord& r) {
        deserializer.Read(MetaInfo("text"), r.text);
        deserializer.Read(MetaInfo("title"), r.title);
    });
}

void WriteNumbersPacket(Serialization::Serializer& serializer, const std::vector<NumbersRecord>& records)
{
    WriteFrame(serializer, records, [&](const NumbersRecord& r) {
        serializer.Write(MetaInfo("a"), r.a);
        serializer.Write(MetaInfo("b"), r.b);
        serializer.Write(MetaInfo("c"), r.c);
        serializer.Write(MetaInfo("d"), r.d);
        serializer.Write(MetaInfo("e"), r.e);
        serializer.Write(MetaInfo("f"), r.f);
        serializer.Write(MetaInfo("g"), r.g);
        serializer.Write(MetaInfo("h"), r.h);
    });
}

void ReadNumbersPacket(Serialization::Deserializer& deserializer, std::vector<NumbersRecord>& records)
{
    ReadFrame(deserializer, records, [&](NumbersRecord& r) {
        deserializer.Read(MetaInfo("a"), r.a);
        deserializer.Read(MetaInfo("b"), r.b);
        deserializer.Read(MetaInfo("c"), r.c);
        deserializer.Read(MetaInfo("d"), r.d);
        deserializer.Read(MetaInfo("e"), r.e);
        deserializer.Read(MetaInfo("f"), r.f);
        deserializer.Read(MetaInfo("g"), r.g);
        deserializer.Read(MetaInfo("h"), r.h);
    });
}

void WriteChainPacket(Serialization::Serializer& serializer, const std::vector<ChainRecord>& records)
{
    WriteFrame(serializer, records, [&](const ChainRecord& r) { WriteNode(serializer, r, 0); });
}

void ReadChainPacket(Serialization::Deserializer& deserializer, std::vector<ChainRecord>& records)
{
    ReadFrame(deserializer, records, [&](ChainRecord& r) { ReadNode(deserializer, r); });
}

std::vector<unsigned char> BuildLongTextPacket()
{
    return Build([](Serialization::Serializer& s) { WriteLongTextPacket(s, MakeLongTextRecords()); });
}

std::vector<unsigned char> BuildNumbersPacket()
{
    return Build([](Serialization::Serializer& s) { WriteNumbersPacket(s, MakeNumbersRecords()); });
}

std::vector<unsigned char> BuildChainPacket()
{
    return Build([](Serialization::Serializer& s) { WriteChainPacket(s, MakeChainRecords()); });
}

} // namespace Bench
