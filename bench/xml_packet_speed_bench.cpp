// Speed of the XML packet path, each of our operations beside a well-known
// peer doing the same work in the same process, over the sample packet of
// 2,000 composite values (bench/sample_packet.h):
//
//   LoadXmlDocument      load_xml_document + free     | PugixmlParse: parse into its tree
//   TokenizeXml          the text tokenizer alone, every token of the packet
//                        (the part of the load before any tree is built)
//   DeserializePacket    deserializer reads 2,000 values | PugixmlParseWalkConvert: parse,
//                        walk and convert every value
//   WritePacket          packet serializer writes them | PugixmlSave: save of a ready tree
//                                                       | PugixmlBuildSave: build the tree
//                        from the same records (pugixml's own number texts, ICU for text,
//                        plain table-driven GUID and Base64 texts), then save it
//   Utf8ToUtf16, Utf16ToUtf8 (mixed and ASCII text)     | ICU u_strFromUTF8 / u_strToUTF8
//   LoadXmlDocumentVsPugixml, DeserializePacketVsPugixml, WritePacketVsPugixml,
//   WritePacketVsPugixmlBuildSave:
//                        the pairs above in alternating rounds; the counter
//                        vs_peer is the median of the rounds' speed ratios
//   CorpusLoadVsPugixml/<file>: the document load beside pugixml's parse on
//                        each document of bench/corpus/xml (XML files that
//                        Debian packages install; see the README there), and
//                        CorpusLoadVsPugixml/median, the median of their
//                        vs_peer figures (run with the corpus's rows)
//   Shape<Operation>VsPugixml/<shape>: the four pairs above on the packets of
//                        other shapes (bench/packet_shapes.h: long texts,
//                        numbers, deep nesting)
//
// The operations of one packet are kept out of line (the *Once functions), so
// that an instruction count (valgrind --tool=callgrind --toggle-collect=...)
// can take each on its own.
//
// Ratios are our throughput over the peer's; run the binary pinned to few
// cores with --benchmark_repetitions for medians. The heap is told to keep
// freed memory, so that no side pays for fresh pages because of the order
// in which the benchmarks run.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <unicode/ustring.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/packet_shapes.h"
#include "bench/sample_packet.h"
#include "bench/thread_seconds.h"
#include "core/common/text_conversion.h"
#include "core/file/buf_ifile.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_text_tokenizer.h"
#include "enterprise/serialize/xml_packet_deserializer.h"
#include "enterprise/serialize/xml_packet_serializer.h"

namespace {

const std::vector<unsigned char>& Packet()
{
    static const std::vector<unsigned char> packet = Bench::BuildSamplePacket(Bench::kSampleRecordCount);
    return packet;
}

void CountPacket(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Packet().size()));
}

// ---- document load ----------------------------------------------------------

// One load of the packet and the release of its tree; false when it failed.
[[gnu::noinline]] bool LoadOnce(const std::vector<unsigned char>& packet)
{
    // The reader works over the cached packet bytes in place; the cast only reinterprets unsigned
    // char as char.
    buf_ifile<char> source(reinterpret_cast<const char*>(packet.data()), packet.size());
    xml_tag* root = nullptr;
    int32_t line = 0;
    int32_t column = 0;
    // line and column are out parameters for where a load stopped; nothing here reads them.
    const bool loaded = load_xml_document(root, source, line, column);
    // Hands the tree to DoNotOptimize, so the compiler cannot treat the load as unused and drop
    // it.
    benchmark::DoNotOptimize(root);
    // The tree is freed inside the timed function, just as pugixml's document is destroyed at the
    // end of PugixmlParseOnce, so both sides of a comparison pay for building and tearing down
    // their trees. The root itself is deleted next, and delete of a null pointer does nothing.
    free_xml_tag(root);
    delete root;
    return loaded;
}

// Times LoadOnce alone and stops at the first failed load, so a broken packet yields an error row
// instead of a throughput figure.
void BM_LoadXmlDocument(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    for (auto _ : state) {
        if (!LoadOnce(packet)) {
            state.SkipWithError("the sample packet did not load");
            break;
        }
    }
    CountPacket(state);
}
BENCHMARK(BM_LoadXmlDocument)->Unit(benchmark::kMicrosecond);

// Times only the tokenizer pass over the packet, the first stage of a document load, so setting it
// beside BM_LoadXmlDocument shows what the tree building adds.
void BM_TokenizeXml(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    // One tokenizer serves every iteration; start() points it at a fresh source over the same
    // bytes each time.
    xml_text_tokenizer tokenizer;
    for (auto _ : state) {
        // A new source per iteration, since the previous one was read to its end.
        buf_ifile<char> source(reinterpret_cast<const char*>(packet.data()), packet.size());
        size_t tokens = 0;
        // Walks tokens until token_end, counting each; an error token breaks this inner loop, and
        // after SkipWithError the state loop stops at its next check.
        for (tokenizer.start(&source); tokenizer.token() != xml_text_tokenizer::token_end; tokenizer.advance()) {
            if (tokenizer.token() == xml_text_tokenizer::token_error) {
                state.SkipWithError("the sample packet did not tokenize");
                break;
            }
            ++tokens;
        }
        // The count goes to DoNotOptimize, so the token walk cannot be removed as dead code.
        benchmark::DoNotOptimize(tokens);
    }
    CountPacket(state);
}
BENCHMARK(BM_TokenizeXml)->Unit(benchmark::kMicrosecond);

