// The clock of the socket road's deadlines, and the deadline that never comes.
//
// Threading: constants only.
#pragma once

#include <chrono>

namespace Ipc {

using Clock = std::chrono::steady_clock;
// The deadline that never comes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

} // namespace Ipc
