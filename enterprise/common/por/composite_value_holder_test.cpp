// The in-memory composite: properties in name order, one per name, replaced by
// Set, removed by name, enumerated by an iterator over the live vector.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/test_support/every_kind.h"
#include "testing/error_matchers.h"
#include "testing/thread_cpu_clock.h"

namespace {

using namespace Por;
using namespace PorTesting;
using namespace Testing;
using ::testing::AllOf;

// The factory holds no state, so one shared instance serves every test; each composite made here
// is owned by the test's UnitPtr and deleted with it.
const Construction::InMemoryUnitFactory kFactory;

// Collects the property names in the order ForEach hands them over. The processor answers false
// each time, so the walk always runs to the end.
std::vector<std::string> Names(const View::CompositeValue& composite)
{
    std::vector<std::string> names;
    auto lister = ProcessorOf<const View::Property>([&](const View::Property& property) {
        names.push_back(property.GetName().GetText());
        return false;
    });
    composite.ForEach(lister);
    return names;
}

// Arrival order b, a, B is stored in byte order: "B" (0x42) comes before "a" (0x61), which comes
// before "b".
TEST(CompositeValue, PropertiesEnumerateInByteOrderOfTheirNames)
{
    UnitPtr unit = kFactory.CreateComposite();
    for (const char* name : {"b", "a", "B"})
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("B", "a", "b"));
    // The empty name is a prefix of every other name, so it sorts before all of them.
    SetProperty(kFactory, *unit, Name(std::string()), kFactory.CreateNil());
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("", "B", "a", "b"));
}

TEST(CompositeValue, SetOfAnExistingNameReplacesIt)
{
    UnitPtr unit = kFactory.CreateComposite();
    SetProperty(kFactory, *unit, "a", kFactory.CreateDWord(1));
    SetProperty(kFactory, *unit, "b", kFactory.CreateDWord(2));
    SetProperty(kFactory, *unit, "a", kFactory.CreateString(u"new")); // the old one is deleted (LSan)
    // Replacing "a" keeps one entry per name and leaves "a" at its place before "b".
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("a", "b"));
    const View::Unit* value = nullptr;
    auto finder = ProcessorOf<const View::Property>([&](const View::Property& property) {
        value = &property.GetValue();
        return false;
    });
    // The cast picks the const view interface, whose processor takes View properties. The result
    // is true because "a" exists.
    EXPECT_TRUE(static_cast<const View::CompositeValue&>(CompositeOf(*unit)).ForEachNamed("a", finder));
    ASSERT_NE(value, nullptr);
    // Reading back gives the string from the last Set, not the DWord 1 that it replaced.
    EXPECT_EQ(ReadValue<std::u16string>(*value), u"new");
}

TEST(CompositeValue, ForEachNamedHandsThePropertyOnceWhateverTheAnswer)
{
    UnitPtr unit = kFactory.CreateComposite();
    SetProperty(kFactory, *unit, "x", kFactory.CreateNil());
    int calls = 0;
    auto answersFalse = ProcessorOf<Construction::Property>([&](Construction::Property&) { return ++calls, false; });
    // The processor answers false, yet the call returns true: the result tells whether the name
    // was found, not what the processor answered.
    EXPECT_TRUE(CompositeOf(*unit).ForEachNamed("x", answersFalse));
    EXPECT_EQ(calls, 1);
    // For a missing name the processor is not called and the result is false.
    EXPECT_FALSE(CompositeOf(*unit).ForEachNamed("y", answersFalse));
    EXPECT_EQ(calls, 1);
}

TEST(CompositeValue, ForEachStopsWhenTheProcessorAnswersTrue)
{
    UnitPtr unit = kFactory.CreateComposite();
    for (const char* name : {"a", "b", "c"})
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    int calls = 0;
    // Answering true on the first property stops the walk, so only one of the three properties is
    // handed over.
    auto first = ProcessorOf<Modification::Property>([&](Modification::Property&) { return ++calls, true; });
    static_cast<Modification::CompositeValue&>(CompositeOf(*unit)).ForEach(first);
    EXPECT_EQ(calls, 1);
}