// pugixml's counterpart to LoadOnce: a parse into a local document whose destructor releases the
// tree before the function returns, so teardown is timed as on our side.
[[gnu::noinline]] bool PugixmlParseOnce(const std::vector<unsigned char>& packet)
{
    pugi::xml_document document;
    // load_buffer takes the bytes with their length, no terminator needed; its result converts to
    // true only on a successful parse.
    const bool parsed = static_cast<bool>(document.load_buffer(packet.data(), packet.size()));
    benchmark::DoNotOptimize(document.first_child());
    return parsed;
}

// Times PugixmlParseOnce alone, the peer row of BM_LoadXmlDocument, with the same stop at the
// first failure.
void BM_PugixmlParse(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    for (auto _ : state) {
        if (!PugixmlParseOnce(packet)) {
            state.SkipWithError("the sample packet did not parse");
            break;
        }
    }
    CountPacket(state);
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMicrosecond);

// ---- packet read --------------------------------------------------------------

[[gnu::noinline]] void DeserializeOnce(const std::vector<unsigned char>& packet,
                                       std::vector<Bench::SampleRecord>& records)
{
    // A fresh deserializer per run over the shared packet bytes, so each run includes its setup.
    Serialization::XMLPacketDeserializer deserializer(packet.data(), packet.size(), 0);
    // records is the caller's vector, kept across runs, so its capacity carries over from one run
    // to the next.
    Bench::ReadSamplePacket(deserializer, records);
    benchmark::DoNotOptimize(records.data());
}

// Times DeserializeOnce; whether the read worked is checked once, after all runs, by the record
// count.
void BM_DeserializePacket(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    std::vector<Bench::SampleRecord> records;
    for (auto _ : state)
        DeserializeOnce(packet, records);
    // A count other than the number of records the packet was built with marks the row as an
    // error.
    if (records.size() != Bench::kSampleRecordCount)
        state.SkipWithError("the sample packet did not read back");
    CountPacket(state);
}
BENCHMARK(BM_DeserializePacket)->Unit(benchmark::kMicrosecond);

// The peer's conversions: the C library's number readers, ICU for text, and a
// plain table-driven GUID and Base64 reader.
uint64_t HexNumber(const char* text, int digits)
{
    // A 256-entry table built once on first use: both cases of the sixteen hex digits map to their
    // values and every other byte maps to 0, so a stray character reads as a zero digit instead of
    // failing.
    static const auto table = [] {
        std::vector<uint8_t> values(256, 0);
        const char* lower = "0123456789abcdef";
        const char* upper = "0123456789ABCDEF";
        for (uint8_t i = 0; i < 16; ++i) {
            values[static_cast<unsigned char>(lower[i])] = i;
            values[static_cast<unsigned char>(upper[i])] = i;
        }
        return values;
    }();
    // Reads exactly `digits` characters, most significant first, with no check for the terminator;
    // callers check the length. For "1f" with 2 digits the value goes 0, then 1, then 1 << 4 | 15
    // = 31.
    uint64_t value = 0;
    for (int i = 0; i < digits; ++i)
        value = value << 4 | table[static_cast<unsigned char>(text[i])];
    return value;
}

// Parses text laid out as PeerGuidText writes it: 8 hex digits, dash, 4, dash, 4, dash, 2 and 2,
// dash, then six pairs; the offsets 9, 14, 19, 21 and 24 step over the dashes at 8, 13, 18 and 23.
void PeerGuid(const char* text, Common::Guid& guid)
{
    // Text shorter than a full GUID leaves guid as it was, which also keeps HexNumber from reading
    // past the terminator.
    if (std::strlen(text) < Common::kGuidTextLength)
        return;
    guid.first = static_cast<uint32_t>(HexNumber(text, 8));
    guid.second = static_cast<uint16_t>(HexNumber(text + 9, 4));
    guid.third = static_cast<uint16_t>(HexNumber(text + 14, 4));
    guid.last[0] = static_cast<uint8_t>(HexNumber(text + 19, 2));
    guid.last[1] = static_cast<uint8_t>(HexNumber(text + 21, 2));
    // The last twelve digits fill last[2] through last[7], two digits each, from offsets 24, 26
    // and so on up to 34.
    for (int i = 0; i < 6; ++i)
        guid.last[2 + i] = static_cast<uint8_t>(HexNumber(text + 24 + 2 * i, 2));
}

// Decodes standard Base64 into out, skipping characters outside the alphabet such as line breaks,
// and stopping at the first '=' or the terminator.
void PeerBase64(const char* text, std::vector<unsigned char>& out)
{
    // Maps each alphabet character to its 6-bit value and every other byte to -1, the mark the
    // loop skips.
    static const auto table = [] {
        std::vector<int> values(256, -1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(alphabet[i])] = i;
        return values;
    }();
    // out is cleared rather than replaced, so a vector reused across records keeps its capacity.
    out.clear();
    uint32_t group = 0;
    int count = 0;
    for (const char* p = text; *p != '\0' && *p != '='; ++p) {
        const int value = table[static_cast<unsigned char>(*p)];
        if (value < 0)
            continue;
        // Each character adds 6 bits; after four of them the 24 bits of group are emitted as three
        // bytes, top byte first, and group starts over.
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>(group >> 8));
            out.push_back(static_cast<unsigned char>(group));
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters carry 12 bits, whose top 8 are one byte: for "TQ==" the values 19
    // and 16 give group 19 << 6 | 16 = 1,232, and 1,232 >> 4 = 77, the byte 'M'.
    if (count == 2)
        out.push_back(static_cast<unsigned char>(group >> 4));
    // Three leftover characters carry 18 bits, whose top 16 are two bytes: for "TWE=" the values
    // 19, 22 and 4 give group 79,236; >> 10 gives 77 ('M') and >> 2 gives 19,809, whose low byte
    // after the cast is 97 ('a').
    if (count == 3) {
        out.push_back(static_cast<unsigned char>(group >> 10));
        out.push_back(static_cast<unsigned char>(group >> 2));
    }
}

