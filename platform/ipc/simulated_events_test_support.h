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
#include <cstddef>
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
        size_t slot;
        if (m_freeSlots.empty()) {
            slot = m_runs.size();
            m_runs.push_back(std::move(event));
        } else {
            slot = m_freeSlots.back();
            m_freeSlots.pop_back();
            m_runs[slot] = std::move(event);
        }
        m_events.push_back({std::max(when, m_now), m_sequence++, slot});
        std::push_heap(m_events.begin(), m_events.end());
    }

    // Runs the events due by `end`, calling `after` after each; then the
    // clock stands at `end`.
    void RunUntil(Ipc::Clock::time_point end, const std::function<void()>& after = {})
    {
        while (!m_events.empty() && m_events.front().when <= end) {
            std::pop_heap(m_events.begin(), m_events.end());
            const Event event = m_events.back();
            m_events.pop_back();
            m_now = event.when;
            // Taken from its slot first: the event may schedule others, which may take the slot.
            const std::function<void()> run = std::exchange(m_runs[event.slot], nullptr);
            m_freeSlots.push_back(event.slot);
            run();
            if (after)
                after();
        }
        m_now = end;
    }

private:
    // The heap holds the events' times and slots only, so that its reordering
    // moves a few words; what each runs waits in its slot of m_runs.
    struct Event
    {
        Ipc::Clock::time_point when;
        uint64_t sequence;
        size_t slot;
        bool operator<(const Event& other) const
        {
            return std::tie(when, sequence) > std::tie(other.when, other.sequence);
        }
    };

    Ipc::Clock::time_point m_now;
    uint64_t m_sequence = 0;
    std::vector<Event> m_events; // a heap, the next event first
    std::vector<std::function<void()>> m_runs;
    std::vector<size_t> m_freeSlots; // of m_runs
};

} // namespace IpcTesting
