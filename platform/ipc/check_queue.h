// The server's queue of Hellos waiting for their password check. It knows
// nothing of sockets, threads or the clock: its caller gives it each Hello's
// origin and name and the time of each step, and answers the Hellos it names.
// An origin is an allocation, within it a network and within that a source
// (peer_source.h), and is of this host (an account of the service's own
// host, which no peer elsewhere can be) or far; a peer chooses its name and,
// within its reach, its address, not its network.
//
// The rules:
// - Load (of an allocation, network, source or name): Hellos waiting, checks
//   under way, and marks, one per Hello and failed check, halving every
//   failureHalfLife; a pass takes its mark back. A source's Hello of a name
//   answered Busy lately (its last kBusyNames) adds none when it comes again.
// - Flows: a Hello's allocation and its network, each or its name when
//   louder: one name from many networks weighs as one network, one
//   allocation's networks as one.
// - Order: every other check is a regular turn: the quietest allocation
//   flow, network flow, network (ties: longest waiting first), then source;
//   a source's names take turns, each oldest first; after a far turn, this
//   host's quietest ready Hello. The other checks go to the Hello overdue
//   longest: maxQueued / 4 checks since it came or its source's last overdue
//   turn. So a source's oldest Hello is checked within maxQueued / 4 + 2 x
//   maxQueued checks, its name's penalty aside.
// - History: while a name has recent failures, its Hellos from a source
//   where it passed within kHistoryLife go first among its own.
// - Push-out: past three quarters of maxQueued far Hellos a far one leaves,
//   past maxQueued any: of the allocation flows, network flows, then sources
//   with the most waiting, one drawn within a mark of the most loaded; its
//   name with the most waiting (then failures, then youngest); its oldest.
//   Past maxQueuedPerName of one name and source: their oldest.
// - Penalty: a failure delays its name's next check, from anywhere, by
//   failurePenalty, doubled per recent failure up to maxFailurePenalty. A
//   pass clears them only when all came from its source. A name counts the
//   lesser of its two keyed slots of kPenaltySlots (a table of 2 MiB, made
//   with the queue, whose pages are touched only by failures).
// - Records: kMax*Records each (empty and faded first, then the least
//   loaded eighth holding no Hello) and kMaxHistoryNames of kHistoryOrigins
//   sources each; a name kept only as its keyed hash.
// Nothing here looks at whether a name is known.
//
// Threading: none of its own; the caller serializes every call (the server
// holds its lock).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ipc/clock.h"
#include "platform/ipc/fading_records.h"

namespace Ipc {

struct CheckOrigin
{
    std::string network;
    std::string source;
    bool thisHost = false;       // an account of the service's own host
    std::string allocation = {}; // the allocation the network belongs to; empty: the network itself
};

struct CheckQueueOptions
{
    size_t maxQueued = 64;
    size_t maxQueuedPerName = 8;
    Clock::duration maxWait = std::chrono::seconds(25);
    Clock::duration failurePenalty = std::chrono::milliseconds(100);
    Clock::duration maxFailurePenalty = std::chrono::milliseconds(3000);
    Clock::duration failureHalfLife = std::chrono::seconds(60);
    // The key of the penalty table and the histories; empty: random.
    std::optional<uint64_t> seed;
};

inline constexpr size_t kPenaltySlots = 65536;
inline constexpr size_t kMaxAllocationRecords = 16384;
inline constexpr size_t kMaxNetworkRecords = 16384;
inline constexpr size_t kMaxSourceRecords = 16384;
inline constexpr size_t kMaxNameRecords = 16384;
inline constexpr size_t kMaxHistoryNames = 4096;
inline constexpr size_t kHistoryOrigins = 4;
inline constexpr Clock::duration kHistoryLife = std::chrono::hours(24 * 28);
inline constexpr size_t kBusyNames = 4;

class CheckQueue
{
public:
    using Id = uint64_t;
    enum class Outcome
    {
        Passed,
        Failed,
        Unchecked, // taken, but not checked: the peer was gone, or no place was left for it
    };