void PeerText(const char* utf8, std::u16string& out)
{
    // Converts UTF-8 to UTF-16 with ICU. out is first sized to the byte count, because no UTF-8
    // text needs more UTF-16 units than it has bytes, then cut to the units written; "é" takes 2
    // bytes and becomes 1 unit.
    const int32_t length = static_cast<int32_t>(std::strlen(utf8));
    out.resize(static_cast<size_t>(length));
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    // ICU is given the source length, so it reads exactly those bytes and does not depend on the
    // terminator.
    u_strFromUTF8(out.data(), length, &written, utf8, length, &status);
    out.resize(static_cast<size_t>(written));
}

// False when the packet did not parse.
[[gnu::noinline]] bool PugixmlParseWalkConvertOnce(const std::vector<unsigned char>& packet,
                                                   std::vector<Bench::SampleRecord>& records)
{
    // The peer's equivalent of DeserializeOnce: parse the packet, then walk
    // XML_SERIALIZER/records/vector and turn each item's children into a SampleRecord with the
    // converters above.
    pugi::xml_document document;
    // On a failed parse records keeps what it held before, since the clear comes only after a
    // successful parse.
    if (!document.load_buffer(packet.data(), packet.size()))
        return false;
    records.clear();
    // pugixml answers a missing child with an empty node, whose own children are empty too, so a
    // packet of another layout gives zero records instead of a crash.
    const pugi::xml_node vector = document.child("XML_SERIALIZER").child("records").child("vector");
    // next_sibling("item") skips siblings with other names, so only item elements become records.
    for (pugi::xml_node item = vector.child("item"); item; item = item.next_sibling("item")) {
        records.emplace_back();
        Bench::SampleRecord& r = records.back();
        // A missing child reads as an empty string: number fields then come out 0, and a GUID
        // keeps the value emplace_back gave it.
        PeerGuid(item.child_value("id"), r.id);
        r.name = item.child_value("name");
        PeerText(item.child_value("title"), r.title);
        // Parsed as unsigned long long and narrowed to the field's 32 bits.
        r.count = static_cast<uint32_t>(std::strtoull(item.child_value("count"), nullptr, 10));
        r.size = std::strtoull(item.child_value("size"), nullptr, 10);
        r.offset = std::strtoll(item.child_value("offset"), nullptr, 10);
        r.ratio = std::strtod(item.child_value("ratio"), nullptr);
        // Any nonzero number reads as true, so both "1" and "2" give enabled.
        r.enabled = std::strtoull(item.child_value("enabled"), nullptr, 10) != 0;
        PeerBase64(item.child_value("data"), r.data);
    }
    benchmark::DoNotOptimize(records.data());
    return true;
}

// Times the peer's whole read path: parse, walk and convert every value, the peer row of
// BM_DeserializePacket.
void BM_PugixmlParseWalkConvert(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    std::vector<Bench::SampleRecord> records;
    for (auto _ : state) {
        if (!PugixmlParseWalkConvertOnce(packet, records)) {
            state.SkipWithError("the sample packet did not parse");
            break;
        }
    }
    // As on our side, the record count after the last run tells whether the walk found every item.
    if (records.size() != Bench::kSampleRecordCount)
        state.SkipWithError("the sample packet did not walk");
    CountPacket(state);
}
BENCHMARK(BM_PugixmlParseWalkConvert)->Unit(benchmark::kMicrosecond);

// ---- packet write ---------------------------------------------------------------

[[gnu::noinline]] void WriteOnce(const std::vector<Bench::SampleRecord>& records, std::vector<unsigned char>& packet)
{
    // A new serializer per run, so its setup counts; GetData puts the finished text in packet,
    // which is kept across runs.
    Serialization::XMLPacketSerializer serializer(2, 0);
    Bench::WriteSamplePacket(serializer, records);
    serializer.GetData(packet);
    benchmark::DoNotOptimize(packet.data());
}

void BM_WritePacket(benchmark::State& state)
{
    // The records are made before the loop, so only the writing is timed.
    const std::vector<Bench::SampleRecord> records = Bench::MakeSampleRecords(Bench::kSampleRecordCount);
    std::vector<unsigned char> packet;
    for (auto _ : state)
        WriteOnce(records, packet);
    CountPacket(state);
}
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMicrosecond);