TEST(CompositeValue, RemoveDeletesOnlyTheNamedProperty)
{
    UnitPtr unit = kFactory.CreateComposite();
    for (const char* name : {"a", "b", "c"})
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    // Removing an absent name leaves all three properties in place and in order.
    CompositeOf(*unit).Remove("missing");
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("a", "b", "c"));
    CompositeOf(*unit).Remove("b");
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("a", "c"));
}

// The first two properties live inside the composite, more in a block of
// their own: every order of arrival of a few names, then replacing and
// removing each, keeps them in name order across that boundary.
TEST(CompositeValue, SmallCompositesInEveryArrivalOrder)
{
    // The names start sorted, so next_permutation runs through all 24 arrival orders before it
    // returns false.
    std::vector<std::string> names{"a", "b", "c", "d"};
    do {
        SCOPED_TRACE(names[0] + names[1] + names[2] + names[3]);
        // Each arrival order is also cut to its first one, two, three and four names, so every
        // size up to four is built.
        for (size_t count = 1; count <= names.size(); ++count) {
            UnitPtr unit = kFactory.CreateComposite();
            for (size_t i = 0; i < count; ++i)
                SetProperty(kFactory, *unit, Name(names[i]), kFactory.CreateDWord(1));
            // The expected order is the arrived names sorted. For example, arrival d, b, c with
            // count 3 gives b, c, d.
            std::vector<std::string> expected(names.begin(), names.begin() + count);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Names(CompositeOf(*unit)), expected);
            // The second pass replaces every property by name; the order must not move.
            for (size_t i = 0; i < count; ++i)
                SetProperty(kFactory, *unit, Name(names[i]), kFactory.CreateDWord(2));
            EXPECT_EQ(Names(CompositeOf(*unit)), expected);
            for (size_t i = 0; i < count; ++i) {
                // Removal follows arrival order and the order is checked after each step, so every
                // intermediate size is checked as well.
                CompositeOf(*unit).Remove(Name(names[i]));
                expected.erase(std::find(expected.begin(), expected.end(), names[i]));
                EXPECT_EQ(Names(CompositeOf(*unit)), expected);
            }
        }
    } while (std::next_permutation(names.begin(), names.end()));
}

TEST(CompositeValue, SetOfANullPropertyRaisesAndChangesNothing)
{
    UnitPtr unit = kFactory.CreateComposite();
    SetProperty(kFactory, *unit, "a", kFactory.CreateNil());
    try {
        // Set of a null property must throw before touching the composite; the check after the
        // catch still finds "a" alone.
        CompositeOf(*unit).Set(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ModuleError& error) {
        // The error is checked for its code, its text, its place of raising in Set and its line
        // tag.
        EXPECT_THAT(error,
                    AllOf(ErrorIs(0xFA000B), HasText(u"POR: Null units are forbidden."),
                          RaisedAt("enterprise/common/por/composite_value_holder", "Set", 104),
                          HasLineTag(0xFFB2C315D03A8F4Cull)));
    }
    EXPECT_THAT(Names(CompositeOf(*unit)), ::testing::ElementsAre("a"));
}

TEST(CompositeValue, EnumerateWalksTheLiveVector)
{
    UnitPtr unit = kFactory.CreateComposite();
    Construction::CompositeValue& composite = CompositeOf(*unit);
    // An iterator over an empty composite is invalid from the start, and Next on it keeps it
    // invalid.
    PropertyIterator<const View::Property> empty = static_cast<const View::CompositeValue&>(composite).Enumerate();
    EXPECT_FALSE(empty.IsValid());
    empty.Next();
    EXPECT_FALSE(empty.IsValid());

    for (const char* name : {"b", "a"})
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    // The iterator is taken after "b" and "a" arrived and walks them in name order.
    PropertyIterator<Construction::Property> iterator = composite.Enumerate();
    std::vector<std::string> seen;
    for (; iterator.IsValid(); iterator.Next())
        seen.push_back(iterator.Current().GetName().GetText());
    EXPECT_THAT(seen, ::testing::ElementsAre("a", "b"));
    iterator.Next(); // at the end it stays there
    EXPECT_FALSE(iterator.IsValid());
    // "c" sorts after "a" and "b", so it lands on the position where the exhausted iterator
    // stands, and the iterator becomes valid again.
    SetProperty(kFactory, *unit, "c", kFactory.CreateNil());
    EXPECT_TRUE(iterator.IsValid()) << "the iterator reads the live vector";
    EXPECT_STREQ(iterator.Current().GetName().GetText(), "c");
}

} // namespace

