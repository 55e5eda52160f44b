// Timing of benchmarks that set our operation beside its peer in alternating
// rounds: the calling thread's CPU time, so that time the thread waits for a
// core (others' work on a busy machine) does not count, and the median of the
// rounds' figures.
//
// Threading: free functions without shared state; each thread reads its own
// clock.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace Bench {

// The calling thread's CPU time in seconds.
inline double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The middle one of `values` (the upper of the two middle ones of an even
// count); 0 when there are none.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace Bench
