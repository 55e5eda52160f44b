// Marks that fade, and bounded records of them: what the check queue and the
// gate keep of each network, source and name that came lately.
//
// A mark made at `markedAt` weighs 2^-(elapsed / halfLife) at a later time.
// A record holding nothing now (no Hello, no check, no place) is let go once
// its marks faded below kFaded; MakeRoom keeps a map of records within its
// bound before a new one is made.
//
// Threading: none; the caller serializes every call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/ipc/clock.h"

namespace Ipc {

// A record whose marks faded below this, holding nothing, holds nothing.
inline constexpr double kFaded = 1.0 / 16;

struct FadingMarks
{
    double marks = 0; // as of markedAt
    Clock::time_point markedAt{};

    double At(Clock::time_point now, Clock::duration halfLife) const
    {
        if (marks <= 0 || now <= markedAt)
            return marks;
        return marks *
            std::exp2(-std::chrono::duration<double>(now - markedAt).count() /
                      std::chrono::duration<double>(halfLife).count());
    }

    // Adds `added` (fewer when negative, never below none).
    void Add(double added, Clock::time_point now, Clock::duration halfLife)
    {
        marks = std::max(0.0, At(now, halfLife) + added);
        markedAt = std::max(markedAt, now);
    }
};

// Makes room in `records` for one more when it holds `most`: the records that
// hold nothing (as `loadOf(record, now)` tells: whether it holds anything, and
// its weight) and faded go first; then, until an eighth of `most` is free, the
// lightest of those holding nothing, so that the next new ones find room
// without another look at all (were the faded alone let go, a few at a time, a
// steady stream of new ones would look at every record each).
template <typename Records, typename LoadOfRecord>
void MakeRoom(Records& records, size_t most, Clock::time_point now, const LoadOfRecord& loadOf)
{
    if (records.size() < most)
        return;
    const size_t room = std::max<size_t>(most / 8, 1);
    std::vector<std::pair<double, typename Records::iterator>> spare;
    for (auto it = records.begin(); it != records.end();) {
        const auto [held, load] = loadOf(it->second, now);
        if (!held && load < kFaded) {
            it = records.erase(it);
            continue;
        }
        if (!held)
            spare.emplace_back(load, it);
        ++it;
    }
    if (records.size() + room <= most)
        return;
    const size_t letGo = std::min(spare.size(), records.size() + room - most);
    std::nth_element(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(letGo), spare.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < letGo; ++i)
        records.erase(spare[i].second);
}

} // namespace Ipc