// pugixml's save calls write with successive chunks of output; appending them collects the whole
// document in text.
struct StringWriter : pugi::xml_writer
{
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

[[gnu::noinline]] void PugixmlSaveOnce(const pugi::xml_document& document, StringWriter& writer)
{
    // Clearing keeps text's capacity from the previous run, so later runs do not grow the string
    // again.
    writer.text.clear();
    // format_raw writes no indentation or line breaks between elements, so the empty indent string
    // goes unused; format_write_bom puts the UTF-8 byte order mark first.
    document.save(writer, "", pugi::format_raw | pugi::format_write_bom, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.text.data());
}

// The tree is parsed once before the loop, so only the saving of a finished tree is timed;
// building the tree from records, which BM_WritePacket includes, is covered by
// BM_PugixmlBuildSave.
void BM_PugixmlSave(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    pugi::xml_document document;
    if (!document.load_buffer(packet.data(), packet.size())) {
        state.SkipWithError("the sample packet did not parse");
        return;
    }
    StringWriter writer;
    for (auto _ : state)
        PugixmlSaveOnce(document, writer);
    CountPacket(state);
}
BENCHMARK(BM_PugixmlSave)->Unit(benchmark::kMicrosecond);

// The peer's texts of the values it writes.
void PeerGuidText(const Common::Guid& guid, char* text)
{
    // Writes the 36-character form 8-4-4-4-12 in uppercase hex and then a terminator, so text
    // needs room for 37 characters.
    static const char kDigits[] = "0123456789ABCDEF";
    // put writes `digits` hex digits from the most significant down: for 0x2A and 4 digits, i runs
    // from 3 to 0 and gives '0', '0', '2', 'A'.
    const auto put = [&text](uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            *text++ = kDigits[value >> (4 * i) & 0xF];
    };
    put(guid.first, 8);
    *text++ = '-';
    put(guid.second, 4);
    *text++ = '-';
    put(guid.third, 4);
    *text++ = '-';
    put(guid.last[0], 2);
    put(guid.last[1], 2);
    *text++ = '-';
    for (int i = 2; i < 8; ++i)
        put(guid.last[i], 2);
    *text = '\0';
}

void PeerBase64Text(const std::vector<unsigned char>& data, std::string& text)
{
    // Encodes with padding: each full three bytes become four characters; a tail of one byte gives
    // two characters and "==", of two bytes three characters and "=".
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text.clear();
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        const char chars[4] = {kAlphabet[group >> 18], kAlphabet[group >> 12 & 0x3F], kAlphabet[group >> 6 & 0x3F],
                               kAlphabet[group & 0x3F]};
        text.append(chars, 4);
    }
    if (i < data.size()) {
        // A missing second byte counts as zero bits. For "Ma" the tail group is 77 << 16 | 97 << 8
        // = 5,071,104, whose 6-bit pieces 19, 22 and 4 give "TWE" before the '='.
        const uint32_t group = uint32_t{data[i]} << 16 | (i + 1 < data.size() ? uint32_t{data[i + 1]} << 8 : 0);
        text += kAlphabet[group >> 18];
        text += kAlphabet[group >> 12 & 0x3F];
        text += i + 1 < data.size() ? kAlphabet[group >> 6 & 0x3F] : '=';
        text += '=';
    }
}

void PeerUtf8(const std::u16string& text, std::string& out)
{
    // Sized for three UTF-8 bytes per UTF-16 unit, the most a conversion needs, since a surrogate
    // pair's two units give four bytes; out is then cut to the bytes written.
    out.resize(text.size() * 3);
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text.data(), static_cast<int32_t>(text.size()),
                &status);
    out.resize(static_cast<size_t>(written));
}

// The work of WriteOnce for the peer: a tree of the same elements built from
// the records, each value formatted as it goes, then saved.
[[gnu::noinline]] void PugixmlBuildSaveOnce(const std::vector<Bench::SampleRecord>& records, StringWriter& writer)
{
    // Builds the element layout that PugixmlParseWalkConvertOnce walks, one item per record, with
    // traits after the vector, then saves it as PugixmlSaveOnce does.
    pugi::xml_document document;
    pugi::xml_node recordsNode = document.append_child("XML_SERIALIZER").append_child("records");
    pugi::xml_node vector = recordsNode.append_child("vector");
    // One GUID buffer and one string serve every record, so the loop's own allocations stay inside
    // pugixml.
    char guid[Common::kGuidTextLength + 1];
    std::string text;
    for (const Bench::SampleRecord& r : records) {
        pugi::xml_node item = vector.append_child("item");
        // Each item carries a version attribute, set from the number 2.
        item.append_attribute("version") = 2;
        PeerGuidText(r.id, guid);
        item.append_child("id").text().set(guid);
        item.append_child("name").text().set(r.name.c_str());
        PeerUtf8(r.title, text);
        item.append_child("title").text().set(text.c_str());
        item.append_child("count").text().set(r.count);
        item.append_child("size").text().set(static_cast<unsigned long long>(r.size));
        item.append_child("offset").text().set(static_cast<long long>(r.offset));
        // The ratio is written with 16 significant digits.
        item.append_child("ratio").text().set(r.ratio, 16);
        // Written as 1 or 0, the form the walk's strtoull reads back.
        item.append_child("enabled").text().set(r.enabled ? 1 : 0);
        PeerBase64Text(r.data, text);
        item.append_child("data").text().set(text.c_str());
    }
    // Appended after the vector and its items, so traits comes last inside records.
    pugi::xml_node trait = recordsNode.append_child("traits").append_child("trait");
    trait.append_attribute("name") = "Is";
    trait.append_attribute("type") = "StringValue";
    trait.text().set("Bench::SampleRecord");
    writer.text.clear();
    document.save(writer, "", pugi::format_raw | pugi::format_write_bom, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.text.data());
}

// Times the peer's full write: build the tree from records, format every value, save; the peer row
// of BM_WritePacket.
void BM_PugixmlBuildSave(benchmark::State& state)
{
    const std::vector<Bench::SampleRecord> records = Bench::MakeSampleRecords(Bench::kSampleRecordCount);
    StringWriter writer;
    for (auto _ : state)
        PugixmlBuildSaveOnce(records, writer);
    CountPacket(state);
}
BENCHMARK(BM_PugixmlBuildSave)->Unit(benchmark::kMicrosecond);

// ---- side by side ---------------------------------------------------------------
//
// Our operation and the peer's in alternating rounds: each round (one
// benchmark iteration) times kRunsPerRound runs of ours, then as many of the
// peer's, on this thread's CPU clock, so that both sides of a ratio meet the
// same state of a busy machine. The counter `vs_peer` is the median over the
// rounds of the peer's time over ours: our speed as a share of the peer's.

constexpr int kRunsPerRound = 3;
// An odd count, so the median of a row's 21 ratios is one measured ratio, the 11th smallest, not
// the upper of two middle ones.
constexpr int kRounds = 21;

template <typename Run>
double TimeRuns(Run run, int runs = kRunsPerRound)
{
    // Calls run `runs` times between two reads of this thread's CPU clock and returns the seconds
    // between them.
    const double start = Bench::ThreadSeconds();
    for (int i = 0; i < runs; ++i)
        run();
    return Bench::ThreadSeconds() - start;
}

