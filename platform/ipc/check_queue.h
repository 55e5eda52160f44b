// The server's queue of Hellos waiting for their password check: which one is
// checked next, which one a full queue pushes out, how long a name that failed
// waits, and the records of names, sources and networks this needs, each
// bounded. It knows nothing of sockets, threads or the clock: its caller gives
// it each Hello's origin and name and the time of each step, and answers the
// Hellos it names.
//
// An origin is a network and, within it, a source (peer_source.h: an account
// of this host is a network of its own; a host elsewhere is one source of its
// network). A peer can choose its name and, within its reach, its address,
// but not its network: the network is what the queue is fair between.
//
// - Load. A network and a source each carry a load: its Hellos waiting, its
//   checks under way, and a mark for each Hello it sent and each of its
//   checks that failed, each mark fading by half every failureHalfLife; a
//   check that passes takes its Hello's mark back, and a Busy answer adds
//   nothing. So a flood, however thinly it spreads over the addresses and
//   networks it has, is marked for each Hello in each of them, while a
//   user's logins leave nothing and her few retries weigh less than the
//   flood's steady stream from any network it uses.
// - Order. The next check goes to the least loaded network with a Hello that
//   may be checked now; within it, to its least loaded source; among as
//   loaded ones, the one whose longest waiting Hello is oldest. Within a
//   source its names take turns, each name's Hellos oldest first. So a flood,
//   of whatever names and from however many addresses of its network, is
//   checked only when no quieter network waits, and within the user's own
//   network her quieter source goes first.
// - Push-out. At most maxQueued Hellos wait. One more pushes out a Hello of
//   the most loaded network (the new one counted), of its most loaded source;
//   among as loaded ones, the one with the most waiting, then one drawn at
//   random, so that the newest of equally quiet sources is not always the one
//   to lose. Of that source's names, the longest waiting Hello of the one with
//   the most waiting (then the most recent failures, then the one whose
//   longest waiting Hello is youngest). At most maxQueuedPerName Hellos of one
//   name from one source wait: one more pushes out that name's own oldest
//   from that source.
// - Expiry. A Hello still waiting maxWait after it came leaves the queue
//   (Expire), for its caller to answer Busy.
// - Penalties. A failed check makes the next check of that name, from any
//   origin, wait failurePenalty, doubled for each further recent failure up to
//   maxFailurePenalty, and meanwhile the name's checks run one at a time;
//   recent failures halve every failureHalfLife, and a check that passes
//   forgets them. A name's failures live in a fixed table of kPenaltySlots
//   slots, each name in two slots chosen by a keyed hash under a key of the
//   queue's own (the peer cannot know which names share a slot), the name's
//   count the lesser of its two. A flood of other names can so never let a
//   name's penalty go: at most it makes names share slots, which raises
//   their penalties; only a passing check of a name sharing both slots
//   could lower one.
// - Records. A network's and a source's load lives in a record, at most
//   kMaxNetworkRecords and kMaxSourceRecords of them. When a new one finds
//   them full, the records that hold no Hello and no check, whose marks
//   faded and that were made more than four half-lives ago go first; else
//   the least loaded eighth of those holding none. A flood from more
//   networks than that looks like as many new ones.
//
// Nothing here looks at whether a name is known: what happens to a Hello
// depends on its origin, its name's failures and what else waits.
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
    // The key of the penalty table and the seed of the draws; empty: random.
    std::optional<uint64_t> seed;
};

inline constexpr size_t kPenaltySlots = 65536;
inline constexpr size_t kMaxNetworkRecords = 16384;
inline constexpr size_t kMaxSourceRecords = 16384;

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
    struct SourceRecord
    {
        Load load;
        std::map<std::string, Lane> lanes; // by name, while Hellos wait
        std::list<Lane*> turns;            // the lanes, next first
    };
    using SourceRecords = std::map<std::string, SourceRecord>;
    struct Hello
    {
        NetworkRecords::iterator network;
        SourceRecords::iterator source;
        std::string name;
        Clock::time_point queuedAt;
    };
    struct Slot
    {
        unsigned failures = 0; // as of failedAt
        Clock::time_point failedAt{};
        Clock::time_point readyAt{};
    };

    // `marks` made at `markedAt`, as faded by `now`.
    double Faded(double marks, Clock::time_point markedAt, Clock::time_point now) const;
    double LoadOf(const Load& load, Clock::time_point now) const;
    // A record's load as letting go weighs it: one made lately weighs as if marked.
    double Weight(const Load& load, Clock::time_point now) const;
    unsigned Recent(const Slot& slot, Clock::time_point now) const;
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
    void LetGo(const Hello& hello, Clock::time_point now);

    CheckQueueOptions m_options;
    std::array<uint8_t, 16> m_key{};
    std::mt19937_64 m_draw;
    Id m_nextId = 1;
    uint64_t m_visit = 0;          // the last look's number
    std::map<Id, Hello> m_waiting; // by id: oldest first
    std::map<Id, Hello> m_running;
    std::map<std::string, size_t> m_runningNames; // checks under way by name
    NetworkRecords m_networks;
    SourceRecords m_sources;
    std::vector<Slot> m_slots;
};

} // namespace Ipc
