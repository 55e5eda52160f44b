// The gate's places: the connections accepted whose Hello has not come whole,
// and which of them leaves when a new one finds every place taken. Like the
// check queue it knows nothing of sockets, threads or the clock: its caller
// gives each connection's origin (check_queue.h) and the time of each step,
// and answers the connection it names.
//
// The rules:
// - Places: `places` (the server's 8,192), freed by the caller's deadline;
//   far connections hold at most three quarters.
// - Full: one of the others leaves, never the newcomer: the heaviest of four
//   drawn (fewer when fewer may leave: none is certain to), by its source's
//   places plus marks (one per connection that ended without a Hello,
//   halving every halfLife, rounded), then its network's places, then far
//   first, then the oldest.
// - Known: a Welcome (Passed) makes its source known to its account for
//   kHistoryLife; an account knows its latest kKnownSourcesPerAccount, a new
//   one letting its own oldest go. A known source keeps its first
//   kSparedPlaces places while any other may leave; kept places are counted
//   apart, so a push-out costs the same however many are kept.
// - Records: kMaxGateRecords networks and sources (empty and faded first,
//   then the lightest eighth holding no place); the known sources of
//   kMaxKnownAccounts accounts (the oldest latest login first).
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
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/ipc/check_queue.h"
#include "platform/ipc/clock.h"
#include "platform/ipc/fading_records.h"

namespace Ipc {

inline constexpr size_t kMaxGateRecords = 16384;
inline constexpr size_t kSparedPlaces = 2;
inline constexpr size_t kKnownSourcesPerAccount = 4;
inline constexpr size_t kMaxKnownAccounts = kMaxGateRecords / kKnownSourcesPerAccount;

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
    // A login of `account` from `source` was let in (its Welcome).
    void Passed(const std::string& account, const std::string& source, Clock::time_point now);

    size_t Size() const { return m_open.size(); }
    size_t NetworkRecordCount() const { return m_networks.size(); }
    size_t SourceRecordCount() const { return m_sources.size(); }
    // The sources known to accounts, counted once per account; and those that keep places now.
    size_t KnownSourceCount() const { return m_knownByAge.size(); }
    size_t SparedCount() const { return m_slots[0][1].size() + m_slots[1][1].size(); }

private:
    struct Record
    {
        size_t held = 0;
        FadingMarks marks;
    };
    using Records = std::map<std::string, Record>;
    // A source known to accounts: how many know it, and its connections that keep their places.
    struct Known
    {
        size_t accounts = 0;
        std::vector<Id> spared; // at most kSparedPlaces
    };
    using KnownSources = std::map<std::string, Known>;
    // Of an account: its known sources, the latest last, and when each was let in.
    using AccountSources = std::vector<std::pair<std::string, Clock::time_point>>;
    struct Connection
    {
        Records::iterator network;
        Records::iterator source;
        bool thisHost = false;
        std::optional<KnownSources::iterator> spared; // its place is kept, as one of this known source's
        size_t slot = 0;                              // in m_slots[thisHost][spared]
    };

    Records::iterator Find(Records& records, const std::string& key, Clock::time_point now);
    // The one that leaves: far only when `farOnly`; never `newcomer`.
    Id Choose(bool farOnly, std::optional<Id> newcomer, Clock::time_point now);
    // Takes `id` out of its place; `marked`: it ended without a Hello.
    void Leave(Id id, bool marked, Clock::time_point now);
    // Puts `id` in the slots of its kind, or takes it out of them.
    void AddSlot(Id id, Connection& connection);
    void RemoveSlot(const Connection& connection);
    // Lets the known sources past their life go.
    void Forget(Clock::time_point now);
    // `account` knows `source` no more; a source no account knows keeps no place.
    void Unknow(const std::string& account, const std::string& source, Clock::time_point at);
    // Takes the name by value: callers pass a name held by the records it erases.
    void ForgetAccount(std::string account);

    size_t m_places;
    size_t m_farPlaces;
    Clock::duration m_halfLife;
    std::mt19937_64 m_random;
    Id m_nextId = 1;
    std::unordered_map<Id, Connection> m_open;
    // [far, this host's][may leave, kept]: for a draw in constant time.
    std::vector<Id> m_slots[2][2];
    Records m_networks;
    Records m_sources;
    KnownSources m_known;
    std::map<std::string, AccountSources> m_accounts;
    // Every (when, account, source) of m_accounts, the oldest first; and each account by its latest.
    std::set<std::tuple<Clock::time_point, std::string, std::string>> m_knownByAge;
    std::set<std::pair<Clock::time_point, std::string>> m_accountsByLatest;
};

} // namespace Ipc
