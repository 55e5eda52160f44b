// The unit accumulator, driven by event scripts (test_support/event_script.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/test_support/event_script.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/typed_access.h"
#include "enterprise/common/por/unit_accumulator.h"
#include "enterprise/common/por/unit_equality.h"
#include "testing/error_matchers.h"

namespace {

using namespace Testing;
using Por::Util::UnitAccumulator;
using PorTesting::UnitPtr;

// Each test builds its units with one in-memory factory and compares results with UnitsEqual, so
// equal content passes even where units are distinct objects.
class Accumulator : public ::testing::Test
{
protected:
    // One script run against a new accumulator; errorCode takes precedence over expected: a
    // non-zero code means the script must raise it, and otherwise a null expected means TakeUnit
    // must give null.
    struct Case
    {
        const char* what;
        UnitPtr start; // continued unit; null for an empty accumulator
        // Picks the constructor: true hands start to the continuing constructor even when start is
        // null (as in "a null unit"), false uses the empty constructor and leaves start unused.
        bool continuing;
        const char* script;
        UnitPtr expected;       // null: TakeUnit gives null
        unsigned errorCode = 0; // non-zero: the script raises it
    };

    // Runs every case on its own accumulator, so no frame or result carries over from one case to
    // the next.
    void Check(Case* cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            Case& c = cases[i];
            // std::optional lets either constructor build the accumulator in place, with no copy
            // or move of UnitAccumulator needed.
            std::optional<UnitAccumulator> accumulator;
            if (c.continuing)
                accumulator.emplace(std::move(c.start), *factory);
            else
                accumulator.emplace(*factory);
            // After an error the accumulator is only destroyed, which the header names as the one
            // use left; the case ends there.
            try {
                PorTesting::RunScript(*accumulator, c.script);
            } catch (const Common::Error& error) {
                // A case with errorCode 0 that raises fails here, since ErrorIs(0) matches no
                // raised error.
                EXPECT_THAT(error, ErrorIs(c.errorCode)) << c.what;
                continue;
            }
            // Reached with a non-zero errorCode only when the expected error was never raised.
            EXPECT_EQ(c.errorCode, 0u) << c.what << ": no error";
            UnitPtr result = accumulator->TakeUnit();
            if (!c.expected) {
                EXPECT_EQ(result, nullptr) << c.what;
                continue;
            }
            // ASSERT ends the whole test on a null result, so UnitsEqual never dereferences null,
            // but the later cases are then skipped too.
            ASSERT_NE(result, nullptr) << c.what;
            EXPECT_TRUE(Por::Util::UnitsEqual(*result, *c.expected)) << c.what;
            // TakeUnit moves m_result out, so a second call finds it empty; the reopened root
            // holds no result until its own End.
            EXPECT_EQ(accumulator->TakeUnit(), nullptr) << c.what << ": taken once";
        }
    }

    // Declared before m, and members are initialized in declaration order, so m is built from a
    // factory that already exists.
    std::unique_ptr<Por::Construction::UnitFactory> factory = Por::Construction::CreateInMemoryUnitFactory();
    PorTesting::Make m{*factory};
};