// The median of the rounds' ratios, also the result. `runs` runs of each side
// a round.
template <typename Ours, typename Peer>
double AlternateRounds(benchmark::State& state, Ours ours, Peer peer, int runs = kRunsPerRound)
{
    // Each state iteration is one round of both sides, ours first; the time the library reports
    // per iteration covers both, while the counters hold the ratios.
    std::vector<double> ratios;
    for (auto _ : state) {
        const double ourTime = TimeRuns(ours, runs);
        const double peerTime = TimeRuns(peer, runs);
        // Peer over ours: if the peer's runs take 6 ms and ours 3 ms, the round's ratio is 2.0,
        // ours doing the work in half the time.
        ratios.push_back(peerTime / ourTime);
    }
    const double median = Bench::Median(ratios);
    state.counters["vs_peer"] = median;
    // A row that ran no iterations leaves ratios empty, so min and max fall back to 0, as Median
    // does.
    state.counters["vs_peer_min"] = ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["vs_peer_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
    return median;
}

void BM_LoadXmlDocumentVsPugixml(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    // Load results are ignored in the rounds; BM_LoadXmlDocument and BM_PugixmlParse are the rows
    // that check them.
    AlternateRounds(
        state, [&] { (void)LoadOnce(packet); }, [&] { (void)PugixmlParseOnce(packet); });
}
// Fixed at kRounds iterations, so each row gets exactly that many ratios instead of a count the
// library picks by time.
BENCHMARK(BM_LoadXmlDocumentVsPugixml)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_DeserializePacketVsPugixml(benchmark::State& state)
{
    const std::vector<unsigned char>& packet = Packet();
    // Each side has its own records vector, so neither reuses capacity the other grew.
    std::vector<Bench::SampleRecord> ourRecords;
    std::vector<Bench::SampleRecord> peerRecords;
    AlternateRounds(
        state, [&] { DeserializeOnce(packet, ourRecords); },
        [&] { (void)PugixmlParseWalkConvertOnce(packet, peerRecords); });
}
BENCHMARK(BM_DeserializePacketVsPugixml)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_WritePacketVsPugixml(benchmark::State& state)
{
    const std::vector<Bench::SampleRecord> records = Bench::MakeSampleRecords(Bench::kSampleRecordCount);
    std::vector<unsigned char> packet;
    // The peer saves a tree parsed from the sample packet before the rounds, so its side builds
    // nothing while ours formats every value; BM_WritePacketVsPugixmlBuildSave compares the full
    // work.
    pugi::xml_document document;
    (void)document.load_buffer(Packet().data(), Packet().size());
    StringWriter writer;
    AlternateRounds(
        state, [&] { WriteOnce(records, packet); }, [&] { PugixmlSaveOnce(document, writer); });
}
BENCHMARK(BM_WritePacketVsPugixml)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_WritePacketVsPugixmlBuildSave(benchmark::State& state)
{
    // Both sides start from the same records and end with a whole packet text, so this row sets
    // equal work side by side.
    const std::vector<Bench::SampleRecord> records = Bench::MakeSampleRecords(Bench::kSampleRecordCount);
    std::vector<unsigned char> packet;
    StringWriter writer;
    AlternateRounds(
        state, [&] { WriteOnce(records, packet); }, [&] { PugixmlBuildSaveOnce(records, writer); });
}
BENCHMARK(BM_WritePacketVsPugixmlBuildSave)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

// ---- documents no one here wrote ------------------------------------------------------
//
// Each document of the corpus beside pugixml's parse, as many runs a round as
// make about a megabyte, so that small documents are not timed at the
// clock's grain; then the median over the documents of their vs_peer.

std::vector<double>& CorpusRatios()
{
    // Holds one vs_peer figure per corpus document, pushed as each document row finishes and read
    // by CorpusMedian.
    static std::vector<double> ratios;
    return ratios;
}

void CorpusLoadVsPugixml(benchmark::State& state, const std::vector<unsigned char>& document)
{
    // Both parsers must accept the document once before timing, so a document either side rejects
    // becomes an error row and adds nothing to CorpusRatios.
    if (!LoadOnce(document) || !PugixmlParseOnce(document)) {
        state.SkipWithError("the document did not load");
        // After SkipWithError the state loop ends at once; it is still entered, as the library
        // expects of a benchmark function.
        for (auto _ : state) {}
        return;
    }
    // Enough runs per side for about 1 MiB of input a round, never fewer than kRunsPerRound: a
    // 10,000-byte document gets 1,048,576 / 10,000 = 104 runs, a 2 MB one 0 by division and so 3.
    // The inner max keeps an empty file from dividing by zero.
    const int runs = static_cast<int>(
        std::max<size_t>(kRunsPerRound, (1u << 20) / std::max<size_t>(document.size(), 1)));
    // The round median is both the row's counter and this document's entry for the corpus median.
    CorpusRatios().push_back(AlternateRounds(
        state, [&] { (void)LoadOnce(document); }, [&] { (void)PugixmlParseOnce(document); }, runs));
    // Counts one side's bytes: iterations times runs times the document's size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runs * document.size()));
}

void CorpusMedian(benchmark::State& state)
{
    // A single empty iteration; the row times nothing and only reports counters over the ratios
    // earlier rows pushed.
    for (auto _ : state) {}
    const std::vector<double>& ratios = CorpusRatios();
    // No ratios, as when a filter leaves out the document rows or the corpus folder is empty or
    // missing, gives an error row instead of a median of 0.
    if (ratios.empty()) {
        state.SkipWithError("no document of the corpus ran before this row");
        return;
    }
    state.counters["vs_peer"] = Bench::Median(ratios);
    state.counters["vs_peer_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["vs_peer_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["documents"] = static_cast<double>(ratios.size());
}

// Registers one row per regular file of the corpus folder, in name order, and then the median row,
// which therefore runs after them all.
void RegisterCorpus()
{
    // The corpus of the source tree, or another folder named by the environment.
    const char* const folder = std::getenv("XML_BENCH_CORPUS");
    // XML_BENCH_CORPUS wins when set; otherwise the folder fixed at build time.
    const std::filesystem::path root = folder != nullptr ? folder : OBJPATCHER_XML_CORPUS_DIR;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With an error_code the iterator reports a missing or unreadable folder through error instead
    // of throwing, and the loop then sees no entries.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        // The corpus README is left out, and subdirectories are skipped.
        if (entry.is_regular_file() && entry.path().filename() != "README.md")
            files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives the rows the same order on every run.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        // Read whole and in binary mode, so both parsers get the file's exact bytes.
        std::ifstream in(file, std::ios::binary);
        // Held by a shared_ptr that the row's lambda captures, so the bytes live as long as the
        // registered benchmark.
        auto document = std::make_shared<std::vector<unsigned char>>(std::istreambuf_iterator<char>(in),
                                                                     std::istreambuf_iterator<char>());
        benchmark::RegisterBenchmark(("BM_CorpusLoadVsPugixml/" + file.filename().string()).c_str(),
                                     [document](benchmark::State& state) { CorpusLoadVsPugixml(state, *document); })
            ->Iterations(kRounds)
            ->Unit(benchmark::kMillisecond);
    }
    // One iteration is enough, since CorpusMedian times nothing.
    benchmark::RegisterBenchmark("BM_CorpusLoadVsPugixml/median", CorpusMedian)->Iterations(1);
}

// ---- packets of other shapes -----------------------------------------------------------
//
// The four pairs of the sample packet on each shape of bench/packet_shapes.h.
// The peer builds the same elements from the records (its own number texts,
// ICU for text) and walks them back, converting every value.

double PeerDouble(const pugi::xml_node& item, const char* name)
{
    // A missing child gives strtod an empty string and so 0.
    return std::strtod(item.child_value(name), nullptr);
}

// The hooks of one packet shape: make the records, our writer and reader, build the packet bytes,
// and the peer's write and read of one item. All are plain function pointers, so a Shape copies
// cheaply into the lambdas RegisterShape registers.
template <typename Record>
struct Shape
{
    const char* name;
    std::vector<Record> (*make)();
    void (*write)(Serialization::Serializer&, const std::vector<Record>&);
    void (*read)(Serialization::Deserializer&, std::vector<Record>&);
    // build gives the bytes that the load and read rows parse, made once at registration.
    std::vector<unsigned char> (*build)();
    // The peer: one record's element "item", written and read back.
    void (*peerWrite)(pugi::xml_node item, const Record& record, std::string& room);
    void (*peerRead)(const pugi::xml_node& item, Record& record);
};

void PeerWriteLongText(pugi::xml_node item, const Bench::LongTextRecord& r, std::string& room)
{
    // The text is set as is, while the UTF-16 title goes through PeerUtf8 into room, a scratch
    // string reused across items.
    item.append_child("text").text().set(r.text.c_str());
    PeerUtf8(r.title, room);
    item.append_child("title").text().set(room.c_str());
}

void PeerReadLongText(const pugi::xml_node& item, Bench::LongTextRecord& r)
{
    // The reverse of PeerWriteLongText: text taken as is, the title converted back to UTF-16 with
    // ICU.
    r.text = item.child_value("text");
    PeerText(item.child_value("title"), r.title);
}

void PeerWriteNumbers(pugi::xml_node item, const Bench::NumbersRecord& r, std::string&)
{
    // Each field uses pugixml's own number formatting; the doubles c and g get 16 significant
    // digits, h is written as 1 or 0, and the scratch string goes unused.
    item.append_child("a").text().set(r.a);
    item.append_child("b").text().set(static_cast<long long>(r.b));
    item.append_child("c").text().set(r.c, 16);
    item.append_child("d").text().set(static_cast<unsigned long long>(r.d));
    item.append_child("e").text().set(r.e);
    item.append_child("f").text().set(static_cast<unsigned>(r.f));
    item.append_child("g").text().set(r.g, 16);
    item.append_child("h").text().set(r.h ? 1 : 0);
}

void PeerReadNumbers(const pugi::xml_node& item, Bench::NumbersRecord& r)
{
    // Reads each field back with the C library's parsers and narrows to the field's type; h is
    // true for any nonzero text.
    r.a = static_cast<uint32_t>(std::strtoul(item.child_value("a"), nullptr, 10));
    r.b = std::strtoll(item.child_value("b"), nullptr, 10);
    r.c = PeerDouble(item, "c");
    r.d = std::strtoull(item.child_value("d"), nullptr, 10);
    r.e = static_cast<int32_t>(std::strtol(item.child_value("e"), nullptr, 10));
    r.f = static_cast<uint16_t>(std::strtoul(item.child_value("f"), nullptr, 10));
    r.g = PeerDouble(item, "g");
    r.h = std::strtoul(item.child_value("h"), nullptr, 10) != 0;
}

void PeerWriteChain(pugi::xml_node item, const Bench::ChainRecord& r, std::string&)
{
    // Nests one "node" per label, each inside the one before, so a record of n labels lies n
    // levels below its item, each level holding its depth and label.
    pugi::xml_node parent = item;
    for (size_t depth = 0; depth < r.labels.size(); ++depth) {
        parent = parent.append_child("node");
        parent.append_child("depth").text().set(static_cast<unsigned>(depth));
        parent.append_child("label").text().set(r.labels[depth].c_str());
    }
}

void PeerReadChain(const pugi::xml_node& item, Bench::ChainRecord& r)
{
    r.labels.clear();
    // Follows the first "node" child down level by level until there is none, so the labels come
    // back in depth order.
    for (pugi::xml_node node = item.child("node"); node; node = node.child("node")) {
        // The depth is parsed and handed to DoNotOptimize, so its conversion is still paid though
        // the value is not kept.
        benchmark::DoNotOptimize(std::strtoul(node.child_value("depth"), nullptr, 10));
        r.labels.emplace_back(node.child_value("label"));
    }
}

template <typename Record>
[[gnu::noinline]] void ShapeWriteOnce(const Shape<Record>& shape, const std::vector<Record>& records,
                                      std::vector<unsigned char>& packet)
{
    // Does what WriteOnce does, with the shape's own writer.
    Serialization::XMLPacketSerializer serializer(2, 0);
    shape.write(serializer, records);
    serializer.GetData(packet);
    benchmark::DoNotOptimize(packet.data());
}

template <typename Record>
[[gnu::noinline]] void ShapeReadOnce(const Shape<Record>& shape, const std::vector<unsigned char>& packet,
                                     std::vector<Record>& records)
{
    // Does what DeserializeOnce does, with the shape's own reader.
    Serialization::XMLPacketDeserializer deserializer(packet.data(), packet.size(), 0);
    shape.read(deserializer, records);
    benchmark::DoNotOptimize(records.data());
}

template <typename Record>
[[gnu::noinline]] void PeerShapeBuildSaveOnce(const Shape<Record>& shape, const std::vector<Record>& records,
                                              StringWriter& writer)
{
    // Builds XML_SERIALIZER/records/vector with one item per record through peerWrite, then saves
    // as PugixmlSaveOnce does; unlike PugixmlBuildSaveOnce it writes no traits element.
    pugi::xml_document document;
    pugi::xml_node vector = document.append_child("XML_SERIALIZER").append_child("records").append_child("vector");
    std::string room;
    for (const Record& record : records)
        shape.peerWrite(vector.append_child("item"), record, room);
    writer.text.clear();
    document.save(writer, "", pugi::format_raw | pugi::format_write_bom, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.text.data());
}

template <typename Record>
[[gnu::noinline]] bool PeerShapeReadOnce(const Shape<Record>& shape, const std::vector<unsigned char>& packet,
                                         std::vector<Record>& records)
{
    pugi::xml_document document;
    // On a failed parse, returns false with records untouched.
    if (!document.load_buffer(packet.data(), packet.size()))
        return false;
    records.clear();
    const pugi::xml_node vector = document.child("XML_SERIALIZER").child("records").child("vector");
    for (pugi::xml_node item = vector.child("item"); item; item = item.next_sibling("item")) {
        records.emplace_back();
        shape.peerRead(item, records.back());
    }
    benchmark::DoNotOptimize(records.data());
    return true;
}

template <typename Record>
void RegisterShape(const Shape<Record>& shape)
{
    // Every row of this shape gets the shape's name as its suffix.
    const std::string suffix = std::string("/") + shape.name;
    // Records and packet are made once, here at registration, and shared by pointer among the four
    // rows.
    auto records = std::make_shared<const std::vector<Record>>(shape.make());
    auto packet = std::make_shared<const std::vector<unsigned char>>(shape.build());
    benchmark::RegisterBenchmark(("BM_ShapeLoadVsPugixml" + suffix).c_str(),
                                 [packet](benchmark::State& state) {
                                     // A load failure flags the row; the state loop then runs no
                                     // rounds, and AlternateRounds' counters fall back to 0.
                                     if (!LoadOnce(*packet))
                                         state.SkipWithError("the packet did not load");
                                     AlternateRounds(
                                         state, [&] { (void)LoadOnce(*packet); },
                                         [&] { (void)PugixmlParseOnce(*packet); });
                                     // bytes gives the packet's size beside the ratios, as these
                                     // rows set no throughput.
                                     state.counters["bytes"] = static_cast<double>(packet->size());
                                 })
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ShapeDeserializeVsPugixml" + suffix).c_str(),
                                 [shape, packet, records](benchmark::State& state) {
                                     std::vector<Record> ours;
                                     std::vector<Record> peers;
                                     // One run of each reader before timing checks that both
                                     // return as many records as the shape made.
                                     ShapeReadOnce(shape, *packet, ours);
                                     if (ours.size() != records->size() || !PeerShapeReadOnce(shape, *packet, peers) ||
                                         peers.size() != records->size())
                                         state.SkipWithError("the packet did not read back");
                                     AlternateRounds(
                                         state, [&] { ShapeReadOnce(shape, *packet, ours); },
                                         [&] { (void)PeerShapeReadOnce(shape, *packet, peers); });
                                 })
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ShapeWriteVsPugixml" + suffix).c_str(),
                                 [shape, packet, records](benchmark::State& state) {
                                     std::vector<unsigned char> ours;
                                     // The peer saves a tree parsed from the shape's packet, with
                                     // the parse result unchecked.
                                     pugi::xml_document document;
                                     (void)document.load_buffer(packet->data(), packet->size());
                                     StringWriter writer;
                                     AlternateRounds(
                                         state, [&] { ShapeWriteOnce(shape, *records, ours); },
                                         [&] { PugixmlSaveOnce(document, writer); });
                                 })
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ShapeWriteVsPugixmlBuildSave" + suffix).c_str(),
                                 [shape, records](benchmark::State& state) {
                                     std::vector<unsigned char> ours;
                                     StringWriter writer;
                                     // Both sides write from the same records, the peer building
                                     // and formatting its whole tree, as the sample packet's
                                     // BuildSave row does.
                                     AlternateRounds(
                                         state, [&] { ShapeWriteOnce(shape, *records, ours); },
                                         [&] { PeerShapeBuildSaveOnce(shape, *records, writer); });
                                 })
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond);
}

