// The gate's places: the connections accepted whose Hello has not come whole,
// and which of them leaves when a new one finds every place taken. Like the
// check queue it knows nothing of sockets, threads or the clock: its caller
// gives each connection's origin (check_queue.h) and the time of each step,
// and answers the connection it names.
//
// The rules:
// - Far connections hold at most places - places / 4; this host's accounts
//   (which no peer elsewhere can be) the rest, and whatever the far ones
//   leave.
// - Weight (of a network or a source): the places it holds, and marks, one
//   per connection of its that ended without a Hello (pushed out, past its
//   deadline, closed, or sending something else), halving every halfLife. So
//   who opens connections and never logs in pays for them before it takes
//   more places.
// - Past the far places, a far connection leaves; past all of them, any one.
//   Of those, the connections of the sources that pay, when any does: a
//   source pays when it weighs one and a half places or more (it holds two,
//   or holds one and ended another without a Hello within about a
//   half-life), so that a user who shares a network with a flood does not
//   pay for the flood's sources. Of those: the networks weighing within half
//   a mark of the most, then their far ones before this host's, then the one
//   whose oldest connection is oldest; of its sources the same; of that
//   source, its oldest connection. So a connection never pushes out itself,
//   nor one of this host's, for a tie: only a network and a source that
//   outweigh every other by half a mark lose their newest.
// - Records: at most kMaxGateRecords networks and sources (the empty and
//   faded first, then the lightest eighth holding no place).
//
// Threading: none of its own; the caller serializes every call (the server's
// gate thread alone calls it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/ipc/check_queue.h"
#include "platform/ipc/clock.h"
#include "platform/ipc/fading_records.h"

namespace Ipc {

inline constexpr size_t kMaxGateRecords = 16384;

class GatePlaces
{
public:
    using Id = uint64_t;

    GatePlaces(size_t places, Clock::duration halfLife);
    GatePlaces(const GatePlaces&) = delete;
    GatePlaces& operator=(const GatePlaces&) = delete;

    // A connection accepted from `origin`; returns its id, and in `pushedOut`
    // one that has to leave for it (perhaps this very one), none when there
    // was room. The one pushed out is let go as by Dropped.
    Id Open(const CheckOrigin& origin, Clock::time_point now, std::optional<Id>& pushedOut);
    // Makes room without a newcomer (the system gives no more descriptors):
    // the one that leaves, by the rule above, let go as by Dropped; none when
    // no place is held.
    std::optional<Id> PushOut(Clock::time_point now);
    // Its Hello came whole: it leaves its place, unmarked.
    void Arrived(Id id, Clock::time_point now);
    // It ended without a Hello: its network and source are marked.
    void Dropped(Id id, Clock::time_point now);

    size_t Size() const { return m_open.size(); }
    size_t NetworkRecordCount() const { return m_networks.size(); }
    size_t SourceRecordCount() const { return m_sources.size(); }

private:
    struct Record
    {
        size_t held = 0;
        FadingMarks marks;
        // Scratch of one look: seen in the look numbered `visit`, holding `oldest` then.
        uint64_t visit = 0;
        Id oldest = 0;
    };
    using Records = std::map<std::string, Record>;
    struct Connection
    {
        Records::iterator network;
        Records::iterator source;
        bool thisHost = false;
    };

    Records::iterator Find(Records& records, const std::string& key, Clock::time_point now);
    Id Choose(bool farOnly, Clock::time_point now);
    // Takes `id` out of its place; `marked`: it ended without a Hello.
    void Leave(Id id, bool marked, Clock::time_point now);

    size_t m_places;
    size_t m_farPlaces;
    Clock::duration m_halfLife;
    Id m_nextId = 1;
    uint64_t m_visit = 0;
    std::map<Id, Connection> m_open; // oldest first
    size_t m_far = 0;                // of them, those from far
    Records m_networks;
    Records m_sources;
};

} // namespace Ipc
