// The in-memory trait set: name order, one trait per (name, equal value), no
// distinct trait ever dropped, removal by name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/every_kind.h"
#include "enterprise/common/por/unit_copier.h"
#include "enterprise/common/por/unit_equality.h"
#include "enterprise/common/por/value_type_index.h"
#include "testing/thread_cpu_clock.h"

namespace {

using namespace Por;
using namespace PorTesting;

const Construction::InMemoryUnitFactory kFactory;

// "name=kind" of every trait, in the set's order.
std::vector<std::string> Listing(const View::Unit& unit)
{
    // Lists through ForEach, so the order checked is the set's key order after any pending merge.
    std::vector<std::string> listing;
    auto lister = ProcessorOf<const View::Trait>([&](const View::Trait& trait) {
        listing.push_back(std::string(trait.GetName().GetText()) + "=" +
                          std::to_string(Util::GetValueTypeIndex(trait.GetValue())));
        return false;
    });
    unit.traits().ForEach(lister);
    return listing;
}

std::vector<const View::Unit*> ValuesNamed(const View::Unit& unit, const Name& name)
{
    std::vector<const View::Unit*> values;
    auto collector = ProcessorOf<const View::Trait>([&](const View::Trait& trait) {
        values.push_back(&trait.GetValue());
        return false;
    });
    unit.traits().ForEachNamed(name, collector);
    return values;
}

TEST(TraitSet, EnumeratesByNameInByteOrder)
{
    UnitPtr unit = kFactory.CreateNil();
    for (const char* name : {"b", "a", "c", "B", ""})
        AddTrait(kFactory, *unit, Name(std::string(name)), kFactory.CreateNil());
    // Expected order is strcmp byte order: the empty name sorts first, and uppercase B (0x42)
    // sorts before lowercase a (0x61).
    EXPECT_THAT(Listing(*unit), ::testing::ElementsAre("=0", "B=0", "a=0", "b=0", "c=0"));
}

TEST(TraitSet, AnEqualTraitIsKeptOnce)
{
    UnitPtr unit = kFactory.CreateNil();
    AddTrait(kFactory, *unit, "A", kFactory.CreateNil());
    // The second Nil under the same name equals the first, so it is taken over and deleted,
    // leaving one entry.
    AddTrait(kFactory, *unit, "A", kFactory.CreateNil());
    EXPECT_THAT(Listing(*unit), ::testing::ElementsAre("A=0"));

    // Equal values with different traits of their own are distinct.
    UnitPtr marked = kFactory.CreateNil();
    AddTrait(kFactory, *marked, "Mark", kFactory.CreateNil());
    // The marked Nil carries a trait of its own, so UnitsEqual, which compares value traits too,
    // keeps it apart from the plain Nil under A.
    AddTrait(kFactory, *unit, "A", std::move(marked));
    EXPECT_EQ(ValuesNamed(*unit, "A").size(), 2u);
}

TEST(TraitSet, AddTakesADuplicateOverAndDeletesIt)
{
    UnitPtr unit = kFactory.CreateNil();
    AddTrait(kFactory, *unit, "A", kFactory.CreateDWord(1));
    std::unique_ptr<View::Trait> duplicate = kFactory.CreateTrait("A", kFactory.CreateDWord(1));
    unit->traits().Add(std::move(duplicate));
    // Add takes the pointer by rvalue reference and resets it on a duplicate, so the caller's
    // pointer is null afterwards even though it was passed with std::move.
    EXPECT_EQ(duplicate, nullptr);
    EXPECT_EQ(ValuesNamed(*unit, "A").size(), 1u);
}

// Traits of one name enumerate in the unit order of their values, whatever
// the order in which they were added.
TEST(TraitSet, ValuesOfOneNameFollowTheUnitOrder)
{
    struct Case
    {
        const char* what;
        std::vector<int> kindsAdded;
        std::vector<int> kindsListed;
    };
    // Kind indexes follow the case names. In the first case, Boolean goes straight into the
    // vector; Nil sorts before it, so it waits and is merged ahead at the read.
    const Case cases[] = {
        {"Boolean then Nil", {1, 0}, {0, 1}},
        {"Nil then Boolean", {0, 1}, {0, 1}},
        {"String, DWord, Nil", {13, 6, 0}, {0, 6, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitPtr unit = kFactory.CreateNil();
        for (int kind : c.kindsAdded)
            AddTrait(kFactory, *unit, "A", MakeUnitOfKind(kFactory, kind));
        std::vector<int> listed;
        for (const View::Unit* value : ValuesNamed(*unit, "A"))
            listed.push_back(Util::GetValueTypeIndex(*value));
        EXPECT_EQ(listed, c.kindsListed);
    }

    // Trace: 2 starts the vector and 3 sorts last, so it is appended. 1 would sort first, so it
    // waits, and the read merges it in front, giving 1, 2, 3.
    UnitPtr numbers = kFactory.CreateNil();
    for (unsigned value : {2u, 3u, 1u})
        AddTrait(kFactory, *numbers, "N", kFactory.CreateDWord(value));
    std::vector<unsigned> listed;
    for (const View::Unit* value : ValuesNamed(*numbers, "N"))
        listed.push_back(*ReadValue<unsigned int>(*value));
    EXPECT_THAT(listed, ::testing::ElementsAre(1u, 2u, 3u));
}

// Values that the unit order cannot tell apart are still distinct traits.
TEST(TraitSet, KeepsValuesTheUnitOrderCannotSeparate)
{
    UnitPtr unit = kFactory.CreateNil();
    AddTrait(kFactory, *unit, "A", kFactory.CreateDouble(1.0));
    // 1.0 and NaN are not equal, so both stay; only a UnitsEqual match drops a trait, whatever the
    // order makes of them.
    AddTrait(kFactory, *unit, "A", kFactory.CreateDouble(std::nan("")));
    EXPECT_EQ(ValuesNamed(*unit, "A").size(), 2u);

    // {c} < {b,c} < {b,d} < {c} under the one-sided-name rule.
    UnitPtr cyclic = kFactory.CreateNil();
    // None of the three composites equals another, so all three must survive even though their
    // keys have no consistent ranking.
    for (std::vector<const char*> names : {std::vector<const char*>{"c"}, {"b", "c"}, {"b", "d"}}) {
        UnitPtr composite = kFactory.CreateComposite();
        for (const char* name : names)
            SetProperty(kFactory, *composite, Name(std::string(name)), kFactory.CreateNil());
        AddTrait(kFactory, *cyclic, "C", std::move(composite));
    }
    EXPECT_EQ(ValuesNamed(*cyclic, "C").size(), 3u);

    // {"": 1, x: 1} and {x: 1} order as equal but are different values.
    UnitPtr emptyName = kFactory.CreateNil();
    // Both composites carry x: 1, and only the empty-named property tells them apart, so the set
    // must keep both.
    for (bool withEmpty : {true, false}) {
        UnitPtr composite = kFactory.CreateComposite();
        if (withEmpty)
            SetProperty(kFactory, *composite, Name(std::string()), kFactory.CreateDWord(1));
        SetProperty(kFactory, *composite, "x", kFactory.CreateDWord(1));
        AddTrait(kFactory, *emptyName, "E", std::move(composite));
    }
    EXPECT_EQ(ValuesNamed(*emptyName, "E").size(), 2u);
}

TEST(TraitSet, RemoveDeletesEveryTraitOfTheName)
{
    UnitPtr unit = kFactory.CreateNil();
    // Before any Add there is no store: Sorted returns null, and Remove reports 0 without
    // allocating.
    EXPECT_EQ(unit->traits().Remove("A"), 0u);
    for (unsigned value : {1u, 2u, 3u})
        AddTrait(kFactory, *unit, "A", kFactory.CreateDWord(value));
    AddTrait(kFactory, *unit, "B", kFactory.CreateNil());
    AddTrait(kFactory, *unit, "0", kFactory.CreateNil());
    // All three A traits form one run and go at once; the second call finds no run.
    EXPECT_EQ(unit->traits().Remove("A"), 3u);
    EXPECT_EQ(unit->traits().Remove("A"), 0u);
    EXPECT_THAT(Listing(*unit), ::testing::ElementsAre("0=0", "B=0"));
}

TEST(TraitSet, EnumerationsStopWhenTheProcessorAnswersTrue)
{
    UnitPtr unit = kFactory.CreateNil();
    for (unsigned value : {1u, 2u, 3u})
        AddTrait(kFactory, *unit, "A", kFactory.CreateDWord(value));
    AddTrait(kFactory, *unit, "B", kFactory.CreateNil());
    int calls = 0;
    // The comma operator counts the call and then answers true, so each enumeration stops after
    // its first trait.
    auto first = ProcessorOf<const View::Trait>([&](const View::Trait&) { return ++calls, true; });
    unit->traits().ForEach(first);
    unit->traits().ForEachNamed("A", first);
    // One call comes from ForEach and one from ForEachNamed("A"); a missing name gives an empty
    // range and no call.
    EXPECT_EQ(calls, 2);
    unit->traits().ForEachNamed("missing", first);
    EXPECT_EQ(calls, 2);
}

// A random corpus of traits (small names, values that include NaN, nested
// composites with one-sided names, traits on values): the set holds exactly
// one trait per distinct (name, value) and loses none.
TEST(TraitSet, KeepsEveryDistinctTraitOfARandomCorpus)
{
    std::mt19937 random(1234);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::function<UnitPtr(int)> makeValue = [&](int depth) -> UnitPtr {
        UnitPtr value;
        // At depth 0 the composite case is left out, so a value built at depth 2 nests composites
        // at most two levels deep.
        switch (pick(depth > 0 ? 5 : 4)) {
        case 0:
            value = kFactory.CreateNil();
            break;
        case 1:
            value = kFactory.CreateDWord(static_cast<unsigned>(pick(3)));
            break;
        case 2: // a NaN only at the top, where the check below can tell it
            // pick(2) * 1.0 gives 0.0 or 1.0. NaN appears only in a top-level value, in a third of
            // the times the double case is drawn there.
            value = kFactory.CreateDouble(depth == 2 && pick(3) == 0 ? std::nan("") : pick(2) * 1.0);
            break;
        case 3:
            value = kFactory.CreateSDWord(pick(2));
            break;
        default:
            value = kFactory.CreateComposite();
            for (const char* name : {"", "b", "c", "d"}) {
                if (pick(2))
                    SetProperty(kFactory, *value, Name(std::string(name)), makeValue(depth - 1));
            }
        }
        if (pick(4) == 0)
            AddTrait(kFactory, *value, "T", makeValue(0));
        return value;
    };
    for (int round = 0; round < 50; ++round) {
        UnitPtr unit = kFactory.CreateNil();
        std::vector<std::pair<std::string, UnitPtr>> added;
        for (int i = 0; i < 12; ++i) {
            // Only the names A and B are used across twelve traits, so repeated (name, value)
            // pairs and equal keys are common.
            const std::string name(1, static_cast<char>('A' + pick(2)));
            UnitPtr value = makeValue(2);
            // The set owns the copy, and the original stays in added for the equality checks
            // below.
            AddTrait(kFactory, *unit, Name(name), Util::CopyUnit(*value, kFactory));
            added.emplace_back(name, std::move(value));
        }
        size_t distinct = 0;
        for (size_t i = 0; i < added.size(); ++i) {
            bool seenBefore = false;
            // distinct counts each (name, value) pair once, at its first occurrence, using the
            // same UnitsEqual that Add applies to waiting traits.
            for (size_t j = 0; j < i && !seenBefore; ++j)
                seenBefore = added[j].first == added[i].first && Util::UnitsEqual(*added[j].second, *added[i].second);
            distinct += seenBefore ? 0 : 1;
            bool found = false;
            for (const View::Unit* value : ValuesNamed(*unit, Name(added[i].first)))
                found = found || Util::UnitsEqual(*value, *added[i].second);
            // A top-level NaN is exempt from the lookup, because finding it relies on equality;
            // value_or(0) makes any non-double value fail the exemption.
            EXPECT_TRUE(found || std::isnan(ReadValue<double>(*added[i].second).value_or(0)))
                << "round " << round << " trait " << i;
        }
        // Equal counts show that no duplicate was kept; together with every trait being found
        // above, they show that none was dropped.
        EXPECT_EQ(Listing(*unit).size(), distinct) << "round " << round;
    }
}

} // namespace

// A large trait set builds in n log n whatever order its traits arrive in.
TEST(TraitSet, BuildsLargeSetsInAnyArrivalOrder)
{
    // In both orders nearly every Add lands in the waiting multiset. Ascending, even 2 already
    // sorts before odd 1; descending, every trait after the first sorts before it.
    constexpr int kCount = 200000;
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        UnitPtr unit = kFactory.CreateNil();
        const auto start = Testing::ThreadCpuClock::now();
        for (int i = 0; i < kCount; ++i) {
            const int n = descending ? kCount - 1 - i : i;
            // Two names, many values each: both the name and the value order count.
            AddTrait(kFactory, *unit, Name(n % 2 ? "odd" : "even"), kFactory.CreateSDWord(n));
        }
        // Odd 1 sits in the vector when ascending and in the multiset when descending, so each
        // order exercises one of the two duplicate checks.
        AddTrait(kFactory, *unit, "odd", kFactory.CreateSDWord(1)); // present already
        const std::vector<std::string> listing = Listing(*unit);
        const auto elapsed = Testing::ThreadCpuClock::now() - start;
        ASSERT_EQ(listing.size(), static_cast<size_t>(kCount));
        std::vector<int> odd;
        auto collector = ProcessorOf<const View::Trait>([&](const View::Trait& trait) {
            odd.push_back(ReadValue<int32_t>(trait.GetValue()).value_or(-1));
            return false;
        });
        unit->traits().ForEachNamed("odd", collector);
        ASSERT_EQ(odd.size(), static_cast<size_t>(kCount / 2));
        // Within the name, the SDWord values of odd must come out ascending after the merge.
        EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
        EXPECT_EQ(listing.front().substr(0, 5), "even=");
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The time bound covers the adds and the merging read, and it is only checked in
        // optimized, uninstrumented builds.
        EXPECT_LT(elapsed, std::chrono::seconds(2));
#else
        (void)elapsed; // instrumented builds are too slow for a bound
#endif
    }
}
