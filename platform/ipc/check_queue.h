// The server's queue of Hellos waiting for their password check. It knows
// nothing of sockets, threads or the clock: its caller gives it each Hello's
// origin and name and the time of each step, and answers the Hellos it names.
// An origin is a network and, within it, a source (peer_source.h); a peer
// chooses its name and, within its reach, its address, not its network.
//
// The rules:
// - Load (of a network or a source): Hellos waiting, checks under way, and
//   marks, one per Hello and per failed check, halving every
//   failureHalfLife. A pass takes its Hello's mark back; a retry (a name
//   answered Busy, among its source's last kBusyNames, kRetryAfter to
//   failureHalfLife ago) adds none.
// - Order: the quietest network, its quietest source, the oldest; a
//   source's names take turns. Every other check goes to the oldest Hello
//   that saw maxQueued / 4 checks begin: each not pushed out is checked
//   within maxQueued / 4 + 2 x maxQueued checks, its name's penalty aside.
// - History: a name's Hellos from a source, then a network, where it passed
//   within kHistoryLife go first among its own.
// - Push-out, past maxQueued: of the networks, then sources, with the most
//   waiting, one drawn among those loaded within a mark of the most; its
//   name with the most waiting (then failures, then youngest); its oldest.
//   Past maxQueuedPerName of one name and source: their oldest.
// - Penalty: a failure delays its name's next check, from anywhere, by
//   failurePenalty, doubled per recent failure up to maxFailurePenalty, one
//   at a time; failures halve every failureHalfLife, a pass clears them. A
//   name counts the lesser of its two keyed slots of kPenaltySlots; a name
//   sharing one can raise it, or clear it by passing.
// - Records: at most kMaxNetworkRecords and kMaxSourceRecords (the empty
//   and faded first, then the least loaded eighth holding no Hello), and
//   kMaxHistoryNames of kHistoryOrigins origins (the oldest pass first).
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
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc/clock.h"

namespace Ipc {

struct CheckOrigin
{
    std::string network;
    std::string source;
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
inline constexpr size_t kMaxNetworkRecords = 16384;
inline constexpr size_t kMaxSourceRecords = 16384;
inline constexpr size_t kMaxHistoryNames = 4096;
inline constexpr size_t kHistoryOrigins = 4;
inline constexpr Clock::duration kHistoryLife = std::chrono::hours(24 * 28);
inline constexpr size_t kBusyNames = 4;
inline constexpr Clock::duration kRetryAfter = std::chrono::seconds(1);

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
    size_t NetworkRecordCount() const { return m_networks.size(); }
    size_t SourceRecordCount() const { return m_sources.size(); }
    size_t HistoryCount() const { return m_history.size(); }
    // The recent failures of `name` as its penalty counts them.
    unsigned FailuresOf(const std::string& name, Clock::time_point now) const;

private:
    // Waiting Hellos, checks under way, and the faded marks of the Hellos and failed checks of a network
    // or a source.
    struct Load
    {
        size_t waiting = 0;
        size_t running = 0;
        double marks = 0; // as of markedAt
        Clock::time_point markedAt{};
        Clock::time_point since{}; // the record made then: kept a while, so that a return is nothing new
        // Scratch of one look over the waiting Hellos: seen in the look numbered `visit`, in `place`.
        uint64_t visit = 0;
        size_t place = 0;
    };
    using NetworkRecords = std::map<std::string, Load>;
    struct Lane
    {
        std::string name;
        std::array<size_t, 2> slots{};   // the name's in the penalty table
        std::vector<Id> waiting;         // oldest first, at most maxQueuedPerName
        std::list<Lane*>::iterator turn; // in its source's turns
    };
    // A name a source's Hello claimed when answered Busy, as a keyed hash.
    struct BusyName
    {
        uint64_t name = 0;
        Clock::time_point at{};
    };
    struct SourceRecord
    {
        Load load;
        std::map<std::string, Lane> lanes;       // by name, while Hellos wait
        std::list<Lane*> turns;                  // the lanes, next first
        std::array<BusyName, kBusyNames> busy{}; // its names answered Busy latest
    };
    using SourceRecords = std::map<std::string, SourceRecord>;
    struct Hello
    {
        NetworkRecords::iterator network;
        SourceRecords::iterator source;
        std::string name;
        Clock::time_point queuedAt;
        uint64_t turnAtArrival = 0; // m_turn then
        int known = 0;              // 2: the name passed from its source, 1: from its network
    };
    struct Slot
    {
        unsigned failures = 0; // as of failedAt
        Clock::time_point failedAt{};
        Clock::time_point readyAt{};
    };
    // Where a name passed a check, as keyed hashes; `at` empty: none.
    struct Passed
    {
        uint64_t network = 0;
        uint64_t source = 0;
        Clock::time_point at{};
    };
    struct History
    {
        std::array<Passed, kHistoryOrigins> origins{};
        Clock::time_point lastAt{};
    };

