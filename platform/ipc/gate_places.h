// The gate's places: the connections accepted whose Hello has not come whole,
// and which of them leaves when a new one finds every place taken. Like the
// check queue it knows nothing of sockets, threads or the clock: its caller
// gives each connection's origin (check_queue.h) and the time of each step,
// and answers the connection it names.
//
// The rules:
// - Capacity first: a place costs a descriptor and a few hundred bytes, so
//   there are many (the server's: 8,192), and the caller's deadline frees them.
//   Far connections hold at most places - places / 4; this host's accounts
//   (which no peer elsewhere can be) the rest, and whatever the far ones
//   leave.
// - When a newcomer finds them full, one of the others leaves, never the
//   newcomer: of four drawn at random (fewer when fewer may leave, so that
//   none is certain to), the heaviest by its source's weight (the places it
//   holds and its marks, one per connection of its that ended without a
//   Hello, halving every halfLife, to the nearest whole), then by its
//   network's places, then a far one before this host's, then the oldest.
//   So a source that holds many places or ended many without a Hello, and a
//   network that holds many, are likelier to lose one; a neighbour's marks
//   weigh nothing on another source, and no mark nor age makes a connection
//   certain to leave.
// - A source where a login passed (Passed, within kHistoryLife) keeps its
//   places, up to kSparedPlaces of them, while any other may leave.
// - Records: at most kMaxGateRecords networks, sources, and sources where a
//   login passed (the empty and faded first, then the lightest eighth holding
//   no place; of the passed, those past their life, then the longest ago
//   eighth).
//
// Threading: none of its own; the caller serializes every call (the server's
// gate thread alone calls it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/check_queue.h"
#include "platform/ipc/clock.h"
#include "platform/ipc/fading_records.h"

namespace Ipc {

inline constexpr size_t kMaxGateRecords = 16384;
inline constexpr size_t kSparedPlaces = 2;

class GatePlaces
{
public:
    using Id = uint64_t;

    // `seed`: of the draws of the connections that leave.
    GatePlaces(size_t places, Clock::duration halfLife, uint64_t seed);
    GatePlaces(const GatePlaces&) = delete;
    GatePlaces& operator=(const GatePlaces&) = delete;

    // A connection accepted from `origin`; returns its id, and in `pushedOut`
    // one that has to leave for it (never this very one), none when there was
    // room. The one pushed out is let go as by Dropped.
    Id Open(const CheckOrigin& origin, Clock::time_point now, std::optional<Id>& pushedOut);
    // Makes room without a newcomer (the system gives no more descriptors):
    // the one that leaves, by the rule above, let go as by Dropped; none when
    // no place is held.
    std::optional<Id> PushOut(Clock::time_point now);
    // Its Hello came whole: it leaves its place, unmarked.
    void Arrived(Id id, Clock::time_point now);
    // It ended without a Hello: its network and source are marked.
    void Dropped(Id id, Clock::time_point now);
    // A login from `source` passed its check (or the credential cache).
    void Passed(const std::string& source, Clock::time_point now);

    size_t Size() const { return m_open.size(); }
    size_t NetworkRecordCount() const { return m_networks.size(); }
    size_t SourceRecordCount() const { return m_sources.size(); }
    size_t PassedRecordCount() const { return m_passed.size(); }

private:
    struct Record
    {
        size_t held = 0;
        FadingMarks marks;
    };
    using Records = std::map<std::string, Record>;
    struct Connection
    {
        Records::iterator network;
        Records::iterator source;
        bool thisHost = false;
        size_t slot = 0; // in m_slots[thisHost]
    };

    Records::iterator Find(Records& records, const std::string& key, Clock::time_point now);
    // The one that leaves: far only when `farOnly`; never `newcomer`.
    Id Choose(bool farOnly, std::optional<Id> newcomer, Clock::time_point now);
    bool Spared(const Connection& connection, Clock::time_point now) const;
    // Takes `id` out of its place; `marked`: it ended without a Hello.
    void Leave(Id id, bool marked, Clock::time_point now);

    size_t m_places;
    size_t m_farPlaces;
    Clock::duration m_halfLife;
    std::mt19937_64 m_random;
    Id m_nextId = 1;
    std::unordered_map<Id, Connection> m_open;
    std::vector<Id> m_slots[2]; // far, this host's: for a draw in constant time
    Records m_networks;
    Records m_sources;
    std::map<std::string, Clock::time_point> m_passed; // source: when a login passed last
};

} // namespace Ipc
