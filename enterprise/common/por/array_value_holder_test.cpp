// The in-memory array: bounds, copying and taking adders, removal and the
// enumerations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/test_support/every_kind.h"
#include "enterprise/common/por/unit_copier.h"
#include "enterprise/common/por/unit_equality.h"
#include "testing/error_matchers.h"

namespace {

using namespace Por;
using namespace PorTesting;
using namespace Testing;
using ::testing::AllOf;

// One in-memory factory makes every array and element in these tests; it is const and shared by
// all of them.
const Construction::InMemoryUnitFactory kFactory;

// The DWord values of the elements, in order.
std::vector<unsigned> Values(const View::ArrayValue& array)
{
    std::vector<unsigned> values;
    auto lister = ProcessorOf<const View::Unit>([&](const View::Unit& element) {
        // An element without a readable unsigned value is listed as 0xDEAD, so it shows up as a
        // mismatch instead of being skipped.
        values.push_back(ReadValue<unsigned int>(element).value_or(0xDEAD));
        // Answering false keeps ForEach going; the last test shows a true answer stops it.
        return false;
    });
    array.ForEach(lister);
    return values;
}

// CreateDWord yields a temporary, so PushBack here is the taking adder; {1, 2} gives an array
// whose elements read back as 1 then 2.
UnitPtr MakeArray(std::vector<unsigned> values)
{
    UnitPtr unit = kFactory.CreateArray();
    for (unsigned value : values)
        ArrayOf(*unit).PushBack(kFactory.CreateDWord(value));
    return unit;
}

::testing::Matcher<const Common::Error&> IsOutOfRange()
{
    // Pins the error's code, text, raise site and line tag, so an out-of-range error raised from
    // anywhere else fails the match.
    return AllOf(ErrorIs(0xFA000F), HasText(u"POR: Out of range."),
                 RaisedAt("enterprise/common/por/array_value_holder", "CheckOutOfRange", 53),
                 HasLineTag(0x1D3B96EA4085BF2Cull));
}

// Operations with an index outside the array raise 0xFA000F and change nothing.
TEST(ArrayValue, IndexesOutsideTheArrayRaiseOutOfRange)
{
    struct Case
    {
        const char* what;
        std::vector<unsigned> start;
        std::function<void(Construction::ArrayValue&)> run;
    };
    auto ignore = ProcessorOf<const View::Unit>([](const View::Unit&) { return false; });
    // Insert at size + 1 is out of range for both adder forms, while At and Erase already fail at
    // the size itself; Insert at the size is allowed, as the next test shows.
    const Case cases[] = {
        {"At 0 of empty",
         {},
         [&](Construction::ArrayValue& a) { static_cast<const View::ArrayValue&>(a).At(0, ignore); }},
        {"Erase 0 of empty", {}, [](Construction::ArrayValue& a) { a.Erase(0); }},
        {"At size",
         {1, 2},
         [&](Construction::ArrayValue& a) { static_cast<const View::ArrayValue&>(a).At(2, ignore); }},
        {"Insert taking at size + 1",
         {1, 2},
         [](Construction::ArrayValue& a) { a.Insert(3, kFactory.CreateDWord(9)); }},
        {"Insert copying at size + 1",
         {1, 2},
         [](Construction::ArrayValue& a) {
             // Passing an lvalue UnitPtr selects the copying Insert instead of the taking one.
             UnitPtr unit = kFactory.CreateDWord(9);
             a.Insert(3, unit);
         }},
        {"Erase at size", {1}, [](Construction::ArrayValue& a) { a.Erase(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh array built from its own start values.
        UnitPtr unit = MakeArray(c.start);
        try {
            c.run(ArrayOf(*unit));
            // Reached only when the operation returned instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const ModuleError& error) {
            EXPECT_THAT(error, IsOutOfRange());
        }
        // Comparing with the start values checks that the bound is tested before anything is
        // copied or changed.
        EXPECT_EQ(Values(ArrayOf(*unit)), c.start);
    }
}

TEST(ArrayValue, InsertAtTheSizeAppendsAndInsideShifts)
{
    UnitPtr unit = MakeArray({1, 2});
    // Index 2 equals the size of {1, 2}, so this appends: {1, 2, 3}; inserting at 0 next shifts
    // everything to {0, 1, 2, 3}.
    ArrayOf(*unit).Insert(2, kFactory.CreateDWord(3));
    UnitPtr copied = kFactory.CreateDWord(0);
    ArrayOf(*unit).Insert(0, copied);
    EXPECT_EQ(Values(ArrayOf(*unit)), (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_NE(copied, nullptr) << "the copying Insert leaves the caller's unit";
}

TEST(ArrayValue, EraseAndPopsRemoveElements)
{
    UnitPtr unit = MakeArray({0, 1, 2});
    // Erase(1) of {0, 1, 2} removes the middle element, leaving {0, 2}.
    ArrayOf(*unit).Erase(1);
    EXPECT_EQ(Values(ArrayOf(*unit)), (std::vector<unsigned>{0, 2}));
    ArrayOf(*unit).PopFront();
    EXPECT_EQ(Values(ArrayOf(*unit)), (std::vector<unsigned>{2}));
    ArrayOf(*unit).PopBack();
    EXPECT_TRUE(ArrayOf(*unit).IsEmpty());
    // Both pops on an empty array must neither throw nor change the size.
    ArrayOf(*unit).PopBack(); // nothing to pop: no error
    ArrayOf(*unit).PopFront();
    EXPECT_EQ(ArrayOf(*unit).GetSize(), 0u);
    UnitPtr full = MakeArray({4, 5});
    ArrayOf(*full).Clear();
    EXPECT_TRUE(ArrayOf(*full).IsEmpty());
}

// The elements' room is a pool node up to 16 of them and a heap block
// beyond: growing and shrinking across that bound keeps every element in
// its place.
TEST(ArrayValue, ElementsKeepTheirPlacesAsTheRoomGrowsPastAPoolNode)
{
    UnitPtr unit = kFactory.CreateArray();
    std::vector<unsigned> model;
    for (unsigned i = 0; i < 40; ++i) {
        // Every third value goes to the front: i = 0 gives {0}, then 1 and 2 append, then i = 3
        // gives {3, 0, 1, 2}; the model vector mirrors each step.
        if (i % 3 == 0) {
            ArrayOf(*unit).PushFront(kFactory.CreateDWord(i));
            model.insert(model.begin(), i);
        } else {
            ArrayOf(*unit).PushBack(kFactory.CreateDWord(i));
            model.push_back(i);
        }
        ASSERT_EQ(Values(ArrayOf(*unit)), model) << "after " << i + 1 << " elements";
    }
    while (!model.empty()) {
        // Always erasing the middle, e.g. index 20 of 40, moves elements on both sides as the room
        // shrinks back below 16.
        const size_t index = model.size() / 2;
        ArrayOf(*unit).Erase(index);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
        ASSERT_EQ(Values(ArrayOf(*unit)), model);
    }
    // The room left behind takes new elements again.
    for (unsigned i = 0; i < 20; ++i)
        ArrayOf(*unit).PushBack(kFactory.CreateDWord(i));
    EXPECT_EQ(ArrayOf(*unit).GetSize(), 20u);
    EXPECT_EQ(Values(ArrayOf(*unit)).back(), 19u);
}

TEST(ArrayValue, CopyingPushBackStoresAnIndependentCopyWithItsTraits)
{
    UnitPtr unit = kFactory.CreateArray();
    UnitPtr element = kFactory.CreateDWord(5);
    AddTrait(kFactory, *element, "T", kFactory.CreateString(u"v"));
    UnitPtr pattern = Util::CopyUnit(*element, kFactory);
    // Through the Modification interface with an lvalue, both adders store copies and leave
    // `element` in the caller's hands.
    static_cast<Modification::ArrayValue&>(ArrayOf(*unit)).PushBack(element);
    static_cast<Modification::ArrayValue&>(ArrayOf(*unit)).PushFront(element);
    ASSERT_NE(element, nullptr);
    // This trait is added after both copies were made, so it must not appear in either stored
    // element.
    AddTrait(kFactory, *element, "Later", kFactory.CreateNil());
    auto check = ProcessorOf<const View::Unit>([&](const View::Unit& stored) {
        // A stored element at the caller's address would mean the unit was shared instead of
        // copied.
        EXPECT_NE(&stored, element.get());
        EXPECT_TRUE(Util::UnitsEqual(stored, *pattern)) << "the later trait does not show";
        return false;
    });
    ArrayOf(*unit).ForEach(static_cast<ItemProcessor<const View::Unit>&>(check));
    EXPECT_EQ(ArrayOf(*unit).GetSize(), 2u);
}

TEST(ArrayValue, TakingPushBackStoresTheVeryUnit)
{
    UnitPtr unit = kFactory.CreateArray();
    UnitPtr element = kFactory.CreateDWord(5);
    Construction::Unit* const address = element.get();
    // std::move selects the taking PushBack, which empties the caller's pointer.
    ArrayOf(*unit).PushBack(std::move(element));
    EXPECT_EQ(element, nullptr);
    Construction::Unit* stored = nullptr;
    // The comma expression records the address and answers true, which stops after the one
    // element.
    auto finder = ProcessorOf<Construction::Unit>([&](Construction::Unit& found) { return stored = &found, true; });
    ArrayOf(*unit).At(0, finder);
    // An equal address shows the unit was stored itself, with no copy made.
    EXPECT_EQ(stored, address);
}

TEST(ArrayValue, NullUnitsAreRefused)
{
    UnitPtr unit = MakeArray({1});
    // The first three adders get temporaries and so run the taking overloads; the last gets an
    // lvalue and runs the copying PushBack.
    const std::function<void()> adders[] = {
        [&] { ArrayOf(*unit).PushBack(UnitPtr()); },
        [&] { ArrayOf(*unit).PushFront(UnitPtr()); },
        [&] { ArrayOf(*unit).Insert(0, UnitPtr()); },
        [&] {
            UnitPtr none;
            ArrayOf(*unit).PushBack(none);
        },
    };
    for (const auto& add : adders) {
        try {
            add();
            ADD_FAILURE() << "no exception";
        } catch (const ModuleError& error) {
            EXPECT_THAT(error, AllOf(ErrorIs(0xFA000B), HasText(u"POR: Null units are forbidden.")));
        }
    }
    // After each refusal the array still holds only its original element.
    EXPECT_EQ(Values(ArrayOf(*unit)), std::vector<unsigned>{1});
}

TEST(ArrayValue, FrontAndBackHandTheEndsAndNothingWhenEmpty)
{
    std::vector<unsigned> seen;
    auto recorder = ProcessorOf<const View::Unit>([&](const View::Unit& element) {
        seen.push_back(*ReadValue<unsigned int>(element));
        return false;
    });
    UnitPtr empty = kFactory.CreateArray();
    const View::ArrayValue& emptyArray = ArrayOf(*empty);
    // The recorder dereferences the read value, so these pass only because an empty array calls
    // the processor not at all.
    emptyArray.Front(recorder);
    emptyArray.Back(recorder);
    EXPECT_TRUE(seen.empty());
    UnitPtr unit = MakeArray({7, 8, 9});
    const View::ArrayValue& array = ArrayOf(*unit);
    array.Front(recorder);
    array.Back(recorder);
    // Front hands the first element and Back the last: 7 and 9 of {7, 8, 9}.
    EXPECT_EQ(seen, (std::vector<unsigned>{7, 9}));
}

TEST(ArrayValue, ForEachStopsAtTheFirstTrueAnswer)
{
    UnitPtr unit = MakeArray({1, 2, 3});
    int calls = 0;
    auto first = ProcessorOf<Modification::Unit>([&](Modification::Unit&) { return ++calls, true; });
    static_cast<Modification::ArrayValue&>(ArrayOf(*unit)).ForEach(first);
    // The processor answered true on the first element, so only one of the three was handed to it.
    EXPECT_EQ(calls, 1);
}

} // namespace