TEST_F(Accumulator, BuildsNewUnits)
{
    // "root still open" never closes the root, so m_result stays null; "two roots in a row" gives
    // Byte 2 because the second root's End replaces the first result; "a second root value is
    // ignored" hits the finished FRAME_ROOT case in OnValue.
    Case cases[] = {
        {"composite", nullptr, false, "C Pa B5 E E", m.Composite(m.Prop("a", m.Byte(5)))},
        {"root still open", nullptr, false, "C Pa B5 E", nullptr},
        {"a second root value is ignored", nullptr, false, "B1 B2 E", m.Byte(1)},
        {"array elements each end", nullptr, false, "A B1 E B2 E E", m.Array(m.Byte(1), m.Byte(2))},
        {"an element in a non-array is dropped", nullptr, false, "C Pa B1 B2 E E E",
         m.Composite(m.Prop("a", m.Byte(1)))},
        {"a Nil root is replaced", nullptr, false, "N B3 E", m.Byte(3)},
        {"a property without value", nullptr, false, "C Pp E", nullptr, 0xFA000B},
        {"a property seen again is assigned", nullptr, false, "C Pa B1 E Pa B2 E E",
         m.Composite(m.Prop("a", m.Byte(2)))},
        {"assigning another kind", nullptr, false, "C Pa B1 E Pa Sx E E", nullptr, 0xFA0011},
        // A name seen again is found among the properties of a new unit
        // whatever came between, at any level.
        {"a property seen again after others is assigned", nullptr, false, "C Pa B1 E Pb B2 E Pa B3 E E",
         m.Composite(m.Prop("a", m.Byte(3)), m.Prop("b", m.Byte(2)))},
        {"assigning another kind after others", nullptr, false, "C Pab B1 E Pb B2 E Pc B3 E Pab Sx E E", nullptr,
         0xFA0011},
        {"assigning another kind in an element", nullptr, false, "A C Pa B1 E Pa Sx E E E", nullptr, 0xFA0011},
        {"assigning another kind in a property's unit", nullptr, false, "C Po C Pa B1 E Pb B2 E Pa Sx E E E E", nullptr,
         0xFA0011},
        {"assigning another kind in a trait's unit", nullptr, false, "N Tt C Pa B1 E Pa Sx E E E", nullptr, 0xFA0011},
        {"two roots in a row", nullptr, false, "B1 E B2 E", m.Byte(2)},
        {"an empty root ends", nullptr, false, "B1 E E", nullptr},
        {"traits at every level", nullptr, false, "C Pa W1 Tx N E E Tt b1 E E",
         m.With(m.Composite(m.Prop("a", m.With(m.Word(1), "x", m.Nil()))), "t", m.Boolean(true))},
        {"nested arrays", nullptr, false, "A A B1 E E A E E", m.Array(m.Array(m.Byte(1)), m.Array())},
        {"a Nil property is replaced by an array", nullptr, false, "C Pa N E Pa A B1 E E E",
         m.Composite(m.Prop("a", m.Array(m.Byte(1))))},
        // Each frame takes the name it is opened with, whatever name a frame
        // at its depth held before.
        {"names of any length at one depth", nullptr, false,
         "C Pa-name-longer-than-any-short-string-buffer C Pb B1 E E Pc B2 E Tanother-long-trait-name-for-the-frame N E "
         "Td N E E",
         m.With(m.With(m.Composite(
                           m.Prop("a-name-longer-than-any-short-string-buffer", m.Composite(m.Prop("b", m.Byte(1)))),
                           m.Prop("c", m.Byte(2))),
                       "another-long-trait-name-for-the-frame", m.Nil()),
                "d", m.Nil())},
    };
    Check(cases, std::size(cases));
}

TEST_F(Accumulator, ATakenStringKeepsItsUnitsWhereTheyLie)
{
    // Long enough to lie in a block of its own: the unit holds that block.
    std::u16string text(1000, u'x');
    // 1000 units exceed any short-string buffer, so the text lies in its own heap block whose
    // address can be compared after the take.
    const char16_t* units = text.data();
    UnitAccumulator accumulator(*factory);
    accumulator.TakeString(text);
    accumulator.End();
    const UnitPtr result = accumulator.TakeUnit();
    ASSERT_NE(result, nullptr);
    const std::u16string& held = Por::Util::GetUnitValue<std::u16string>(*result);
    EXPECT_EQ(held, std::u16string(1000, u'x'));
    // Holds only because m_inMemory is set for this factory, so TakeString moves the text into the
    // unit instead of copying it.
    EXPECT_EQ(held.data(), units);

    // Onto an existing String property the text is assigned, as String does.
    std::u16string again(1000, u'y');
    // Here the property exists, so the value event reaches AssignValue: a new unit is made from
    // the text and assigned, and only content, not the block, is checked.
    UnitAccumulator continuing(m.Composite(m.Prop("a", m.String(u"old"))), *factory);
    continuing.Composite();
    continuing.Property(Por::Name("a"));
    continuing.TakeString(again);
    // The first End closes the existing property frame, which owns nothing; the second closes the
    // root and stores the result.
    continuing.End();
    continuing.End();
    const UnitPtr continued = continuing.TakeUnit();
    ASSERT_NE(continued, nullptr);
    EXPECT_TRUE(Por::Util::UnitsEqual(*continued, *m.Composite(m.Prop("a", m.String(std::u16string(1000, u'y'))))));
}

