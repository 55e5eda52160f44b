#include "testing/thread_cpu_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Testing::ThreadCpuClock;
using namespace std::chrono_literals;

// Spins until this thread has used `cpu` of its own CPU time.
void Spin(ThreadCpuClock::duration cpu)
{
    const auto start = ThreadCpuClock::now();
    std::atomic<uint64_t> turns{0};
    while (ThreadCpuClock::now() - start < cpu)
        turns.fetch_add(1, std::memory_order_relaxed);
}

TEST(ThreadCpuClock, CountsTheWorkOfItsOwnThreadOnly)
{
    const auto start = ThreadCpuClock::now();
    Spin(50ms);
    const auto afterOwnWork = ThreadCpuClock::now();
    EXPECT_GE(afterOwnWork - start, 50ms);
    // Another thread's work, waited for here, is not this thread's.
    std::thread other([] { Spin(300ms); });
    other.join();
    EXPECT_LT(ThreadCpuClock::now() - afterOwnWork, 300ms);
}

} // namespace
