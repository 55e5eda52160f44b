// Parsing speed of the text notation reader (trace off) over about 1 MB of
// nested composites, beside a JSON DOM parse of the equivalent document.
//
// Each side takes its text into a buffer of its own before it parses it:
// the notation reader from its DataReader, the JSON parse by a copy.
//
// BM_ReadNotation and BM_JsonDomParse time each side on its own, one after
// the other, so their ratio follows whatever else the machine did meanwhile.
// BM_NotationOverJson alternates them in rounds: each of its kRounds
// iterations times kRoundSpans spans of each side, the notation's first, by
// the thread's CPU clock. A span is one parse of the notation, or as many
// parses of the JSON in a row as its text fits in the notation's, so that
// the spans of both sides are about as long and a switch to another process
// is as likely to fall in either. A round's ratio is the notation's bytes a
// second over the JSON's, each side at its fastest span of the round (the
// one others' work disturbed least). The row reports the median of the
// rounds' ratios (`ratio`), the lowest and highest of them (`low`, `high`)
// and each side's median bytes a second. Run it pinned:
//   taskset -c N build/opt/bench/notation_bench --benchmark_filter=NotationOverJson
//
// BM_CorpusNotationOverJson/<document> does the same over each JSON document
// of bench/corpus/json/ (real documents that Debian packages install, see
// SOURCES.md there; NOTATION_CORPUS_DIR names another folder) and its
// notation, written by Bench::JsonToNotation at start-up. A span there is as
// many parses in a row of each side as make about kSpanBytes of its text.
// Besides the ratio of bytes a second (`ratio`, `low`, `high`), each row gives
// each side's time for one parse of the document (`notation_us`, `json_us`,
// medians over the rounds: the same content in each side's text), their
// ratio (`time_x`, the notation's over the JSON's), the bytes of each text and
// the memory each side's tree takes per byte of its text (`tree_Bpb`,
// `json_tree_Bpb`: heap and node pool in use while trees of the document are
// kept, over the bytes read for them). BM_CorpusMedian follows them: the
// median of the documents' ratios (`ratio`), the lowest and highest, and the
// median of their `time_x`.
//
// With NOTATION_BENCH_FILE naming a file of notation text, the row
// BM_ReadNotationFile parses that file once (trace off): the parse alone of an
// input the tool is measured with (bench/objpatcher_create_memory.sh runs it
// in fresh processes).
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <dirent.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/json_notation.h"
#include "bench/thread_seconds.h"
#include "core/common/node_pool.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/parser/unit_construction_format.h"