void RegisterShapes()
{
    // Three shapes of four rows each.
    RegisterShape(Shape<Bench::LongTextRecord>{"long_texts", Bench::MakeLongTextRecords, Bench::WriteLongTextPacket,
                                               Bench::ReadLongTextPacket, Bench::BuildLongTextPacket, PeerWriteLongText,
                                               PeerReadLongText});
    RegisterShape(Shape<Bench::NumbersRecord>{"numbers", Bench::MakeNumbersRecords, Bench::WriteNumbersPacket,
                                              Bench::ReadNumbersPacket, Bench::BuildNumbersPacket, PeerWriteNumbers,
                                              PeerReadNumbers});
    RegisterShape(Shape<Bench::ChainRecord>{"deep_nesting", Bench::MakeChainRecords, Bench::WriteChainPacket,
                                            Bench::ReadChainPacket, Bench::BuildChainPacket, PeerWriteChain,
                                            PeerReadChain});
}

// ---- text conversion ----------------------------------------------------------------

constexpr size_t kTextUnits = 64 * 1024;

std::u16string MakeText(bool mixed)
{
    // The mixed piece has characters of two, three and four UTF-8 bytes, the last a surrogate pair
    // in UTF-16; the other piece is ASCII only.
    const std::u16string piece = mixed ? u"Caf\u00E9 \u20AC10 \U0001F600 na\u00EFve \u4E2D\u6587 text, "
                                       : u"Plain ASCII text of a message, 0123456789. ";
    std::u16string text;
    // Repeats the piece until the text reaches kTextUnits units, so its length is the first
    // multiple of the piece's length at or above 65,536.
    while (text.size() < kTextUnits)
        text += piece;
    return text;
}

