/*
 * Tests the message catalogue in two ways: the block validator IsValidCatalogueBlock runs in this
 * process, and GetMessageText runs in child processes. Per the tests below, a block starts with a
 * size word and a stamp word, followed by one four-byte slot per key. Each slot holds the offset
 * of its text, counted from the slot itself, and texts are UTF-16 runs ended by a zero unit. Each
 * child scenario clears the locale variables, points RESOURCEAPI_ROOT at the test catalogues and
 * switches languages through ResourceApi::SetLanguageForTesting. It returns a failures string
 * built by CHECK_THAT, and a non-empty string makes the child exit with code 1.
 */
#include "core/common/message_catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/common/catalogue_block.h"
#include "core/common/error.h"
#include "platform/resource/resource_api.h"
#include "testing/scoped_environment.h"
#include "testing/temporary_folder.h"
#include "testing/thread_cpu_clock.h"

namespace {

// Source location for the Error records built in the translation scenario.
constexpr Common::SourceFile kSource("core/common/message_catalogue_test");

// The catalogue state is process-wide and read once, so each scenario runs in a
// fresh child process (a re-executed test binary) and reports what failed.
#define EXPECT_IN_CHILD(scenario)                                             \
    do {                                                                      \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                       \
        EXPECT_EXIT(RunScenario(scenario), ::testing::ExitedWithCode(0), ""); \
    } while (0)

// Needs a std::string named `failures` in scope. Each false condition adds its own text and line,
// so the child's stderr lists every check that failed, not only the first.
#define CHECK_THAT(condition)                                                                             \
    do {                                                                                                  \
        if (!(condition))                                                                                 \
            failures.append(#condition).append(" (line ").append(std::to_string(__LINE__)).append(")\n"); \
    } while (0)

// Runs in the re-executed child and ends it: the variables stay set for its
// exit actions.
[[noreturn]] void RunScenario(std::string (*scenario)())
{
    // Without these, a language chosen from the environment could replace the built-in English the
    // scenarios expect.
    const Testing::ScopedEnvironmentVariable noLanguage("LC_ALL", Testing::kUnset);
    const Testing::ScopedEnvironmentVariable noMessageLanguage("LC_MESSAGES", Testing::kUnset);
    const Testing::ScopedEnvironmentVariable noLang("LANG", Testing::kUnset);
    const Testing::ScopedEnvironmentVariable catalogues("RESOURCEAPI_ROOT", OBJPATCHER_TEST_CATALOGUES);
    const std::string failures = scenario();
    std::fputs(failures.c_str(), stderr);
    std::exit(failures.empty() ? 0 : 1); // runs the exit actions too
}

// Reads an unaligned 32-bit word in host byte order.
uint32_t Word(const unsigned char* block, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, block + offset, 4);
    return word;
}

// Tells the built-in text apart from text of a loaded block by address alone.
bool InBuiltIn(const void* text)
{
    const auto* at = static_cast<const unsigned char*>(text);
    return at >= Common::Detail::kBuiltInCatalogueBlock &&
        at < Common::Detail::kBuiltInCatalogueBlock + Common::Detail::kBuiltInCatalogueSize;
}

std::string BuiltInBeforeAnyLanguageEvent()
{
    std::string failures;
    const unsigned char* block = Common::Detail::kBuiltInCatalogueBlock;
    // A marker value, to check that looking up a text leaves errno untouched.
    errno = 1234;
    const char16_t* success = Common::GetMessageText(26);
    CHECK_THAT(errno == 1234);
    CHECK_THAT(std::u16string(success) == u"Success");
    CHECK_THAT(InBuiltIn(success));
    CHECK_THAT(reinterpret_cast<uintptr_t>(block) % 4 == 0);
    CHECK_THAT(Word(block, 0) == Common::Detail::kBuiltInCatalogueSize);
    CHECK_THAT(Word(block, 4) == 681);
    CHECK_THAT(Common::IsValidCatalogueBlock(block, Common::Detail::kBuiltInCatalogueSize));
    // Every key below 676 must resolve inside the built-in block. Key 0, key 676 and the largest
    // key all give an empty text.
    for (unsigned key = 0; key < 676; ++key)
        CHECK_THAT(InBuiltIn(Common::GetMessageText(key)));
    CHECK_THAT(std::u16string(Common::GetMessageText(22)) == u"Error");
    CHECK_THAT(std::u16string(Common::GetMessageText(0)).empty());
    CHECK_THAT(std::u16string(Common::GetMessageText(676)).empty());
    CHECK_THAT(std::u16string(Common::GetMessageText(0xFFFFFFFF)).empty());
    return failures;
}

std::string SubscribesUntilTheHandlerHasRun()
{
    std::string failures;
    // Before any language event, each lookup subscribes again, so two lookups add two calls.
    const unsigned start = ResourceApi::SubscribeCallsForTesting();
    Common::GetMessageText(22);
    Common::GetMessageText(23);
    CHECK_THAT(ResourceApi::SubscribeCallsForTesting() == start + 2);
    // Running the handler once stops further subscribing, and that lookup also keeps errno as it
    // was.
    ResourceApi::SetLanguageForTesting("");
    const unsigned after = ResourceApi::SubscribeCallsForTesting();
    errno = 77;
    Common::GetMessageText(22);
    CHECK_THAT(errno == 77);
    CHECK_THAT(ResourceApi::SubscribeCallsForTesting() == after);
    return failures;
}

std::string TranslationFollowsLanguageAndRecordsKeepTheirText()
{
    std::string failures;
    // Built while English is active, so it shows whether a record keeps the text it was given
    // after the language changes.
    Common::Error before(0x10, Common::GetMessageText(22), kSource.At("F", 1));
    ResourceApi::SetLanguageForTesting("de");
    CHECK_THAT(std::u16string(Common::GetMessageText(22)) == u"Fehler");
    CHECK_THAT(std::u16string(Common::GetMessageText(26)) == u"Success");
    CHECK_THAT(!InBuiltIn(Common::GetMessageText(22)));
    CHECK_THAT(before.GetText() == u"Error");
    Common::Error during(0x10, Common::GetMessageText(22), kSource.At("F", 2));
    // The record stores the address of the text that was current when it was made.
    CHECK_THAT(reinterpret_cast<const Common::TextErrorRecord*>(during.GetRecord())->text ==
               reinterpret_cast<uintptr_t>(Common::GetMessageText(22)));
    ResourceApi::SetLanguageForTesting("en"); // no such folder: the root's empty file
    CHECK_THAT(std::u16string(Common::GetMessageText(22)) == u"Error");
    // The text is back at the built-in address, yet `during` still reads the German text it was
    // given.
    CHECK_THAT(InBuiltIn(Common::GetMessageText(22)));
    CHECK_THAT(during.GetText() == u"Fehler");
    CHECK_THAT(before.GetText() == u"Error");
    return failures;
}

std::vector<unsigned char> GermanBlock()
{
    // The whole German catalogue, used as the known-good block that the malformed variants are cut
    // or patched from.
    std::ifstream in(std::string(OBJPATCHER_TEST_CATALOGUES) + "/de/objpatcher.msg", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutWord(std::vector<unsigned char>& block, size_t offset, uint32_t word)
{
    std::memcpy(block.data() + offset, &word, 4);
}

std::string MalformedBlocksLeaveEnglishActive()
{
    std::string failures;
    const std::vector<unsigned char> good = GermanBlock();
    // Larger than the 8-byte header plus 676 four-byte slots (8 + 2704 = 2712), so the cuts and
    // patches below land inside a real block.
    CHECK_THAT(good.size() > 2712);
    std::vector<std::vector<unsigned char>> bad;
    bad.push_back({}); // empty file: null block
    // Seven bytes, one short of the two header words.
    bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 7));
    bad.push_back(good);
    PutWord(bad.back(), 0, static_cast<uint32_t>(good.size() + 2)); // size word differs
    bad.push_back(good);
    PutWord(bad.back(), 4, 680); // foreign stamp
    bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 100));
    // Still claims 100 bytes, which is fewer than the slot table needs.
    PutWord(bad.back(), 0, 100); // shorter than its slots
    bad.push_back(good);
    PutWord(bad.back(), 8 + 4 * 22, 0x7FFFFFF0); // slot outside
    bad.push_back(good);
    PutWord(bad.back(), 8 + 4 * 22, Word(good.data(), 8 + 4 * 22) + 1); // odd text start
    bad.push_back(std::vector<unsigned char>(good.begin(), good.end() - 2));
    PutWord(bad.back(), 0, static_cast<uint32_t>(good.size() - 2)); // last text unterminated

    const Testing::TemporaryFolder folder("catalogues");
    const std::string& root = folder.Path();
    const Testing::ScopedEnvironmentVariable catalogues("RESOURCEAPI_ROOT", root.c_str());
    std::filesystem::create_directories(root + "/de");
    std::ofstream(root + "/de/objpatcher.msg", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    // Each round first switches to the good German block, so a rejected bad block has to bring
    // back the built-in English instead of leaving German in place.
    for (size_t i = 0; i < bad.size(); ++i) {
        ResourceApi::SetLanguageForTesting("de");
        CHECK_THAT(std::u16string(Common::GetMessageText(22)) == u"Fehler");
        const std::string language = "bad" + std::to_string(i);
        std::filesystem::create_directories(root + "/" + language);
        std::ofstream(root + "/" + language + "/objpatcher.msg", std::ios::binary)
            .write(reinterpret_cast<const char*>(bad[i].data()), static_cast<std::streamsize>(bad[i].size()));
        // Makes sure each variant really is bad: either the validator rejects it, or its size word
        // differs from the file's length.
        CHECK_THAT(!Common::IsValidCatalogueBlock(bad[i].data(), static_cast<unsigned>(bad[i].size())) ||
                   Word(bad[i].data(), 0) != bad[i].size());
        ResourceApi::SetLanguageForTesting(language);
        if (std::u16string(Common::GetMessageText(22)) != u"Error")
            failures += "block " + std::to_string(i) + " was accepted\n";
        CHECK_THAT(InBuiltIn(Common::GetMessageText(22)));
    }
    return failures;
}