TEST_F(Accumulator, ContinuesExistingUnits)
{
    // "an array root by position" starts with count 2: Byte 5 and 6 are assigned to the existing
    // elements, and Byte 7, past next == count, is appended as a new element; "the root value is
    // kept" ignores Byte 1 because the continued Byte root is finished and no Array.
    Case cases[] = {
        {"merge of a composite",
         m.Composite(m.Prop("a", m.Byte(1)), m.Prop("b", m.Nil()),
                     m.Prop("c", m.Array(m.Byte(1), m.Byte(2), m.Byte(3)))),
         true, "C Pa B9 E Pb Ss E Pc A B7 E E Pd W4 E E",
         m.Composite(m.Prop("a", m.Byte(9)), m.Prop("b", m.String(u"s")),
                     m.Prop("c", m.Array(m.Byte(7), m.Byte(2), m.Byte(3))), m.Prop("d", m.Word(4)))},
        {"another kind onto a property", m.Composite(m.Prop("a", m.Byte(1))), true, "C Pa Sx E E", nullptr, 0xFA0011},
        {"an array root by position", m.Array(m.Byte(1), m.Byte(2)), true, "A B5 E B6 E B7 E E",
         m.Array(m.Byte(5), m.Byte(6), m.Byte(7))},
        {"an existing Nil element is assigned", m.Array(m.Nil()), true, "A B1 E E", nullptr, 0xFA0011},
        {"array events onto a string property", m.Composite(m.Prop("a", m.String(u"x"))), true, "C Pa A B1 E E E",
         m.Composite(m.Prop("a", m.String(u"x")))},
        {"array events onto a Nil property", m.Composite(m.Prop("a", m.Nil())), true, "C Pa A B1 E E E",
         m.Composite(m.Prop("a", m.Array(m.Byte(1))))},
        {"a null unit", nullptr, true, "B4 E", m.Byte(4)},
        {"the root value is kept", m.Byte(2), true, "B1 E", m.Byte(2)},
        {"traits are added to an ignored value", m.With(m.Composite(m.Prop("a", m.Word(1))), "t", m.Word(1)), true,
         "C Pa W1 Tx N E E Tt W1 E Tt W2 E E",
         m.With(m.With(m.Composite(m.Prop("a", m.With(m.Word(1), "x", m.Nil()))), "t", m.Word(1)), "t", m.Word(2))},
    };
    Check(cases, std::size(cases));
}

TEST_F(Accumulator, UnsoundSequencesRaiseInsteadOfCrashing)
{
    // "ends beyond the root" works because each End on a root frame stores its null unit as the
    // result and reopens an empty root, so the final Byte 1 root still builds.
    Case cases[] = {
        {"a property before any value", nullptr, false, "Pa B1 E E", nullptr, 0xFA000A},
        {"a property on a scalar", nullptr, false, "B1 Pa", nullptr, 0xFA000A},
        {"a root trait before any value", nullptr, false, "Tt N E", nullptr, 0xFA000B},
        {"a second value on a Nil trait replaces it", nullptr, false, "B1 Tt N W5 E E",
         m.With(m.Byte(1), "t", m.Word(5))},
        {"a second value on a Nil element replaces it", nullptr, false, "A N B2 E E", m.Array(m.Byte(2))},
        {"a second value on an existing Nil element", m.Array(m.Nil()), true, "A N B2 E E", nullptr, 0xFA0011},
        {"an array onto a continued composite root", m.Composite(m.Prop("a", m.Byte(1))), true, "A B1 E E", nullptr,
         0xFA0011},
        {"a composite onto a continued array root", m.Array(m.Byte(1)), true, "C Pa B1 E E", nullptr, 0xFA0011},
        {"ends beyond the root", nullptr, false, "E E E B1 E", m.Byte(1)},
    };
    Check(cases, std::size(cases));
}

TEST_F(Accumulator, ThePropertyErrorNamesTheExpectedKind)
{
    // A fresh root frame has no unit, so OpenProperty raises before CompositeOf is ever called.
    UnitAccumulator accumulator(*factory);
    try {
        accumulator.Property("a");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_THAT(error,
                    HasText(u"POR: There is a mismatch in object internal structure. Expected object type is "
                            u"'composite', actual object type is '17'."));
    }
}

// No End runs, so the destructor meets open frames of several kinds and deletes only units of
// owning kinds; existing property, array and element frames point into target, which only its root
// frame owns.
TEST_F(Accumulator, DestructionReleasesOnlyOwnedUnits)
{
    // Open frames of every kind; LSan reports a leak, ASan a double free.
    UnitPtr target = m.Composite(m.Prop("p", m.Array(m.Composite(m.Prop("q", m.Word(1))))));
    const Por::View::Unit* raw = target.get();
    {
        // target is moved in, so from here the root frame alone owns it.
        UnitAccumulator accumulator(std::move(target), *factory);
        PorTesting::RunScript(accumulator, "C Pp A C Pq W2 Tt C Pnew Tu W3");
    }
    (void)raw;
    // Everything here is built anew, so every open frame owns its unit and the destructor must
    // delete each of them.
    UnitAccumulator fresh(*factory);
    PorTesting::RunScript(fresh, "C Pa A B1 Tt C Pb S1");
}

} // namespace
