// Test support: events on a clock of the test's, for simulations of the
// front door's rules (the check queue's, the gate's) over minutes that take
// no time.
//
// Events run in the order of their times, those of one time in the order
// they were scheduled; an event may schedule more. Now() is the time of the
// event running, or where RunUntil left the clock.
//
// Threading: none; one thread uses it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ipc/clock.h"

namespace IpcTesting {

class SimulatedEvents
{
public:
    explicit SimulatedEvents(Ipc::Clock::time_point start) : m_now(start) {}

    Ipc::Clock::time_point Now() const { return m_now; }

    // Runs `event` at `when`, or now when that has passed.
    void At(Ipc::Clock::time_point when, std::function<void()> event)
    {
        m_events.push_back({std::max(when, m_now), m_sequence++, std::move(event)});
        std::push_heap(m_events.begin(), m_events.end());
    }

    // Runs the events due by `end`, calling `after` after each; then the
    // clock stands at `end`.
    void RunUntil(Ipc::Clock::time_point end, const std::function<void()>& after = {})
    {
        while (!m_events.empty() && m_events.front().when <= end) {
            std::pop_heap(m_events.begin(), m_events.end());
            Event event = std::move(m_events.back()); // moved, not copied with all it holds
            m_events.pop_back();
            m_now = event.when;
            event.run();
            if (after)
                after();
        }
        m_now = end;
    }

private:
    struct Event
    {
        Ipc::Clock::time_point when;
        uint64_t sequence;
        std::function<void()> run;
        bool operator<(const Event& other) const
        {
            return std::tie(when, sequence) > std::tie(other.when, other.sequence);
        }
    };

    Ipc::Clock::time_point m_now;
    uint64_t m_sequence = 0;
    std::vector<Event> m_events; // a heap, the next event first
};

} // namespace IpcTesting