// A block whose every slot points at `textStart` (counted from the block's
// start), with `size` bytes in all: the texts area is filled with 'x' units.
std::vector<unsigned char> BlockWithSharedText(size_t size, size_t textStart)
{
    // 'x' bytes make every unit non-zero, so a text ends only where a test places a zero unit.
    std::vector<unsigned char> block(size, 'x');
    PutWord(block, 0, static_cast<uint32_t>(size));
    PutWord(block, 4, Common::kCatalogueStamp);
    for (uint32_t key = 0; key < Common::kCatalogueSlots; ++key)
        PutWord(block, 8 + 4 * key, static_cast<uint32_t>(textStart - (8 + 4 * key)));
    return block;
}

bool Valid(const std::vector<unsigned char>& block)
{
    return Common::IsValidCatalogueBlock(block.data(), static_cast<unsigned>(block.size()));
}

TEST(MessageCatalogueBlock, TextsMustEndInsideTheBlock)
{
    // Offset of the texts area, just after the header and all the slots.
    constexpr size_t kTexts = 8 + 4 * Common::kCatalogueSlots;
    struct Case
    {
        const char* what;
        size_t size;
        size_t textStart;
        std::vector<size_t> zeroUnits; // offsets of 0 units
        bool valid;
    };
    const Case cases[] = {
        {"terminator at the end", kTexts + 8, kTexts, {kTexts + 6}, true},
        {"terminator right at the start", kTexts + 2, kTexts, {kTexts}, true},
        {"no terminator", kTexts + 8, kTexts, {}, false},
        {"terminator only before the text", kTexts + 8, kTexts + 4, {kTexts}, false},
        {"a zero unit cut by the end of an odd-sized block", kTexts + 7, kTexts, {}, false},
        {"zero bytes across two units do not end a text", kTexts + 8, kTexts, {kTexts + 1}, false},
        {"text starting at the very end", kTexts + 8, kTexts + 8, {kTexts + 6}, false},
        {"odd text start", kTexts + 9, kTexts + 1, {kTexts + 6}, false},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> block = BlockWithSharedText(c.size, c.textStart);
        for (size_t at : c.zeroUnits)
            block[at] = block[at + 1] = 0;
        EXPECT_EQ(Valid(block), c.valid) << c.what;
    }
}

