// Testing::ThreadCpuClock: a std::chrono clock of the calling thread's CPU
// time. A bound on how much work one thread does (no quadratic scan, say)
// holds under any load when measured with it: time the thread waits for a
// core, while other tests run beside it, does not count.
//
//     const auto start = Testing::ThreadCpuClock::now();
//     ... the work ...
//     EXPECT_LT(Testing::ThreadCpuClock::now() - start, std::chrono::seconds(2));
//
// Threading: each thread reads its own clock; time points of different
// threads do not compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace Testing {

struct ThreadCpuClock
{
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec now{};
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return time_point(duration(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec));
    }
};

} // namespace Testing