    explicit CheckQueue(const CheckQueueOptions& options);
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    // Queues a Hello claiming `name` from `origin`; returns its id, and in
    // `pushedOut` the id of a waiting Hello that had to leave for it (perhaps
    // this very one), none when there was room.
    Id Add(const CheckOrigin& origin, const std::string& name, Clock::time_point now, std::optional<Id>& pushedOut);
    // The Hello whose check starts now, out of the queue and under way until
    // Finish; none when every waiting name's penalty runs (or none waits),
    // `wakeAt` then receiving when the first penalty ends (kNoDeadline: none).
    std::optional<Id> TakeNext(Clock::time_point now, Clock::time_point& wakeAt);
    // Ends the check of a taken Hello.
    void Finish(Id id, Outcome outcome, Clock::time_point now);
    // Takes out the Hellos that waited maxWait by `now`, oldest first; `next`
    // receives when the next one will have (kNoDeadline: none waits).
    std::vector<Id> Expire(Clock::time_point now, Clock::time_point& next);
    // Forgets everything: every Hello, check, record and penalty.
    void Clear();

    size_t Size() const { return m_waiting.size(); }
    size_t AllocationRecordCount() const { return m_allocations.size(); }
    size_t NetworkRecordCount() const { return m_networks.size(); }
    size_t SourceRecordCount() const { return m_sources.size(); }
    size_t NameRecordCount() const { return m_names.size(); }
    size_t HistoryCount() const { return m_history.size(); }
    // The recent failures of `name` as its penalty counts them.
    unsigned FailuresOf(const std::string& name, Clock::time_point now) const;

private:
    // Waiting Hellos, checks under way, and the faded marks of the Hellos and failed checks of a network,
    // a source or a name.
    struct Load
    {
        size_t waiting = 0;
        size_t running = 0;
        FadingMarks marks;
        Clock::time_point since{}; // the record made then: kept a while, so that a return is nothing new
        // Scratch of one look over the waiting Hellos: seen in the look numbered `visit`, in `place`.
        uint64_t visit = 0;
        size_t place = 0;
    };
    using Records = std::map<std::string, Load>;
    // By the name's keyed hash: a record holds no name, however long the names sent.
    using NameRecords = std::map<uint64_t, Load>;
    struct Lane
    {
        NameRecords::iterator name;      // its record
        std::array<size_t, 2> slots{};   // the name's in the penalty table
        std::vector<Id> waiting;         // oldest first, at most maxQueuedPerName
        std::list<Lane*>::iterator turn; // in its source's turns
    };
    // A name a source's Hello claimed when answered Busy, as a keyed hash; `at` empty: its retry came.
    struct BusyName
    {
        uint64_t name = 0;
        Clock::time_point at{};
    };
    struct SourceRecord
    {
        Load load;
        std::map<uint64_t, Lane> lanes;          // by the name's keyed hash, while Hellos wait
        std::list<Lane*> turns;                  // the lanes, next first
        std::array<BusyName, kBusyNames> busy{}; // its names answered Busy latest
        uint64_t overdueTurn = 0;                // the checks begun at its last overdue turn
    };
    using SourceRecords = std::map<std::string, SourceRecord>;
    struct Hello
    {
        Records::iterator allocation;
        Records::iterator network;
        SourceRecords::iterator source;
        NameRecords::iterator name;
        Clock::time_point queuedAt;
        uint64_t turnAtArrival = 0; // m_turn then
        bool thisHost = false;
        bool known = false; // the name passed from its source
    };
    // All zero bits when empty (m_slots is made so).
    struct Slot
    {
        uint64_t source = 0; // the keyed hash of the source of its failures, while they all came from one
        Clock::time_point failedAt{};
        Clock::time_point readyAt{};
        unsigned failures = 0;    // as of failedAt
        bool manySources = false; // its failures came from more than one source
    };
    static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>);
    // A source where a name passed a check, as a keyed hash; `at` empty: none.
    struct Passed
    {
        uint64_t source = 0;
        Clock::time_point at{};
    };
    struct History
    {
        std::array<Passed, kHistoryOrigins> origins{};
        Clock::time_point lastAt{};
    };
    // One look's candidate of a regular turn: a lane of a source, with what orders it.
    struct Candidate
    {
        double allocationFlowLoad;
        double flowLoad;
        double networkLoad;
        size_t networkPlace;
        double sourceLoad;
        bool thisHost;
        SourceRecord* source;
        Lane* lane;
    };