TEST(MessageCatalogueBlock, CheckIsLinearInTheBlockSize)
{
    // 100 MiB whose 676 texts all start at the first one and end at the last
    // unit: one scan per slot would read 676 times the block.
    constexpr size_t kSize = size_t{100} << 20;
    // Every slot shares one text whose only terminator is the block's last unit.
    std::vector<unsigned char> block = BlockWithSharedText(kSize, 8 + 4 * Common::kCatalogueSlots);
    block[kSize - 2] = block[kSize - 1] = 0;
    const auto start = Testing::ThreadCpuClock::now();
    EXPECT_TRUE(Valid(block));
    // Removing the terminator makes the block invalid, and this second check counts in the same
    // time limit.
    block[kSize - 1] = 1;
    EXPECT_FALSE(Valid(block));
    // Measures this thread's CPU time, so a slow or busy machine does not change the result.
    EXPECT_LT(Testing::ThreadCpuClock::now() - start, std::chrono::seconds(3));
}

TEST(MessageCatalogue, BuiltInBeforeAnyLanguageEvent)
{
    EXPECT_IN_CHILD(&BuiltInBeforeAnyLanguageEvent);
}

TEST(MessageCatalogue, SubscribesUntilTheHandlerHasRunAndKeepsErrno)
{
    EXPECT_IN_CHILD(&SubscribesUntilTheHandlerHasRun);
}