    // `marks` made at `markedAt`, as faded by `now`.
    double Faded(double marks, Clock::time_point markedAt, Clock::time_point now) const;
    double LoadOf(const Load& load, Clock::time_point now) const;
    // A record's load as letting go weighs it: one made lately weighs as if marked.
    double Weight(const Load& load, Clock::time_point now) const;
    unsigned Recent(const Slot& slot, Clock::time_point now) const;
    uint64_t KeyOf(const std::string& text) const;
    // Whether `name` passed a check from `origin`'s source (2), its network (1), or neither (0).
    int Known(const std::string& name, const CheckOrigin& origin, Clock::time_point now) const;
    void Remember(const Hello& hello, Clock::time_point now);
    // Starts the check of `id`, of `lane` of `source`, or of a Hello of its name from where that name passed.
    Id Start(SourceRecord& source, Lane& lane, Id id);
    std::array<size_t, 2> SlotsOf(const std::string& name) const;
    unsigned FailuresIn(const std::array<size_t, 2>& slots, Clock::time_point now) const;
    Clock::time_point ReadyAt(const std::array<size_t, 2>& slots) const;
    Clock::duration Penalty(unsigned failures) const;
    NetworkRecords::iterator FindNetwork(const std::string& network, Clock::time_point now);
    SourceRecords::iterator FindSource(const std::string& source, Clock::time_point now);
    // Takes a waiting Hello out of its lane, then out of the queue.
    Hello Take(Id id);
    Id ChooseToPushOut(Clock::time_point now);
    // Adds `marks` (fewer when negative, never below none) to the load of a Hello's network and source.
    void Mark(const Hello& hello, double marks, Clock::time_point now);
    // Whether a Hello of `name` from `source` comes again after its Busy answer, as a client retries.
    bool IsRetry(const SourceRecord& source, const std::string& name, Clock::time_point now) const;
    // Lets go of a Hello pushed out or expired, to be answered Busy.
    void Busy(const Hello& hello, Clock::time_point now);
    void LetGo(const Hello& hello, Clock::time_point now);

    CheckQueueOptions m_options;
    std::array<uint8_t, 16> m_key{};
    Id m_nextId = 1;
    uint64_t m_visit = 0;          // the last look's number
    std::map<Id, Hello> m_waiting; // by id: oldest first
    std::map<Id, Hello> m_running;
    std::map<std::string, size_t> m_runningNames; // checks under way by name
    // The waiting Hellos of each name from where it passed: its best origin, then its oldest, first.
    std::map<std::string, std::set<std::pair<int, Id>>> m_knownWaiting;
    std::map<uint64_t, History> m_history; // by the name's keyed hash
    uint64_t m_turn = 0;                   // the checks begun
    bool m_overdueLast = false;            // the last check went to an overdue Hello
    std::mt19937_64 m_draw;
    NetworkRecords m_networks;
    SourceRecords m_sources;
    std::vector<Slot> m_slots;
};

} // namespace Ipc
