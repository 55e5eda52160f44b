#include "core/common/safe_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testing/scoped_environment.h"

namespace {

TEST(SafeClose, ModeFollowsTheEnvironmentValue)
{
    struct Case
    {
        const char* value;
        Common::SafeCloseMode mode;
    } cases[] = {
        {nullptr, Common::SAFE_CLOSE_ABORT},      {"abort", Common::SAFE_CLOSE_ABORT},
        {"break", Common::SAFE_CLOSE_BREAK},      {"breakabort", Common::SAFE_CLOSE_BREAK},
        {"abortbreak", Common::SAFE_CLOSE_BREAK}, {"ignore", Common::SAFE_CLOSE_IGNORE},
        {"", Common::SAFE_CLOSE_IGNORE},          {"please abort now", Common::SAFE_CLOSE_ABORT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Common::Detail::SafeCloseModeFor(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

TEST(SafeClose, ValidDescriptorAndStreamCloseNormally)
{
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Common::SafeClose(fd), 0);
    std::FILE* stream = std::fopen("/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(Common::SafeFclose(stream), 0);
}

// A descriptor number one thread uses and closes, and another thread then
// gets for a file opened by a call the thread checker does not see (as the
// store opens its files), is two descriptors, not one shared by both
// threads. The two threads share nothing the checker sees: the number
// passes through a relaxed atomic, so only the close itself tells it.
// Another thread of the process (the sanitizers' own, one an earlier test
// left ending) may take the freed number first, so the exchange is made
// again until the number is reused; it must be reused at least once.
TEST(SafeCloseThreads, ANumberClosedHereIsFreshForAnotherThreadsFile)
{
    constexpr int kRounds = 64;
    int reused = 0;
    for (int round = 0; round < kRounds && reused == 0; ++round) {
        std::atomic<int> closed{-1};
        std::thread user([&closed] {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            char byte = 0;
            (void)recv(fd, &byte, 1, MSG_DONTWAIT);
            Common::SafeClose(fd);
            closed.store(fd, std::memory_order_relaxed);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (closed.load(std::memory_order_relaxed) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const int number = closed.load(std::memory_order_relaxed);
        ASSERT_GE(number, 0) << "the other thread never closed its socket";
        const int fd = openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd == number)
            ++reused;
        EXPECT_EQ(close(fd), 0);
        user.join();
    }
    EXPECT_EQ(reused, 1) << "the number just closed was never the lowest free one in " << kRounds << " rounds";
}

// The mode is read before main, so each policy runs in a re-executed child.
class SafeClosePolicy : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    Testing::ScopedEnvironmentVariable m_mode{"QUORVAN_SAFE_CLOSE", Testing::kUnset};
};

TEST_F(SafeClosePolicy, IgnoreReturnsTheFailure)
{
    m_mode.Set("ignore");
    EXPECT_EXIT(
        {
            errno = 0;
            const int result = Common::SafeClose(987654);
            std::exit(result == -1 && errno == EBADF ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SafeClosePolicy, UnsetAbortsOnABadDescriptor)
{
    EXPECT_DEATH(Common::SafeClose(987654), "");
}

TEST_F(SafeClosePolicy, AbortWordAbortsOnABadDescriptor)
{
    m_mode.Set("abort");
    EXPECT_DEATH(Common::SafeClose(987654), "");
}

TEST_F(SafeClosePolicy, BreakTrapsEvenWithAbortInTheValue)
{
    m_mode.Set("breakabort");
    EXPECT_EXIT(Common::SafeClose(987654), ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