TEST(MessageCatalogue, TranslationFollowsLanguageAndRecordsKeepTheirText)
{
    EXPECT_IN_CHILD(&TranslationFollowsLanguageAndRecordsKeepTheirText);
}

TEST(MessageCatalogue, MalformedBlocksLeaveEnglishActive)
{
    EXPECT_IN_CHILD(&MalformedBlocksLeaveEnglishActive);
}

std::string ConcurrentLanguageEvents()
{
    std::string failures;
    std::vector<std::thread> threads;
    // Counts lookups that returned neither of the two complete texts.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                // Adding the thread index makes neighbouring threads ask for different languages
                // at the same step.
                ResourceApi::SetLanguageForTesting((i + t) % 2 ? "de" : "en");
                const std::u16string text = Common::GetMessageText(22);
                if (text != u"Error" && text != u"Fehler")
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    CHECK_THAT(wrong == 0);
    return failures;
}

TEST(MessageCatalogueThreads, LanguageEventsOnSeveralThreadsLoadOneAtATime)
{
    EXPECT_IN_CHILD(&ConcurrentLanguageEvents);
}

std::string ResourceModuleFromManyThreads()
{
    std::string failures;
    constexpr int kThreads = 8;
    // Each thread writes only its own entry, and the threads are joined before any entry is read.
    std::vector<ResourceApi::ModuleHandle*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] { seen[t] = Common::GetResourceModule(); });
    for (auto& thread : threads)
        thread.join();
    ResourceApi::ModuleHandle* published = seen[0];
    CHECK_THAT(published != nullptr);
    for (ResourceApi::ModuleHandle* handle : seen)
        CHECK_THAT(handle == published);
    // The module opened without a name only prompts the library; it is not kept.
    CHECK_THAT(published != ResourceApi::OpenModule(nullptr));
    CHECK_THAT(Common::GetResourceModule() == published);
    unsigned size = 0;
    // The test takes ownership of the returned buffer and frees it with delete[].
    std::unique_ptr<unsigned char[]> english(Common::LoadResourceFile("objpatcher.msg", &size));
    CHECK_THAT(english == nullptr); // the root's English file is empty
    Common::CloseResourceModule();
    // After CloseResourceModule, the next GetResourceModule call still returns a module.
    CHECK_THAT(Common::GetResourceModule() != nullptr);
    return failures;
}

TEST(MessageCatalogueThreads, ResourceModuleIsPublishedOnce)
{
    EXPECT_IN_CHILD(&ResourceModuleFromManyThreads);
}

} // namespace