// Building from outside bytes must not cost the square of the property count,
// whatever order the names arrive in.
TEST(CompositeValue, BuildsLargeCompositesInAnyArrivalOrder)
{
    // With this many names, a cost that grows with the square of the count would show up against
    // the CPU-time bound below.
    constexpr int kCount = 200000;
    struct Order
    {
        const char* label;
        std::function<int(int)> nth;
    };
    // In interleaved order the names alternate between the two ends (199999, 0, 199998, 1, ...).
    // Scattered order multiplies by 7919, which shares no factor with 200000, so i*7919 mod kCount
    // reaches every index exactly once.
    const Order orders[] = {
        {"ascending", [](int i) { return i; }},
        {"descending", [](int i) { return kCount - 1 - i; }},
        {"interleaved", [](int i) { return i % 2 ? i / 2 : kCount - 1 - i / 2; }},
        {"scattered", [](int i) { return static_cast<int>((static_cast<int64_t>(i) * 7919) % kCount); }},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.label);
        // %07d zero-pads each name to seven digits, so byte order equals numeric order. "p0199999"
        // plus its NUL fits in the 16 bytes.
        char name[16];
        UnitPtr unit = kFactory.CreateComposite();
        // Per-thread CPU time keeps other load out of the measurement. It covers the building and
        // the first enumeration, which brings the names into order.
        const auto start = Testing::ThreadCpuClock::now();
        for (int i = 0; i < kCount; ++i) {
            std::snprintf(name, sizeof name, "p%07d", order.nth(i));
            SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
        }
        const std::vector<std::string> names = Names(CompositeOf(*unit));
        const auto elapsed = Testing::ThreadCpuClock::now() - start;
        ASSERT_EQ(names.size(), static_cast<size_t>(kCount));
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        // No two neighbouring names are equal, so each of the kCount names appears exactly once.
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The two-second bound applies only to optimized builds without sanitizers.
        EXPECT_LT(elapsed, std::chrono::seconds(2));
#else
        (void)elapsed; // instrumented builds are too slow for a bound
#endif
    }
}

// Names that arrive out of order are found, replaced and removed by name before
// any enumeration, and an iterator sees them at their place in name order.
TEST(CompositeValue, OutOfOrderArrivalsAreLiveAtOnce)
{
    UnitPtr unit = kFactory.CreateComposite();
    Construction::CompositeValue& composite = CompositeOf(*unit);
    // Every name after "d" sorts before one already present.
    for (const char* name : {"d", "b", "c"})
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    SetProperty(kFactory, *unit, "b", kFactory.CreateDWord(7)); // replaces the waiting "b"
    // "c" is removed before any enumeration has taken place.
    composite.Remove("c");
    composite.Remove("x"); // missing: nothing changes

    bool called = false;
    auto reader = ProcessorOf<const View::Property>([&](const View::Property& property) {
        called = true;
        EXPECT_EQ(ReadValue<uint32_t>(property.GetValue()), 7u);
        // Answering true would stop the walk, but only the one named property is handed over
        // anyway.
        return true;
    });
    EXPECT_TRUE(static_cast<const View::CompositeValue&>(composite).ForEachNamed("b", reader));
    EXPECT_TRUE(called);
    // Names is the first full enumeration; only "b" and "d" are left.
    EXPECT_THAT(Names(composite), ::testing::ElementsAre("b", "d"));

    PropertyIterator<Construction::Property> iterator = composite.Enumerate();
    // The iterator moves to position 1, which holds "d" in b, d.
    iterator.Next();
    EXPECT_STREQ(iterator.Current().GetName().GetText(), "d");
    SetProperty(kFactory, *unit, "a", kFactory.CreateNil()); // sorts before the position
    EXPECT_STREQ(iterator.Current().GetName().GetText(), "b") << "later positions shift";
    // Position 1 now holds "b" in a, b, d, so two steps lead past the end.
    iterator.Next();
    iterator.Next();
    EXPECT_FALSE(iterator.IsValid());
}

