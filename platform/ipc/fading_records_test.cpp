// Marks that fade and the bounded records of them: what MakeRoom lets go of,
// and how often it looks at every record.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <utility>

#include "platform/ipc/fading_records.h"

namespace {

using namespace std::chrono_literals;

struct Record
{
    bool held = false;
    double weight = 1;
};

using Records = std::map<int, Record>;

// MakeRoom over `records`, counting the records it looked at in `looks`.
void MakeRoomCounting(Records& records, size_t most, size_t& looks)
{
    Ipc::MakeRoom(records, most, Ipc::Clock::time_point{}, [&looks](const Record& record, Ipc::Clock::time_point) {
        ++looks;
        return std::pair{record.held, record.weight};
    });
}

TEST(FadingRecords, MarksHalveEachHalfLife)
{
    Ipc::FadingMarks marks;
    const Ipc::Clock::time_point start{};
    marks.Add(8, start, 10s);
    EXPECT_DOUBLE_EQ(marks.At(start, 10s), 8);
    EXPECT_DOUBLE_EQ(marks.At(start + 10s, 10s), 4);
    EXPECT_DOUBLE_EQ(marks.At(start + 30s, 10s), 1);
    marks.Add(-5, start + 30s, 10s);
    EXPECT_DOUBLE_EQ(marks.At(start + 30s, 10s), 0) << "never below none";
}

TEST(FadingRecords, MakeRoomLetsGoOfTheFadedThenTheLightestNeverOneHeld)
{
    constexpr size_t kMost = 16;
    Records records;
    for (int key = 0; key < static_cast<int>(kMost); ++key)
        records[key] = Record{key % 2 == 0, 1.0 + key};
    records[1].weight = Ipc::kFaded / 2; // faded
    size_t looks = 0;
    MakeRoomCounting(records, kMost, looks);
    // An eighth of the bound free: the faded one, then the lightest of those holding nothing.
    EXPECT_EQ(records.size(), kMost - kMost / 8);
    EXPECT_FALSE(records.contains(1));
    EXPECT_FALSE(records.contains(3));
    for (int key = 0; key < static_cast<int>(kMost); key += 2)
        EXPECT_TRUE(records.contains(key)) << "held record " << key;

    // Every record held: nothing can go, and a new one goes beyond the bound only by what is held.
    Records held;
    for (int key = 0; key < static_cast<int>(kMost); ++key)
        held[key] = Record{true, 5};
    MakeRoomCounting(held, kMost, looks);
    EXPECT_EQ(held.size(), kMost);

    // Below the bound nothing is looked at.
    Records few{{1, Record{false, 0}}};
    looks = 0;
    MakeRoomCounting(few, kMost, looks);
    EXPECT_EQ(looks, 0u);
    EXPECT_EQ(few.size(), 1u);
}

// A steady stream of new records into full ones, with one record faded each time: each look at every record
// leaves room for an eighth of the bound, so the records are looked at once in that many new ones, not for
// each.
TEST(FadingRecords, AStreamOfNewRecordsLooksAtEveryRecordOnceInAnEighthOfTheBound)
{
    constexpr size_t kMost = 1024;
    constexpr int kNew = 4096;
    Records records;
    for (int key = 0; key < static_cast<int>(kMost); ++key)
        records[key] = Record{false, 1.0 + key % 7};
    size_t looks = 0;
    for (int key = static_cast<int>(kMost); key < static_cast<int>(kMost) + kNew; ++key) {
        records.begin()->second.weight = 0; // the oldest faded meanwhile
        MakeRoomCounting(records, kMost, looks);
        ASSERT_LT(records.size(), kMost);
        records[key] = Record{false, 1.0 + key % 7};
    }
    EXPECT_LE(looks, (kNew / (kMost / 8) + 1) * kMost);
}

} // namespace