    double LoadOf(const Load& load, Clock::time_point now) const;
    // A record's load as letting go weighs it: one made lately weighs as if marked.
    double Weight(const Load& load, Clock::time_point now) const;
    unsigned Recent(const Slot& slot, Clock::time_point now) const;
    uint64_t KeyOf(const std::string& text) const;
    // Whether `name` passed a check from `origin`'s source.
    bool Known(uint64_t name, const CheckOrigin& origin, Clock::time_point now) const;
    void Remember(const Hello& hello, Clock::time_point now);
    // Whether `lane`'s name may have a check begin at `now`; else `wakeAt` is lowered to when it may.
    bool Ready(const Lane& lane, Clock::time_point now, Clock::time_point& wakeAt) const;
    // The overdue Hello whose turn it is, none when none is ready.
    std::optional<Id> Overdue(Clock::time_point now, Clock::time_point& wakeAt);
    // The regular turn's lane, none when none is ready.
    const Candidate* Regular(Clock::time_point now, Clock::time_point& wakeAt);
    // Starts the check of `id`, of `lane` of `source`, or of a Hello of its name from where that name passed.
    Id Start(SourceRecord& source, Lane& lane, Id id, Clock::time_point now);
    // The slots of the name whose keyed hash is `name`.
    static std::array<size_t, 2> SlotsOf(uint64_t name);
    unsigned FailuresIn(const std::array<size_t, 2>& slots, Clock::time_point now) const;
    Clock::time_point ReadyAt(const std::array<size_t, 2>& slots) const;
    Clock::duration Penalty(unsigned failures) const;
    template <typename Key>
    typename std::map<Key, Load>::iterator Find(std::map<Key, Load>& records, size_t most, const Key& key,
                                                Clock::time_point now);
    SourceRecords::iterator FindSource(const std::string& source, Clock::time_point now);
    // Takes a waiting Hello out of its lane, then out of the queue.
    Hello Take(Id id);
    // Of the far Hellos, or of all.
    Id ChooseToPushOut(bool farOnly, Clock::time_point now);
    // Adds `marks` (fewer when negative, never below none) to the load of a Hello's network, source and name.
    void Mark(const Hello& hello, double marks, Clock::time_point now);
    // Whether a Hello of `name` from `source` is its first after its Busy answer, as a client's retry; it
    // takes that answer's place.
    bool TakeRetry(SourceRecord& source, uint64_t name, Clock::time_point now);
    // Lets go of a Hello pushed out or expired, to be answered Busy.
    void Busy(const Hello& hello, Clock::time_point now);
    void LetGo(const Hello& hello, Clock::time_point now);

    CheckQueueOptions m_options;
    size_t m_farPlaces;
    std::array<uint8_t, 16> m_key{};
    Id m_nextId = 1;
    uint64_t m_visit = 0;          // the last look's number
    std::map<Id, Hello> m_waiting; // by id: oldest first
    size_t m_farWaiting = 0;       // of them, those from far
    std::map<Id, Hello> m_running;
    // The waiting Hellos of each name from a source where it passed, oldest first.
    std::map<uint64_t, std::set<Id>> m_knownWaiting; // by the name's keyed hash
    std::map<uint64_t, History> m_history;           // by the name's keyed hash
    uint64_t m_turn = 0;                             // the checks begun
    bool m_overdueLast = false;                      // the last check went to an overdue Hello
    bool m_hostsTurn = false;                        // the last regular turn went to a far Hello
    std::vector<Candidate> m_candidates;             // scratch of Regular
    std::mt19937_64 m_draw;
    Records m_allocations;
    Records m_networks;
    SourceRecords m_sources;
    NameRecords m_names;
    // kPenaltySlots, zeroed by the system (an empty Slot is all zero bits):
    // a queue that never sees a failure touches none of its pages.
    struct FreeSlots
    {
        void operator()(Slot* slots) const { std::free(slots); }
    };
    std::unique_ptr<Slot[], FreeSlots> m_slots;
};

} // namespace Ipc