// Names out of order near the end go in place, those far from it wait for a
// merge; both are found, replaced and removed alike, and end up in order.
TEST(CompositeValue, OutOfOrderNamesNearAndFarFromTheEnd)
{
    UnitPtr unit = kFactory.CreateComposite();
    Construction::CompositeValue& composite = CompositeOf(*unit);
    char name[16];
    std::vector<std::string> expected;
    // Builds p000, p002, ... p398 in ascending order: 200 names, each appended after the last.
    for (int i = 0; i < 400; i += 2) {
        std::snprintf(name, sizeof name, "p%03d", i);
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
        expected.push_back(name);
    }
    // Odd names arrive late. p397 and p395 sort just before the end; p001, p003 and p201 sort far
    // from it.
    for (const int i : {397, 1, 395, 3, 201}) {
        std::snprintf(name, sizeof name, "p%03d", i);
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
        expected.push_back(name);
    }
    // Replaces two late odd names and two early even ones. Each new value is the name's own number
    // as a DWord, so the readers below can tell that it was replaced.
    for (const int i : {397, 1, 398, 0}) {
        std::snprintf(name, sizeof name, "p%03d", i);
        SetProperty(kFactory, *unit, Name(std::string(name)), kFactory.CreateDWord(static_cast<unsigned>(i)));
    }
    // Removes one late name near the end and one far from it.
    composite.Remove("p395");
    composite.Remove("p003");
    std::erase(expected, "p395");
    std::erase(expected, "p003");
    std::sort(expected.begin(), expected.end());
    for (const int i : {397, 1, 398, 0}) {
        std::snprintf(name, sizeof name, "p%03d", i);
        SCOPED_TRACE(name);
        auto reader = ProcessorOf<const View::Property>([&](const View::Property& property) {
            EXPECT_EQ(ReadValue<uint32_t>(property.GetValue()), static_cast<uint32_t>(i));
            return true;
        });
        // Each replaced name must be found by name and must hold the number it was set to.
        EXPECT_TRUE(static_cast<const View::CompositeValue&>(composite).ForEachNamed(Name(std::string(name)), reader));
    }
    EXPECT_EQ(Names(composite), expected);
}

// The first readers of a freshly built unit may run at once: exactly one of
// them merges the late arrivals, and all see the same order.
TEST(CompositeValueThreads, FirstReadersOfAFreshUnitAgree)
{
    constexpr int kReaders = 4;
    // Twenty fresh units give the concurrent first reads several chances to collide.
    for (int round = 0; round < 20; ++round) {
        UnitPtr unit = kFactory.CreateComposite();
        // The names are single characters, arriving from '0'+50 ("b") down to "1". Every name
        // after the first therefore comes out of order, and each name also gets a trait.
        for (int i = 50; i > 0; --i) {
            const Name name(std::string(1, static_cast<char>('0' + i)));
            SetProperty(kFactory, *unit, name, kFactory.CreateNil());
            AddTrait(kFactory, *unit, name, kFactory.CreateSDWord(i));
        }
        const View::Unit& shared = *unit;
        const View::CompositeValue& composite = CompositeOf(*unit); // reads no property
        // Each reader waits at the latch until all four have arrived, so their first reads
        // overlap.
        std::latch start(kReaders);
        std::vector<std::vector<std::string>> seen(kReaders);
        std::vector<size_t> traits(kReaders);
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            // r is captured by value, so each thread writes only its own slot of seen and traits.
            readers.emplace_back([&, r] {
                start.arrive_and_wait();
                seen[r] = Names(composite);
                auto counter = ProcessorOf<const View::Trait>([&](const View::Trait&) {
                    ++traits[r];
                    return false;
                });
                // The trait set is read concurrently too, so its late arrivals are also settled by
                // whichever reader comes first.
                shared.traits().ForEach(counter);
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        // Every reader must see all 50 names in sorted order and count all 50 traits.
        for (int r = 0; r < kReaders; ++r) {
            EXPECT_EQ(seen[r].size(), 50u);
            EXPECT_TRUE(std::is_sorted(seen[r].begin(), seen[r].end()));
            EXPECT_EQ(traits[r], 50u);
        }
    }
}