std::string MakeUtf8(bool mixed)
{
    const std::u16string text = MakeText(mixed);
    std::string utf8;
    // Made with our own converter, so both readers of a row get the same bytes.
    Common::ConvertUtf16ToUtf8(utf8, text.data(), text.size());
    return utf8;
}

void Utf16ToUtf8(benchmark::State& state, bool mixed)
{
    const std::u16string text = MakeText(mixed);
    std::string out;
    for (auto _ : state) {
        Common::ConvertUtf16ToUtf8(out, text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Counted in UTF-8 bytes written, like the ICU row, so the pair compares directly; out is
    // reused across iterations.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void IcuUtf16ToUtf8(benchmark::State& state, bool mixed)
{
    const std::u16string text = MakeText(mixed);
    // Three bytes per UTF-16 unit is the most a conversion can need, plus one for ICU's
    // terminator.
    std::vector<char> out(text.size() * 3 + 1);
    int32_t length = 0;
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        // The same buffer and fixed capacity every time; length ends as the UTF-8 length, used for
        // the byte count after the loop.
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                    static_cast<int32_t>(text.size()), &status);
        // A failed conversion, such as a buffer overflow, ends the row with an error.
        if (U_FAILURE(status)) {
            state.SkipWithError("u_strToUTF8 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<size_t>(length)));
}

void Utf8ToUtf16(benchmark::State& state, bool mixed)
{
    const std::string utf8 = MakeUtf8(mixed);
    std::u16string out;
    for (auto _ : state) {
        Common::ConvertUtf8ToUtf16(out, utf8.data(), utf8.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Counted in UTF-8 bytes read, as is the ICU row.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}

void IcuUtf8ToUtf16(benchmark::State& state, bool mixed)
{
    const std::string utf8 = MakeUtf8(mixed);
    // The UTF-16 result never has more units than the input has bytes; the extra unit leaves room
    // for ICU's terminator.
    std::vector<UChar> out(utf8.size() + 1);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                      static_cast<int32_t>(utf8.size()), &status);
        if (U_FAILURE(status)) {
            state.SkipWithError("u_strFromUTF8 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}

// Each of our conversions is registered just before ICU's on the same text, so each pair sits side
// by side in the output.
BENCHMARK_CAPTURE(Utf8ToUtf16, mixed, true);
BENCHMARK_CAPTURE(IcuUtf8ToUtf16, mixed, true);
BENCHMARK_CAPTURE(Utf8ToUtf16, ascii, false);
BENCHMARK_CAPTURE(IcuUtf8ToUtf16, ascii, false);
BENCHMARK_CAPTURE(Utf16ToUtf8, mixed, true);
BENCHMARK_CAPTURE(IcuUtf16ToUtf8, mixed, true);
BENCHMARK_CAPTURE(Utf16ToUtf8, ascii, false);
BENCHMARK_CAPTURE(IcuUtf16ToUtf8, ascii, false);

} // namespace

// Rows registered here come after all those of the BENCHMARK macros, which register during static
// initialization, so the corpus and shape rows run last.
int main(int argc, char** argv)
{
    // The heap keeps what is freed instead of handing it back to the system:
    // otherwise which side pays for fresh pages depends on the order in which
    // the benchmarks run and on what the one before left behind.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Both thresholds are 1 << 30 bytes, 1 GiB: freed memory at the top of the heap stays until
    // more than that is free, and requests below that size come from the heap instead of their own
    // mappings, which free would return to the system.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // Registered before RunSpecifiedBenchmarks, so these rows are run and filtered like the
    // others.
    RegisterCorpus();
    RegisterShapes();
    benchmark::Initialize(&argc, argv);
    // Any argument the library did not take makes the program exit with 1 instead of running.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