namespace {

constexpr size_t kTargetBytes = 1 << 20;

// Records {id: QWord, name: String, flags: DWord, inner: {a: SDWord, b: Boolean,
// tags: [String, String]}} in an Array, as notation and as JSON.
void Record(size_t i, std::string& notation, std::string& json)
{
    const std::string n = std::to_string(i);
    notation += "  .Composite()\n    .Property(\"id\").QWord(" + n +
        ").End()\n    .Property(\"name\").String(\"record " + n + "\").End()\n    .Property(\"flags\").DWord(" +
        std::to_string(i % 7) + ").End()\n    .Property(\"inner\").Composite()\n      .Property(\"a\").SDWord(-" + n +
        ").End()\n      .Property(\"b\").Boolean(true).End()\n      .Property(\"tags\").Array()\n"
        "        .String(\"x\").End()\n        .String(\"y\").End()\n      .End()\n    .End()\n  .End()\n";
    json += std::string(json.size() > 1 ? "," : "") + "{\"id\":" + n + ",\"name\":\"record " + n +
        "\",\"flags\":" + std::to_string(i % 7) + ",\"inner\":{\"a\":-" + n + ",\"b\":true,\"tags\":[\"x\",\"y\"]}}";
}

struct Documents
{
    std::string notation = ".Array()\n";
    std::string json = "[";
    Documents()
    {
        for (size_t i = 0; notation.size() < kTargetBytes; ++i)
            Record(i, notation, json);
        notation += ".End()";
        json += "]";
    }
};

const Documents& GetDocuments()
{
    static const Documents documents;
    return documents;
}

class TextReader final : public Utils::DataReader
{
public:
    explicit TextReader(const std::string& text) : m_text(text) {}
    void ReadData(std::vector<char>& bytes) override { bytes.assign(m_text.begin(), m_text.end()); }

private:
    const std::string& m_text;
};

// One parse of the notation `text` into a unit, freed before it returns;
// false when it read to no unit.
bool ParseNotation(Utils::UnitConstructionFormat& format, const Por::Construction::UnitFactory& factory,
                   const std::string& text)
{
    TextReader reader(text);
    auto unit = format.Read(reader, factory);
    benchmark::DoNotOptimize(unit.get());
    return unit != nullptr;
}

// One DOM parse of the JSON `text`, freed before it returns; false on an
// error. The text is first taken into a buffer kept from parse to parse, as
// the notation reader takes its text from its DataReader into one: each side
// reads its input into memory of its own, then parses it.
bool ParseJson(const std::string& text)
{
    static std::vector<char> buffer;
    buffer.assign(text.begin(), text.end());
    rapidjson::Document document;
    document.Parse(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(&document);
    return !document.HasParseError();
}

// Parses `text` once per iteration, with the trace off.
void ReadNotation(benchmark::State& state, const std::string& text)
{
    const Por::Construction::InMemoryUnitFactory factory;
    Utils::UnitConstructionFormat format(nullptr, false);
    for (auto _ : state) {
        if (!ParseNotation(format, factory, text)) {
            state.SkipWithError("the text read to no unit");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadNotation(benchmark::State& state)
{
    ReadNotation(state, GetDocuments().notation);
}
BENCHMARK(BM_ReadNotation)->Unit(benchmark::kMillisecond);

void BM_JsonDomParse(benchmark::State& state)
{
    const std::string& text = GetDocuments().json;
    for (auto _ : state) {
        if (!ParseJson(text)) {
            state.SkipWithError("the JSON did not parse");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDomParse)->Unit(benchmark::kMillisecond);

// The timed spans of each side in one round of BM_NotationOverJson, and its
// rounds.
constexpr int kRoundSpans = 5;
constexpr int kRounds = 41;

// The fastest of kRoundSpans spans of `repeats` calls of `parse` in a row, by
// the thread's CPU clock, into `seconds`; false, with the benchmark skipped,
// when a call failed.
template <typename Parse>
bool FastestSpan(benchmark::State& state, int repeats, double& seconds, Parse parse)
{
    seconds = std::numeric_limits<double>::infinity();
    for (int span = 0; span < kRoundSpans; ++span) {
        const double start = Bench::ThreadSeconds();
        bool read = true;
        for (int i = 0; i < repeats; ++i)
            read = parse() && read;
        seconds = std::min(seconds, Bench::ThreadSeconds() - start);
        if (!read) {
            state.SkipWithError("a text did not parse");
            return false;
        }
    }
    return true;
}

void BM_NotationOverJson(benchmark::State& state)
{
    const Documents& documents = GetDocuments();
    const Por::Construction::InMemoryUnitFactory factory;
    Utils::UnitConstructionFormat format(nullptr, false);
    // One parse of each first, so that neither side's first round pays for
    // the room the other left behind.
    if (!ParseNotation(format, factory, documents.notation) || !ParseJson(documents.json)) {
        state.SkipWithError("a document did not parse");
        return;
    }
    // The JSON parses of a span.
    const int jsonRepeats = std::max(1, static_cast<int>(documents.notation.size() / documents.json.size()));
    std::vector<double> ratios, notationRates, jsonRates;
    for (auto _ : state) {
        // Each side's fastest span of the round, its parses back to back.
        double notationSeconds = 0;
        double jsonSeconds = 0;
        if (!FastestSpan(state, 1, notationSeconds,
                         [&] { return ParseNotation(format, factory, documents.notation); }) ||
            !FastestSpan(state, jsonRepeats, jsonSeconds, [&] { return ParseJson(documents.json); }))
            return;
        const double notationRate = static_cast<double>(documents.notation.size()) / notationSeconds;
        const double jsonRate = static_cast<double>(jsonRepeats * documents.json.size()) / jsonSeconds;
        notationRates.push_back(notationRate);
        jsonRates.push_back(jsonRate);
        ratios.push_back(notationRate / jsonRate);
    }
    state.counters["ratio"] = Bench::Median(ratios);
    state.counters["low"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["high"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["notation_Bps"] = benchmark::Counter(Bench::Median(notationRates), benchmark::Counter::kDefaults,
                                                        benchmark::Counter::kIs1024);
    state.counters["json_Bps"] = benchmark::Counter(Bench::Median(jsonRates), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
}
BENCHMARK(BM_NotationOverJson)->Unit(benchmark::kMillisecond)->Iterations(kRounds);

// One document of the corpus, in both texts.
struct CorpusDocument
{
    std::string name;
    std::string json;
    std::string notation;
};

// The documents' figures, for BM_CorpusMedian.
std::vector<double> g_corpusRatios;
std::vector<double> g_corpusTimes;

// The bytes a span of parses of a corpus document reads, at least.
constexpr size_t kSpanBytes = size_t{1} << 20;

// Bytes in use on the heap and in the node pool.
size_t BytesInUse()
{
    const struct mallinfo2 heap = mallinfo2();
    const Common::NodePoolStatistics pool = Common::GetNodePoolStatistics();
    return heap.uordblks + heap.hblkhd + (pool.slabs - pool.emptySlabsKept) * Common::kNodeSlabBytes;
}

// The memory each side's tree of `document` takes per byte of its text:
// trees of it are kept until about 16 MiB of text is read, and the memory
// taken meanwhile is shared out.
void MeasureTrees(const CorpusDocument& document, const Por::Construction::UnitFactory& factory,
                  double& notationPerByte, double& jsonPerByte)
{
    const size_t count = std::max<size_t>(1, (size_t{16} << 20) / document.notation.size());
    {
        Utils::UnitConstructionFormat format(nullptr, false);
        std::vector<std::unique_ptr<Por::Construction::Unit>> units;
        units.reserve(count);
        const size_t before = BytesInUse();
        for (size_t i = 0; i < count; ++i) {
            TextReader reader(document.notation);
            units.push_back(format.Read(reader, factory));
        }
        notationPerByte = static_cast<double>(BytesInUse() - before) / static_cast<double>(count) /
            static_cast<double>(document.notation.size());
    }
    {
        std::vector<std::unique_ptr<rapidjson::Document>> documents;
        documents.reserve(count);
        const size_t before = BytesInUse();
        for (size_t i = 0; i < count; ++i) {
            documents.push_back(std::make_unique<rapidjson::Document>());
            documents.back()->Parse(document.json.data(), document.json.size());
        }
        jsonPerByte = static_cast<double>(BytesInUse() - before) / static_cast<double>(count) /
            static_cast<double>(document.json.size());
    }
}

void BM_CorpusNotationOverJson(benchmark::State& state, const CorpusDocument& document)
{
    const Por::Construction::InMemoryUnitFactory factory;
    Utils::UnitConstructionFormat format(nullptr, false);
    if (!ParseNotation(format, factory, document.notation) || !ParseJson(document.json)) {
        state.SkipWithError("a document did not parse");
        return;
    }
    const int notationRepeats = static_cast<int>(std::max<size_t>(1, kSpanBytes / document.notation.size()));
    const int jsonRepeats = static_cast<int>(
        std::max<size_t>(1, notationRepeats * document.notation.size() / document.json.size()));
    std::vector<double> ratios, notationTimes, jsonTimes;
    for (auto _ : state) {
        double notationSeconds = 0;
        double jsonSeconds = 0;
        if (!FastestSpan(state, notationRepeats, notationSeconds,
                         [&] { return ParseNotation(format, factory, document.notation); }) ||
            !FastestSpan(state, jsonRepeats, jsonSeconds, [&] { return ParseJson(document.json); }))
            return;
        const double notationTime = notationSeconds / notationRepeats;
        const double jsonTime = jsonSeconds / jsonRepeats;
        notationTimes.push_back(notationTime);
        jsonTimes.push_back(jsonTime);
        ratios.push_back((static_cast<double>(document.notation.size()) / notationTime) /
                         (static_cast<double>(document.json.size()) / jsonTime));
    }
    double notationPerByte = 0;
    double jsonPerByte = 0;
    MeasureTrees(document, factory, notationPerByte, jsonPerByte);
    const double ratio = Bench::Median(ratios);
    const double notationTime = Bench::Median(notationTimes);
    const double jsonTime = Bench::Median(jsonTimes);
    g_corpusRatios.push_back(ratio);
    g_corpusTimes.push_back(notationTime / jsonTime);
    state.counters["ratio"] = ratio;
    state.counters["low"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["high"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["notation_us"] = notationTime * 1e6;
    state.counters["json_us"] = jsonTime * 1e6;
    state.counters["time_x"] = notationTime / jsonTime;
    state.counters["notation_B"] = static_cast<double>(document.notation.size());
    state.counters["json_B"] = static_cast<double>(document.json.size());
    state.counters["tree_Bpb"] = notationPerByte;
    state.counters["json_tree_Bpb"] = jsonPerByte;
}

void BM_CorpusMedian(benchmark::State& state)
{
    for (auto _ : state) {}
    if (g_corpusRatios.empty()) {
        state.SkipWithError("no document of the corpus was measured");
        return;
    }
    state.counters["documents"] = static_cast<double>(g_corpusRatios.size());
    state.counters["ratio"] = Bench::Median(g_corpusRatios);
    state.counters["low"] = *std::min_element(g_corpusRatios.begin(), g_corpusRatios.end());
    state.counters["high"] = *std::max_element(g_corpusRatios.begin(), g_corpusRatios.end());
    state.counters["time_x"] = Bench::Median(g_corpusTimes);
}

// The documents of the corpus folder, by name, each with its notation.
std::vector<CorpusDocument> LoadCorpus(const std::string& folder)
{
    std::vector<CorpusDocument> documents;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return documents;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        std::ifstream in(folder + "/" + name, std::ios::binary);
        CorpusDocument document;
        document.name = name.substr(0, name.size() - 5);
        document.json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        document.notation = Bench::JsonToNotation(document.json).text;
        documents.push_back(std::move(document));
    }
    closedir(directory);
    std::sort(documents.begin(), documents.end(),
              [](const CorpusDocument& a, const CorpusDocument& b) { return a.name < b.name; });
    return documents;
}

} // namespace

int main(int argc, char** argv)
{
    std::string file;
    if (const char* path = std::getenv("NOTATION_BENCH_FILE")) {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // One parse per process, as the tool makes it: a heap that has just
        // taken back a large tree makes the next one slower than a fresh one.
        benchmark::RegisterBenchmark("BM_ReadNotationFile", ReadNotation, file)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    const char* corpus = std::getenv("NOTATION_CORPUS_DIR");
    static const std::vector<CorpusDocument> documents = LoadCorpus(corpus ? corpus : NOTATION_CORPUS_DEFAULT);
    for (const CorpusDocument& document : documents) {
        benchmark::RegisterBenchmark(("BM_CorpusNotationOverJson/" + document.name).c_str(), BM_CorpusNotationOverJson,
                                     std::cref(document))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRounds);
    }
    if (!documents.empty())
        benchmark::RegisterBenchmark("BM_CorpusMedian", BM_CorpusMedian)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
